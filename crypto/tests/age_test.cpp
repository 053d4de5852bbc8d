/*
 * Tests the age file reader, reached both through envelope::unwrap_family_key and directly through
 * age::decrypt. AgeTool runs the age and ssh-keygen command-line tools in a temporary directory to
 * make real files and to decrypt them again. AgeWriter rebuilds files from this library's HKDF,
 * HMAC and AEAD primitives, which gives the tests shapes the tool never writes. The fixture
 * supplies two X25519 identities, a random 32-byte family key and one AgeTool. Expected results
 * are compared by exact error text.
 */
#include "crypto/age.h"

#include "crypto/base64.h"
#include "crypto/envelope.h"
#include "crypto/primitives.h"
#include "crypto/random.h"
#include "crypto/tests/cli.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vellmark::crypto {
namespace {

namespace cli = testing_cli;
using Bytes = std::vector<std::uint8_t>;
using x25519::Identity;

// The plaintext size of one age payload chunk. The tests pick sizes around it and its multiples.
constexpr std::size_t kChunk = 64 * 1024;

std::string text_of(const Bytes& b) { return {b.begin(), b.end()}; }
Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Files made by the age command-line tool.
class AgeTool {
 public:
  // Encrypts `plaintext` to `recipients` ("age1..." or "ssh-ed25519 ...").
  Bytes wrap(const Bytes& plaintext, const std::vector<std::string>& recipients,
             bool armor = false) {
    // The counter gives every call its own file names in the shared directory, so earlier outputs
    // are not overwritten.
    const auto in = dir_.write("plain-" + std::to_string(++files_), plaintext);
    const auto out = dir_.path() / ("wrapped-" + std::to_string(files_));
    std::string command = "age";
    // Each recipient is wrapped in single quotes because ssh recipients contain a space.
    for (const auto& r : recipients) command += " -r '" + r + "'";
    if (armor) command += " -a";
    command += " -o " + cli::quoted(out) + " " + cli::quoted(in);
    EXPECT_EQ(cli::run(command).status, 0) << command;
    return cli::read_file(out);
  }

  // An ssh-ed25519 public key line, a recipient whose stanzas have another type.
  std::string ssh_recipient() {
    const auto key = dir_.path() / "ssh_key";
    // -N '' sets an empty passphrase and -q silences output. The public key line is written to the
    // same path plus ".pub".
    EXPECT_EQ(cli::run("ssh-keygen -q -t ed25519 -N '' -f " + cli::quoted(key)).status, 0);
    auto line = text_of(cli::read_file(key.string() + ".pub"));
    return line.substr(0, line.find(' ', line.find(' ') + 1));  // type and key, no comment
  }

  // Decrypts with the age tool and our identity.
  cli::CommandResult unwrap(const Identity& id, const Bytes& file) {
    // The identity file holds our secret key text followed by a newline. The result is returned so
    // callers can check both status and output.
    const auto id_file = dir_.write("identity", id.to_text() + "\n");
    const auto in = dir_.write("to-decrypt", file);
    return cli::run("age -d -i " + cli::quoted(id_file) + " " + cli::quoted(in));
  }

 private:
  cli::TempDir dir_;
  int files_ = 0;
};

// Hand-built files, for shapes the tool never writes.
class AgeWriter {
 public:
  using FileKey = std::array<std::uint8_t, 16>;
  // Each writer draws its own 16-byte file key, which is shared by all the stanzas and files it
  // builds.
  FileKey file_key = random_array<16>();

  // An X25519 stanza wrapping file_key to `recipient`.
  std::string x25519_stanza(const Identity& recipient, std::string_view extra_args = "") const {
    const auto ephemeral = Identity::generate();
    // Dereferenced without a check, since a freshly generated pair is expected to agree.
    const auto shared = *ephemeral.shared_secret(recipient.public_key());
    // The salt is 64 bytes: the ephemeral public key followed by the recipient's.
    Bytes salt(ephemeral.public_key().begin(), ephemeral.public_key().end());
    salt.insert(salt.end(), recipient.public_key().begin(), recipient.public_key().end());
    std::array<std::uint8_t, 32> wrap_key{};
    EXPECT_TRUE(hkdf_sha256(salt, shared, as_bytes("age-encryption.org/v1/X25519"), wrap_key));
    Bytes body(32);
    // Wrapping under an all-zero nonce turns the 16-byte file key into a 32-byte body (16 bytes of
    // ciphertext plus the tag).
    EXPECT_TRUE(aead_seal(wrap_key, std::array<std::uint8_t, 12>{}, file_key, {}, body));
    // `extra_args` goes straight after the ephemeral key, so passing " extra" yields a stanza with
    // three arguments.
    return "-> X25519 " + base64::encode_unpadded(ephemeral.public_key()) +
           std::string(extra_args) + "\n" + base64::encode_unpadded(body) + "\n";
  }

