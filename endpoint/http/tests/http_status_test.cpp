/*
 * Fixes the text status_error_text gives for an HTTP status code: the code, then its registered
 * reason phrase, or the code alone when it has none. Also checks that is_success accepts exactly
 * 200 to 299.
 */
#include "endpoint/http/status.h"

#include <gtest/gtest.h>

namespace vellmark::endpoint::http {
namespace {

TEST(HttpStatusError, NamesTheCodeAndItsCanonicalReason) {
  struct Case {
    long status;
    const char* text;
  };
  const Case cases[] = {
      {200, "HTTP status 200 OK"},
      {303, "HTTP status 303 See Other"},
      {404, "HTTP status 404 Not Found"},
      {410, "HTTP status 410 Gone"},
      {413, "HTTP status 413 Payload Too Large"},
      {429, "HTTP status 429 Too Many Requests"},
      {500, "HTTP status 500 Internal Server Error"},
      {503, "HTTP status 503 Service Unavailable"},
      {511, "HTTP status 511 Network Authentication Required"},
      // No registered reason: the code alone.
      {299, "HTTP status 299"},
      {420, "HTTP status 420"},
      {599, "HTTP status 599"},
      {0, "HTTP status 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(status_error_text(c.status), c.text) << c.status;
  }
}

TEST(HttpStatusError, OnlyA2xxIsSuccess) {
  for (long status : {200L, 201L, 204L, 299L}) EXPECT_TRUE(is_success(status)) << status;
  // Both edges of the range are probed: 199 and 300 fail, as do redirects such as 303 and 304 and
  // the code 0.
  for (long status : {0L, 100L, 199L, 300L, 301L, 303L, 304L, 399L, 400L, 410L, 500L}) {
    EXPECT_FALSE(is_success(status)) << status;
  }
}

}  // namespace
}  // namespace vellmark::endpoint::http
