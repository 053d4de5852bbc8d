#pragma once
// Which forward proxy a client uses, read from the environment once when the
// client is built: HTTPS_PROXY or https_proxy for https URLs, HTTP_PROXY or
// http_proxy for http URLs (the upper-case form is ignored when
// REQUEST_METHOD is set, since a CGI request can set it through a "Proxy:"
// header), ALL_PROXY or all_proxy for both when the scheme's own is unset,
// and the hosts that bypass them from NO_PROXY or no_proxy. The upper-case
// name is read first; an empty value counts as unset. libcurl's own reading
// of these variables differs (it ignores HTTP_PROXY), so the client always
// hands the result to libcurl explicitly.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vellmark::endpoint::http {

struct ProxySettings {
  std::string http;      // proxy URL for http:// requests, "" for none
  std::string https;     // proxy URL for https:// requests, "" for none
  std::string no_proxy;  // libcurl's exclusion list syntax, "" for none

  // The proxy for a URL of this scheme ("http" or "https").
  const std::string& for_scheme(std::string_view scheme) const;
};

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the settings through `lookup` (the process environment by default).
ProxySettings proxy_settings_from_env(const EnvLookup& lookup = {});

}  // namespace vellmark::endpoint::http
