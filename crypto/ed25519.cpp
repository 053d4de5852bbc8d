/*
 * Implements Ed25519 signing keys, public-point checking, verification, and PKCS#8 PEM reading and
 * writing on top of OpenSSL's EVP and BIGNUM interfaces. A SigningKey holds only its seed and the
 * derived public key, and each sign call builds a fresh OpenSSL key from that seed. verify runs
 * the curve check of is_valid_point before OpenSSL ever sees the key. The PEM reader takes out the
 * boundary lines, base64-decodes the body and walks the DER with DerReader. The writer lays out a
 * fixed 83-byte DER and wraps its base64 at 64 characters, wiping the intermediate buffers that
 * held key bytes.
 */
#include "crypto/ed25519.h"

#include "crypto/base64.h"
#include "crypto/openssl_handles.h"
#include "crypto/primitives.h"
#include "crypto/random.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace vellmark::crypto::ed25519 {
namespace {

using openssl::Pkey;
using openssl::MdCtx;

// Shared by from_seed, which uses it to derive the public key, and by sign; the seed is passed to
// OpenSSL as raw bytes with no encoding.
Pkey private_pkey(std::span<const std::uint8_t, kSeedSize> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) openssl_failed("Ed25519 private key");
  return key;
}

// OpenSSL wants a non-null pointer even for an empty message.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) {
  static constexpr std::uint8_t kNothing = 0;
  return message.empty() ? &kNothing : message.data();
}

}  // namespace

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize> seed) {
  SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  // The public key is read back from OpenSSL's key object rather than computed here, and a
  // returned length other than 32 is treated as an OpenSSL failure.
  Pkey pkey = private_pkey(seed);
  std::size_t size = key.public_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_.data(), &size) != 1 ||
      size != kPublicKeySize) {
    openssl_failed("Ed25519 public key");
  }
  return key;
}

SigningKey SigningKey::generate() {
  // from_seed copies the seed into the key, so the local array can be wiped as soon as that copy
  // exists.
  Seed seed = random_array<kSeedSize>();
  SigningKey key = from_seed(seed);
  wipe(seed);
  return key;
}

// Only the seed is wiped, because the public key is not secret.
SigningKey::~SigningKey() { wipe(seed_); }

// Each call builds its own key object and digest context from seed_ and touches no shared mutable
// state, so several threads can sign with one key.
Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
  Pkey pkey = private_pkey(seed_);
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failed("Ed25519 signing context");
  Signature signature{};
  // size goes in as the capacity of the buffer (64) and comes back as the number of bytes written;
  // any other count is an error.
  std::size_t size = signature.size();
  // Ed25519 hashes internally: no digest is named.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message_data(message), message.size()) !=
          1 ||
      size != kSignatureSize) {
    openssl_failed("Ed25519 sign");
  }
  return signature;
}

