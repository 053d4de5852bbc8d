/*
 * Decrypts a binary age file for one X25519 identity. decrypt bounds the input size, then
 * parse_header cuts the text header into recipient stanzas and the MAC line. find_file_key unwraps
 * the 16-byte file key from the first X25519 stanza this identity can open, and verify_mac
 * authenticates the header bytes with a key derived from that file key. Only then does
 * decrypt_payload open the payload in 64 KiB chunks. Failures come back as text through
 * std::expected. Derived keys sit in a Secret that wipes itself at scope exit, and find_file_key,
 * decrypt and decrypt_payload wipe the file-key copies or partial plaintext they drop.
 */
#include "crypto/age.h"

#include "crypto/base64.h"
#include "crypto/primitives.h"
#include "crypto/random.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace vellmark::crypto::age {
namespace {

constexpr std::string_view kVersionLine = "age-encryption.org/v1\n";
constexpr std::string_view kVersionPrefix = "age-encryption.org/";
constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
constexpr std::string_view kStanzaPrefix = "-> ";
constexpr std::string_view kMacPrefix = "---";
constexpr std::string_view kX25519Info = "age-encryption.org/v1/X25519";
// Each full stanza body line holds exactly this many base64 characters.
constexpr std::size_t kColumns = 64;
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kPayloadNonceSize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
// Each sealed chunk is up to 64 KiB of plaintext plus one AEAD tag.
constexpr std::size_t kSealedChunkSize = kChunkSize + kAeadTagSize;

using FileKey = std::array<std::uint8_t, kFileKeySize>;
using Failure = std::unexpected<std::string>;

// A key that wipes itself: every derived key and the file key live in one.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  // Because the wipe runs in the destructor, it happens on every return path, including early
  // failures.
  ~Secret() { wipe(bytes); }
};

struct Stanza {
  std::vector<std::string_view> args;
  std::vector<std::uint8_t> body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::size_t mac_input_size = 0;  // bytes up to and including "---"
  std::array<std::uint8_t, kMacSize> mac{};
  // The offset of the byte just after the MAC line's line feed.
  std::size_t payload_offset = 0;
};

// Printable ASCII without the space, which is why spaces can separate stanza arguments.
bool is_vchar(char c) { return c >= 0x21 && c <= 0x7e; }

// The alphabet excludes '=', so a padded body line is refused.
bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/';
}

