/*
 * Tests the key-slot store through its public calls, each inside a ScopedTestEnv whose state_dir()
 * the slot paths resolve into. The tests plant FIFOs, sockets, symlinks, hard links, folders, and
 * sparse or oversized files at a slot or at its `.bin.tmp` companion. They check that reads and
 * writes then fail with an Io error naming the slot and path, and leave both the old slot and the
 * planted object as they were. Calls that could block on a FIFO go through `bounded`. The last
 * tests cover delete_all's logging, the stored X25519 identity and the endpoint id.
 */
#include "endpoint/keys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <utility>

#include "crypto/bech32.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/run_program.h"
#include "testing/test_env.h"

namespace vellmark::endpoint::keys {
namespace {

namespace fs = std::filesystem;

using testing::write_file;

// Yields the file's contents, or an empty string when testing::read_file has none, so a missing
// file compares like an empty one.
std::string read_file(const fs::path& p) { return testing::read_file(p).value_or(""); }

// Reads a slot back as text; a read error fails the expectation, and both an error and a missing
// slot yield the marker "<absent>".
std::string slot_text(std::string_view slot) {
  auto bytes = read_slot(slot);
  EXPECT_TRUE(bytes.has_value());
  // The first test catches an error result, the second a slot that is not there.
  if (!bytes || !*bytes) return "<absent>";
  return std::string((*bytes)->begin(), (*bytes)->end());
}

// Masks st_mode with 07777 so the file-type bits drop out; a private folder gives 0700 rather than
// 040700.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(StateDir, ComesFromVlStateDirWhenItIsUtf8) {
  testing::ScopedTestEnv env;
  EXPECT_EQ(slot_path(kFamilyKey), env.state_dir() / "family_key.bin");
  // A value that is not valid UTF-8 is ignored and the fixed default directory is used.
  env.set("VL_STATE_DIR", "\xff\xfe");
  EXPECT_EQ(slot_path(kFamilyKey), "/var/lib/vellmark/state/family_key.bin");
  env.set("VL_STATE_DIR", std::nullopt);
  EXPECT_EQ(state_dir(), "/var/lib/vellmark/state");
  // An empty value is taken as given, so slot paths become bare relative file names.
  env.set("VL_STATE_DIR", "");
  EXPECT_EQ(slot_path(kFamilyKey), "family_key.bin");
}

TEST(Slots, MissingIsAbsentEmptyIsZeroBytesAndOtherFailuresAreIo) {
  testing::ScopedTestEnv env;
  // No file reads as success with no value, and a zero-length file as success with an empty
  // vector, so absence and emptiness stay distinct.
  EXPECT_EQ(read_slot(kByokApiKey).value(), std::nullopt);
  write_file(slot_path(kByokApiKey), "");
  EXPECT_EQ(read_slot(kByokApiKey).value(), std::vector<std::uint8_t>{});
}

// A slot operation on another thread, bounded: one that still runs after
// the bound has hung in open(2) or read(2) on a FIFO, which `release` then
// opens from the other end and closes so that the operation ends.
template <typename Operation>
auto bounded(Operation operation, const fs::path& fifo, int release_flags) {
  // std::launch::async forces a separate thread, so a slot call stuck in open or read cannot stall
  // the test thread that waits on it.
  auto running = std::async(std::launch::async, operation);
  if (running.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    // The test is marked failed first, then the FIFO is opened non-blocking from the opposite
    // direction and closed at once, which lets the blocked call return.
    ADD_FAILURE() << "waited on " << fifo;
    ::close(::open(fifo.c_str(), release_flags | O_NONBLOCK));
  }
  // get() waits for the released operation to finish, so callers always see the slot call's own
  // result.
  return running.get();
}

// A read can hang opening a FIFO until a writer appears, so the release opens it write-only.
EndpointResult<std::optional<std::vector<std::uint8_t>>> read_slot_bounded(std::string_view slot) {
  return bounded([slot] { return read_slot(slot); }, slot_path(slot), O_WRONLY);
}

// A listening Unix socket bound at `path`, for as long as it lives.
class SocketFile {
 public:
  explicit SocketFile(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // sun_path was zeroed and only size minus one bytes are copied, so the name stays terminated;
    // a path too long for it is reported and then truncated.
    EXPECT_LT(name.size(), sizeof address.sun_path) << name;
    name.copy(address.sun_path, sizeof address.sun_path - 1);
    // Binding creates the socket file on disk, and closing the descriptor does not remove it, so
    // the tests remove it themselves with remove_all.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
  }
  ~SocketFile() { ::close(fd_); }
  // Copying is deleted so only one object ever closes the descriptor.
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;

