// The service as a program, timed from outside against peers that send it
// what costs most to take in. Each case starts the real vellmark-core of
// this build (with its helper, on a private Xvfb display where it captures)
// as an enrolled PC with a stored policy, and times what a parent would
// notice:
//
//   error_reply_gap/plain, /key_runs    the gap from one provider call to
//       the next after the provider answered 400 with an 8 MiB body: plain
//       text, or `key= ` over and over. Bound: the key runs' gap within 3
//       times the plain one, plus 5 s.
//   hosts_apply/no_exceptions, /exceptions    from the start to the hosts
//       file holding the policy's domains, for a policy of 70k domains sent
//       by the control plane, with 90k exceptions (none of them matching)
//       or with none. Bound: with the exceptions within twice the time
//       without, plus 3 s.
//
// One run of each, seconds of wall time; the ratios and the bounds follow
// the table.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/policy_config.h"
#include "crypto/ed25519.h"
#include "endpoint/keys.h"
#include "endpoint/runtime/blocking.h"
#include "endpoint/storage.h"
#include "helper/socket_path.h"
#include "testing/enrolled_endpoint.h"
#include "testing/fake_control_plane.h"
#include "testing/fake_http_server.h"
#include "testing/run_program.h"
#include "testing/test_env.h"
#include "testing/xvfb_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace keys = vellmark::endpoint::keys;
namespace policy_config = vellmark::core::policy_config;
namespace testing = vellmark::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEndpointId = "0b7c1a43-2f3e-4d5a-9b6c-7d8e9fa0b1c2";
constexpr std::string_view kByokKey = "sk-proj-7Qm2xT0fZ8gW1bY4nR6vK9pL3sD5hJ0cE2aU7iO";
constexpr std::array<std::uint8_t, 32> kFamilyKey = [] {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x42);
  return key;
}();
// Just under the provider client's 8 MiB bound on a reply body.
constexpr std::size_t kBodySize = 8 * 1024 * 1024 - 4096;

// What each case measured, in seconds, for the bounds printed at the end.
std::map<std::string, double>& measured() {
  static std::map<std::string, double> seconds;
  return seconds;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// An enrolled PC in a test environment of its own: the family key, the
// client certificate and a control plane on 127.0.0.1 that takes its calls.
struct EnrolledPc {
  EnrolledPc() {
    env.set("VL_CONTROL_PLANE", control_plane.base_url());
    env.set("NO_COLOR", "1");
    if (!keys::write_slot(keys::kFamilyKey, kFamilyKey)) {
      throw std::runtime_error("cannot write the family key");
    }
    testing::enroll_endpoint(control_plane, vellmark::crypto::ed25519::SigningKey::generate(), kEndpointId);
  }

  void store_policy(const policy_config::PlaintextConfig& config) const {
    vellmark::endpoint::runtime::BlockingPool pool;
    auto state = vellmark::endpoint::storage::storage_open_blocking(pool, "state.db");
    if (!state) throw std::runtime_error("open state.db: " + state.error().display());
    if (!vellmark::endpoint::storage::kv_set_blocking(*state, "last_config_plaintext",
                                                      policy_config::plaintext_config_to_json(config))) {
      throw std::runtime_error("store the policy");
    }
  }

  testing::ScopedTestEnv env;
  testing::FakeControlPlane control_plane;
};

policy_config::PlaintextConfig base_policy() {
  policy_config::PlaintextConfig config;
  config.taxonomy = {1, {{"gambling", "Gambling", "Casinos and betting."}}};
  config.cadence = {0, 0};
  config.active_hours = {"00:00", "00:00"};
  config.retention_days = 30;
  return config;
}

// The pid of the helper serving at `socket`, or 0 when none answers there.
pid_t helper_serving(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  pid_t pid = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    if (const auto peer = vellmark::helper::peer_credentials(fd)) pid = peer->pid;
  }
  ::close(fd);
  return pid;
}

// Ends the service and the helper it started (which belongs to the console
// session and would outlive it).
void stop(testing::RunningProgram& service, const fs::path& socket) {
  service.signal(SIGINT);
  service.wait(20s);
  if (const pid_t helper = helper_serving(socket); helper > 0) ::kill(helper, SIGTERM);
}

// --- the gap after an error reply ---------------------------------------------

std::string repeated(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text += unit;
  text.resize(size);
  return text;
}

