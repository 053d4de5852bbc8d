// Capture plus PNG encoding of a 1920x1080 desktop-like screen under Xvfb.
//
// Prints, after the usual table, the median time of one capture, the whole
// frame read with one X request and encoded (goal: 20 ms or less on one
// core), and our encoding against libpng at its default settings on the same
// frame: how many times faster (goal: at least 4) and how much larger the PNG
// is (goal: at most 15%). Build without sanitizers
// (-DCMAKE_BUILD_TYPE=Release) for meaningful numbers, and note the
// machine's load beside them.

#include <png.h>
#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "helper/png_encoder.h"
#include "helper/x11_capturer.h"
#include "testing/xvfb_fixture.h"

namespace {

using vellmark::helper::X11Capturer;

constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;

// Deterministic pseudo-random numbers (xorshift), so every run draws the same screen.
struct Random {
  std::uint32_t state = 0x9e3779b9u;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};

std::uint32_t bgrx(std::uint32_t r, std::uint32_t g, std::uint32_t b) { return b | (g << 8) | (r << 16); }

void fill(std::vector<std::uint32_t>& px, int x0, int y0, int w, int h, std::uint32_t colour) {
  for (int y = y0; y < y0 + h && y < kHeight; ++y) {
    for (int x = x0; x < x0 + w && x < kWidth; ++x) px[y * kWidth + x] = colour;
  }
}

// Lines of "text" set in a small bitmap font (64 glyphs of 6x9 pixels with
// anti-aliased edges), with word gaps and ragged line ends, as a document,
// a web page or a chat shows. Glyphs repeat exactly, as rendered text does.
void text_block(std::vector<std::uint32_t>& px, Random& rng, int x0, int y0, int w, int h, std::uint32_t ink) {
  static const auto font = [] {
    std::vector<std::uint64_t> glyphs(64);
    Random font_rng{0x12345678u};
    for (auto& g : glyphs) { g = (std::uint64_t{font_rng.next()} << 32) | font_rng.next(); g &= (std::uint64_t{font_rng.next()} << 32) | font_rng.next(); }
    return glyphs;
  }();
  const std::uint32_t background = px[y0 * kWidth + x0];
  auto blend = [&](int channel_shift) {
    const std::uint32_t a = (ink >> channel_shift) & 0xff, b = (background >> channel_shift) & 0xff;
    return ((a + b) / 2) << channel_shift;
  };
  const std::uint32_t edge = blend(0) | blend(8) | blend(16);
  for (int line_y = y0; line_y + 12 <= y0 + h; line_y += 18) {
    const int line_end = x0 + w - static_cast<int>(rng.next() % (w / 3 + 1));
    for (int cell_x = x0; cell_x + 7 <= line_end; cell_x += 7) {
      if (rng.next() % 6 == 0) continue;  // a space
      const std::uint64_t glyph = font[rng.next() % font.size()];
      for (int gy = 0; gy < 9; ++gy) {
        for (int gx = 0; gx < 6; ++gx) {
          const int bit = gy * 6 + gx;
          if ((glyph >> bit) & 1u) {
            px[(line_y + 2 + gy) * kWidth + cell_x + gx] = ((glyph >> (63 - bit % 10)) & 1u) ? edge : ink;
          }
        }
      }
    }
  }
}

// A photograph-like area: smooth gradients with sensor-like noise.
void photo(std::vector<std::uint32_t>& px, Random& rng, int x0, int y0, int w, int h) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int noise = static_cast<int>(rng.next() % 9) - 4;
      const int r = std::clamp(80 + x * 150 / w + noise, 0, 255);
      const int g = std::clamp(120 + y * 100 / h + noise, 0, 255);
      const int b = std::clamp(200 - (x + y) * 120 / (w + h) + noise, 0, 255);
      px[(y0 + y) * kWidth + x0 + x] = bgrx(r, g, b);
    }
  }
}