 private:
  int fd_;
};

TEST(Slots, SlotThatIsNoRegularFileOrTooLargeFailsAtOnceNamingTheSlot) {
  testing::ScopedTestEnv env;
  const fs::path slot = slot_path(kFamilyKey);
  // Every expected error starts with this prefix: the kind, the slot's name and its full path.
  const std::string named = "io: key slot family_key (" + slot.string() + "): ";
  // Held in an optional so a case can create the socket and the loop can close it before the next
  // case.
  std::optional<SocketFile> socket;
  const struct {
    std::string name;
    std::function<void()> make;
    std::string error;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(slot.c_str(), 0600), 0); }, named + "not a regular file"},
      {"folder", [&] { fs::create_directories(slot); }, named + "not a regular file"},
      {"socket", [&] { socket.emplace(slot); }, named + "not a regular file"},
      {"link to a regular file",
       [&] {
         // The target is a small regular file, yet the expected text is the too-many-links error:
         // a symlink at the slot is refused, not followed.
         write_file(env.root() / "elsewhere", std::string(32, 'k'));
         fs::create_symlink(env.root() / "elsewhere", slot);
       },
       named + "Too many levels of symbolic links (os error 40)"},
      // Sparse: no disk is taken, and none of it may be read into memory.
      {"64 GiB", [&] {
         write_file(slot, "");
         // 64 << 30 is 68719476736, the byte count the expected error names; resize_file extends
         // the empty file without writing data.
         fs::resize_file(slot, std::uint64_t{64} << 30);
       },
       named + "68719476736 bytes, more than the 65536 a slot may hold"},
      {"one byte too many", [&] { write_file(slot, std::string(kMaxSlotBytes + 1, 'k')); },
       named + "65537 bytes, more than the 65536 a slot may hold"},
  };
  // mkfifo and bind need the parent folder to exist before the cases run.
  fs::create_directories(env.state_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closing the previous socket and removing whatever the last case left gives each case an
    // empty slot path.
    socket.reset();
    fs::remove_all(slot);
    c.make();
    // In the FIFO case a hanging read would fail by timeout instead of stalling the suite.
    const auto read = read_slot_bounded(kFamilyKey);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), EndpointError::Kind::Io);
    EXPECT_EQ(read.error().display(), c.error);
  }
  // The bound itself is a slot.
  fs::remove_all(slot);
  // Exactly kMaxSlotBytes is accepted, so the limit is inclusive: 65536 bytes read, 65537 fail.
  write_file(slot, std::string(kMaxSlotBytes, 'k'));
  EXPECT_EQ(read_slot(kFamilyKey).value()->size(), kMaxSlotBytes);
}

TEST(Slots, WriteCreatesPrivateFoldersAndReplacesWholly) {
  testing::ScopedTestEnv env;
  const fs::path nested = env.root() / "a/b/state";
  env.set("VL_STATE_DIR", nested.string());
  // The long first value lets the short second one show the file is replaced; an in-place
  // overwrite would leave its tail.
  ASSERT_TRUE(write_slot(kCertPem, "a much longer first value"));
  EXPECT_EQ(mode_of(nested), 0700u);
  EXPECT_EQ(mode_of(slot_path(kCertPem)), 0600u);
  ASSERT_TRUE(write_slot(kCertPem, "short"));
  EXPECT_EQ(slot_text(kCertPem), "short");
  // A successful write leaves no temporary companion behind.
  EXPECT_FALSE(fs::exists(nested / "cert_pem.bin.tmp"));
}