// Cuts the header text into lines; each ends with a line feed.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next line without its line feed; no value when none is left or the
  // last one is not terminated.
  std::optional<std::string_view> next() {
    // An unterminated final piece yields nothing and leaves the position where it was.
    const auto end = text_.find('\n', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const auto line = text_.substr(pos_, end - pos_);
    // Moving past the line feed makes position() the start of the next line, which parse_header
    // uses to compute header offsets.
    pos_ = end + 1;
    return line;
  }
  std::size_t position() const { return pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<std::vector<std::string_view>> split_arguments(std::string_view rest) {
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (true) {
    const auto space = rest.find(' ', start);
    const auto arg = rest.substr(start, space == std::string_view::npos ? rest.npos : space - start);
    // An empty argument, from a doubled, leading or trailing space or an empty rest, fails the
    // whole line. As a result, every stanza has at least one argument, which the args.front()
    // calls below rely on.
    if (arg.empty() || !std::all_of(arg.begin(), arg.end(), is_vchar)) return std::nullopt;
    args.push_back(arg);
    if (space == std::string_view::npos) return args;
    start = space + 1;
  }
}

// Reads the body lines of a stanza: full 64-column lines, then one shorter.
std::expected<std::vector<std::uint8_t>, std::string> read_body(LineReader& lines) {
  std::string text;
  while (true) {
    const auto line = lines.next();
    if (!line) return Failure("malformed header: stanza body not terminated");
    if (line->size() > kColumns || !std::all_of(line->begin(), line->end(), is_base64_char)) {
      return Failure("malformed header: invalid stanza body line");
    }
    text.append(*line);
    // The first line shorter than 64 characters, even an empty one, ends the body. A 32-byte body
    // is 43 characters on one line, while a body of exactly 64 characters needs an empty line
    // after it.
    if (line->size() < kColumns) break;
  }
  auto body = base64::decode_unpadded(text);
  if (!body) return Failure("malformed header: stanza body is not canonical base64");
  return std::move(*body);
}

std::expected<Header, std::string> parse_header(std::string_view text) {
  // The armored form is recognised and refused before any line is read.
  if (text.starts_with(kArmorBegin)) {
    return Failure("armored age file not accepted; the binary form is required");
  }
  LineReader lines(text);
  const auto version = lines.next();
  // The first test fails when there is no line feed at all; both tests then look at the start of
  // the text, not at the line.
  if (!version || !text.starts_with(kVersionPrefix)) return Failure("not an age file");
  if (!text.starts_with(kVersionLine)) return Failure("unsupported age version");

  Header header;
  while (true) {
    // The start is recorded before reading, so a MAC line's offset can be derived from it.
    const std::size_t line_start = lines.position();
    const auto line = lines.next();
    if (!line) return Failure("malformed header: no MAC line");
    if (line->starts_with(kStanzaPrefix)) {
      auto args = split_arguments(line->substr(kStanzaPrefix.size()));
      if (!args) return Failure("malformed header: invalid stanza arguments");
      auto body = read_body(lines);
      if (!body) return Failure(std::move(body.error()));
      header.stanzas.push_back({std::move(*args), std::move(*body)});
      continue;
    }
    if (line->starts_with(kMacPrefix)) {
      if (header.stanzas.empty()) return Failure("malformed header: no recipient stanza");
      // A passphrase-encrypted file must name no one else (the format
      // requires this of readers, so that it stays authenticated).
      if (header.stanzas.size() > 1 &&
          std::ranges::any_of(header.stanzas, [](const Stanza& s) { return s.args.front() == "scrypt"; })) {
        return Failure("malformed header: scrypt stanza beside other stanzas");
      }
      const auto rest = line->substr(kMacPrefix.size());
      // The MAC must follow after exactly one space and decode to exactly 32 bytes.
      if (!rest.starts_with(' ') ||
          !base64::decode_unpadded_exact(rest.substr(1), header.mac)) {
        return Failure("malformed header: invalid MAC line");
      }
      // The MAC covers the header up to and including the three dashes, but not the space or the
      // MAC text. A MAC line starting at byte 200 gives 203.
      header.mac_input_size = line_start + kMacPrefix.size();
      header.payload_offset = lines.position();
      return header;
    }
    // Any other line fails here, including a blank line between stanzas.
    return Failure("malformed header: unexpected line");
  }
}

using Share = std::array<std::uint8_t, x25519::kKeySize>;

// Checks the form of an X25519 stanza: two arguments, the second the
// canonical text of a 32-byte share, and a body of a wrapped file key.
bool read_x25519_share(const Stanza& stanza, Share& share) {
  // The body must be the file key's size plus one AEAD tag.
  return stanza.args.size() == 2 && base64::decode_unpadded_exact(stanza.args[1], share) &&
         stanza.body.size() == kFileKeySize + kAeadTagSize;
}

// Unwraps the file key from an X25519 stanza; no value when the stanza is
// addressed to someone else.
std::expected<std::optional<FileKey>, std::string> unwrap_x25519(
    const x25519::Identity& identity, const Share& share, const Stanza& stanza) {
  auto shared = identity.shared_secret(share);
  // An all-zero shared result aborts the whole decryption instead of skipping the stanza.
  if (!shared) return Failure("X25519 stanza gives an all-zero shared secret");
  // The salt is the stanza's share followed by this identity's public key.
  std::array<std::uint8_t, 2 * x25519::kKeySize> salt{};
  std::copy(share.begin(), share.end(), salt.begin());
  std::copy(identity.public_key().begin(), identity.public_key().end(),
            salt.begin() + x25519::kKeySize);
  Secret<32> wrap_key;
  const bool derived = hkdf_sha256(salt, *shared, as_bytes(kX25519Info), wrap_key.bytes);
  // The shared secret is wiped straight after use, before the derivation result is checked.
  wipe(*shared);
  if (!derived) return Failure("key derivation failed");
  static constexpr std::array<std::uint8_t, kAeadNonceSize> kZeroNonce{};
  FileKey file_key{};
  // A failed open means the stanza is addressed to someone else, so it is reported as no value
  // rather than an error.
  if (!aead_open(wrap_key.bytes, kZeroNonce, stanza.body, {}, file_key)) return std::nullopt;
  return file_key;
}

// The file key from the first X25519 stanza addressed to `identity`. Every
// X25519 stanza must be well formed; stanzas of other types are skipped.
std::expected<FileKey, std::string> find_file_key(const x25519::Identity& identity,
                                                  const Header& header) {
  std::optional<FileKey> found;
  for (const Stanza& stanza : header.stanzas) {
    if (stanza.args.front() != "X25519") continue;
    Share share{};
    // Every X25519 stanza is form-checked, even after a key is found, so one malformed stanza
    // anywhere fails the file.
    if (!read_x25519_share(stanza, share)) {
      if (found) wipe(*found);
      return Failure("malformed X25519 stanza");
    }
    // Once a key is found, later stanzas are only form-checked and never unwrapped.
    if (found) continue;
    auto key = unwrap_x25519(identity, share, stanza);
    if (!key) return Failure(std::move(key.error()));
    found = *key;
    // The copy held in `key` is wiped; `found` keeps the only remaining one.
    if (*key) wipe(**key);
  }
  if (!found) return Failure("no identity matched any recipient");
  FileKey key = *found;
  wipe(*found);
  return key;
}

bool verify_mac(const FileKey& file_key, std::span<const std::uint8_t> mac_input,
                const std::array<std::uint8_t, kMacSize>& expected) {
  Secret<32> mac_key;
  // The MAC key is derived with an empty salt from the file key and the info "header".
  if (!hkdf_sha256({}, file_key, as_bytes("header"), mac_key.bytes)) return false;
  Sha256 mac{};
  if (!hmac_sha256(mac_key.bytes, mac_input, mac)) return false;
  // A constant-time compare, so the time taken does not depend on how many bytes match.
  return equal_constant_time(mac, expected);
}

std::array<std::uint8_t, kAeadNonceSize> chunk_nonce(std::uint64_t counter, bool last) {
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  // The counter is written big-endian ending at byte 10, the flag goes in byte 11, and the leading
  // bytes stay zero. For example, counter 1 of a non-final chunk sets byte 10 to 1 and byte 11 to
  // 0.
  for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  nonce[11] = last ? 1 : 0;
  return nonce;
}

std::expected<std::vector<std::uint8_t>, std::string> decrypt_payload(
    const FileKey& file_key, std::span<const std::uint8_t> payload) {
  // The first 16 payload bytes are the nonce, used as the HKDF salt for the payload key.
  if (payload.size() < kPayloadNonceSize) return Failure("payload too short: no nonce");
  Secret<32> key;
  if (!hkdf_sha256(payload.first(kPayloadNonceSize), file_key, as_bytes("payload"), key.bytes)) {
    return Failure("key derivation failed");
  }
  auto rest = payload.subspan(kPayloadNonceSize);
  std::vector<std::uint8_t> plaintext;
  plaintext.reserve(rest.size());
  for (std::uint64_t counter = 0;; ++counter) {
    // A full chunk at the very end is the final one: a final chunk may be
    // empty only when the whole payload is.
    const bool last = rest.size() <= kSealedChunkSize;
    const std::size_t size = std::min(rest.size(), kSealedChunkSize);
    // A leftover shorter than one tag, such as 5 bytes after the last full chunk, cannot hold any
    // chunk.
    if (size < kAeadTagSize) {
      wipe(plaintext);
      return Failure("payload truncated");
    }
    const std::size_t at = plaintext.size();
    // The output grows by the chunk's plaintext size first, so that aead_open can write straight
    // into the tail.
    plaintext.resize(at + size - kAeadTagSize);
    if (!aead_open(key.bytes, chunk_nonce(counter, last), rest.first(size), {},
                   std::span(plaintext).subspan(at))) {
      wipe(plaintext);
      return Failure(fmt::format("payload chunk {} failed authentication", counter));
    }
    if (last) {
      if (size == kAeadTagSize && counter > 0) {
        wipe(plaintext);
        return Failure("payload ends with an empty chunk");
      }
      return plaintext;
    }
    // Only non-final chunks reach this point, and each is exactly one sealed chunk long.
    rest = rest.subspan(size);
  }
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decrypt(
    const x25519::Identity& identity, std::span<const std::uint8_t> file, std::size_t max_input) {
  // The size is checked before any parsing, so oversized input is rejected without reading its
  // header.
  if (file.size() > max_input) {
    return Failure(fmt::format("age file too large: {} bytes, at most {}", file.size(), max_input));
  }
  // The text view aliases the same bytes, so the header's offsets index `file` directly.
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  auto header = parse_header(text);
  if (!header) return Failure(std::move(header.error()));
  auto found = find_file_key(identity, *header);
  if (!found) return Failure(std::move(found.error()));
  Secret<kFileKeySize> file_key;
  file_key.bytes = *found;
  wipe(*found);
  // The MAC is checked before any payload is opened; a mismatch means the header was altered or
  // the unwrapped key does not belong to it.
  if (!verify_mac(file_key.bytes, file.first(header->mac_input_size), header->mac)) {
    return Failure("header MAC mismatch");
  }
  // The payload starts right after the MAC line's line feed.
  return decrypt_payload(file_key.bytes, file.subspan(header->payload_offset));
}

}  // namespace vellmark::crypto::age
