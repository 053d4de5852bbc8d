#include "helper/png_encoder.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <new>

#include "crypto/random.h"

namespace vellmark::helper {
namespace {

// Size of libpng's deflate output buffer: fewer, larger IDAT chunks and
// fewer write calls than the 8 KiB default.
constexpr std::size_t kDeflateBufferBytes = 256 * 1024;

// What the libpng callbacks report back to the encoder.
struct EncodeState {
  std::vector<std::uint8_t>* out = nullptr;
  const char* error = nullptr;    // static text or libpng's message
  std::string error_text;         // libpng's message, copied
  std::string first_warning;
};

EncodeState& state_of(png_structp png) { return *static_cast<EncodeState*>(png_get_error_ptr(png)); }

// libpng reports a fatal error here and must not regain control: jump back
// to the setjmp in write_image.
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  EncodeState& state = state_of(png);
  try {
    state.error_text = message != nullptr ? message : "unknown libpng error";
  } catch (...) {
    state.error = "out of memory";
  }
  png_longjmp(png, 1);
}

void on_png_warning(png_structp png, png_const_charp message) {
  EncodeState& state = state_of(png);
  if (!state.first_warning.empty() || message == nullptr) return;
  try {
    state.first_warning = message;
  } catch (...) {
  }
}

void on_png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<EncodeState*>(png_get_io_ptr(png));
  try {
    state->out->insert(state->out->end(), data, data + length);
  } catch (...) {
    png_error(png, "out of memory");
  }
}

void on_png_flush(png_structp) {}

// libpng leaves through longjmp on failure, so this frame holds nothing that
// needs a destructor; everything it uses is owned by the caller.
bool write_image(png_structp png, png_infop info, std::uint32_t width, std::uint32_t height,
                 const RowFiller& fill_row, std::uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_buffer_size(png, kDeflateBufferBytes);
  png_write_info(png, info);
  const std::size_t row_bytes = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    fill_row(y, std::span<std::uint8_t>(row, row_bytes));
    png_write_row(png, row);
  }
  png_write_end(png, info);
  return true;
}

// Owns libpng's write structures.
class PngWriter {
 public:
  explicit PngWriter(EncodeState& state) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, on_png_error, on_png_warning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~PngWriter() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;

  bool ready() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

std::string failure_text(const EncodeState& state) {
  if (state.error != nullptr) return state.error;
  std::string text = state.error_text.empty() ? "unknown libpng error" : state.error_text;
  if (!state.first_warning.empty()) text += " (" + state.first_warning + ")";
  return text;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgba(
    std::uint32_t width, std::uint32_t height, const RowFiller& fill_row) {
  std::vector<std::uint8_t> out;
  EncodeState state;
  state.out = &out;
  PngWriter writer(state);
  if (!writer.ready()) return std::unexpected(std::string("cannot create libpng write structures"));
  png_set_write_fn(writer.png(), &state, on_png_write, on_png_flush);

  std::vector<std::uint8_t> row;
  try {
    row.resize(std::size_t{width} * 4);
    // Screen content usually shrinks to well under an eighth of its size.
    out.reserve(std::size_t{width} * height / 2 + 1024);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  const bool written = write_image(writer.png(), writer.info(), width, height, fill_row, row.data());
  crypto::wipe(row);
  if (!written) {
    crypto::wipe(out);
    return std::unexpected(failure_text(state));
  }
  return out;
}

}  // namespace vellmark::helper
