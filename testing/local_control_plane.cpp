/*
 * Plays the parent's side around a FakeControlPlane and a FakeEnrollment. The constructor makes
 * the family key and code, renders and publishes the policy, uploads the BYOK key, and then
 * installs an observer plus heartbeat and alert handlers that share State through a shared_ptr.
 * Handlers run on the server thread, record into State under its mutex, and report each event
 * through emit. Enrollment reaches back through a FakeEnrollment pointer kept in State, so the
 * destructor clears that pointer and stops the server before the enrollment object goes.
 */
#include "testing/local_control_plane.h"

#include <ctime>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "crypto/random.h"
#include "endpoint/json/dom.h"
#include "endpoint/text/escape.h"
#include "endpoint/uuid.h"
#include "testing/envelope_oracle.h"

namespace vellmark::testing {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// No 0/O or 1/I, so a code read off a screen is typed right.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Eight random bytes each pick a letter by modulo 32, and a dash after the fourth gives the
// XXXX-XXXX form. Since 256 is a multiple of the 32-character alphabet, every character is equally
// likely.
std::string make_enrollment_code() {
  const auto bytes = crypto::random_array<8>();
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) code += '-';
    code += kCodeAlphabet[bytes[i] % kCodeAlphabet.size()];
  }
  return code;
}

// Folds any int into 0..23, negatives included: -1 gives (-1 + 24) % 24 = 23, so "23:00", and -2
// gives "22:00".
std::string hour_text(int hour) { return fmt::format("{:02}:00", (hour % 24 + 24) % 24); }

// Returns null for a non-object or a missing key instead of throwing, so callers can probe
// untrusted bodies.
const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // A missing member, a non-string member and an empty string all come back as "".
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::uint64_t> unsigned_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  // Only unsigned integers count, so a negative or fractional value is treated like a missing one.
  if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
  return value->get<std::uint64_t>();
}

// An Alert record as posted, before its body is opened.
struct PostedAlert {
  std::string id;
  endpoint::uuid::Uuid uuid;
  std::string timestamp;
  std::string severity;
  std::vector<std::uint8_t> content_ct;
};

// The id must parse as a UUID, because its bytes later serve as the associated data. The timestamp
// and severity are read leniently and are empty when absent. content_ct must be an array of
// integers 0..255. Each error text becomes the body of the 400 answer.
std::expected<PostedAlert, std::string> read_alert(std::string_view text) {
  auto doc = endpoint::json::parse_document(text);
  if (!doc) return std::unexpected("not JSON: " + doc.error().message());
  PostedAlert alert;
  alert.id = string_member(*doc, "id");
  auto uuid = endpoint::uuid::parse(alert.id);
  if (!uuid) return std::unexpected("id is not a UUID");
  alert.uuid = *uuid;
  alert.timestamp = string_member(*doc, "timestamp");
  alert.severity = string_member(*doc, "severity_bucket");
  const json* content = member(*doc, "content_ct");
  if (content == nullptr || !content->is_array()) return std::unexpected("content_ct is not an array");
  for (const auto& byte : *content) {
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) {
      return std::unexpected("content_ct holds something other than bytes");
    }
    alert.content_ct.push_back(static_cast<std::uint8_t>(byte.get<std::uint64_t>()));
  }
  return alert;
}

// "urgent gambling (Gambling) at 2026-01-02T12:00:05+00:00: <reason>; screen: <summary>".
std::string describe_body(const PostedAlert& alert, const std::string& body_text) {
  // Falls back to a severity-only line when the body does not parse. A missing label leaves empty
  // parentheses. The reason and the summary are appended only when non-empty.
  auto body = endpoint::json::parse_document(body_text);
  if (!body) return fmt::format("{} alert whose body is no JSON object", alert.severity);
  std::string line = fmt::format("{} {} ({}) at {}", alert.severity, string_member(*body, "category_id"),
                                 string_member(*body, "category_label"), string_member(*body, "captured_at"));
  if (auto reason = string_member(*body, "reason"); !reason.empty()) line += ": " + reason;
  if (auto summary = string_member(*body, "screen_summary"); !summary.empty()) line += "; screen: " + summary;
  return line;
}

