/*
 * Checks how proxy_settings_from_env picks the http, https and no-proxy values from a lookup of
 * environment variable names. The cases fix the precedence: an upper-case variable beats its
 * lower-case twin, and an empty value counts as unset. ALL_PROXY or all_proxy is a fallback for
 * both schemes. When REQUEST_METHOD is present, even empty, HTTP_PROXY is ignored but http_proxy
 * still counts.
 */
#include "endpoint/http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace vellmark::endpoint::http {
namespace {

TEST(HttpProxySettings, PrecedenceOfTheVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    ProxySettings expected;
  };
  const Case cases[] = {
      {"nothing set", {}, {"", "", ""}},
      {"upper case before lower case",
       {{"HTTP_PROXY", "http://up"}, {"http_proxy", "http://low"}, {"HTTPS_PROXY", "http://s-up"},
        {"https_proxy", "http://s-low"}, {"NO_PROXY", "a"}, {"no_proxy", "b"}},
       {"http://up", "http://s-up", "a"}},
      {"lower case alone", {{"http_proxy", "http://low"}, {"no_proxy", "b"}}, {"http://low", "", "b"}},
      {"empty upper case counts as unset", {{"HTTP_PROXY", ""}, {"http_proxy", "http://low"}},
       {"http://low", "", ""}},
      {"ALL_PROXY fills both schemes", {{"ALL_PROXY", "http://all"}, {"all_proxy", "http://all-low"}},
       {"http://all", "http://all", ""}},
      {"the scheme's own wins over ALL_PROXY", {{"all_proxy", "http://all"}, {"HTTPS_PROXY", "http://s"}},
       {"http://all", "http://s", ""}},
      {"REQUEST_METHOD drops HTTP_PROXY", {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://injected"}},
       {"", "", ""}},
      {"REQUEST_METHOD keeps the others",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://injected"}, {"http_proxy", "http://low"},
        {"HTTPS_PROXY", "http://s"}},
       {"http://low", "http://s", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup answers nullopt for a name absent from the case's map, so "set to empty" and
    // "unset" stay distinct inputs.
    auto s = proxy_settings_from_env([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.http, c.expected.http);
    EXPECT_EQ(s.https, c.expected.https);
    EXPECT_EQ(s.no_proxy, c.expected.no_proxy);
    // Comparing addresses checks that for_scheme hands back the stored member itself, not a copy.
    EXPECT_EQ(&s.for_scheme("https"), &s.https);
  }
}

}  // namespace
}  // namespace vellmark::endpoint::http