void error_reply_gap(benchmark::State& state, bool key_runs) {
  const std::string body =
      key_runs ? repeated("key= ", kBodySize)
               : repeated("{\"error\":{\"message\":\"Invalid image: the request could not be processed, try again "
                          "later.\",\"type\":\"invalid_request_error\",\"code\":\"image_parse_error\"}}\n",
                          kBodySize);
  for (auto _ : state) {
    EnrolledPc pc;
    testing::XvfbDisplay display;
    pc.env.set("DISPLAY", display.name());
    std::mutex mutex;
    std::vector<Clock::time_point> calls;
    testing::FakeHttpServer provider;
    provider.set_handler([&](const testing::RecordedRequest&) {
      std::lock_guard lock(mutex);
      calls.push_back(Clock::now());
      return testing::Reply::with(400, body, "application/json");
    });
    if (!keys::write_slot(keys::kByokApiKey, kByokKey)) throw std::runtime_error("cannot write the BYOK key");
    auto policy = base_policy();
    policy.byok = {"openai_compatible", "vision-1", provider.url("/v1")};
    pc.store_policy(policy);

    testing::RunningProgram service({VL_CORE_PROGRAM});
    const bool answered = provider.wait_for_requests(3, 600s);
    stop(service, pc.env.socket_path());
    if (!answered) {
      state.SkipWithError("the service made fewer than three provider calls in 600 s");
      return;
    }
    std::lock_guard lock(mutex);
    // The mean of the two gaps that follow an error reply.
    const double gap = seconds_between(calls[0], calls[2]) / 2;
    state.SetIterationTime(gap);
    measured()[key_runs ? "key_runs" : "plain"] = gap;
  }
}

// --- the hosts file of a large policy -------------------------------------------

std::vector<std::string> names(std::string_view prefix, std::size_t count) {
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::string(prefix) + std::to_string(i) + ".ex");
  return out;
}

// Whether `file` holds `text`.
bool holds(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

// Waits until `file` holds `text`, looking again each time a file is
// renamed into its folder or written there; false when `timeout` passes
// first.
bool wait_for_text(const fs::path& file, std::string_view text, std::chrono::milliseconds timeout) {
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    throw std::runtime_error("inotify on " + file.parent_path().string());
  }
  const auto deadline = Clock::now() + timeout;
  bool seen = holds(file, text);
  while (!seen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{watch, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    alignas(inotify_event) char events[4096];
    if (::read(watch, events, sizeof events) > 0) seen = holds(file, text);
  }
  ::close(watch);
  return seen;
}

// The parent's policy reaches the service as it would: sealed, in the
// control plane's reply, which it must fit (4 MiB, so the names are short).
void hosts_apply(benchmark::State& state, bool with_exceptions) {
  constexpr std::size_t kDomains = 70'000, kExceptions = 90'000;
  auto policy = base_policy();
  policy.byok = {"openai_compatible", "vision-1", "http://127.0.0.1:9/v1"};
  policy_config::Blocklist list{"family", "Family blocklist", {}};
  for (auto& domain : names("b", kDomains)) list.entries.push_back(policy_config::Domain{std::move(domain)});
  policy.blocklists.push_back(std::move(list));
  if (with_exceptions) policy.exceptions = names("a", kExceptions);
  const std::string last_line = "0.0.0.0 b" + std::to_string(kDomains - 1) + ".ex\n";
  for (auto _ : state) {
    EnrolledPc pc;
    pc.control_plane.set_family_key(kFamilyKey);
    pc.control_plane.publish_config(policy_config::plaintext_config_to_json(policy));
    const auto started = Clock::now();
    testing::RunningProgram service({VL_CORE_PROGRAM});
    const bool written = wait_for_text(pc.env.hosts_file(), last_line, 300s);
    const auto done = Clock::now();
    stop(service, pc.env.socket_path());
    if (!written) {
      state.SkipWithError("the hosts file did not take the policy's domains within 300 s");
      return;
    }
    state.SetIterationTime(seconds_between(started, done));
    measured()[with_exceptions ? "exceptions" : "no_exceptions"] = seconds_between(started, done);
  }
}

BENCHMARK_CAPTURE(error_reply_gap, plain, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(error_reply_gap, key_runs, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(hosts_apply, no_exceptions, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(hosts_apply, exceptions, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// "<what>: <a> s against <b> s; bound <factor> x <b> + <slack> s = <c> s: kept|exceeded".
void print_bound(const char* what, const char* name, const char* baseline, double factor, double slack) {
  const auto& seconds = measured();
  const auto a = seconds.find(name), b = seconds.find(baseline);
  if (a == seconds.end() || b == seconds.end()) return;
  const double bound = factor * b->second + slack;
  std::printf("%s: %.2f s against %.2f s; bound %.0f x %.2f + %.0f s = %.2f s: %s\n", what, a->second, b->second,
              factor, b->second, slack, bound, a->second <= bound ? "kept" : "exceeded");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string suffix = "/iterations:1/manual_time";
  const int status = vellmark::bench::run_with_ratios(
      argc, argv,
      {{"The gap after an 8 MiB 400 body of key= runs", "error_reply_gap/key_runs" + suffix,
        "error_reply_gap/plain" + suffix, "the gap after a plain 8 MiB 400 body"},
       {"The hosts file of 70k domains with 90k exceptions", "hosts_apply/exceptions" + suffix,
        "hosts_apply/no_exceptions" + suffix, "the same domains with none"}});
  print_bound("The next provider call after key= runs", "key_runs", "plain", 3, 5);
  print_bound("The hosts file with the exceptions", "exceptions", "no_exceptions", 2, 3);
  return status;
}