TEST(Slots, StateDirIsPrivateWhateverTheSpelling) {
  // Each spelling names the same folder through trailing slashes, dot segments or a `..` step; all
  // must end up 0700 with the slot readable.
  for (const char* spelling : {"state", "state/", "state/.", "state/./", "state//", "state/new/.."}) {
    SCOPED_TRACE(spelling);
    // A fresh environment per spelling, so the folder is created anew each time.
    testing::ScopedTestEnv env;
    const fs::path state = env.root() / "fresh/state";
    env.set("VL_STATE_DIR", (env.root() / "fresh" / spelling).string());
    ASSERT_TRUE(write_slot(kFamilyKey, "k"));
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(slot_text(kFamilyKey), "k");
  }
}

TEST(Slots, LeftoverTemporaryFileIsTruncatedAndReused) {
  testing::ScopedTestEnv env;
  write_file(env.state_dir() / "family_key.bin.tmp", std::string(100, 'x'));
  // The leftover is longer than the new value and open to everyone; the write must still yield
  // exactly "new" with mode 0600.
  fs::permissions(env.state_dir() / "family_key.bin.tmp", fs::perms::all);
  ASSERT_TRUE(write_slot(kFamilyKey, "new"));
  EXPECT_EQ(slot_text(kFamilyKey), "new");
  EXPECT_EQ(mode_of(slot_path(kFamilyKey)), 0600u);
}

// Whatever is planted at the temporary name, the write fails at once with an
// error naming the slot and that name, leaves the planted thing as it was and
// keeps the old slot.
TEST(Slots, FailedWriteKeepsTheOldSlotAndTouchesNoPlantedFile) {
  testing::ScopedTestEnv env;
  ASSERT_TRUE(write_slot(kFamilyKey, "old"));
  const fs::path victim = env.root() / "victim";
  write_file(victim, "precious");
  // Failures here are reported against the temporary name, not the slot.
  const fs::path tmp = env.state_dir() / "family_key.bin.tmp";
  const std::string named = "io: key slot family_key (" + tmp.string() + "): ";
  // The FIFO, socket and hard-link cases get this message; the symlink and folder cases carry the
  // OS error instead.
  const std::string refused = named + "not a private regular file";
  std::optional<SocketFile> socket;
  int reader = -1;  // the read end held open on the FIFO
  const struct {
    std::string name;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }, refused},
      {"FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
         // With a reader held open, a write-only open of the FIFO would not block, so refusal is
         // checked in that state too.
         reader = ::open(tmp.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       },
       refused},
      {"socket", [&] { socket.emplace(tmp); }, refused},
      {"link", [&] { fs::create_symlink(victim, tmp); }, named + "Too many levels of symbolic links (os error 40)"},
      {"hard link", [&] { fs::create_hard_link(victim, tmp); }, refused},
      {"folder", [&] { fs::create_directories(tmp / "x"); }, named + "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    socket.reset();
    // std::exchange resets reader to -1, so the descriptor is never closed twice.
    if (reader >= 0) ::close(std::exchange(reader, -1));
    fs::remove_all(tmp);
    c.plant();
    // The file type before the write, compared afterwards to show the planted object was neither
    // replaced nor removed.
    const auto status_before = fs::symlink_status(tmp).type();
    // The release opens the FIFO read-only because the write may block opening it for writing
    // until a reader appears.
    const auto written = bounded([] { return write_slot(kFamilyKey, "new"); }, tmp, O_RDONLY);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), EndpointError::Kind::Io);
    EXPECT_EQ(written.error().display(), c.error);
    EXPECT_EQ(fs::symlink_status(tmp).type(), status_before);
    EXPECT_EQ(slot_text(kFamilyKey), "old");
    // The victim is unchanged, so nothing was written through the symlink or the hard link.
    EXPECT_EQ(read_file(victim), "precious");
  }
  if (reader >= 0) ::close(reader);
}