Signature SigningKey::sign(std::string_view message) const {
  // The characters are signed as their raw bytes, with no terminator and no change of encoding.
  return sign(std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

// ---- point decoding ----
namespace {

using openssl::Bn;
using openssl::BnCtx;

Bn new_bn() {
  Bn n(BN_new());
  if (!n) openssl_failed("big number");
  return n;
}

void check_bn(int ok) {
  if (ok != 1) openssl_failed("big number arithmetic");
}

// The field prime p = 2^255 - 19 and the curve constant d = -121665/121666.
struct Curve {
  // The members are allocated in declaration order before the constructor body runs, so all three
  // numbers exist when the body fills them in.
  Bn p = new_bn();
  Bn d = new_bn();
  Bn legendre_exponent = new_bn();  // (p - 1) / 2

  explicit Curve(BN_CTX* ctx) {
    // p is built as 1 shifted left by 255 bits, minus 19.
    check_bn(BN_set_word(p.get(), 1));
    check_bn(BN_lshift(p.get(), p.get(), 255));
    check_bn(BN_sub_word(p.get(), 19));
    Bn denominator = new_bn();
    check_bn(BN_set_word(denominator.get(), 121666));
    // Input and output are the same number, so denominator is replaced by the inverse of 121666
    // modulo p.
    if (BN_mod_inverse(denominator.get(), denominator.get(), p.get(), ctx) == nullptr) {
      openssl_failed("big number inverse");
    }
    Bn numerator = new_bn();
    check_bn(BN_set_word(numerator.get(), 121665));
    // 121665 is below p, so p - 121665 is already the reduced field element -121665.
    check_bn(BN_sub(numerator.get(), p.get(), numerator.get()));  // -121665 mod p
    check_bn(BN_mod_mul(d.get(), numerator.get(), denominator.get(), p.get(), ctx));
    // p is odd, so a right shift by one gives exactly (p - 1) / 2.
    check_bn(BN_rshift1(legendre_exponent.get(), p.get()));
  }
};

}  // namespace

bool is_valid_point(std::span<const std::uint8_t, kPublicKeySize> public_key) {
  std::array<std::uint8_t, kPublicKeySize> y_bytes{};
  std::copy(public_key.begin(), public_key.end(), y_bytes.begin());
  // The encoding stores y little-endian in the low 255 bits and the sign of x in the top bit of
  // byte 31, so that bit is split off before y is read.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  BnCtx ctx(BN_CTX_new());
  if (!ctx) openssl_failed("big number context");
  // The curve constants, including a modular inverse, are rebuilt on every call with this call's
  // context.
  const Curve curve(ctx.get());
  Bn y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  if (!y) openssl_failed("big number");
  // A y at or above p is a non-canonical encoding. For example, 32 bytes of 0xff give y = 2^255 -
  // 1 once the sign bit is cleared, which exceeds p and is rejected.
  if (BN_cmp(y.get(), curve.p.get()) >= 0) return false;

  // x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1 (v is never 0: d is not a
  // square, -1 is, so -1/d is none).
  Bn y2 = new_bn();
  check_bn(BN_mod_sqr(y2.get(), y.get(), curve.p.get(), ctx.get()));
  Bn one = new_bn();
  check_bn(BN_one(one.get()));
  Bn u = new_bn();
  check_bn(BN_mod_sub(u.get(), y2.get(), one.get(), curve.p.get(), ctx.get()));
  Bn v = new_bn();
  check_bn(BN_mod_mul(v.get(), curve.d.get(), y2.get(), curve.p.get(), ctx.get()));
  check_bn(BN_mod_add(v.get(), v.get(), one.get(), curve.p.get(), ctx.get()));
  // The inverse replaces v in place, and if no inverse exists the key is rejected.
  if (BN_mod_inverse(v.get(), v.get(), curve.p.get(), ctx.get()) == nullptr) return false;
  Bn x2 = new_bn();
  // x^2 is u times the inverse of v. For y = 1, u is 0, so x^2 is 0: the bytes 01 followed by 31
  // zero bytes pass, while the same bytes with a final byte of 0x80 fail because the sign bit is
  // set.
  check_bn(BN_mod_mul(x2.get(), u.get(), v.get(), curve.p.get(), ctx.get()));

  // x = 0 has only the one encoding, with the sign bit clear.
  if (BN_is_zero(x2.get())) return !x_sign;
  // Euler's criterion: x^2 is a square modulo p when its (p-1)/2-th power is 1.
  Bn symbol = new_bn();
  check_bn(BN_mod_exp(symbol.get(), x2.get(), curve.legendre_exponent.get(), curve.p.get(), ctx.get()));
  // x^2 is nonzero here, so the power is either 1 or p - 1. A result of p - 1 means x^2 has no
  // square root and the bytes name no curve point.
  return BN_is_one(symbol.get());
}

bool verify(std::span<const std::uint8_t, kPublicKeySize> public_key,
            std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) {
  // A signature of the wrong length is refused before any key or context is built.
  if (signature.size() != kSignatureSize) return false;
  if (!is_valid_point(public_key)) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                        public_key.size()));
  // A key that OpenSSL refuses to load makes verification return false instead of raising an
  // error.
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) openssl_failed("Ed25519 verify context");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Any result other than 1, including an OpenSSL error, counts as an invalid signature.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message_data(message),
                          message.size()) == 1;
}

bool verify(std::span<const std::uint8_t, kPublicKeySize> public_key, std::string_view message,
            std::span<const std::uint8_t> signature) {
  return verify(public_key,
                std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
                signature);
}

