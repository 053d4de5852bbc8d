/*
 * Keeps an error as a chain of messages, outermost first. The constructor starts the chain with
 * one message, and context pushes each new one in front. one_line joins the chain with ": ", and
 * report puts everything after the first message under "Caused by:".
 */
#include "endpoint/error_chain.h"

#include <fmt/format.h>

namespace vellmark {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

// The rvalue overload edits the chain in place; the const& one copies and delegates to it.
Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

Error Error::context(std::string message) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(message));
}

// Here, and in one_line and report, front() and begin() + 1 rely on the chain never being empty,
// which the constructor ensures.
std::vector<std::string> Error::causes() const {
  return {chain_.begin() + 1, chain_.end()};
}

std::string Error::one_line() const {
  std::string out = chain_.front();
  for (auto it = chain_.begin() + 1; it != chain_.end(); ++it) {
    out += ": ";
    out += *it;
  }
  return out;
}

namespace {

// Indents every line after the first of `text` by `indent` blanks.
std::string indent_continuation(const std::string& text, std::size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

}  // namespace

// A single cause is indented four blanks with no number. Two or more are numbered from 0,
// right-aligned in five columns, and continuation lines get seven blanks so they line up after "
// 0: ".
std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  if (chain_.size() == 2) {
    out += "\n    " + indent_continuation(chain_[1], 4);
    return out;
  }
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n{:>5}: {}", i - 1, indent_continuation(chain_[i], 7));
  }
  return out;
}

}  // namespace vellmark