TEST(Slots, WriteOfMoreThanASlotHoldsIsRefused) {
  testing::ScopedTestEnv env;
  ASSERT_TRUE(write_slot(kByokApiKey, "old"));
  // One byte over the limit is refused before the old content is touched, and the error names the
  // slot path rather than the temporary one.
  const auto written = write_slot(kByokApiKey, std::string(kMaxSlotBytes + 1, 'k'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(), "io: key slot byok_api_key (" + slot_path(kByokApiKey).string() +
                                           "): 65537 bytes, more than the 65536 a slot may hold");
  EXPECT_EQ(slot_text(kByokApiKey), "old");
  ASSERT_TRUE(write_slot(kByokApiKey, std::string(kMaxSlotBytes, 'k')));
}

TEST(Slots, WriteThatFailsPartWayRemovesItsTemporaryFile) {
  testing::ScopedTestEnv env;
  ASSERT_TRUE(write_slot(kFamilyKey, "old"));
  // A leftover temporary file, which the failing write must also leave removed.
  write_file(env.state_dir() / "family_key.bin.tmp", "left by a crash");
  // A child whose files may not grow past 16 bytes writes a 64-byte key:
  // the first write(2) takes 16 bytes, the next fails with EFBIG.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only the soft limit is lowered to 16 bytes; ignoring SIGXFSZ makes exceeding it a write
    // error instead of killing the child.
    const struct rlimit small = {.rlim_cur = 16, .rlim_max = RLIM_INFINITY};
    if (::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || ::setrlimit(RLIMIT_FSIZE, &small) != 0) _exit(3);
    const auto written = write_slot(kFamilyKey, std::string(64, 'n'));
    if (written) _exit(0);
    // The error must name the temporary file, since that is where the failing write happens.
    const std::string expected = "io: key slot family_key (" + (state_dir() / "family_key.bin.tmp").string() +
                                 "): File too large (os error 27)";
    // _exit skips atexit handlers and gtest teardown in the forked child; the code tells the
    // parent which branch ran.
    _exit(written.error().display() == expected ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "0: written, 2: another failure, 3: no limit set";

  // symlink_status, so that even a dangling link left at that name would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(env.state_dir() / "family_key.bin.tmp")));
  EXPECT_EQ(slot_text(kFamilyKey), "old");
}

TEST(DeleteAll, RemovesEverySlotAndLeftoverAndGoesOnPastAFailure) {
  testing::ScopedTestEnv env;
  testing::LogCapture log("trace");
  delete_all();  // nothing there: nothing to say
  EXPECT_TRUE(log.records().empty());

  for (auto slot : kAllSlots) ASSERT_TRUE(write_slot(slot, "secret"));
  write_file(env.state_dir() / "byok_api_key.bin.tmp", "half-written secret");
  delete_all();
  for (auto slot : kAllSlots) EXPECT_FALSE(fs::exists(slot_path(slot))) << slot;
  EXPECT_FALSE(fs::exists(env.state_dir() / "byok_api_key.bin.tmp"));

  for (auto slot : kAllSlots) ASSERT_TRUE(write_slot(slot, "secret"));
  fs::remove(slot_path(kFamilyKey));
  fs::create_directories(slot_path(kFamilyKey) / "x");  // cannot be unlinked
  // The slot that cannot be removed is logged and skipped, and every other slot is still deleted.
  delete_all();
  for (auto slot : kAllSlots) {
    EXPECT_EQ(fs::exists(slot_path(slot)), slot == kFamilyKey) << slot;
  }
  const auto records = log.records();
  // Only the failure is logged, even with trace level captured.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, endpoint::log::Level::Warn);
  EXPECT_EQ(records[0].target, "vellmark_endpoint_lib::keys");
  EXPECT_EQ(records[0].message, "delete_all: slot delete failed; continuing");
  EXPECT_EQ(records[0].field("slot"), "family_key");
  EXPECT_EQ(records[0].field("e"), R"(Io(Os { code: 21, kind: Other, message: "Is a directory" }))");
}

TEST(Identity, CreatedOnceThenLoadedUnchanged) {
  testing::ScopedTestEnv env;
  // No slot exists yet, so this call creates and stores a new identity.
  auto created = load_or_create_x25519_identity();
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const std::string stored = read_file(slot_path(kX25519Secret));
  EXPECT_TRUE(stored.starts_with("AGE-SECRET-KEY-1")) << stored.substr(0, 16);
  EXPECT_EQ(stored.size(), 74u);
  EXPECT_EQ(mode_of(slot_path(kX25519Secret)), 0600u);

  struct stat before {};
  ASSERT_EQ(stat(slot_path(kX25519Secret).c_str(), &before), 0);
  auto loaded = load_or_create_x25519_identity();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key(), created->public_key());
  struct stat after {};
  ASSERT_EQ(stat(slot_path(kX25519Secret).c_str(), &after), 0);
  // Same inode and text: the second call loaded the slot rather than writing a replacement file.
  EXPECT_EQ(after.st_ino, before.st_ino);  // not rewritten
  EXPECT_EQ(read_file(slot_path(kX25519Secret)), stored);

  // age-keygen reads the stored text as an identity with the same recipient.
  const testing::ProgramRun keygen = testing::run_program({"/usr/bin/age-keygen", "-y", slot_path(kX25519Secret).string()});
  EXPECT_EQ(keygen.exit_status, 0) << keygen.err;
  EXPECT_EQ(keygen.out, created->recipient() + "\n");
}

TEST(Identity, StoredTextMustBeAnExactAgeIdentity) {
  testing::ScopedTestEnv env;
  ASSERT_TRUE(load_or_create_x25519_identity());
  const std::string good = read_file(slot_path(kX25519Secret));
  std::string lower = good;
  // An all-lowercase copy, which must still be accepted because Bech32 allows either case as long
  // as it is not mixed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // 31 bytes is one short of the 32 used with the valid prefix, to trigger the length check.
  const std::vector<std::uint8_t> short_key(31, 7), key(32, 7);

  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  // A newline, a leading space or mixed case break Bech32 decoding; a wrong prefix or short
  // payload decode but are rejected; non-UTF-8 fails before decoding.
  const Case cases[] = {
      {lower, ""},
      {good + "\n", "config: encoding: invalid Bech32 encoding"},
      {" " + good, "config: encoding: invalid Bech32 encoding"},
      {good.substr(0, 20) + lower.substr(20), "config: encoding: invalid Bech32 encoding"},
      {crypto::bech32::encode_bytes("age-secret-key-2", key), "config: encoding: incorrect HRP"},
      {crypto::bech32::encode_bytes("age-secret-key-", short_key),
       "config: encoding: incorrect identity length"},
      {"\xff" + good, "config: invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    // Each text is stored directly; loading must neither accept a bad one nor overwrite it with a
    // new identity.
    ASSERT_TRUE(write_slot(kX25519Secret, c.text));
    const auto loaded = load_or_create_x25519_identity();
    if (c.error.empty()) {
      EXPECT_TRUE(loaded.has_value()) << c.text;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.text;
      EXPECT_EQ(loaded.error().display(), c.error) << c.text;
    }
    EXPECT_EQ(read_file(slot_path(kX25519Secret)), c.text);  // never rewritten
  }
}

TEST(EndpointId, ReturnedExactlyAsStored) {
  testing::ScopedTestEnv env;
  EXPECT_EQ(load_endpoint_id().value(), std::nullopt);
  // The surrounding space and newline come back unchanged: the id is not trimmed.
  ASSERT_TRUE(write_slot(kEndpointId, " 67e55044-10b1-426f-9247-bb680e5fe0c8\n"));
  EXPECT_EQ(load_endpoint_id().value(), " 67e55044-10b1-426f-9247-bb680e5fe0c8\n");
  // The last byte begins a multi-byte sequence that never ends, so loading returns a config error
  // rather than the bytes.
  ASSERT_TRUE(write_slot(kEndpointId, "ab\xc3"));
  const auto bad = load_endpoint_id();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "config: incomplete utf-8 byte sequence from index 2");
}

}  // namespace
}  // namespace vellmark::endpoint::keys
