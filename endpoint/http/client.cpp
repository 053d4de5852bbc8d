#include "endpoint/http/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <system_error>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <span>
#include <functional>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "crypto/random.h"
#include "endpoint/http/ca_bundle.h"
#include "endpoint/http/proxy.h"
#include "endpoint/runtime/task.h"

namespace vellmark::endpoint::http {
namespace {

constexpr std::size_t kMaxHeadBytes = 256 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || extra.find(c) != std::string_view::npos;
  });
}

bool has_control_char(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

HttpError make_error(HttpErrorKind kind, std::string message, long status = 0) {
  return HttpError{kind, std::move(message), status};
}

struct CurlEasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
// Header lines may carry a key ("Authorization: Bearer ..."): each is
// wiped before libcurl frees it.
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const {
    for (curl_slist* node = l; node != nullptr; node = node->next) {
      if (node->data != nullptr) {
        crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(node->data), std::strlen(node->data)));
      }
    }
    curl_slist_free_all(l);
  }
};
using EasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using UrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

void init_curl_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Scheme, host and port of a parsed URL, to tell whether a redirect stays
// on the origin of the request.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool same_as(const Origin& o) const {
    return iequals(scheme, o.scheme) && iequals(host, o.host) && port == o.port;
  }
  std::string text() const { return fmt::format("{}://{}:{}", scheme, host, port); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::expected<Origin, HttpError> origin_of(CURLU* u) {
  auto scheme = url_part(u, CURLUPART_SCHEME);
  auto host = url_part(u, CURLUPART_HOST);
  auto port = url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid request: URL has no host"));
  }
  if (*scheme != "http" && *scheme != "https") {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest,
                                      fmt::format("invalid request: unsupported URL scheme `{}`", *scheme)));
  }
  return Origin{*scheme, *host, *port};
}

// Parses an absolute URL; the text is never repeated in the error, since a
// query may carry a key.
std::expected<UrlPtr, HttpError> parse_url(const std::string& text) {
  UrlPtr u(curl_url());
  if (!u) return std::unexpected(make_error(HttpErrorKind::Network, "out of memory"));
  if (text.find('\0') != std::string::npos ||
      curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(make_error(HttpErrorKind::InvalidRequest, "invalid request: URL does not parse"));
  }
  return u;
}

std::optional<HttpError> check_request(const Request& r) {
  if (!is_token(r.method)) {
    return make_error(HttpErrorKind::InvalidRequest, "invalid request: method is not a valid token");
  }
  for (const auto& [name, value] : r.headers) {
    if (!is_token(name)) {
      return make_error(HttpErrorKind::InvalidRequest, "invalid request: header name is not a valid token");
    }
    if (has_control_char(value)) {
      return make_error(HttpErrorKind::InvalidRequest,
                        fmt::format("invalid request: value of header `{}` holds a control character", name));
    }
  }
  return std::nullopt;
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HttpErrorKind::Tls;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpErrorKind::InvalidRequest;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpErrorKind::BodyTooLarge;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpErrorKind::Protocol;
    default:
      return HttpErrorKind::Network;
  }
}

using Completion = std::move_only_function<void(SendResult)>;

// One socket the engine watches for libcurl, through a duplicate descriptor
// of the engine's own. libcurl closes its sockets by itself, at times before
// it says it is done with them (and libcurl 7.88 skips its close callback
// for a connection abandoned while it connects), and the number is then
// handed out again at once, to another thread's file or to another socket
// of the same reactor. Watching the duplicate, the engine never names a
// descriptor it does not own: it takes the duplicate out of the reactor and
// closes it when libcurl no longer wants the socket watched.
struct Watch {
  Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t curl_fd, int copy, const struct stat& what)
      : descriptor(strand, copy), curl_fd(curl_fd), device(what.st_dev), inode(what.st_ino) {}

  // A watch of libcurl's socket `fd`, or nullptr when no duplicate can be had.
  static std::shared_ptr<Watch> of(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) {
    struct stat what {};
    if (::fstat(fd, &what) != 0) return nullptr;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    try {
      return std::make_shared<Watch>(strand, fd, copy, what);
    } catch (const std::exception&) {
      ::close(copy);
      return nullptr;
    }
  }

  // Whether libcurl's `fd` (open: libcurl just named it) is still the socket
  // watched here, and not a new one that got the number of a closed one.
  bool watches_socket(curl_socket_t fd) const {
    struct stat what {};
    return ::fstat(fd, &what) == 0 && what.st_dev == device && what.st_ino == inode;
  }

  // Leaves the reactor while the duplicate is still open, then closes it;
  // the waits under way end and see that nothing is wanted.
  void close() {
    wanted = 0;
    asio::error_code ignored;
    descriptor.close(ignored);
  }

  asio::posix::stream_descriptor descriptor;  // owns the duplicate
  curl_socket_t curl_fd;  // the number libcurl knows the socket by
  dev_t device;
  ino_t inode;
  int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  std::array<bool, 2> waiting{false, false};  // read, write
};

}  // namespace