  // The file: header with `stanzas` and its MAC, then `chunks` sealed as
  // the payload (the last one flagged final).
  Bytes build(const std::vector<std::string>& stanzas, const std::vector<Bytes>& chunks) const {
    std::string header = "age-encryption.org/v1\n";
    for (const auto& s : stanzas) header += s;
    header += "---";
    std::array<std::uint8_t, 32> mac_key{};
    // The MAC covers the header up to and including "---" but not the space or the MAC that
    // follow.
    EXPECT_TRUE(hkdf_sha256({}, file_key, as_bytes("header"), mac_key));
    Sha256 mac{};
    EXPECT_TRUE(hmac_sha256(mac_key, as_bytes(header), mac));
    header += " " + base64::encode_unpadded(mac) + "\n";

    Bytes file = bytes_of(header);
    // The payload starts with a fresh 16-byte nonce, which is the salt for the payload key.
    const auto nonce = random_array<16>();
    file.insert(file.end(), nonce.begin(), nonce.end());
    std::array<std::uint8_t, 32> key{};
    EXPECT_TRUE(hkdf_sha256(nonce, file_key, as_bytes("payload"), key));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::array<std::uint8_t, 12> chunk_nonce{};
      // Only the low counter byte is set, so this builder handles at most 256 chunks. The last
      // byte flags the final chunk: with two chunks, the nonces end 00 00 and 01 01.
      chunk_nonce[10] = static_cast<std::uint8_t>(i);
      chunk_nonce[11] = i + 1 == chunks.size() ? 1 : 0;
      // Each sealed chunk is 16 bytes longer than its plaintext.
      Bytes sealed(chunks[i].size() + 16);
      EXPECT_TRUE(aead_seal(key, chunk_nonce, chunks[i], {}, sealed));
      file.insert(file.end(), sealed.begin(), sealed.end());
    }
    return file;
  }
};

class FamilyKeyUnwrap : public ::testing::Test {
 protected:
  Identity ours = Identity::generate();
  Identity other = Identity::generate();
  Bytes family_key = random_bytes(32);
  AgeTool tool;
};

TEST_F(FamilyKeyUnwrap, KeysWrappedByTheAgeToolUnwrap) {
  // Our stanza is placed first, middle and last, and is mixed with an ssh-ed25519 stanza of
  // another type that the reader must skip.
  const std::string me = ours.recipient(), them = other.recipient(),
                    third = Identity::generate().recipient(), ssh = tool.ssh_recipient();
  const std::vector<std::vector<std::string>> cases = {
      {me}, {me, them, third}, {them, third, me}, {ssh, me}, {them, me, ssh}};
  for (const auto& recipients : cases) {
    SCOPED_TRACE(recipients.size());
    auto key = envelope::unwrap_family_key(ours, tool.wrap(family_key, recipients));
    ASSERT_TRUE(key) << key.error().display();
    EXPECT_TRUE(std::ranges::equal(*key, family_key));
  }
}