// ---- PKCS#8 ----
namespace {

constexpr std::string_view kPemLabel = "PRIVATE KEY";
constexpr std::string_view kBeginPrefix = "-----BEGIN ";
constexpr std::string_view kEndPrefix = "-----END ";
constexpr std::string_view kDashes = "-----";

// The AlgorithmIdentifier of Ed25519: OID 1.3.101.112, no parameters.
constexpr std::array<std::uint8_t, 5> kEd25519Algorithm = {0x06, 0x03, 0x2b, 0x65, 0x70};

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagAttributes = 0xa0;  // [0] IMPLICIT SET OF Attribute
constexpr std::uint8_t kTagPublicKey = 0x81;   // [1] IMPLICIT BIT STRING

using Bytes = std::span<const std::uint8_t>;
using Parse = std::expected<SigningKey, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Reads DER values one after another from a span.
class DerReader {
 public:
  // rest_ is the unread tail of the input, and each successful read moves it past exactly one
  // tag-length-value.
  explicit DerReader(Bytes bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::optional<std::uint8_t> peek_tag() const {
    if (rest_.empty()) return std::nullopt;
    return rest_[0];
  }

  // The contents of the next value when its tag is `tag`; nothing when the
  // tag differs or the encoding is not minimal definite-length DER.
  std::optional<Bytes> read(std::uint8_t tag) {
    // A value needs at least a tag byte and a length byte.
    if (rest_.size() < 2 || rest_[0] != tag) return std::nullopt;
    std::size_t length = rest_[1];
    std::size_t header = 2;
    // 0x81 means one length byte follows, and it must be at least 0x80. For example, a 32-byte
    // value written as 81 20 is refused, because the short form 20 is required.
    if (length == 0x81) {
      if (rest_.size() < 3 || rest_[2] < 0x80) return std::nullopt;
      length = rest_[2];
      header = 3;
    } else if (length == 0x82) {
      // 0x82 means two big-endian length bytes follow, with a nonzero high byte. So 82 01 00 reads
      // as 256, 82 00 ff is refused, and the longest accepted value is 65535 bytes.
      if (rest_.size() < 4 || rest_[2] == 0) return std::nullopt;
      length = (std::size_t{rest_[2]} << 8) | rest_[3];
      header = 4;
    } else if (length > 0x7f) {
      return std::nullopt;  // indefinite or absurdly long
    }
    // header is at most rest_.size() here, so the subtraction cannot wrap, and the contents must
    // fit in the bytes that remain.
    if (rest_.size() - header < length) return std::nullopt;
    Bytes contents = rest_.subspan(header, length);
    rest_ = rest_.subspan(header + length);
    return contents;
  }

 private:
  Bytes rest_;
};

// Decodes the DER of a OneAsymmetricKey holding an Ed25519 key.
Parse key_from_der(Bytes der) {
  constexpr std::string_view kMalformed = "not a PKCS#8 private key (malformed DER)";
  // The whole input must be exactly one SEQUENCE, and any bytes after it are refused.
  DerReader outer(der);
  auto body = outer.read(kTagSequence);
  if (!body) return fail(kMalformed);
  if (!outer.empty()) return fail("trailing data after the PKCS#8 private key");

  DerReader fields(*body);
  auto version = fields.read(kTagInteger);
  // The version INTEGER must have exactly one content byte: 0 is v1, 1 is v2, and larger values
  // are refused.
  if (!version || version->size() != 1) return fail(kMalformed);
  if ((*version)[0] > 1) return fail("unsupported PKCS#8 version (only v1 and v2 are read)");
  const bool v2 = (*version)[0] == 1;

  auto algorithm = fields.read(kTagSequence);
  if (!algorithm) return fail(kMalformed);
  // The algorithm SEQUENCE must equal the five OID bytes exactly, so an identifier that carries
  // parameters fails.
  if (!std::ranges::equal(*algorithm, kEd25519Algorithm)) {
    return fail("PKCS#8 key algorithm is not Ed25519");
  }

  auto private_key = fields.read(kTagOctetString);
  if (!private_key) return fail(kMalformed);
  // The privateKey OCTET STRING wraps a second OCTET STRING that holds the seed, and nothing may
  // follow the seed inside it.
  DerReader inner(*private_key);
  auto seed = inner.read(kTagOctetString);
  if (!seed || !inner.empty()) return fail(kMalformed);
  if (seed->size() != kSeedSize) return fail("Ed25519 private key is not 32 bytes");

  // Attributes, when present, are read and discarded; only a malformed attribute block fails.
  if (fields.peek_tag() == kTagAttributes && !fields.read(kTagAttributes)) {
    return fail(kMalformed);
  }
  std::optional<Bytes> public_key;
  // At the end of the fields peek_tag is empty and compares unequal to any tag, so when no public
  // key is present this block is skipped.
  if (fields.peek_tag() == kTagPublicKey) {
    if (!v2) return fail("PKCS#8 v1 private key carries a public key");
    // The BIT STRING contents are one unused-bits byte, which must be 0, followed by the 32 key
    // bytes, for 33 bytes in all.
    public_key = fields.read(kTagPublicKey);
    // A BIT STRING with no unused bits around the 32 key bytes.
    if (!public_key || public_key->size() != 1 + kPublicKeySize || (*public_key)[0] != 0) {
      return fail(kMalformed);
    }
  }
  // Any field left after the optional public key, including one out of order, is refused.
  if (!fields.empty()) return fail(kMalformed);

  // The seed length was checked to be 32 above, so building the fixed-extent span is valid.
  SigningKey key = SigningKey::from_seed(std::span<const std::uint8_t, kSeedSize>(seed->data(), kSeedSize));
  // The unused-bits byte is skipped, and the public key derived from the seed must equal the one
  // that was stored.
  if (public_key && !std::ranges::equal(public_key->subspan(1), key.public_key())) {
    return fail("PKCS#8 public key does not belong to the private key");
  }
  return key;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Only space, tab, CR and LF count as blanks.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The next line of `text` without its LF or CRLF end; advances `text`.
std::string_view next_line(std::string_view& text) {
  // When there is no newline, the whole remainder is the line and text becomes empty.
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  // Removing a final CR makes a CRLF line end read the same as an LF one.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN <label>-----" or "-----END <label>-----" line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view prefix) {
  // The line must both start with the prefix and end with the dashes. For example, "-----BEGIN
  // PRIVATE KEY-----" gives the label "PRIVATE KEY".
  if (!line.starts_with(prefix) || !line.ends_with(kDashes) ||
      line.size() < prefix.size() + kDashes.size()) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - kDashes.size());
}

bool printable_ascii(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

std::expected<SigningKey, std::string> signing_key_from_pkcs8_pem(std::string_view pem) {
  // Trimming first removes any line end after the END line, so the later check that nothing
  // follows END still passes.
  std::string_view text = trim_blanks(pem);
  const auto begin_label = boundary_label(next_line(text), kBeginPrefix);
  if (!begin_label) return fail("not a PEM text (no BEGIN line)");
  if (*begin_label != kPemLabel) {
    // The label is quoted in the error only when it is short and printable, so arbitrary input
    // bytes never reach the error text.
    if (begin_label->size() <= 64 && printable_ascii(*begin_label)) {
      return std::unexpected("PEM label is \"" + std::string(*begin_label) +
                             "\", expected \"PRIVATE KEY\"");
    }
    return fail("PEM label is not \"PRIVATE KEY\"");
  }

  std::string base64_text;
  base64_text.reserve(text.size());  // one allocation, so no copy is left behind
  bool ended = false;
  // Body lines are joined without their line ends and are not checked here; the base64 decoder
  // judges them. An END line with another label stops the loop with ended still false.
  while (!text.empty()) {
    const std::string_view line = next_line(text);
    if (auto end_label = boundary_label(line, kEndPrefix)) {
      if (*end_label != kPemLabel) break;
      ended = true;
      break;
    }
    base64_text.append(line);
  }
  if (!ended) {
    wipe(base64_text);
    return fail("PEM END line missing or not matching the BEGIN line");
  }
  // Trailing blanks were trimmed earlier, so anything left at this point is real content after the
  // END line.
  if (!text.empty()) {
    wipe(base64_text);
    return fail("text after the PEM END line");
  }

  // The decoded DER is wiped whether or not parsing succeeds, because a successfully returned key
  // holds its own copy of the seed.
  auto der = base64::decode(base64_text);
  wipe(base64_text);
  if (!der) return fail("PEM body is not valid base64");
  Parse key = key_from_der(*der);
  wipe(*der);
  return key;
}

std::string signing_key_to_pkcs8_pem(const SigningKey& key) {
  // OneAsymmetricKey v2: version 1, the Ed25519 algorithm, the seed as a
  // CurvePrivateKey inside the privateKey OCTET STRING, and the public key as
  // the [1] BIT STRING.
  std::vector<std::uint8_t> der;
  der.reserve(83);  // one allocation, so no copy of the seed is left behind
  // The outer SEQUENCE length 0x51 is 81 content bytes: version (3), algorithm (7), a privateKey
  // OCTET STRING of 0x22 = 34 bytes wrapping the 32-byte seed (36), and the [1] public key of 0x21
  // = 33 bytes (35). That gives 3 + 7 + 36 + 35 = 81, plus the 2-byte header makes 83.
  der.insert(der.end(), {kTagSequence, 0x51, kTagInteger, 0x01, 0x01, kTagSequence, 0x05});
  der.insert(der.end(), kEd25519Algorithm.begin(), kEd25519Algorithm.end());
  der.insert(der.end(), {kTagOctetString, 0x22, kTagOctetString, 0x20});
  der.insert(der.end(), key.seed().begin(), key.seed().end());
  der.insert(der.end(), {kTagPublicKey, 0x21, 0x00});
  der.insert(der.end(), key.public_key().begin(), key.public_key().end());

  std::string body = base64::encode(der);
  wipe(der);
  std::string pem;
  // In padded base64 the 83 bytes become 112 characters, written as one 64-character line and one
  // 48-character line. The whole text comes to 168 characters, within the 177 reserved.
  pem.reserve(body.size() + body.size() / 64 + 64);
  pem.append(kBeginPrefix).append(kPemLabel).append(kDashes).push_back('\n');
  // Each pass writes up to 64 characters and a newline, and substr shortens the last line to
  // whatever remains.
  for (std::size_t at = 0; at < body.size(); at += 64) {
    pem.append(std::string_view(body).substr(at, 64)).push_back('\n');
  }
  pem.append(kEndPrefix).append(kPemLabel).append(kDashes).push_back('\n');
  wipe(body);
  return pem;
}

}  // namespace vellmark::crypto::ed25519