std::string_view kind_name(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::InvalidRequest: return "invalid request";
    case HttpErrorKind::Timeout: return "timeout";
    case HttpErrorKind::Network: return "network";
    case HttpErrorKind::Tls: return "tls";
    case HttpErrorKind::BodyTooLarge: return "body too large";
    case HttpErrorKind::Redirect: return "redirect";
    case HttpErrorKind::Protocol: return "protocol";
    case HttpErrorKind::Cancelled: return "cancelled";
  }
  return "unknown";
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// One request, from its start to its completion, across redirects.

namespace {

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The URL (a query may hold a key) and the header values (a bearer key)
  // are wiped when the request ends, however it ends.
  ~Transfer() {
    crypto::wipe(request.url);
    for (auto& [name, value] : request.headers) crypto::wipe(value);
  }

  std::uint64_t id = 0;
  Request request;
  Completion complete;
  UrlPtr url;     // the URL of the current hop
  Origin origin;  // of the first URL; redirects must keep it
  EasyPtr easy;
  SlistPtr header_list;
  bool in_multi = false;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::optional<asio::steady_timer> deadline;
  int redirects = 0;
  std::size_t max_body = 0;

  // The reply of the current hop, as it arrives.
  Response response;
  bool head_done = false;
  std::size_t head_bytes = 0;
  enum class Stop { None, SkipBody, Redirect, BodyTooLarge, HeadTooLarge } stop = Stop::None;

  void reset_reply() {
    response = {};
    head_done = false;
    head_bytes = 0;
    stop = Stop::None;
    errbuf[0] = '\0';
  }
  long status_if_head() const { return head_done ? response.status : 0; }
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::size_t> content_length(const Response& r) {
  auto cl = r.header("Content-Length");
  if (!cl) return std::nullopt;
  std::size_t n = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
  if (ec != std::errc{} || p != cl->data() + cl->size()) return std::nullopt;
  return n;
}

// A head after which no body byte can follow: letting such an exchange end
// by itself keeps its connection open for the next request.
bool announces_empty_body(long status, std::optional<std::size_t> length) {
  return status == 204 || status == 304 || length == std::size_t{0};
}

// The end of a final (non-1xx) head: decide whether the body is wanted.
// Returns false to stop the transfer here.
bool on_head_end(Transfer& t) {
  t.head_done = true;
  const long status = t.response.status;
  if (is_followed_redirect(status) && t.response.header("Location")) {
    t.stop = Transfer::Stop::Redirect;
    return false;
  }
  const std::optional<std::size_t> length = content_length(t.response);
  const bool skipped = std::ranges::find(t.request.skip_body_for, status) != t.request.skip_body_for.end();
  if (skipped || (t.request.skip_every_body && !announces_empty_body(status, length))) {
    t.stop = Transfer::Stop::SkipBody;
    return false;
  }
  if (length) {
    if (*length > t.max_body) {
      t.stop = Transfer::Stop::BodyTooLarge;
      return false;
    }
    t.response.body.reserve(*length);
  }
  return true;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  t.head_bytes += total;
  if (t.head_bytes > kMaxHeadBytes) {
    t.stop = Transfer::Stop::HeadTooLarge;
    return 0;
  }
  if (t.head_done) return total;  // trailers after a chunked body are not kept
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim 1xx head or the final one starts over.
    t.response.headers.clear();
    t.response.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), t.response.status);
    }
    return total;
  }
  if (line.empty()) {
    if (t.response.status >= 200 && !on_head_end(t)) return 0;
    return total;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t.response.headers.empty()) {
    // An obsolete folded line continues the previous value.
    auto& value = t.response.headers.back().second;
    value += ' ';
    value += trim_ows(line);
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t.response.headers.emplace_back(std::string(line.substr(0, colon)),
                                  std::string(trim_ows(line.substr(colon + 1))));
  return total;
}