TEST_F(FamilyKeyUnwrap, DamagedOrForeignFilesFail) {
  const Bytes good = tool.wrap(family_key, {ours.recipient()});
  const std::string text = text_of(good);
  // `mac_line` is the first character of the MAC, `payload` is the first byte of the payload
  // nonce, and `stanza_body` is the first character of the X25519 body line.
  const std::size_t mac_line = text.find("\n--- ") + 5;
  const std::size_t payload = text.find('\n', mac_line) + 1;
  const std::size_t stanza_body = text.find('\n', text.find("-> X25519")) + 1;
  auto flipped = [&](std::size_t at, std::uint8_t with) {
    Bytes b = good;
    b[at] = with;
    return b;
  };
  // A base64 character is swapped between 'A' and 'B', so the byte always changes and still
  // decodes.
  auto swap_char = [&](std::size_t at) { return flipped(at, good[at] == 'A' ? 'B' : 'A'); };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes v2 = good;
  // Index 20 is the version digit of "age-encryption.org/v1".
  v2[20] = '2';

  struct Case { std::string name; Bytes file; std::string text; };
  // A changed nonce yields a different payload key, and a cut or extra byte changes where the tag
  // sits, so all of these fail at chunk 0. With `payload + 16` the nonce is whole but no chunk
  // follows, and `payload + 5` cuts the nonce itself.
  const Case cases[] = {
      {"for another identity", tool.wrap(family_key, {other.recipient()}),
       "no identity matched any recipient"},
      {"armored", tool.wrap(family_key, {ours.recipient()}, true),
       "armored age file not accepted; the binary form is required"},
      {"stanza body changed", swap_char(stanza_body), "no identity matched any recipient"},
      {"MAC changed", swap_char(mac_line), "header MAC mismatch"},
      {"payload nonce changed", flipped(payload, good[payload] ^ 1),
       "payload chunk 0 failed authentication"},
      {"payload chunk changed", flipped(good.size() - 1, good.back() ^ 0x80),
       "payload chunk 0 failed authentication"},
      {"payload cut", Bytes(good.begin(), good.end() - 1), "payload chunk 0 failed authentication"},
      {"trailing byte", trailing, "payload chunk 0 failed authentication"},
      {"no payload chunk", Bytes(good.begin(), good.begin() + payload + 16), "payload truncated"},
      {"no payload nonce", Bytes(good.begin(), good.begin() + payload + 5),
       "payload too short: no nonce"},
      {"header cut", Bytes(good.begin(), good.begin() + mac_line), "malformed header: no MAC line"},
      {"other version", v2, "unsupported age version"},
      {"empty", {}, "not an age file"},
      {"too large", Bytes(age::kMaxInput + 1, 'a'), "age file too large: 65537 bytes, at most 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = envelope::unwrap_family_key(ours, c.file);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), CryptoError::decrypt(c.text)) << key.error().display();
  }
}

// Nothing in a file can change without the reader noticing: a flipped bit
// in any byte (a different bit from byte to byte), and every prefix, is
// refused (and, under the sanitizers, read without a fault).
TEST_F(FamilyKeyUnwrap, EveryByteChangedAndEveryTruncationIsRefused) {
  // Our stanza is second, so changes to the first stanza are also covered.
  const Bytes good = tool.wrap(family_key, {other.recipient(), ours.recipient()});
  ASSERT_TRUE(age::decrypt(ours, good));
  for (std::size_t at = 0; at < good.size(); ++at) {
    Bytes flipped = good;
    // Bit at % 8 is flipped, so byte 0 loses bit 0, byte 9 bit 1, and so on.
    flipped[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
    EXPECT_FALSE(age::decrypt(ours, flipped)) << "byte " << at;
  }
  for (std::size_t size = 0; size < good.size(); ++size) {
    EXPECT_FALSE(age::decrypt(ours, std::span(good).first(size))) << "size " << size;
  }
}

TEST_F(FamilyKeyUnwrap, PlaintextOfAnotherLengthIsInvalidKeyLength) {
  // Sizes on both sides of 32, including empty, decrypt fine but are refused as keys. The error
  // carries 32 and the actual size.
  for (std::size_t size : {0, 16, 31, 33}) {
    SCOPED_TRACE(size);
    auto key = envelope::unwrap_family_key(ours, tool.wrap(random_bytes(size), {ours.recipient()}));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), CryptoError::invalid_key_length(32, size));
    EXPECT_EQ(key.error().display(),
              "invalid key length: expected 32, got " + std::to_string(size));
  }
}

