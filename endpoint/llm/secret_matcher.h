#pragma once
// SecretMatcher: finds the parent's key in what a server sent back, in each
// form a server may echo it, and masks it. Internal to endpoint/llm.
//
// The key is found character by character, each character in any of these
// forms, mixed within one echo:
//   raw;
//   percent-encoded, each byte as "%XX" with hex of either case;
//   JSON-string-escaped: "\uXXXX" of either case (a surrogate pair above
//   U+FFFF), or a short escape ("\/", "\"", "\\", "\b", "\f", "\n", "\r",
//   "\t").
// Bytes of a key that is not UTF-8 are each taken as a character of their
// own. At each place the longest occurrence is taken.
//
// A pass costs time linear in the text, whatever it holds: each character
// whose forms exclude each other ('%' and '\' are the only ones whose forms
// overlap) is matched straight away, and where forms overlap every
// candidate end is followed at once, with no backtracking.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellmark::endpoint::llm {

class SecretMatcher {
 public:
  // Keeps a view of `secret`, which must outlive the matcher.
  explicit SecretMatcher(std::string_view secret);

  // Replaces every occurrence of the secret in `text` with `mask`, built
  // in one pass. When anything was masked, the text it replaced is wiped
  // before it is freed. An empty secret masks nothing.
  void mask(std::string& text, std::string_view mask);

  // One character of the secret: its UTF-8 bytes, where they start in the
  // secret, and its JSON-escaped forms.
  struct Char {
    std::string_view bytes;
    std::size_t offset;
    bool overlapping;  // '%' or '\'
    std::array<int, 2> units;  // as "\uXXXX" writes it; -1 for no second unit
    char short_escape;         // the letter of its short escape, or '\0'
  };

 private:
  std::size_t next_start(std::string_view text, std::size_t at) const;
  std::optional<std::size_t> walk(std::string_view text, std::size_t& p, std::size_t k) const;
  std::size_t end_of_secret(std::string_view text, std::size_t at);

  std::string_view secret_;
  std::vector<Char> chars_;
  // For each byte of the secret, and for its end: the index of the
  // character that starts there (chars_.size() at the end), or kInside.
  std::vector<std::size_t> char_at_;
  // For each byte of the secret, and for its end: where the next character
  // whose forms overlap starts, or the secret's size.
  std::vector<std::size_t> plain_until_;
  std::array<bool, 256> may_start_{};
  std::vector<std::size_t> ends_, next_;  // reused from one place to the next
};

}  // namespace vellmark::endpoint::llm
