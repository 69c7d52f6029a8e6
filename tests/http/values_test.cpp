/*
 * Table tests pin the encoding rules of the http helpers: form encoding of Values, path and query
 * escaping, which media types count as JSON, and how proxy settings are read from the environment.
 */
#include "http/values.hpp"

#include <gtest/gtest.h>

#include "http/media_type.hpp"
#include "http/proxy.hpp"

namespace kav::http {
namespace {

TEST(Values, EncodesNamesInByteOrderWithFormEscapes) {
  // Encode sorts names in byte order whatever order they were given in, and turns a space into '+'
  // and '@' into %40.
  Values v{{"token_type", "TOKEN"},
           {"email", "a b@example.org"},
           {"third_party", "SELF"},
           {"password", "d47674ac2c7e54972b55dccb0338e717"}};
  EXPECT_EQ(v.Encode(),
            "email=a+b%40example.org&password=d47674ac2c7e54972b55dccb0338e717&third_party=SELF&"
            "token_type=TOKEN");
  // Values for one name keep the order they were added in, so b=2 comes before b=1 even though 1
  // sorts first.
  Values multi;
  multi.Add("b", "2");
  multi.Add("a", "x");
  multi.Add("b", "1");
  EXPECT_EQ(multi.Encode(), "a=x&b=2&b=1");
  // Set replaces every value of b with a single empty one, which still encodes as "b=".
  multi.Set("b", "");
  EXPECT_EQ(multi.Encode(), "a=x&b=");
  EXPECT_EQ(Values().Encode(), "");
}

// A name placed in a path stays one segment whatever it holds.
TEST(Values, PathEscapeKeepsOneSegment) {
  // Only what could end or split a segment or start an escape is encoded: '/', '?', '#', '%', ';',
  // '+', space and control bytes. Sub-delimiters such as '@', ':', '=' and '!' stay literal, UTF-8
  // is escaped byte by byte in upper-case hex, and ".." passes through unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"web", "web"},
      {"web#old", "web%23old"},
      {"?", "%3F"},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"my web", "my%20web"},
      {"a;b+c", "a%3Bb%2Bc"},
      {"größe", "gr%C3%B6%C3%9Fe"},
      {"user@example.org:x=1,y(2)!$&'*~._-", "user@example.org:x=1,y(2)!$&'*~._-"},
      {"\x1b\t", "%1B%09"},
      {"..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(Values, QueryEscapeTable) {
  // Unlike PathEscape, a space becomes '+', so a literal '+' must become %2B; letters, digits and
  // -_.~ are left alone.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},         {"AZaz09-_.~", "AZaz09-_.~"},         {"a b", "a+b"},
      {"a+b", "a%2Bb"}, {"@/?&=#%", "%40%2F%3F%26%3D%23%25"}, {"\xc3\xa9\n", "%C3%A9%0A"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(MediaType, JSONRuleTable) {
  // Case and parameters are ignored, and a "json" inside a parameter does not count; text after
  // "json" is accepted for "-patch" and "-seq" but not for "p" or "+xml".
  struct Case {
    const char* type;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"APPLICATION/JSON", true},
      {"text/json", true},
      {"application/problem+json", true},
      {"application/vnd.api+json;v=1", true},
      {"application/json-patch", true},
      {"text/json-seq", true},
      {"xapplication/json", true},  // the rule looks for the text anywhere
      {"application/jsonp", false},
      {"application/json+xml", false},
      {"application/xml", false},
      {"text/plain", false},
      {"text/html; charset=json", false},
      {"image/json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONType(c.type), c.json) << c.type;
}

TEST(Proxy, FromEnvironmentPrefersUpperCaseAndPicksByScheme) {
  // Upper-case names win over lower-case ones, and the https entry comes only from HTTPS_PROXY or
  // https_proxy. When REQUEST_METHOD is set, HTTP_PROXY is ignored but http_proxy is still used.
  struct Case {
    std::map<std::string, std::string> env;
    std::string http, https, no;
  } cases[] = {
      {{}, "", "", ""},
      {{{"HTTP_PROXY", "http://a:1"}, {"http_proxy", "http://b:1"}}, "http://a:1", "", ""},
      {{{"http_proxy", "http://b:1"}}, "http://b:1", "", ""},
      {{{"https_proxy", "http://c:1"}, {"no_proxy", "example.org"}},
       "",
       "http://c:1",
       "example.org"},
      {{{"HTTPS_PROXY", "http://d:1"}, {"NO_PROXY", "*"}, {"no_proxy", "x"}},
       "",
       "http://d:1",
       "*"},
      // Under CGI the upper-case name may come from a request header.
      {{{"HTTP_PROXY", "http://evil:1"}, {"REQUEST_METHOD", "GET"}}, "", "", ""},
      {{{"http_proxy", "http://b:1"}, {"REQUEST_METHOD", "GET"}}, "http://b:1", "", ""},
  };
  for (const auto& c : cases) {
    // The lookup returns nullptr for unset names, as getenv does; the pointer points into c.env,
    // which outlives the call.
    ProxyConfig p = ProxyFromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(p.For("http"), c.http);
    EXPECT_EQ(p.For("https"), c.https);
    EXPECT_EQ(p.NoProxy, c.no);
  }
}

}  // namespace
}  // namespace kav::http