std::vector<std::uint32_t> desktop_like_screen() {
  std::vector<std::uint32_t> px(std::size_t{kWidth} * kHeight);
  Random rng;
  for (int y = 0; y < kHeight; ++y) {  // wallpaper: a vertical gradient
    fill(px, 0, y, kWidth, 1, bgrx(20 + y * 60 / kHeight, 60 + y * 80 / kHeight, 120 + y * 100 / kHeight));
  }
  // A browser window: title bar, tab strip, page text and a photo.
  fill(px, 60, 40, 1240, 900, bgrx(255, 255, 255));
  fill(px, 60, 40, 1240, 36, bgrx(222, 225, 230));
  for (int tab = 0; tab < 5; ++tab) fill(px, 70 + tab * 190, 48, 180, 28, bgrx(245, 246, 248));
  text_block(px, rng, 100, 110, 700, 800, bgrx(32, 33, 36));
  photo(px, rng, 840, 120, 420, 300);
  text_block(px, rng, 840, 450, 420, 460, bgrx(26, 115, 232));
  // A chat window partly over it.
  fill(px, 1180, 300, 680, 640, bgrx(240, 242, 245));
  fill(px, 1180, 300, 680, 30, bgrx(60, 64, 72));
  for (int bubble = 0; bubble < 8; ++bubble) {
    const int bx = 1200 + (bubble % 2) * 240;
    const int by = 350 + bubble * 70;
    fill(px, bx, by, 400, 54, bubble % 2 ? bgrx(0, 132, 255) : bgrx(255, 255, 255));
    text_block(px, rng, bx + 10, by + 8, 380, 40, bubble % 2 ? bgrx(255, 255, 255) : bgrx(20, 20, 20));
  }
  // The taskbar with its icons.
  fill(px, 0, kHeight - 48, kWidth, 48, bgrx(32, 32, 36));
  for (int icon = 0; icon < 12; ++icon) {
    fill(px, 20 + icon * 56, kHeight - 40, 32, 32, bgrx(rng.next() % 256, rng.next() % 256, rng.next() % 256));
  }
  text_block(px, rng, kWidth - 140, kHeight - 36, 120, 24, bgrx(230, 230, 230));
  return px;
}

struct Setup {
  std::unique_ptr<vellmark::testing::XvfbDisplay> display;
  std::unique_ptr<vellmark::testing::XvfbDisplay> display_without_shm;
  std::vector<std::uint32_t> frame;
};
Setup& setup() {
  static Setup s;
  return s;
}

// BGRX to RGBA with alpha 255, a pixel at a time, as the capturer does.
void bgrx_row_to_rgba(const std::uint32_t* src, std::span<std::uint8_t> row) {
  for (std::size_t x = 0; x < row.size() / 4; ++x) {
    const std::uint32_t p = src[x];
    const std::uint32_t rgba = ((p >> 16) & 0xffu) | (p & 0xff00u) | ((p & 0xffu) << 16) | 0xff000000u;
    std::memcpy(row.data() + x * 4, &rgba, 4);
  }
}

// The baseline: libpng with every setting left at its default (adaptive
// filters, zlib level 6).
std::vector<std::uint8_t> libpng_default_encode(const std::vector<std::uint32_t>& frame) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) std::abort();
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* o = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<std::uint8_t> row(std::size_t{kWidth} * 4);
  for (int y = 0; y < kHeight; ++y) {
    bgrx_row_to_rgba(frame.data() + y * kWidth, row);
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Ours, fed the BGRX rows as the capturer feeds it.
std::vector<std::uint8_t> ours_encode(const std::vector<std::uint32_t>& frame) {
  auto encoder = vellmark::helper::PngEncoder::start(kWidth, kHeight);
  if (!encoder) std::abort();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame.data());
  for (std::size_t y = 0; y < kHeight; ++y) {
    if (!encoder->add_bgrx_row(std::span(bytes + y * kWidth * 4, std::size_t{kWidth} * 4))) std::abort();
  }
  auto png = encoder->finish();
  if (!png) std::abort();
  return std::move(*png);
}

