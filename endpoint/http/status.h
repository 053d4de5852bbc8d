#pragma once
// HTTP status codes as error texts.
//
// Every control-plane step that fails on a status says so with one text,
// "HTTP status <code> <canonical reason>" ("HTTP status 404 Not Found"), or
// the code alone when the code has no registered reason ("HTTP status 599").
// The text never holds the URL.

#include <string>
#include <string_view>

namespace vellmark::endpoint::http {

// The registered reason phrase of `status` ("Not Found"); empty for a code
// that has none.
std::string_view canonical_reason(long status);

// "HTTP status 500 Internal Server Error", or "HTTP status 599".
std::string status_error_text(long status);

// True for a final 2xx status: the only answer that counts as accepted.
constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

}  // namespace vellmark::endpoint::http