std::string_view route_name(std::optional<ControlPlaneRoute> route) {
  return route ? route_path(*route) : std::string_view("an unknown path");
}

}  // namespace

// Converts `now` to local time with localtime_r to get the hour H. At 00:30, H is 0, so
// active_hours is ["23:00", "22:00"]. An empty blocked_domain or blocked_url_pattern drops that
// entry, and ordered_json keeps the members in the order written here.
std::string parent_policy_json(const ParentPolicy& policy, std::chrono::system_clock::time_point now) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);

  ordered_json categories = ordered_json::array();
  for (const auto& c : policy.categories) {
    categories.push_back({{"id", c.id}, {"label", c.label}, {"guidance", c.guidance}});
  }
  ordered_json entries = ordered_json::array();
  if (!policy.blocked_domain.empty()) entries.push_back({{"domain", policy.blocked_domain}});
  if (!policy.blocked_url_pattern.empty()) entries.push_back({{"url_pattern", policy.blocked_url_pattern}});
  const ordered_json config = {
      {"taxonomy", {{"version", 1}, {"categories", std::move(categories)}}},
      {"blocklists", ordered_json::array({{{"id", "family-blocklist"}, {"label", "Family blocklist"},
                                           {"entries", std::move(entries)}}})},
      {"exceptions", ordered_json::array()},
      {"cadence", {{"active_seconds", policy.active_cadence_seconds}, {"idle_seconds", policy.idle_cadence_seconds}}},
      {"active_hours", ordered_json::array({hour_text(local.tm_hour - 1), hour_text(local.tm_hour - 2)})},
      {"byok", {{"provider", "openai_compatible"}, {"model", policy.llm_model}, {"endpoint", policy.llm_endpoint}}},
      {"retention_days", 30},
      {"collection_enabled", true},
  };
  return config.dump();
}

// The first five fields are set in the constructor before any handler is installed, and handlers
// then read them without locking; the fields from `enrollment` on are guarded by `mutex`.
struct LocalControlPlane::State {
  Options options;
  std::array<std::uint8_t, 32> family_key{};
  std::string code;
  std::uint64_t policy_version = 0;
  std::string policy;

  mutable std::mutex mutex;
  FakeEnrollment* enrollment = nullptr;
  std::vector<OpenedAlert> alerts;
  std::set<std::string> alert_ids;
  std::size_t unreadable = 0;
  std::vector<json> heartbeats;

  // The line goes to a terminal, and much of it is what a client or the
  // judge sent (reasons, summaries, the health, refusals, the
  // Idempotency-Key): its controls are escaped as the log escapes them.
  void emit(ParentEvent::Kind kind, std::string_view line, json record) const {
    // The line is escaped, but the record keeps the texts as received; nothing is sent when
    // on_event is empty.
    if (options.on_event) options.on_event(ParentEvent{kind, endpoint::text::escape_controls(line), std::move(record)});
  }

  // The parent signs in and wraps the family key to the new endpoint.
  void enrolled(const Enrollment& e) {
    // The pointer is copied under the lock and used outside it; once the destructor clears it,
    // later enrollments skip the wrap. The wrap is done before the event is reported.
    FakeEnrollment* wrapper = nullptr;
    {
      std::lock_guard lock(mutex);
      wrapper = enrollment;
    }
    if (wrapper != nullptr) wrapper->wrap_family_key(family_key, e.endpoint_id);
    emit(ParentEvent::Kind::Enrolled,
         fmt::format("enrolled: endpoint {} in family {}; family key wrapped to {}", e.endpoint_id, e.family_id,
                     e.x25519_pub),
         {{"event", "enrolled"},
          {"endpoint_id", e.endpoint_id},
          {"family_id", e.family_id},
          {"x25519_pub", e.x25519_pub},
          {"platform", e.platform},
          {"agent_version", e.agent_version}});
  }

