#include "helper/x11_capturer.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "crypto/random.h"
#include "helper/png_encoder.h"
#include "helper/screenshot_files.h"

namespace vellmark::helper {

struct X11Capturer::Connection {
  explicit Connection(xcb_connection_t* c) : conn(c) {}
  ~Connection() { xcb_disconnect(conn); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* conn;
  xcb_window_t root = XCB_NONE;
  std::uint8_t depth = 0;
};

namespace {

using Clock = std::chrono::steady_clock;

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using XReply = std::unique_ptr<T, FreeDeleter>;

// Why a wait for a reply failed. An X error leaves the connection usable.
struct XFailure {
  std::string text;
  bool x_error = false;
};

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "socket, pipe or stream error";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "request too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED:
      return "file descriptor passing failed";
    default:
      return "error " + std::to_string(code);
  }
}

// Waits for the reply to request `sequence`, at most `timeout`. xcb itself
// would wait for ever on a server that stops answering.
template <typename T>
std::expected<XReply<T>, XFailure> wait_reply(xcb_connection_t* conn, unsigned int sequence,
                                             std::chrono::milliseconds timeout, const char* step) {
  const auto deadline = Clock::now() + timeout;
  xcb_flush(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, sequence, &reply, &error) != 0) {
      if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        return std::unexpected(XFailure{std::string(step) + ": X error " + std::to_string(code), true});
      }
      if (reply == nullptr) return std::unexpected(XFailure{std::string(step) + ": X connection lost"});
      return XReply<T>(static_cast<T*>(reply));
    }
    if (xcb_connection_has_error(conn) != 0) {
      return std::unexpected(XFailure{std::string(step) + ": X connection lost"});
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(XFailure{std::string(step) + ": no reply from the X server within " +
                                      std::to_string(timeout.count()) + " ms"});
    }
    pollfd waiting{xcb_get_file_descriptor(conn), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(XFailure{std::string(step) + ": poll: " + std::strerror(errno)});
    }
  }
}

std::uint64_t unix_ms_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const xcb_screen_t* screen_number(const xcb_setup_t* setup, int number) {
  auto it = xcb_setup_roots_iterator(setup);
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem > 0; xcb_depth_next(&depths)) {
    for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem > 0; xcb_visualtype_next(&v)) {
      if (v.data->visual_id == screen->root_visual) return v.data;
    }
  }
  return nullptr;
}

// The capture reads 32-bit little-endian BGRX pixels; anything else is refused
// rather than turned into garbage.
std::expected<void, CaptureError> check_pixel_format(const xcb_setup_t* setup, const xcb_screen_t* screen) {
  int bits_per_pixel = 0;
  int scanline_pad = 0;
  for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem > 0; xcb_format_next(&f)) {
    if (f.data->depth == screen->root_depth) {
      bits_per_pixel = f.data->bits_per_pixel;
      scanline_pad = f.data->scanline_pad;
    }
  }
  const xcb_visualtype_t* visual = root_visual(screen);
  const bool bgrx = visual != nullptr && visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                    visual->blue_mask == 0xff;
  if (bits_per_pixel == 32 && scanline_pad == 32 && bgrx && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) {
    return {};
  }
  return std::unexpected(CaptureError::platform("unsupported pixel format: depth " +
                                                std::to_string(screen->root_depth) + ", " +
                                                std::to_string(bits_per_pixel) + " bits per pixel"));
}

