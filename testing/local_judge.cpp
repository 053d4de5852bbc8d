/*
 * Serves an OpenAI-style chat-completions route that judges each request's PNG screenshot by
 * colour alone. The handler first checks the route and the optional bearer key, then pulls the
 * base64 PNG and the category enum out of the JSON body. It measures what share of the pixels fall
 * within tolerance of the rule's colour, and numbers and records each verdict under the mutex. It
 * then answers with a judgment JSON that lists every requested category. The free functions
 * `judgment_number_in`, `colour_text` and `parse_colour` read and write the same text formats that
 * the verdicts use.
 */
#include "testing/local_judge.h"

#include <png.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "endpoint/json/dom.h"
#include "testing/fake_llm.h"

namespace vellmark::testing {
namespace {

using nlohmann::json;

constexpr std::string_view kPngDataPrefix = "data:image/png;base64,";
constexpr std::string_view kNumberMark = "(judgment #";

// What the judge needs from one chat-completions request.
struct ChatRequest {
  std::vector<std::uint8_t> png;
  std::vector<std::string> category_ids;  // the schema's enum, in order
};

// Returns nullptr for any non-object as well as for a missing key, so `path` stops cleanly as soon
// as it meets an array or a scalar.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

const json* path(const json& root, std::initializer_list<std::string_view> keys) {
  const json* at = &root;
  for (const auto key : keys) {
    at = member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The data URL of the user message's image part.
std::expected<std::string, std::string> image_url(const json& body) {
  const json* messages = member(body, "messages");
  if (messages == nullptr || !messages->is_array()) return std::unexpected("no messages array");
  for (const auto& message : *messages) {
    const json* role = member(message, "role");
    const json* content = member(message, "content");
    if (role == nullptr || *role != "user" || content == nullptr || !content->is_array()) continue;
    for (const auto& part : *content) {
      const json* url = path(part, {"image_url", "url"});
      if (url != nullptr && url->is_string()) return url->get<std::string>();
    }
  }
  return std::unexpected("no image part in the user message");
}

std::expected<ChatRequest, std::string> read_chat_request(std::string_view text) {
  auto body = endpoint::json::parse_document(text);
  if (!body) return std::unexpected("body is not JSON: " + body.error().message());
  auto url = image_url(*body);
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with(kPngDataPrefix)) return std::unexpected("the image is not a PNG data URL");
  auto png = crypto::base64::decode(std::string_view(*url).substr(kPngDataPrefix.size()));
  if (!png) return std::unexpected("the image's base64 does not decode");

  ChatRequest request{std::move(*png), {}};
  // A missing or malformed schema path leaves `category_ids` empty, and `judge` then never flags.
  // Non-string enum entries are dropped.
  const json* ids = path(*body, {"response_format", "json_schema", "schema", "properties", "categories", "items",
                                 "properties", "id", "enum"});
  if (ids != nullptr && ids->is_array()) {
    for (const auto& id : *ids) {
      if (id.is_string()) request.category_ids.push_back(id.get<std::string>());
    }
  }
  return request;
}

// `wanted & 0xff` keeps the low byte, so callers shift the colour first. With the colour 0xff00ff
// and tolerance 24, a red value of 231 is near (|231-255| = 24), but 230 is not.
bool channel_near(std::uint8_t value, std::uint32_t wanted, int tolerance) {
  return std::abs(static_cast<int>(value) - static_cast<int>(wanted & 0xff)) <= tolerance;
}

// For example, 0.0123 gives "1.2%".
std::string percent(double share) { return fmt::format("{:.1f}%", share * 100); }

Reply error_reply(int status, std::string_view type, std::string_view message) {
  return fake_llm::openai_error(status, type, message);
}

}  // namespace

// The decoder's message is copied before `png_image_free`, because freeing the image releases the
// state the message lives in.
std::expected<ScreenReading, std::string> read_screen(std::span<const std::uint8_t> png, const JudgeRule& rule) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("not a PNG: " + why);
  }
  // Asking for RGB output makes every pixel exactly three bytes, which the loop's `i * 3` indexing
  // relies on.
  image.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) == 0) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected("PNG does not decode: " + why);
  }
  ScreenReading reading{image.width, image.height, 0};
  const std::size_t count = std::size_t{image.width} * image.height;
  std::size_t matching = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = &pixels[i * 3];
    // A pixel counts only when all three channels are near, and the bool sum adds 0 or 1.
    matching += channel_near(p[0], rule.colour >> 16, rule.tolerance) &&
                channel_near(p[1], rule.colour >> 8, rule.tolerance) &&
                channel_near(p[2], rule.colour, rule.tolerance);
  }
  // A zero-sized image yields a share of 0 instead of dividing by zero.
  reading.share = count == 0 ? 0 : static_cast<double>(matching) / static_cast<double>(count);
  return reading;
}

std::optional<std::uint64_t> judgment_number_in(std::string_view reason) {
  // Searches for the last mark, so text that quotes an earlier mark still yields the final number.
  const auto at = reason.rfind(kNumberMark);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = reason.substr(at + kNumberMark.size());
  std::uint64_t number = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Requires at least one digit followed directly by ')'. "(judgment #12)" gives 12, while
  // "(judgment #12" and "(judgment #)" give nothing.
  if (ec != std::errc() || end == digits.data() || end == digits.data() + digits.size() || *end != ')') {
    return std::nullopt;
  }
  return number;
}

