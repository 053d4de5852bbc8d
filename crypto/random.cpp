/*
 * Draws random bytes from OpenSSL's RAND_bytes and aborts with a message in the forms that must
 * not fail. It also wipes buffers with OPENSSL_cleanse and renders bytes as lower-case hex.
 */
#include "crypto/random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace vellmark::crypto {

bool fill_random(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; fill in chunks so any size works.
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t chunk =
        std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    // On failure, any chunks already written stay in `out`. The caller is told only false.
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
    done += chunk;
  }
  return true;
}

void random_source_failed() {
  std::fputs("fatal: the system random source failed\n", stderr);
  std::abort();
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (!fill_random(out)) random_source_failed();
  return out;
}

void wipe(std::span<std::uint8_t> bytes) {
  // An empty buffer skips the cleanse call.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  // The text is cleared after the cleanse so it reads as empty. Its capacity is unchanged.
  text.clear();
}

void wipe(std::vector<std::uint8_t>& bytes) {
  wipe(std::span<std::uint8_t>(bytes));
  bytes.clear();
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high nibble comes first, so 0xa5 gives "a5".
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace vellmark::crypto