struct Rectangle {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The primary output's rectangle, or nothing when there is no usable primary
// output. Only a lost connection or a silent server is an error; an X error
// on these queries means "no primary output".
std::expected<std::optional<Rectangle>, CaptureError> primary_output(xcb_connection_t* conn, xcb_window_t root,
                                                                   std::chrono::milliseconds timeout) {
  using Found = std::optional<Rectangle>;
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(conn, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return Found{};
  auto fail = [](XFailure f) -> std::expected<Found, CaptureError> {
    if (f.x_error) return Found{};
    return std::unexpected(CaptureError::platform(std::move(f.text)));
  };

  auto version = wait_reply<xcb_randr_query_version_reply_t>(
      conn, xcb_randr_query_version(conn, 1, 5).sequence, timeout, "xcb_randr_query_version");
  if (!version) return fail(std::move(version.error()));
  if ((*version)->major_version < 1 || ((*version)->major_version == 1 && (*version)->minor_version < 3)) {
    return Found{};
  }
  auto primary = wait_reply<xcb_randr_get_output_primary_reply_t>(
      conn, xcb_randr_get_output_primary(conn, root).sequence, timeout, "xcb_randr_get_output_primary");
  if (!primary) return fail(std::move(primary.error()));
  if ((*primary)->output == XCB_NONE) return Found{};

  auto output = wait_reply<xcb_randr_get_output_info_reply_t>(
      conn, xcb_randr_get_output_info(conn, (*primary)->output, XCB_CURRENT_TIME).sequence, timeout,
      "xcb_randr_get_output_info");
  if (!output) return fail(std::move(output.error()));
  if ((*output)->crtc == XCB_NONE) return Found{};

  auto crtc = wait_reply<xcb_randr_get_crtc_info_reply_t>(
      conn, xcb_randr_get_crtc_info(conn, (*output)->crtc, XCB_CURRENT_TIME).sequence, timeout,
      "xcb_randr_get_crtc_info");
  if (!crtc) return fail(std::move(crtc.error()));
  return Found{Rectangle{(*crtc)->x, (*crtc)->y, (*crtc)->width, (*crtc)->height}};
}

// The part of `r` inside the root window; an empty result has width or height 0.
Rectangle clip_to_root(Rectangle r, const xcb_screen_t* screen) {
  const std::int32_t left = std::max(r.x, 0);
  const std::int32_t top = std::max(r.y, 0);
  const std::int32_t right = std::min<std::int32_t>(r.x + r.width, screen->width_in_pixels);
  const std::int32_t bottom = std::min<std::int32_t>(r.y + r.height, screen->height_in_pixels);
  return Rectangle{left, top, std::max(right - left, 0), std::max(bottom - top, 0)};
}

// Whether the server can attach a memory file we pass it (MIT-SHM 1.2).
std::expected<bool, CaptureError> shm_fd_passing(xcb_connection_t* conn, std::chrono::milliseconds timeout) {
  const xcb_query_extension_reply_t* shm = xcb_get_extension_data(conn, &xcb_shm_id);
  if (shm == nullptr || shm->present == 0) return false;
  auto version = wait_reply<xcb_shm_query_version_reply_t>(conn, xcb_shm_query_version(conn).sequence, timeout,
                                                           "xcb_shm_query_version");
  if (!version) {
    if (version.error().x_error) return false;
    return std::unexpected(CaptureError::platform(std::move(version.error().text)));
  }
  return (*version)->major_version > 1 || ((*version)->major_version == 1 && (*version)->minor_version >= 2);
}

// Encodes `height` rows of 32-bit BGRX pixels that start `stride` bytes
// apart at `pixels`, straight from where the server left them.
std::expected<std::vector<std::uint8_t>, CaptureError> encode_bgrx_frame(const std::uint8_t* pixels,
                                                                         std::size_t stride, std::uint32_t width,
                                                                         std::uint32_t height) {
  auto encoder = PngEncoder::start(width, height);
  if (!encoder) return std::unexpected(CaptureError::encode(std::move(encoder.error())));
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (auto added = encoder->add_bgrx_row(std::span(pixels + y * stride, row_bytes)); !added) {
      return std::unexpected(CaptureError::encode(std::move(added.error())));
    }
  }
  auto png = encoder->finish();
  if (!png) return std::unexpected(CaptureError::encode(std::move(png.error())));
  return std::move(*png);
}

// A memory file of one frame shared with the X server for one capture,
// wiped and unmapped on release.
class SharedPixels {
 public:
  static std::expected<SharedPixels, CaptureError> create(std::size_t size) {
    const int fd = ::memfd_create("vellmark-capture", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(CaptureError::platform(std::string("memfd_create: ") + std::strerror(errno)));
    SharedPixels shared(fd, size);
    // The pages are made here in one call; the server's writes and our
    // reads then only map them, which costs far less than making them a
    // page fault at a time.
    if (::fallocate(fd, 0, 0, static_cast<off_t>(size)) != 0) {
      return std::unexpected(CaptureError::platform(std::string("fallocate: ") + std::strerror(errno)));
    }
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) return std::unexpected(CaptureError::platform(std::string("mmap: ") + std::strerror(errno)));
    shared.data_ = static_cast<std::uint8_t*>(map);
    return shared;
  }
  SharedPixels(SharedPixels&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), size_(other.size_), data_(std::exchange(other.data_, nullptr)) {}
  SharedPixels& operator=(SharedPixels&&) = delete;
  ~SharedPixels() {
    if (data_ != nullptr) {
      crypto::wipe(std::span<std::uint8_t>(data_, size_));
      ::munmap(data_, size_);
    }
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  SharedPixels(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
  std::uint8_t* data_ = nullptr;
};

}  // namespace

std::expected<std::unique_ptr<X11Capturer>, CaptureError> X11Capturer::create(X11CaptureOptions options) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::unexpected(CaptureError::no_active_session());