  // A body that is not an object gets 400. A missing or non-array recent_activity counts as zero
  // entries, and missing numbers become 0. The answer carries the version published at
  // construction.
  Reply heartbeat(const RecordedRequest& request) {
    auto doc = endpoint::json::parse_document(request.body);
    if (!doc || !doc->is_object()) return Reply::with(400, "heartbeat is not a JSON object", "text/plain");
    const json* activity = member(*doc, "recent_activity");
    std::size_t entries = 0, flagged = 0;
    if (activity != nullptr && activity->is_array()) {
      entries = activity->size();
      for (const auto& entry : *activity) {
        const json* f = member(entry, "flagged");
        // Only a boolean true counts; the bool adds as 0 or 1.
        flagged += f != nullptr && f->is_boolean() && f->get<bool>();
      }
    }
    const std::uint64_t uptime = unsigned_member(*doc, "uptime_seconds").value_or(0);
    const std::uint64_t applied = unsigned_member(*doc, "config_version_applied").value_or(0);
    json record = {{"event", "heartbeat"},
                   {"uptime_seconds", uptime},
                   {"activity_count", entries},
                   {"flagged_count", flagged},
                   {"config_version_applied", applied},
                   {"agent_version", string_member(*doc, "agent_version")},
                   {"health", string_member(*doc, "health")}};
    {
      std::lock_guard lock(mutex);
      heartbeats.push_back(record);
    }
    emit(ParentEvent::Kind::Heartbeat,
         fmt::format("heartbeat: up {} s, {} recent ticks ({} flagged), policy v{} applied, health {}", uptime,
                     entries, flagged, applied, string_member(*doc, "health")),
         std::move(record));
    return heartbeat_reply(policy_version);
  }

  // The record is read first, with 400 and an unreadable count on failure. The body is then opened
  // with the family key and the UUID's bytes. An opened alert is stored and answered 201.
  Reply alert(const RecordedRequest& request) {
    auto posted = read_alert(request.body);
    if (!posted) {
      {
        std::lock_guard lock(mutex);
        ++unreadable;
      }
      emit(ParentEvent::Kind::AlertNotOpened, "alert refused: " + posted.error(),
           {{"event", "alert_refused"}, {"reason", posted.error()}});
      return Reply::with(400, "alert " + posted.error(), "text/plain");
    }
    const auto key = request.header("Idempotency-Key");
    const auto opened = open_envelope_independently(family_key, posted->content_ct, posted->uuid.bytes);
    if (!opened) {
      {
        std::lock_guard lock(mutex);
        ++unreadable;
      }
      emit(ParentEvent::Kind::AlertNotOpened,
           fmt::format("alert {} could not be opened with the family key", posted->id),
           {{"event", "alert_not_opened"}, {"id", posted->id}});
      // Counted as unreadable and answered 200, but not stored in `alerts`.
      return Reply::with(200);
    }
    OpenedAlert alert{posted->id,       key, posted->timestamp, posted->severity,
                      std::string(opened->begin(), opened->end()), false, request.body};
    {
      std::lock_guard lock(mutex);
      // insert() returns false for an id already seen, so the first arrival has repeat false and
      // each later one true; every arrival is appended.
      alert.repeat = !alert_ids.insert(alert.id).second;
      alerts.push_back(alert);
    }
    json record = {{"event", "alert"},
                   {"id", alert.id},
                   {"idempotency_key", key ? json(*key) : json(nullptr)},
                   {"timestamp", alert.timestamp},
                   {"severity", alert.severity},
                   {"repeat", alert.repeat},
                   {"posted", alert.json}};
    // The opened body is added to the record only when it parses as JSON.
    if (auto body = endpoint::json::parse_document(alert.body)) record["body"] = std::move(*body);
    std::string line = (alert.repeat ? "alert again (same Idempotency-Key): " : "alert: ") +
                       describe_body(*posted, alert.body);
    // A missing key compares unequal too, and is shown as "missing".
    if (key != alert.id) line += fmt::format(" [Idempotency-Key {} is not the alert id]", key.value_or("missing"));
    emit(ParentEvent::Kind::Alert, std::move(line), std::move(record));
    return Reply::with(201);
  }

