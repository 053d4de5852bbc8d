#include "testing/xvfb_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "testing/run_program.h"

namespace vellmark::testing {
namespace {

std::runtime_error failure(const std::string& what) {
  return std::runtime_error("Xvfb: " + what + (errno != 0 ? std::string(": ") + std::strerror(errno) : ""));
}

std::string find_xvfb() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / "Xvfb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  errno = 0;
  throw failure("Xvfb not found on PATH (install the xvfb package)");
}

// Reads the display number Xvfb writes once it is ready; empty when it
// closed the descriptor (it exited) or the time ran out.
std::string read_display_number(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd readable{fd, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
    if (const auto newline = text.find('\n'); newline != std::string::npos) return text.substr(0, newline);
  }
}

struct ConnectionCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

}  // namespace

XvfbDisplay::XvfbDisplay(XvfbOptions options) {
  const std::string program = find_xvfb();
  int ready_pipe[2];
  if (::pipe2(ready_pipe, O_CLOEXEC) != 0) throw failure("pipe2");
  // The child finds the write end at descriptor 3.
  constexpr int kChildReadyFd = 3;

  std::vector<std::string> args = {program,
                                   "-displayfd",
                                   std::to_string(kChildReadyFd),
                                   "-screen",
                                   "0",
                                   std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
                                       std::to_string(options.depth),
                                   "-nolisten",
                                   "tcp",
                                   "-noreset"};
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();

  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(ready_pipe[0]);
    ::close(ready_pipe[1]);
    throw failure("fork");
  }
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (ready_pipe[1] == kChildReadyFd) {
      ::fcntl(kChildReadyFd, F_SETFD, 0);
    } else if (::dup2(ready_pipe[1], kChildReadyFd) < 0) {
      ::_exit(127);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) ::_exit(127);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::close_range(kChildReadyFd + 1, ~0u, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ready_pipe[1]);
  const std::string number = read_display_number(ready_pipe[0], options.start_timeout);
  ::close(ready_pipe[0]);
  if (number.empty()) {
    stop();
    errno = 0;
    throw failure("the server did not get ready (see `" + program + "` started by hand)");
  }
  name_ = ":" + number;
}

XvfbDisplay::~XvfbDisplay() { stop(); }

void XvfbDisplay::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for_exit(pid_, std::chrono::seconds(5))) ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void XvfbDisplay::draw(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height,
                       std::span<const std::uint32_t> pixels) const {
  errno = 0;
  if (pixels.size() != std::size_t{width} * height) throw failure("draw: pixel count does not match the size");
  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn(xcb_connect(name_.c_str(), nullptr));
  if (xcb_connection_has_error(conn.get()) != 0) throw failure("draw: cannot connect to " + name_);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.get())).data;
  const xcb_gcontext_t gc = xcb_generate_id(conn.get());
  xcb_create_gc(conn.get(), gc, screen->root, 0, nullptr);

  // Stay inside the largest request the server takes (in 4-byte units).
  const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(conn.get())} * 4 - 64;
  const std::size_t row_bytes = std::size_t{width} * 4;
  const std::size_t rows_per_request = std::max<std::size_t>(1, max_bytes / std::max<std::size_t>(row_bytes, 1));
  std::vector<xcb_void_cookie_t> requests;
  for (std::size_t row = 0; row < height; row += rows_per_request) {
    const auto rows = static_cast<std::uint16_t>(std::min<std::size_t>(rows_per_request, height - row));
    requests.push_back(xcb_put_image_checked(conn.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, width, rows, x,
                  static_cast<std::int16_t>(y + row), 0, screen->root_depth,
                  static_cast<std::uint32_t>(rows * row_bytes),
                  reinterpret_cast<const std::uint8_t*>(pixels.data() + row * width)));
  }
  for (const auto request : requests) {
    if (xcb_generic_error_t* error = xcb_request_check(conn.get(), request)) {
      const int code = error->error_code;
      std::free(error);
      throw failure("draw: the server refused the image (X error " + std::to_string(code) + ")");
    }
  }
  if (xcb_connection_has_error(conn.get()) != 0) throw failure("draw: connection lost");
}

FrozenServer::FrozenServer(const XvfbDisplay& display) : pid_(display.pid()) {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void FrozenServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  pid_ = -1;
}

struct FlippingScreen::Connection {
  std::unique_ptr<xcb_connection_t, ConnectionCloser> conn;
  xcb_window_t root = XCB_NONE;
  xcb_gcontext_t gc = XCB_NONE;
  xcb_rectangle_t whole{};
};

FlippingScreen::FlippingScreen(const XvfbDisplay& display, std::uint32_t first, std::uint32_t second)
    : connection_(std::make_unique<Connection>()) {
  errno = 0;
  connection_->conn.reset(xcb_connect(display.name().c_str(), nullptr));
  xcb_connection_t* conn = connection_->conn.get();
  if (xcb_connection_has_error(conn) != 0) throw failure("flipping screen: cannot connect to " + display.name());
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn)).data;
  connection_->root = screen->root;
  connection_->gc = xcb_generate_id(conn);
  xcb_create_gc(conn, connection_->gc, screen->root, 0, nullptr);
  connection_->whole = {0, 0, screen->width_in_pixels, screen->height_in_pixels};

  // The first fills are done before the constructor returns, so the screen
  // already shows one of the colours.
  if (!flip(first, second)) throw failure("flipping screen: the server went away");
  thread_ = std::thread([this, first, second] {
    while (!stop_.load() && flip(first, second)) {
    }
  });
}

bool FlippingScreen::flip(std::uint32_t first, std::uint32_t second) {
  xcb_connection_t* c = connection_->conn.get();
  // A round trip after every few fills keeps the server's queue short, so
  // that other clients' requests are not stuck behind a flood of fills.
  constexpr int kFillsPerRoundTrip = 4;
  for (int i = 0; i < kFillsPerRoundTrip; ++i) {
    const std::uint32_t colour = i % 2 == 0 ? first : second;
    xcb_change_gc(c, connection_->gc, XCB_GC_FOREGROUND, &colour);
    xcb_poly_fill_rectangle(c, connection_->root, connection_->gc, 1, &connection_->whole);
  }
  xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
  if (reply == nullptr) return false;  // the server went away
  std::free(reply);
  flips_.fetch_add(kFillsPerRoundTrip);
  return true;
}

FlippingScreen::~FlippingScreen() {
  stop_.store(true);
  thread_.join();
}

}  // namespace vellmark::testing
