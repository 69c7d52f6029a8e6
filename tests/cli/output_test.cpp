/*
 * Tests the output formats. ToYAML must yield one YAML document that a parser reads back as the
 * same JSON value, quoting any string a plain scalar would retype or break. Empty arrays, ToJSON's
 * layout and the parsing of format names are checked too.
 */
#include "cli/output.hpp"

#include <gtest/gtest.h>

#include "support/yaml_json.hpp"

namespace kav::cli {
namespace {

TEST(Output, YAMLReadsBackAsTheSameJSON) {
  // Strings that a plain YAML scalar would turn into numbers, booleans, null or dates,
  // and strings the emitter must quote for their characters.
  auto v = json::Value::parse(R"({
    "strings": ["80", "-7", "1e3", "0x1F", "0o17", ".5", "+1", "1_000", "3.5", "2024-01-01", "12:30",
                "null", "Null", "~", "true", "False", "yes", "No", "on", "OFF", "y", "n", ".inf", ".NaN",
                "", "-", "- x", "a: b", "#c", "x #c", " lead", "trail ", "two\nlines", "tab\there",
                "quote\"s", "it's", "[a]", "{b}", "*ref", "&anchor", "!tag", "%d", "@at", "`tick`",
                "\u00fcn\u00ef", "web-1.apps.example"],
    "80": "numeric key", "true": 1, "": "empty key",
    "numbers": [0, -7, 9007199254740993, 2.5],
    "booleans": [true, false], "none": null, "emptyObject": {}, "emptyArray": [],
    "nested": [{"k": [[]]}, [1, [2]]]
  })");
  std::string yaml = ToYAML(v);
  auto docs = testing::YAMLDocuments(yaml);
  // Exactly one document equal to v means each ambiguous string, odd key and empty container was
  // emitted in a form that keeps its type.
  ASSERT_EQ(docs.size(), 1u) << yaml;
  EXPECT_EQ(docs[0], v) << yaml;
  // Ordinary words stay plain.
  EXPECT_NE(yaml.find("\n  - web-1.apps.example\n"), std::string::npos) << yaml;
}

TEST(Output, EmptyListsAndFormats) {
  EXPECT_EQ(ToYAML(json::Value::array()), "[]\n");
  EXPECT_EQ(ToJSON(json::Value::array()), "[]\n");
  // ToJSON indents by two spaces, leaves < and non-ASCII characters unescaped and ends with a
  // newline.
  EXPECT_EQ(ToJSON(json::Value::parse(R"([{"a":"<\u00ff>"}])")),
            "[\n  {\n    \"a\": \"<\u00ff>\"\n  }\n]\n");
  for (auto [text, format] : {std::pair{"table", OutputFormat::Table},
                              {"json", OutputFormat::JSON},
                              {"yaml", OutputFormat::YAML}}) {
    auto f = parseOutputFormat(text);
    ASSERT_TRUE(f) << text;
    EXPECT_EQ(*f, format);
  }
  // Names match exactly and case-sensitively; the error quotes the input and lists the choices.
  for (const char* bad : {"", "JSON", "yml", "wide"}) {
    auto f = parseOutputFormat(bad);
    ASSERT_FALSE(f) << bad;
    EXPECT_EQ(f.error().Message(),
              fmt::format("unknown output format \"{}\": choose one of table, json, yaml", bad));
  }
}

}  // namespace
}  // namespace kav::cli