void capture_png(benchmark::State& state) {
  setenv("DISPLAY", setup().display->name().c_str(), 1);
  auto capturer = X11Capturer::create();
  if (!capturer) {
    state.SkipWithError(capturer.error().display().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto shot = (*capturer)->capture_blocking();
    if (!shot) {
      state.SkipWithError(shot.error().display().c_str());
      return;
    }
    bytes = shot->png.size();
    benchmark::DoNotOptimize(shot->png.data());
  }
  state.counters["png_bytes"] = static_cast<double>(bytes);
}

// The same through a plain GetImage (a server without MIT-SHM).
void capture_png_without_shm(benchmark::State& state) {
  setenv("DISPLAY", setup().display_without_shm->name().c_str(), 1);
  auto capturer = X11Capturer::create();
  if (!capturer || (*capturer)->uses_shared_memory()) {
    state.SkipWithError("no capturer without MIT-SHM");
    return;
  }
  for (auto _ : state) {
    auto shot = (*capturer)->capture_blocking();
    if (!shot) {
      state.SkipWithError(shot.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(shot->png.data());
  }
}

// As the helper serves a request: a new capturer (connection) per capture.
void create_and_capture_png(benchmark::State& state) {
  setenv("DISPLAY", setup().display->name().c_str(), 1);
  for (auto _ : state) {
    auto capturer = X11Capturer::create();
    auto shot = capturer ? (*capturer)->capture_blocking() : std::unexpected(capturer.error());
    if (!shot) {
      state.SkipWithError(shot.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(shot->png.data());
  }
}

void ours_encode_frame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ours_encode(setup().frame).data());
}

void libpng_default_encode_frame(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(libpng_default_encode(setup().frame).data());
}

BENCHMARK(capture_png)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(capture_png_without_shm)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(create_and_capture_png)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(ours_encode_frame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(libpng_default_encode_frame)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly();

// Keeps each benchmark's median time per iteration for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double median_ms(const std::string& name) const {
    const auto it = medians_.find(name);
    return it == medians_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vellmark::testing::XvfbOptions options;
  options.width = kWidth;
  options.height = kHeight;
  setup().display = std::make_unique<vellmark::testing::XvfbDisplay>(options);
  // One core for the capturing thread; the X server keeps its own.
  cpu_set_t one_core;
  CPU_ZERO(&one_core);
  CPU_SET(sched_getcpu(), &one_core);
  sched_setaffinity(0, sizeof one_core, &one_core);
  options.extra_args = {"-extension", "MIT-SHM"};
  setup().display_without_shm = std::make_unique<vellmark::testing::XvfbDisplay>(options);
  setup().frame = desktop_like_screen();
  setup().display->draw(0, 0, kWidth, kHeight, setup().frame);
  setup().display_without_shm->draw(0, 0, kWidth, kHeight, setup().frame);
  setenv("VL_DEBUG_DIR", "/nonexistent/vellmark-bench", 1);  // no debug copies

  const std::size_t ours_size = ours_encode(setup().frame).size();
  const std::size_t libpng_size = libpng_default_encode(setup().frame).size();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double capture = reporter.median_ms("capture_png");
  const double ours = reporter.median_ms("ours_encode_frame");
  const double baseline = reporter.median_ms("libpng_default_encode_frame");
  std::printf("\ncapture + PNG of %dx%d: median %.1f ms (goal: 20 ms or less)\n", kWidth, kHeight, capture);
  std::printf("the same through a plain GetImage (no MIT-SHM): median %.1f ms\n",
              reporter.median_ms("capture_png_without_shm"));
  std::printf("new capturer per capture, as the helper serves: median %.1f ms\n",
              reporter.median_ms("create_and_capture_png"));
  if (ours > 0) {
    std::printf("encoding vs libpng defaults: %.1fx faster (goal: 4x or more)\n", baseline / ours);
  }
  std::printf("PNG size: %zu bytes vs libpng defaults %zu bytes: ratio %.3f, %+.1f%% (goal: +15%% or less)\n",
              ours_size, libpng_size, static_cast<double>(ours_size) / static_cast<double>(libpng_size),
              100.0 * (static_cast<double>(ours_size) / static_cast<double>(libpng_size) - 1.0));
  double load[3] = {};
  if (getloadavg(load, 3) == 3) std::printf("machine load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  setup().display.reset();
  setup().display_without_shm.reset();
  benchmark::Shutdown();
  return 0;
}
