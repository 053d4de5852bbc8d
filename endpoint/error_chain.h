#pragma once
// Error: a failure message with its chain of causes, outermost first.
//
// The programs wrap each failed step in a short context text; the library's
// own errors become the innermost links. Two renderings exist:
//   one_line()  "outer: cause: innermost"
//   report()    the multi-line form written after "Error: " when a program
//               ends with a failure ("Caused by:" and the causes indented).

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vellmark {

class Error {
 public:
  // An error with one message and no cause.
  explicit Error(std::string message);

  // Wraps this error as the cause of a new outermost `context` message.
  [[nodiscard]] Error context(std::string message) &&;
  [[nodiscard]] Error context(std::string message) const&;

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // The causes, outermost first (empty when the error has none).
  std::vector<std::string> causes() const;
  // Every link, outermost first: message() then causes().
  const std::vector<std::string>& chain() const { return chain_; }

  // "outer: cause1: cause2".
  std::string one_line() const;
  // The outermost message; when there are causes, a blank line, "Caused by:"
  // and the causes indented by four blanks, numbered from 0 in five columns
  // when there are two or more. No trailing line end.
  std::string report() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Wraps the error of `r` (if any) in `message`, for `return ctx(f(), "...")`.
template <typename T>
Result<T> with_context(Result<T> r, std::string message) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(message)));
  return r;
}

}  // namespace vellmark