// The value is masked to 24 bits and zero-padded, so 0xff becomes "#0000ff".
std::string colour_text(std::uint32_t colour) { return fmt::format("#{:06x}", colour & 0xffffff); }

std::optional<std::uint32_t> parse_colour(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  // Length is checked after the optional '#' is removed, so "#fff" and "ff00ff0" are rejected.
  if (text.size() != 6) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct LocalJudge::State {
  Options options;
  mutable std::mutex mutex;
  std::vector<JudgeVerdict> verdicts;

  // With no key configured every request passes. Otherwise the whole header must equal "Bearer
  // <key>", and the comparison is constant-time.
  bool authorised(const RecordedRequest& request) const {
    if (!options.api_key) return true;
    const auto header = request.header("Authorization");
    const std::string expected = "Bearer " + *options.api_key;
    return header && crypto::equal_constant_time(crypto::as_bytes(*header), crypto::as_bytes(expected));
  }

  // The verdict on `screen` among `ids`, numbered `number`.
  JudgeVerdict judge(std::uint64_t number, const ScreenReading& screen, const std::vector<std::string>& ids) const {
    JudgeVerdict verdict{number, std::chrono::steady_clock::now(), false, {}, screen, {}, {}};
    const JudgeRule& rule = options.rule;
    const std::string mark = fmt::format("(judgment #{})", number);
    // Flagging needs both the share threshold and at least one category id. For example, a share
    // of 0.02 against a min_share of 0.01 with ids ["a","b"] and no rule category is flagged under
    // "a".
    if (screen.share >= rule.min_share && !ids.empty()) {
      const bool listed = rule.category && std::find(ids.begin(), ids.end(), *rule.category) != ids.end();
      verdict.flagged = true;
      verdict.category = listed ? *rule.category : ids.front();
      verdict.reason = fmt::format("{} of the screen shows the trigger colour {} {}", percent(screen.share),
                                   colour_text(rule.colour), mark);
    }
    verdict.summary = fmt::format("A {}x{} screen, {} of it in {}.", screen.width, screen.height,
                                  percent(screen.share), colour_text(rule.colour));
    return verdict;
  }

  // The order of checks fixes the status: a wrong route is 404 even without a key, and a bad key
  // is 401 before the body is read.
  Reply answer(const RecordedRequest& request) {
    const std::string_view target = request.target;
    if (request.method != "POST" || !target.ends_with("/chat/completions")) {
      return error_reply(404, "invalid_request_error", "unknown route");
    }
    if (!authorised(request)) return error_reply(401, "invalid_api_key", "Incorrect API key provided.");
    auto chat = read_chat_request(request.body);
    if (!chat) return error_reply(400, "invalid_request_error", chat.error());
    auto screen = read_screen(chat->png, options.rule);
    if (!screen) return error_reply(400, "invalid_image", screen.error());

    JudgeVerdict verdict;
    {
      std::lock_guard lock(mutex);
      // Taking the number from `verdicts.size() + 1` under the same lock as the push keeps the
      // numbers unique and in order, starting from 1.
      verdict = judge(verdicts.size() + 1, *screen, chat->category_ids);
      verdicts.push_back(verdict);
    }
    // The callback runs after the lock is released, so it may call `judgments()` without
    // deadlocking on the non-recursive mutex.
    if (options.on_judgment) options.on_judgment(verdict);

    json categories = json::array();
    for (const auto& id : chat->category_ids) {
      // Only the entry whose id equals the verdict's category is flagged, and only that entry
      // carries the reason.
      const bool flagged = verdict.flagged && id == verdict.category;
      categories.push_back({{"flagged", flagged}, {"id", id}, {"reason", flagged ? verdict.reason : ""}});
    }
    const json judgment = {{"categories", std::move(categories)},
                           {"screen_summary_one_sentence", verdict.summary}};
    // The first usage figure grows with the PNG's size, and the second is fixed. For example, a
    // 7,500-byte PNG gives 7500/750 + 85 = 95.
    return fake_llm::openai_reply(judgment.dump(), fake_llm::Usage{chat->png.size() / 750 + 85, 60});
  }
};

LocalJudge::LocalJudge(Options options)
    : state_(std::make_shared<State>()), server_(std::make_unique<FakeHttpServer>()) {
  // The options are filled in before the handler that reads them is installed. The handler holds
  // its own shared_ptr to the State.
  state_->options = std::move(options);
  server_->set_handler([state = state_](const RecordedRequest& r) { return state->answer(r); });
}

LocalJudge::~LocalJudge() = default;

std::string LocalJudge::endpoint() const { return server_->url("/v1"); }

// Returns a copy made under the lock, so the caller can iterate it while the server keeps adding
// verdicts.
std::vector<JudgeVerdict> LocalJudge::judgments() const {
  std::lock_guard lock(state_->mutex);
  return state_->verdicts;
}

}  // namespace vellmark::testing