TEST_F(FamilyKeyUnwrap, PayloadsOfManyChunksWithAHigherLimit) {
  for (std::size_t size : {kChunk - 1, kChunk, kChunk + 1, 2 * kChunk, 3 * kChunk + 100}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = random_bytes(size);
    const Bytes file = tool.wrap(plaintext, {ours.recipient()});
    // The 1 MiB limit admits every size here. Even the smallest, 65535 bytes of plaintext, makes a
    // file above the default cap once the header and tag are added.
    auto out = age::decrypt(ours, file, 1 << 20);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, plaintext);
    EXPECT_FALSE(age::decrypt(ours, file));  // beyond the default cap
  }
  // Cut after a whole chunk: the last one left was not sealed as final.
  const Bytes file = tool.wrap(random_bytes(2 * kChunk), {ours.recipient()});
  // Each full sealed chunk is 65536 + 16 bytes, so this strips the whole second chunk and leaves
  // only the first, which was sealed as not final.
  const Bytes cut(file.begin(), file.end() - (kChunk + 16));
  EXPECT_EQ(age::decrypt(ours, cut, 1 << 20).error(), "payload chunk 0 failed authentication");
}

TEST_F(FamilyKeyUnwrap, HandBuiltHeaders) {
  AgeWriter writer;
  const Bytes key32(family_key);
  // The stanza type is unknown to the reader. Its body is one full 64-character line followed by a
  // shorter final line, as the format requires.
  const std::string foreign = "-> example.com/enigma arg\n" + std::string(64, 'A') + "\nAAAA\n";
  // The writer's files are real age files.
  const Bytes plain = writer.build({foreign, writer.x25519_stanza(ours)}, {key32});
  // The age tool must decrypt the writer's file to our key, which shows that AgeWriter follows the
  // format.
  const auto by_tool = tool.unwrap(ours, plain);
  EXPECT_EQ(by_tool.status, 0);
  EXPECT_EQ(by_tool.out, text_of(key32));

  // The format's own example of an scrypt stanza.
  const std::string scrypt = "-> scrypt ajMFur+EJLGaohv/dLRGnw 18\n8SHBz/ldWnjyGFQqfjat6uNBarWqqEMDS7W8X7+Xq5Q\n";
  const Bytes scrypt_first = writer.build({scrypt, writer.x25519_stanza(ours)}, {key32});

  struct Case { std::string name; Bytes file; std::optional<std::string> error; };
  // Every case runs with the 1 MiB limit. No error means the decrypt must succeed and give key32.
  // The body-line cases put the bad stanza before ours, so the reader must reject it before it
  // gets to our stanza.
  const Case cases[] = {
      {"unknown stanza type skipped", plain, std::nullopt},
      {"scrypt stanza before ours", scrypt_first, "malformed header: scrypt stanza beside other stanzas"},
      {"scrypt stanza after ours", writer.build({writer.x25519_stanza(ours), scrypt}, {key32}),
       "malformed header: scrypt stanza beside other stanzas"},
      {"scrypt stanza alone", writer.build({scrypt}, {key32}), "no identity matched any recipient"},
      {"three arguments", writer.build({writer.x25519_stanza(ours, " extra")}, {key32}),
       "malformed X25519 stanza"},
      {"malformed stanza after ours",
       writer.build({writer.x25519_stanza(ours), writer.x25519_stanza(other, " extra")}, {key32}),
       "malformed X25519 stanza"},
      {"no stanza", writer.build({}, {key32}), "malformed header: no recipient stanza"},
      {"body without final short line",
       writer.build({"-> other\n" + std::string(64, 'A') + "\n", writer.x25519_stanza(ours)}, {key32}),
       "malformed header: invalid stanza body line"},
      {"padded body", writer.build({"-> other\nAA==\n", writer.x25519_stanza(ours)}, {key32}),
       "malformed header: invalid stanza body line"},
      {"blank argument", writer.build({"-> other  x\n\n", writer.x25519_stanza(ours)}, {key32}),
       "malformed header: invalid stanza arguments"},
      {"carriage return", writer.build({"-> other\r\n\n", writer.x25519_stanza(ours)}, {key32}),
       "malformed header: invalid stanza arguments"},
      {"empty final chunk after data",
       writer.build({writer.x25519_stanza(ours)}, {Bytes(kChunk, 1), Bytes{}}),
       "payload ends with an empty chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = age::decrypt(ours, c.file, 1 << 20);
    if (c.error) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), *c.error);
    } else {
      ASSERT_TRUE(out) << out.error();
      EXPECT_EQ(*out, key32);
    }
  }
}

}  // namespace
}  // namespace vellmark::crypto