  void observe(const ControlPlaneRequest& request) const {
    // A refusal is reported whatever the status. Otherwise only 2xx config and byok answers are
    // reported here; heartbeats and alerts report from their own handlers.
    if (request.refusal) {
      emit(ParentEvent::Kind::Refused,
           fmt::format("refused {} {}: {}", request.http.method, route_name(request.route), *request.refusal),
           {{"event", "refused"},
            {"method", request.http.method},
            {"path", std::string(route_name(request.route))},
            {"reason", *request.refusal}});
      return;
    }
    if (request.status < 200 || request.status > 299) return;
    if (request.route == ControlPlaneRoute::Config) {
      emit(ParentEvent::Kind::PolicySent, fmt::format("policy v{} sent (sealed under the family key)", policy_version),
           {{"event", "policy_sent"}, {"version", policy_version}});
    } else if (request.route == ControlPlaneRoute::Byok) {
      emit(ParentEvent::Kind::ByokKeySent, "BYOK key sent (sealed under the family key)", {{"event", "byok_sent"}});
    }
  }
};

LocalControlPlane::LocalControlPlane(Options options) : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  state.family_key = crypto::random_array<32>();
  state.code = make_enrollment_code();
  // Rendered once with the construction time, so the active hours are not moved later.
  state.policy = parent_policy_json(state.options.policy, std::chrono::system_clock::now());

  control_plane_ = std::make_unique<FakeControlPlane>(state.options.server);
  // Set before publish_config and upload_byok_key, so both are sealed under this key.
  control_plane_->set_family_key(state.family_key);
  state.policy_version = control_plane_->publish_config(state.policy);
  control_plane_->upload_byok_key(state.options.policy.byok_key);
  control_plane_->set_observer([s = state_](const ControlPlaneRequest& r) { s->observe(r); });
  control_plane_->set_handler(ControlPlaneRoute::Heartbeat, [s = state_](const RecordedRequest& r) {
    return s->heartbeat(r);
  });
  control_plane_->set_handler(ControlPlaneRoute::Alert, [s = state_](const RecordedRequest& r) { return s->alert(r); });

  FakeEnrollment::Options enroll;
  enroll.one_time_code = state.code;
  enroll.on_enrolled = [s = state_](const Enrollment& e) { s->enrolled(e); };
  enrollment_ = std::make_unique<FakeEnrollment>(*control_plane_, std::move(enroll));
  // Until this pointer is stored, an enrollment skips the family-key wrap.
  std::lock_guard lock(state.mutex);
  state.enrollment = enrollment_.get();
}

// Members are destroyed in reverse order, which would free enrollment_ before control_plane_; the
// explicit reset below reverses that.
LocalControlPlane::~LocalControlPlane() {
  {
    std::lock_guard lock(state_->mutex);
    // A handler still running during teardown then skips the wrap rather than using the enrollment
    // object.
    state_->enrollment = nullptr;
  }
  // The server (and with it every handler) stops before the enrollment goes.
  control_plane_.reset();
}

std::string LocalControlPlane::base_url() const { return control_plane_->base_url(); }
const std::string& LocalControlPlane::enrollment_code() const { return state_->code; }
const std::array<std::uint8_t, 32>& LocalControlPlane::family_key() const { return state_->family_key; }
// Read without the lock because it is set only in the constructor.
std::uint64_t LocalControlPlane::policy_version() const { return state_->policy_version; }
const std::string& LocalControlPlane::policy_json() const { return state_->policy; }

// Replaces the interceptor; an empty function leaves every route to answer for itself.
void LocalControlPlane::set_fault(Fault fault) { control_plane_->set_interceptor(std::move(fault)); }

std::vector<Enrollment> LocalControlPlane::enrollments() const { return enrollment_->enrollments(); }

std::vector<OpenedAlert> LocalControlPlane::alerts() const {
  // Returns a copy taken under the lock, so the test can read it while the server thread appends.
  std::lock_guard lock(state_->mutex);
  return state_->alerts;
}

std::size_t LocalControlPlane::unreadable_alerts() const {
  std::lock_guard lock(state_->mutex);
  return state_->unreadable;
}

std::vector<nlohmann::json> LocalControlPlane::heartbeats() const {
  std::lock_guard lock(state_->mutex);
  return state_->heartbeats;
}

}  // namespace vellmark::testing
