#pragma once
// chain_matches: compares an error's chain of messages, outermost first,
// with the expected links. A link ending in "*" matches any message that
// begins with the text before it ("*" alone matches any message); every
// other link must be equal. The chains must have the same length.
//
//   EXPECT_TRUE(testing::chain_matches(result.error(), {"decode EncryptedConfig", "invalid type: *"}));

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "endpoint/error_chain.h"

namespace vellmark::testing {

inline ::testing::AssertionResult chain_matches(const Error& error, const std::vector<std::string>& expected) {
  const auto& chain = error.chain();
  bool same = chain.size() == expected.size();
  for (std::size_t i = 0; same && i < chain.size(); ++i) {
    const std::string_view want = expected[i];
    same = want.ends_with('*') ? chain[i].starts_with(want.substr(0, want.size() - 1)) : chain[i] == want;
  }
  if (same) return ::testing::AssertionSuccess();
  std::string wanted;
  for (const auto& link : expected) wanted += "\n    " + link;
  return ::testing::AssertionFailure() << "the chain is\n" << error.report() << "\nexpected:" << wanted;
}

}  // namespace vellmark::testing
