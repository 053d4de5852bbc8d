// The key matcher against a plain reference: every form of every character
// tried at every place, by recursion, on short random texts built from the
// key's own forms. The matcher's shortcuts (raw runs compared many bytes at
// a time, a character whose forms exclude each other matched straight away,
// the filter of places) must find exactly what the reference finds.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "endpoint/llm/secret_matcher.h"
#include "endpoint/text/utf8.h"

namespace vellmark::endpoint::llm {
namespace {

struct RefChar {
  char32_t code_point;
  std::string bytes;
};

std::vector<RefChar> ref_chars(std::string_view secret) {
  std::vector<RefChar> chars;
  for (std::size_t at = 0; at < secret.size();) {
    const auto sequence = text::sequence_at(secret, at);
    const std::size_t length = sequence ? sequence->length : 1;
    chars.push_back({sequence ? sequence->code_point : static_cast<unsigned char>(secret[at]),
                     std::string(secret.substr(at, length))});
    at += length;
  }
  return chars;
}

// Whether `text` holds `pattern` at `at`.
bool holds(std::string_view text, std::size_t at, std::string_view pattern) {
  return text.substr(at).starts_with(pattern);
}

// Every spelling of one character's forms, each hex case spelled out.
std::vector<std::string> spellings(const RefChar& c) {
  std::vector<std::string> out;
  // Bytes, each raw or "%XX" in either case, every combination.
  std::vector<std::string> partial = {""};
  for (const char byte : c.bytes) {
    std::vector<std::string> next;
    const auto b = static_cast<unsigned char>(byte);
    for (const auto& p : partial) {
      next.push_back(p + byte);
      next.push_back(p + fmt::format("%{:02X}", b));
      next.push_back(p + fmt::format("%{:02x}", b));
    }
    partial = std::move(next);
  }
  out.insert(out.end(), partial.begin(), partial.end());
  const auto unit = [](unsigned u, bool upper) {
    return upper ? fmt::format("\\u{:04X}", u) : fmt::format("\\u{:04x}", u);
  };
  for (const bool upper : {false, true}) {
    if (c.code_point <= 0xFFFF) {
      out.push_back(unit(static_cast<unsigned>(c.code_point), upper));
    } else {
      const unsigned v = static_cast<unsigned>(c.code_point) - 0x10000;
      out.push_back(unit(0xD800 | v >> 10, upper) + unit(0xDC00 | (v & 0x3FF), upper));
      // The two units need not share a case.
      out.push_back(unit(0xD800 | v >> 10, upper) + unit(0xDC00 | (v & 0x3FF), !upper));
    }
  }
  const std::pair<char32_t, std::string_view> kShort[] = {{'/', "\\/"}, {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"},
                                                           {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};
  for (const auto& [plain, escaped] : kShort) {
    if (c.code_point == plain) out.emplace_back(escaped);
  }
  return out;
}

// The ends of every occurrence of the secret from char k on at `at`.
void ref_ends(std::string_view text, std::size_t at, const std::vector<std::vector<std::string>>& forms,
              std::size_t k, std::set<std::size_t>& ends) {
  if (k == forms.size()) {
    ends.insert(at);
    return;
  }
  for (const auto& spelling : forms[k]) {
    if (holds(text, at, spelling)) ref_ends(text, at + spelling.size(), forms, k + 1, ends);
  }
}

std::string ref_mask(std::string_view text, std::string_view secret) {
  std::vector<std::vector<std::string>> forms;
  for (const auto& c : ref_chars(secret)) forms.push_back(spellings(c));
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::set<std::size_t> ends;
    if (!forms.empty()) ref_ends(text, at, forms, 0, ends);
    if (!ends.empty() && *ends.rbegin() > at) {
      out += "#";
      at = *ends.rbegin();
    } else {
      out += text[at++];
    }
  }
  return out;
}

TEST(SecretMatcher, FindsWhatTriesOfEveryFormFind) {
  // Characters whose forms overlap ('%', '\'), one with a short escape
  // ('/'), letters that also stand in the escapes ('u', 'b', '2', '5', 'c'),
  // two bytes, four bytes, and a byte that is no UTF-8.
  const std::vector<std::string> alphabet = {"a", "b", "u", "2", "5", "c", "%", "\\", "/", "\xc3\xa9",
                                             "\xf0\x9f\x98\x80", "\x9b"};
  std::mt19937 random(20261217);
  const auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  for (int round = 0; round < 3000; ++round) {
    std::string secret;
    const std::size_t length = 1 + pick(5);
    for (std::size_t i = 0; i < length; ++i) secret += alphabet[pick(alphabet.size())];
    const auto chars = ref_chars(secret);
    // A text of pieces: whole occurrences in mixed forms, occurrences cut
    // short, and stray characters.
    std::string text;
    const std::size_t pieces = 1 + pick(6);
    for (std::size_t p = 0; p < pieces; ++p) {
      switch (pick(3)) {
        case 0:
        case 1: {
          const std::size_t upto = pick(3) == 0 ? pick(chars.size()) : chars.size();
          for (std::size_t k = 0; k < upto; ++k) {
            const auto forms = spellings(chars[k]);
            text += forms[pick(forms.size())];
          }
          break;
        }
        default: text += alphabet[pick(alphabet.size())];
      }
    }
    std::string masked = text;
    SecretMatcher(secret).mask(masked, "#");
    ASSERT_EQ(masked, ref_mask(text, secret)) << "secret " << ::testing::PrintToString(secret) << " text "
                                              << ::testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vellmark::endpoint::llm