size_t on_body_bytes(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (t.response.body.size() + total > t.max_body) {
    t.stop = Transfer::Stop::BodyTooLarge;
    return 0;
  }
  t.response.body.append(data, total);
  return total;
}

HttpError head_too_large() {
  return make_error(HttpErrorKind::Protocol,
                    fmt::format("invalid response: response head too large (the client takes {} bytes in all, "
                                "{} in one line)",
                                kMaxHeadBytes, CURL_MAX_HTTP_HEADER));
}

std::string curl_detail(const Transfer& t, CURLcode code) {
  return t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine: one curl multi handle with its sockets, timer and transfers,
// touched only on its strand.

struct Client::Engine : std::enable_shared_from_this<Engine> {
  Engine(asio::any_io_executor executor, ClientOptions opts)
      : strand(asio::make_strand(std::move(executor))),
        options(std::move(opts)),
        proxy(proxy_settings_from_env()),
        curl_timer(strand) {
    init_curl_once();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("building the HTTP client: curl_multi_init failed");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Engine::socket_thunk);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Engine::timer_thunk);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Engine() { release_curl(); }

  asio::strand<asio::any_io_executor> strand;
  ClientOptions options;
  ProxySettings proxy;
  CURLM* multi = nullptr;
  asio::steady_timer curl_timer;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> transfers;
  std::atomic<std::uint64_t> next_id{1};
  bool stopped = false;

  // --- starting (on the caller's thread, then on the strand) ---

  template <typename Handler>
  void initiate(Handler handler, Request request) {
    auto transfer = std::make_unique<Transfer>();
    transfer->id = next_id.fetch_add(1);
    transfer->max_body = options.max_body_bytes;
    transfer->complete = make_completion(std::move(handler), transfer->id);

    transfer->request = std::move(request);  // from here on wiped when it ends

    auto fail_now = [&](HttpError e) { std::exchange(transfer->complete, {})(std::unexpected(std::move(e))); };
    if (auto bad = check_request(transfer->request)) return fail_now(std::move(*bad));
    auto url = parse_url(transfer->request.url);
    if (!url) return fail_now(std::move(url.error()));
    auto origin = origin_of(url->get());
    if (!origin) return fail_now(std::move(origin.error()));

    transfer->url = std::move(*url);
    transfer->origin = std::move(*origin);
    asio::post(strand, [self = shared_from_this(), t = std::move(transfer)]() mutable {
      self->start(std::move(t));
    });
  }

  // Wraps the caller's handler: completion goes to the handler's own
  // executor, and a cancellation request from its slot reaches the strand.
  template <typename Handler>
  Completion make_completion(Handler handler, std::uint64_t id) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), strand = strand, id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(strand, [weak, id] {
          if (auto self = weak.lock()) self->finish(id, std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled")));
        });
      });
    }
    auto work = asio::prefer(asio::get_associated_executor(handler, strand.get_inner_executor()),
                             asio::execution::outstanding_work.tracked);
    return [h = std::move(handler), work = std::move(work)](SendResult result) mutable {
      asio::post(work, [h = std::move(h), r = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(h).clear();
        std::move(h)(std::move(r));
      });
    };
  }

  void start(std::unique_ptr<Transfer> owned) {
    Transfer& t = *owned;
    if (stopped) {
      std::exchange(t.complete, {})(std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled")));
      return;
    }
    transfers.emplace(t.id, std::move(owned));
    t.deadline.emplace(strand, options.timeout);
    t.deadline->async_wait([weak = weak_from_this(), id = t.id](asio::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->time_out(id);
    });
    begin_hop(t);
  }

  void time_out(std::uint64_t id) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    const Transfer& t = *it->second;
    std::string what = t.head_done ? " while reading the response body" : "";
    finish(id, std::unexpected(make_error(
                   HttpErrorKind::Timeout,
                   fmt::format("request timed out after {} ms{}", options.timeout.count(), what),
                   t.status_if_head())));
  }

  // Sets up a fresh easy handle for the transfer's current URL and method
  // and hands it to libcurl.
  void begin_hop(Transfer& t) {
    t.reset_reply();
    t.easy.reset(curl_easy_init());
    if (!t.easy) return finish(t.id, std::unexpected(make_error(HttpErrorKind::Network, "out of memory")));
    CURL* e = t.easy.get();
    const Request& r = t.request;

    curl_easy_setopt(e, CURLOPT_CURLU, t.url.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_bytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(e, CURLOPT_PROXY, proxy.for_scheme(t.origin.scheme).c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

    std::string_view roots = options.test_ca_bundle_pem ? *options.test_ca_bundle_pem : builtin_ca_bundle();
    // Both sources outlive every transfer, so libcurl need not copy them.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (r.method == "GET" && r.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }

    t.header_list = build_header_list(r);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list.get());

    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      return finish(t.id, std::unexpected(make_error(HttpErrorKind::Network, "cannot start the request")));
    }
    t.in_multi = true;
  }

  static SlistPtr build_header_list(const Request& r) {
    SlistPtr list;
    auto add = [&](std::string line) {
      curl_slist* next = curl_slist_append(list.get(), line.c_str());
      crypto::wipe(line);
      if (next != nullptr) {
        (void)list.release();
        list.reset(next);
      }
    };
    bool has_expect = false, has_content_type = false;
    for (const auto& [name, value] : r.headers) {
      // libcurl sends "Name;" as a header with an empty value.
      add(value.empty() ? name + ";" : name + ": " + value);
      has_expect = has_expect || iequals(name, "Expect");
      has_content_type = has_content_type || iequals(name, "Content-Type");
    }
    if (!has_expect) add("Expect:");
    if (!has_content_type) add("Content-Type:");
    return list;
  }

  // --- libcurl's callbacks ---

  static int socket_thunk(CURL*, curl_socket_t fd, int what, void* self, void*) {
    return static_cast<Engine*>(self)->on_socket(fd, what);
  }

  static int timer_thunk(CURLM*, long timeout_ms, void* self) {
    static_cast<Engine*>(self)->on_timer(timeout_ms);
    return 0;
  }

  int on_socket(curl_socket_t fd, int what) {
    if (what == CURL_POLL_REMOVE) {
      forget_socket(fd);
      return 0;
    }
    auto& watch = watches[fd];
    if (watch && !watch->watches_socket(fd)) {
      watch->close();  // libcurl closed the earlier socket without a word
      watch.reset();
    }
    if (!watch && !(watch = Watch::of(strand, fd))) {
      watches.erase(fd);
      return -1;
    }
    watch->wanted = what;
    if (what & CURL_POLL_IN) arm(watch, 0);
    if (what & CURL_POLL_OUT) arm(watch, 1);
    return 0;
  }

  void forget_socket(curl_socket_t fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->close();
    watches.erase(it);
  }

  void arm(const std::shared_ptr<Watch>& watch, int direction) {
    if (watch->waiting[direction]) return;
    watch->waiting[direction] = true;
    auto type = direction == 0 ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    const curl_socket_t fd = watch->curl_fd;
    watch->descriptor.async_wait(
        type, [weak = weak_from_this(), weak_watch = std::weak_ptr(watch), fd, direction](asio::error_code ec) {
          auto self = weak.lock();
          auto w = weak_watch.lock();
          if (!self || !w) return;
          w->waiting[direction] = false;
          const int flag = direction == 0 ? CURL_POLL_IN : CURL_POLL_OUT;
          if (ec || !(w->wanted & flag)) return;
          self->socket_action(fd, direction == 0 ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          if (w->wanted & flag) self->arm(w, direction);
        });
  }

  void on_timer(long timeout_ms) {
    if (timeout_ms < 0) {
      curl_timer.cancel();
      return;
    }
    curl_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    curl_timer.async_wait([weak = weak_from_this()](asio::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void socket_action(curl_socket_t fd, int events) {
    if (multi == nullptr) return;
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      Transfer* t = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &t);
      if (t != nullptr) end_hop(*t, code);
    }
  }

  // --- ending ---

  void end_hop(Transfer& t, CURLcode code) {
    curl_multi_remove_handle(multi, t.easy.get());
    t.in_multi = false;
    using Stop = Transfer::Stop;
    switch (t.stop) {
      case Stop::Redirect:
        return follow_redirect(t);
      case Stop::SkipBody:
        return finish(t.id, std::move(t.response));
      case Stop::BodyTooLarge:
        return finish(t.id, std::unexpected(make_error(
                                HttpErrorKind::BodyTooLarge,
                                fmt::format("response body exceeds the limit of {} bytes", t.max_body),
                                t.response.status)));
      case Stop::HeadTooLarge:
        return finish(t.id, std::unexpected(head_too_large()));
      case Stop::None:
        break;
    }
    if (code == CURLE_OK) return finish(t.id, std::move(t.response));
    finish(t.id, std::unexpected(error_for(t, code)));
  }

  HttpError error_for(const Transfer& t, CURLcode code) const {
    HttpErrorKind kind = kind_of(code);
    // libcurl also reports a reply that is no HTTP at all (an HTTP/0.9 answer)
    // as an unsupported protocol; once the request went out, that is the
    // peer failing, not a request that could not be sent.
    if (kind == HttpErrorKind::InvalidRequest && request_went_out(t)) kind = HttpErrorKind::Network;
    // libcurl refuses a header line longer than CURL_MAX_HTTP_HEADER as "out
    // of memory"; the head as a whole is bounded in on_header_line.
    if (code == CURLE_OUT_OF_MEMORY && !t.head_done && request_went_out(t)) return head_too_large();
    const std::string detail = curl_detail(t, code);
    const long status = t.status_if_head();
    switch (kind) {
      case HttpErrorKind::Timeout:
        return make_error(kind, fmt::format("request timed out: {}", detail), status);
      case HttpErrorKind::Tls:
        return make_error(kind, fmt::format("TLS failure: {}", detail), status);
      case HttpErrorKind::InvalidRequest:
        return make_error(kind, fmt::format("invalid request: {}", detail), status);
      case HttpErrorKind::BodyTooLarge:
        return make_error(kind, fmt::format("response body exceeds the limit of {} bytes", t.max_body), status);
      case HttpErrorKind::Protocol:
        return make_error(kind, fmt::format("invalid response: {}", detail), status);
      default:
        return make_error(kind,
                          fmt::format("{}: {}", t.head_done ? "error reading response body" : "error sending request",
                                      detail),
                          status);
    }
  }

  static bool request_went_out(const Transfer& t) {
    long sent = 0;
    return curl_easy_getinfo(t.easy.get(), CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0;
  }

  void follow_redirect(Transfer& t) {
    const long status = t.response.status;
    std::string location(*t.response.header("Location"));
    auto fail = [&](std::string message) {
      finish(t.id, std::unexpected(make_error(HttpErrorKind::Redirect, std::move(message), status)));
    };
    Request& r = t.request;
    if (r.resend_on_redirect && status == 303) {
      return fail("redirect not followed: 303 See Other would turn the request into a GET");
    }
    if (t.redirects >= options.max_redirects) {
      return fail(fmt::format("redirect not followed: more than {} redirects", options.max_redirects));
    }
    UrlPtr next(curl_url_dup(t.url.get()));
    if (!next || has_control_char(location) ||
        curl_url_set(next.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
      return fail(fmt::format("redirect not followed: {} with a location that does not parse", status));
    }
    auto origin = origin_of(next.get());
    if (!origin || !origin->same_as(t.origin)) {
      return fail(fmt::format("redirect not followed: {} to another origin ({})", status,
                              origin ? origin->text() : std::string("unsupported scheme")));
    }
    const bool to_get = !r.resend_on_redirect && ((status == 303 && r.method != "HEAD") ||
                                                  ((status == 301 || status == 302) && r.method == "POST"));
    if (to_get) {
      r.method = "GET";
      r.body.clear();
      std::erase_if(r.headers, [](const Header& h) {
        return iequals(h.first, "Content-Type") || iequals(h.first, "Content-Length");
      });
    }
    t.url = std::move(next);
    ++t.redirects;
    begin_hop(t);
  }

  // Ends transfer `id` (when it is still running) with `result`: libcurl
  // lets go of it first, then the caller is told.
  void finish(std::uint64_t id, SendResult result) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    if (t->in_multi) curl_multi_remove_handle(multi, t->easy.get());
    t->in_multi = false;
    if (t->deadline) t->deadline->cancel();
    std::exchange(t->complete, {})(std::move(result));
  }

  // The context is going away and nothing of it runs again: lets go of
  // every transfer without completing it. Its completion owns the waiting
  // coroutine, which may own a copy of the client and so this engine: a
  // ring that only dropping the completion breaks.
  void abandon() {
    stopped = true;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> doomed;
    doomed.swap(transfers);
    for (auto& [id, t] : doomed) {
      if (t->in_multi) curl_multi_remove_handle(multi, t->easy.get());
      t->in_multi = false;
    }
    doomed.clear();
  }

  // Cancels every transfer and lets go of libcurl; runs on the strand when
  // the last client copy goes away.
  void shutdown() {
    stopped = true;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, t] : transfers) ids.push_back(id);
    for (auto id : ids) finish(id, std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled")));
    release_curl();
  }

  void release_curl() {
    for (auto& [id, t] : transfers) {
      if (t->in_multi) curl_multi_remove_handle(multi, t->easy.get());
      t->in_multi = false;
    }
    transfers.clear();
    if (multi != nullptr) {
      curl_multi_cleanup(multi);  // may still report sockets to forget
      multi = nullptr;
    }
    for (auto& [fd, w] : watches) w->close();
    watches.clear();
    curl_timer.cancel();
  }
};

namespace {

// The engines of one execution context, so that the context's shutdown can
// abandon their transfers (Engine::abandon) before it destroys its pending
// handlers and services.
class EngineRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit EngineRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Client::Engine>& engine) {
    std::lock_guard lock(mutex_);
    std::erase_if(engines_, [](const auto& weak) { return weak.expired(); });
    engines_.push_back(engine);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<Client::Engine>> engines;
    {
      std::lock_guard lock(mutex_);
      engines.swap(engines_);
    }
    for (const auto& weak : engines) {
      if (auto engine = weak.lock()) engine->abandon();
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<Client::Engine>> engines_;
};

asio::execution_context::id EngineRegistry::id;

std::shared_ptr<Client::Engine> registered_engine(asio::any_io_executor executor, ClientOptions options) {
  auto& context = asio::query(executor, asio::execution::context);
  auto engine = std::make_shared<Client::Engine>(std::move(executor), std::move(options));
  asio::use_service<EngineRegistry>(context).add(engine);
  return engine;
}

}  // namespace

// The client copies share one handle; when it goes, the engine is shut down
// on its strand.
struct Client::Handle {
  std::shared_ptr<Engine> engine;
  ~Handle() {
    auto strand = engine->strand;
    asio::dispatch(strand, [e = std::move(engine)] { e->shutdown(); });
  }
};

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : handle_(std::make_shared<Handle>(registered_engine(std::move(executor), std::move(options)))) {}

const ClientOptions& Client::options() const { return handle_->engine->options; }

namespace {

// Starts a send on the engine, or completes at once when the client is gone.
// A named type rather than a lambda: g++ 12 destroys some temporaries of a
// co_await expression twice.
struct SendInitiation {
  std::weak_ptr<Client::Engine> engine;

  template <typename Handler>
  void operator()(Handler&& handler, Request request) const {
    if (auto e = engine.lock()) {
      e->initiate(std::forward<Handler>(handler), std::move(request));
    } else {
      std::forward<Handler>(handler)(
          std::unexpected(make_error(HttpErrorKind::Cancelled, "request cancelled")));
    }
  }
};

}  // namespace

asio::awaitable<SendResult> Client::send(Request request) const {
  const SendInitiation initiation{handle_->engine};
  SendResult result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SendResult)>(
      initiation, asio::use_awaitable, std::move(request));
  // Cancelled from outside: end the caller's wait the way every other wait
  // of a cancelled task ends.
  if (!result && result.error().kind == HttpErrorKind::Cancelled) co_await runtime::throw_if_aborted();
  co_return result;
}

}  // namespace vellmark::endpoint::http