  int screen_index = 0;
  auto connection = std::make_unique<Connection>(xcb_connect(display, &screen_index));
  if (const int error = xcb_connection_has_error(connection->conn); error != 0) {
    return std::unexpected(CaptureError::platform("xcb_connect: cannot open display \"" + std::string(display) +
                                                  "\": " + connection_error_text(error)));
  }
  xcb_connection_t* conn = connection->conn;
  // xcb waits for the answers to its extension queries without a bound, so
  // they are asked for here and awaited through a bounded round trip; after
  // it, the answers are in and xcb_get_extension_data no longer waits.
  xcb_prefetch_extension_data(conn, &xcb_randr_id);
  xcb_prefetch_extension_data(conn, &xcb_shm_id);
  if (auto synced = wait_reply<xcb_get_input_focus_reply_t>(conn, xcb_get_input_focus(conn).sequence,
                                                            options.reply_timeout, "query extensions");
      !synced) {
    return std::unexpected(CaptureError::platform(std::move(synced.error().text)));
  }

  const xcb_setup_t* setup = xcb_get_setup(conn);
  const xcb_screen_t* screen = screen_number(setup, screen_index);
  if (screen == nullptr) {
    return std::unexpected(CaptureError::platform("xcb_connect: no screen " + std::to_string(screen_index)));
  }
  if (auto format = check_pixel_format(setup, screen); !format) return std::unexpected(format.error());
  connection->root = screen->root;
  connection->depth = screen->root_depth;

  auto primary = primary_output(conn, screen->root, options.reply_timeout);
  if (!primary) return std::unexpected(primary.error());
  const Rectangle whole_root{0, 0, screen->width_in_pixels, screen->height_in_pixels};
  const Rectangle area = clip_to_root(primary->value_or(whole_root), screen);

  auto use_shm = shm_fd_passing(conn, options.reply_timeout);
  if (!use_shm) return std::unexpected(use_shm.error());

