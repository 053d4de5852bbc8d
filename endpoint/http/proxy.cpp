/*
 * Builds a client's proxy settings from environment variables. Each variable is read through a
 * caller-supplied lookup or from the process environment, and each scheme takes its own variable
 * or falls back to the all-schemes one.
 */
#include "endpoint/http/proxy.h"

#include <cstdlib>

namespace vellmark::endpoint::http {
namespace {

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

const std::string& ProxySettings::for_scheme(std::string_view scheme) const {
  return scheme == "https" ? https : http;
}

ProxySettings proxy_settings_from_env(const EnvLookup& lookup) {
  // read tells unset (nullopt) from set, while get maps unset and empty alike to "", so first_set
  // skips both.
  auto read = [&](const char* name) { return lookup ? lookup(name) : process_env(name); };
  auto get = [&](const char* name) { return read(name).value_or(""); };
  auto first_set = [&](std::initializer_list<const char*> names) -> std::string {
    for (const char* n : names) {
      if (std::string v = get(n); !v.empty()) return v;
    }
    return {};
  };
  // Only whether REQUEST_METHOD exists matters, even when empty; it marks a CGI request, where
  // only lower-case http_proxy is trusted.
  const bool cgi = read("REQUEST_METHOD").has_value();
  std::string all = first_set({"ALL_PROXY", "all_proxy"});

  ProxySettings s;
  s.http = cgi ? get("http_proxy") : first_set({"HTTP_PROXY", "http_proxy"});
  // An empty result falls back to ALL_PROXY or all_proxy: with only ALL_PROXY=p set, both http and
  // https become p.
  if (s.http.empty()) s.http = all;
  s.https = first_set({"HTTPS_PROXY", "https_proxy"});
  if (s.https.empty()) s.https = all;
  s.no_proxy = first_set({"NO_PROXY", "no_proxy"});
  return s;
}

}  // namespace vellmark::endpoint::http
