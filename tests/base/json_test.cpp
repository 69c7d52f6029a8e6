/*
 * Tests the JSON layer: how Marshal escapes strings and orders keys, how DecodeFirst and Unmarshal
 * treat trailing or empty text, and Reader. Reader binds named fields to C++ variables through
 * chained Get, Array and Members calls and reports through Done whether every step succeeded.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace kav::json {
namespace {

TEST(JsonMarshal, EscapesLikeThePlatform) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {std::string("bad\xff\xfe", 5), R"("bad\ufffd\ufffd")"},
      {std::string("cut\xe2\x82", 5), R"("cut\ufffd\ufffd")"},
      {"tab\tnl\nq\"bs\\", R"("tab\tnl\nq\"bs\\")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"héllo €", "\"héllo €\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Value(c.in)), c.want) << c.in;
}

TEST(JsonMarshal, KeepsInsertionOrderAndIsCompact) {
  Value v = Value::object();
  v["zeta"] = 1;
  v["alpha"] = Value::array({true, nullptr, -3});
  // std::map keys marshal in byte order, so "B" sorts before "a", while the outer object keeps
  // insertion order (zeta before alpha).
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}, {"B", "0"}};
  v["map"] = m;
  EXPECT_EQ(Marshal(v), R"({"zeta":1,"alpha":[true,null,-3],"map":{"B":"0","a":"1","b":"2"}})");
}

TEST(JsonDecode, FirstValueOnlyAndEmptyText) {
  // Only the first value is decoded, and the rest of the text, even garbage, is ignored.
  auto r = DecodeFirst(R"({"token":"x"} trailing garbage {)");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r)["token"], "x");

  // Whitespace alone is a success holding no value, while a value cut short is an error.
  auto empty = DecodeFirst(" \n\t ");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->has_value());

  auto cut = DecodeFirst(R"({"token":"x")");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message(), "unexpected end of JSON input");

  // Unmarshal needs exactly one value, so two values fail and so does empty text.
  EXPECT_FALSE(Unmarshal(R"({"a":1} {"b":2})"));
  EXPECT_FALSE(Unmarshal(""));
}

TEST(JsonReader, CaseInsensitiveWithExactPreference) {
  // Both spellings are present and the exact match wins even though the folded key comes first; a
  // folded match is used only when no exact one exists.
  auto v = Unmarshal(R"({"TOKEN":"folded","token":"exact","Other":"x"})").value();
  std::string token;
  ASSERT_TRUE(Reader(v, "Config").Get("token", token).Done());
  EXPECT_EQ(token, "exact");

  auto only_folded = Unmarshal(R"({"ToKeN":"folded"})").value();
  ASSERT_TRUE(Reader(only_folded, "Config").Get("token", token).Done());
  EXPECT_EQ(token, "folded");
}

TEST(JsonReader, NullLeavesFieldAndTypeErrorsFail) {
  auto v = Unmarshal(R"({"token":null,"n":5})").value();
  std::string token = "kept";
  std::uint64_t n = 0;
  // null leaves the variable unchanged, so token keeps "kept".
  ASSERT_TRUE(Reader(v, "R").Get("token", token).Get("n", n).Done());
  EXPECT_EQ(token, "kept");
  EXPECT_EQ(n, 5u);

  auto wrong = Unmarshal(R"({"token":12})").value();
  auto r = Reader(wrong, "Config").Get("token", token).Done();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("cannot unmarshal number"), std::string::npos);
}

TEST(JsonReader, IntegersAreIntegralAndInRange) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{R"({"p":65535})", true}, {R"({"p":65536})", false}, {R"({"p":-1})", false},
               {R"({"p":1.5})", false},  {R"({"p":1e2})", false},   {R"({"p":"80"})", false}};
  for (const auto& c : cases) {
    std::uint16_t port = 0;
    auto v = Unmarshal(c.text).value();
    EXPECT_EQ(static_cast<bool>(Reader(v, "Port").Get("p", port).Done()), c.ok) << c.text;
  }
  std::int32_t i = 0;
  // The lowest int32 value still fits.
  auto neg = Unmarshal(R"({"i":-2147483648})").value();
  ASSERT_TRUE(Reader(neg, "I").Get("i", i).Done());
  EXPECT_EQ(i, INT32_MIN);
}


TEST(JsonReader, ArraysAndMapsOfObjects) {
  struct Item {
    std::string name;
    std::uint16_t port = 0;
  };
  auto read = [](const Value& v, Item& it) {
    return Reader(v, "Item").Get("name", it.name).Get("port", it.port).Done();
  };
  // The null element yields a default Item, "NAME" matches name regardless of case, and the key
  // "byName" is found through "byname".
  auto v = Unmarshal(R"({"Items":[{"name":"a","port":1},null,{"NAME":"c"}],"byName":{"z":{"port":2},"y":{}}})").value();
  std::vector<Item> items;
  std::vector<std::pair<std::string, Item>> named;
  Reader r(v, "List");
  // The callback runs once per element; it appends an Item and reads into it.
  r.Array("items", "[]Item", [&](const Value& e) {
     items.emplace_back();
     return read(e, items.back());
   }).Members("byname", "map[string]Item", [&](const std::string& k, const Value& e) {
    named.emplace_back(k, Item{});
    return read(e, named.back().second);
  });
  ASSERT_TRUE(r.Done());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].port, 1);
  EXPECT_EQ(items[1].name, "");
  EXPECT_EQ(items[2].name, "c");
  ASSERT_EQ(named.size(), 2u);
  // Members keeps document order, so "z" comes before "y".
  EXPECT_EQ(named[0].first, "z");
  EXPECT_EQ(named[0].second.port, 2);
  // Has ignores case in the same way Get does.
  EXPECT_TRUE(r.Has("BYNAME"));
  EXPECT_FALSE(r.Has("other"));

  // A wrong container type, or one bad element, fails the whole read.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {{R"({"items":{}})", "cannot unmarshal object into field List.items of type []Item"},
               {R"({"items":[{"port":70000}]})", "cannot unmarshal number 70000 into field Item.port"},
               {R"({"items":["x"]})", "cannot unmarshal string into value of type Item"},
               {R"({"byName":[]})", "cannot unmarshal array into field List.byName of type map[string]Item"}};
  for (const auto& c : cases) {
    auto bad = Unmarshal(c.text).value();
    std::vector<Item> out;
    auto res = Reader(bad, "List")
                   .Array("items", "[]Item", [&](const Value& e) { return read(e, out.emplace_back()); })
                   .Members("byName", "map[string]Item",
                            [&](const std::string&, const Value& e) { return read(e, out.emplace_back()); })
                   .Done();
    ASSERT_FALSE(res) << c.text;
    EXPECT_NE(res.error().Message().find(c.want), std::string::npos) << res.error().Message();
  }
}

}  // namespace
}  // namespace kav::json