  return std::unique_ptr<X11Capturer>(new X11Capturer(
      std::move(connection), static_cast<std::int16_t>(area.x), static_cast<std::int16_t>(area.y),
      static_cast<std::uint32_t>(area.width), static_cast<std::uint32_t>(area.height), *use_shm,
      options.reply_timeout));
}

X11Capturer::X11Capturer(std::unique_ptr<Connection> connection, std::int16_t x, std::int16_t y,
                         std::uint32_t width, std::uint32_t height, bool use_shm,
                         std::chrono::milliseconds reply_timeout)
    : connection_(std::move(connection)),
      x_(x),
      y_(y),
      width_(width),
      height_(height),
      use_shm_(use_shm),
      reply_timeout_(reply_timeout) {}

X11Capturer::~X11Capturer() = default;

asio::awaitable<CaptureResult> X11Capturer::capture() { co_return capture_blocking(); }

CaptureResult X11Capturer::capture_blocking() {
  std::lock_guard lock(mutex_);
  auto png = read_and_encode();
  if (!png) return std::unexpected(std::move(png.error()));
  write_debug_copy(debug_copy_dir(), *png, unix_ms_now());
  return Screenshot{std::move(*png), width_, height_, unix_ms_now()};
}

std::expected<std::vector<std::uint8_t>, CaptureError> X11Capturer::read_and_encode() {
  if (width_ == 0 || height_ == 0) {
    // An empty rectangle: the encoder refuses it with its own reason.
    auto refused = PngEncoder::start(width_, height_);
    return std::unexpected(CaptureError::encode(refused ? std::string("empty image") : std::move(refused.error())));
  }
  if (use_shm_) {
    auto png = read_with_shm();
    if (png) return std::move(*png);
    // The shared memory cannot be used here (the server refused it with an
    // X error, or the segment could not be made); a plain read may still
    // work, so use it from now on. A lost connection or a server that does
    // not answer stays an error.
    if (!png.error().shm_unusable) return std::unexpected(std::move(png.error().error));
    use_shm_ = false;
  }
  auto png = read_with_get_image();
  if (!png) return std::unexpected(std::move(png.error().error));
  return std::move(*png);
}

X11Capturer::ReadResult X11Capturer::read_with_shm() {
  xcb_connection_t* conn = connection_->conn;
  const std::size_t row_bytes = std::size_t{width_} * 4;
  auto created = SharedPixels::create(row_bytes * height_);
  if (!created) return std::unexpected(ReadFailure{created.error(), true});
  std::optional<SharedPixels> shared(std::move(*created));
  const int server_fd = ::fcntl(shared->fd(), F_DUPFD_CLOEXEC, 0);
  if (server_fd < 0) {
    return std::unexpected(ReadFailure{CaptureError::platform(std::string("fcntl: ") + std::strerror(errno)), true});
  }

  // The whole frame in one request, so no other client's drawing can land
  // in the middle of it.
  const xcb_shm_seg_t segment = xcb_generate_id(conn);
  xcb_shm_attach_fd(conn, segment, server_fd, 0);  // xcb closes server_fd once sent
  const auto request = xcb_shm_get_image(conn, connection_->root, x_, y_, static_cast<std::uint16_t>(width_),
                                         static_cast<std::uint16_t>(height_), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                         segment, 0);
  auto reply = wait_reply<xcb_shm_get_image_reply_t>(conn, request.sequence, reply_timeout_, "xcb_shm_get_image");
  ReadResult png = std::unexpected(ReadFailure{CaptureError::platform("")});
  if (!reply) {
    png = std::unexpected(ReadFailure{CaptureError::platform(std::move(reply.error().text)), reply.error().x_error});
  } else if (auto ok = check_image((*reply)->depth, (*reply)->size, "xcb_shm_get_image"); !ok) {
    png = std::unexpected(ReadFailure{std::move(ok.error())});
  } else if (auto encoded = encode_bgrx_frame(shared->data(), row_bytes, width_, height_); !encoded) {
    png = std::unexpected(ReadFailure{std::move(encoded.error())});
  } else {
    png = std::move(*encoded);
  }
  // Our mapping goes first, wiped; then the detach ends the server's, the
  // last one, so that freeing the pages is the server's work rather than
  // part of this capture's time.
  shared.reset();
  xcb_shm_detach(conn, segment);
  xcb_flush(conn);
  return png;
}

X11Capturer::ReadResult X11Capturer::read_with_get_image() {
  xcb_connection_t* conn = connection_->conn;
  const auto request = xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root, x_, y_,
                                     static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_), ~0u);
  auto reply = wait_reply<xcb_get_image_reply_t>(conn, request.sequence, reply_timeout_, "xcb_get_image");
  if (!reply) {
    return std::unexpected(ReadFailure{CaptureError::platform(std::move(reply.error().text))});
  }
  // The reply is the one copy of the frame: encoded from where it lies, then wiped.
  const std::span<std::uint8_t> pixels(xcb_get_image_data(reply->get()),
                                       static_cast<std::size_t>(xcb_get_image_data_length(reply->get())));
  std::expected<std::vector<std::uint8_t>, CaptureError> png = std::unexpected(CaptureError::platform(""));
  if (auto ok = check_image((*reply)->depth, pixels.size(), "xcb_get_image"); ok) {
    png = encode_bgrx_frame(pixels.data(), std::size_t{width_} * 4, width_, height_);
  } else {
    png = std::unexpected(std::move(ok.error()));
  }
  crypto::wipe(pixels);
  if (!png) return std::unexpected(ReadFailure{std::move(png.error())});
  return std::move(*png);
}

std::expected<void, CaptureError> X11Capturer::check_image(std::uint8_t depth, std::size_t length,
                                                           const char* step) const {
  const std::size_t expected = std::size_t{width_} * 4 * height_;
  if (depth == connection_->depth && length >= expected) return {};
  return std::unexpected(CaptureError::platform(std::string(step) + ": image of " + std::to_string(length) +
                                                " bytes, expected " + std::to_string(expected)));
}

}  // namespace vellmark::helper
