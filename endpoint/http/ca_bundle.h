#pragma once
// The root certificates the HTTP client trusts: the ca-certificates bundle
// of the build machine, built into the program, so that neither the system's
// certificate folders nor a file at run time can change what is trusted.

#include <string_view>

namespace vellmark::endpoint::http {

// The PEM text of the built-in roots (never empty in a working build).
std::string_view builtin_ca_bundle();

}  // namespace vellmark::endpoint::http
