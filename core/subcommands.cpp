#include "core/subcommands.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/net/api_client.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/timer.h"
#include "endpoint/terminal.h"
#include "endpoint/text/utf8.h"
#include "endpoint/uuid.h"

namespace vellmark::core::subcommands {
namespace {

namespace keys = endpoint::keys;
namespace terminal = endpoint::terminal;

// "endpoint_id=<id>", and " family_id=<family id>" when there is one. The
// ids come from the control plane: print_line escapes their controls.
std::string endpoint_line(std::string_view endpoint_id, std::optional<std::string_view> family_id = std::nullopt) {
  std::string line = "endpoint_id=" + std::string(endpoint_id);
  if (family_id) line += " family_id=" + std::string(*family_id);
  return line;
}

// The code given by `--code` pairs, if any.
Result<std::optional<std::string>> code_from_arguments(std::span<const std::string> args) {
  std::optional<std::string> code;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--code") return std::unexpected(Error("unknown enroll arg: " + args[i]));
    code = i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
  }
  return code;
}

Result<std::optional<std::string>> code_from_environment() {
  const char* value = std::getenv(kEnrollmentCodeVariable);
  if (value == nullptr) return std::optional<std::string>();
  if (auto checked = endpoint::text::check_utf8(value); !checked) {
    return std::unexpected(Error(fmt::format("{} is not valid UTF-8: {}", kEnrollmentCodeVariable,
                                             checked.error().message())));
  }
  return std::optional<std::string>(value);
}

std::string waiting_line(int attempt, int attempts) {
  return fmt::format("waiting for parent to wrap family key (attempt {}/{})\u2026", attempt, attempts);
}

std::string failure_prefix(int attempt, int attempts) {
  return fmt::format("family-key fetch failed (attempt {}/{}): ", attempt, attempts);
}

}  // namespace

Result<std::string> enrollment_code(std::span<const std::string> args) {
  auto code = code_from_arguments(args);
  if (!code) return std::unexpected(std::move(code.error()));
  if (!*code) {
    code = code_from_environment();
    if (!code) return std::unexpected(std::move(code.error()));
  }
  if (!*code) return std::unexpected(Error("usage: vellmark-core enroll --code <code>"));
  if ((*code)->empty()) return std::unexpected(Error("enrollment code is empty"));
  return std::move(**code);
}

asio::awaitable<Result<void>> run_enroll(std::vector<std::string> args, SubcommandOptions options) {
  auto code = enrollment_code(args);
  if (!code) co_return std::unexpected(std::move(code.error()));
  std::string base_url = net::api::control_plane_base_url();

  auto enrolled = co_await enrollment::enroll(base_url, std::move(*code), options.enroll);
  if (!enrolled) co_return std::unexpected(std::move(enrolled.error()));
  if (auto stored = keys::write_slot(keys::kEndpointId, enrolled->endpoint_id); !stored) {
    co_return std::unexpected(Error("persist endpoint id: " + stored.error().display()));
  }
  terminal::print_line(options.out, endpoint_line(enrolled->endpoint_id, enrolled->family_id));
  if (auto id = endpoint::uuid::parse(enrolled->endpoint_id); !id) {
    co_return std::unexpected(Error(id.error()).context("parse endpoint_id from enrollment response"));
  }

  auto fetched = co_await fetch_family_key_with_retry(std::move(base_url), options);
  if (!fetched) co_return fetched;
  terminal::print_line(options.out, "family_key=received");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> run_fetch_wrap(SubcommandOptions options) {
  std::string base_url = net::api::control_plane_base_url();
  auto stored = keys::load_endpoint_id();
  if (!stored) co_return std::unexpected(Error("load endpoint id: " + stored.error().display()));
  if (!*stored) {
    co_return std::unexpected(Error("no endpoint_id persisted \u2014 run `vellmark-core enroll` first"));
  }
  if (auto id = endpoint::uuid::parse(**stored); !id) {
    co_return std::unexpected(Error(id.error()).context("parse endpoint_id from persisted store"));
  }
  terminal::print_line(options.out, endpoint_line(**stored));

  auto fetched = co_await fetch_family_key_with_retry(std::move(base_url), options);
  if (!fetched) co_return fetched;
  terminal::print_line(options.out, "family_key=received");
  co_return Result<void>{};
}

asio::awaitable<Result<void>> fetch_family_key_with_retry(std::string base_url, SubcommandOptions options) {
  const int attempts = options.fetch_attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto outcome = co_await e2ee_ops::fetch_family_key_once(base_url, options.fetch);
    if (outcome && *outcome == e2ee_ops::FetchOutcome::Received) co_return Result<void>{};
    if (!outcome && attempt == attempts) {
      co_return std::unexpected(std::move(outcome.error()).context("fetch family key after enrollment"));
    }
    if (outcome) {
      terminal::print_line(options.err, waiting_line(attempt, attempts));
    } else {
      terminal::print_report(options.err, failure_prefix(attempt, attempts), outcome.error());
    }
    co_await endpoint::runtime::sleep_for(options.retry_pause);
  }
  co_return std::unexpected(Error(
      "timed out waiting for parent to deliver family key \u2014 sign in to the parent PWA and re-run enrollment"));
}

}  // namespace vellmark::core::subcommands
