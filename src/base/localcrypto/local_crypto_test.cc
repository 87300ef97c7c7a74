/*
 * Exercises sealing and opening of secrets, and the key file behind both, against throwaway
 * directories. A directory stands for one workspace, and its ".settings-key" file decides what
 * opens there, so the tests write, swap or withhold that file to steer each outcome. Races and
 * write failures that need a separate process go through Spawn and then Wait, which must reap the
 * child before its output file is read. Other cases check the sealed layout against a published
 * vector and a second AES-GCM implementation.
 */
#include "base/localcrypto/local_crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/base64.h"
#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

extern char** environ;

namespace zolvex::localcrypto {
namespace {

// These messages are compared as whole strings, so a change of wording in the library has to be
// made here too.
constexpr char kKeyLength[] = "工作区密钥长度无效";
constexpr char kFormat[] = "本地密钥密文格式无效";
constexpr char kLength[] = "本地密钥密文长度无效";
constexpr char kOpenFailed[] = "本地密钥解密失败，请检查工作区密钥";

mode_t ModeOf(const fs::path& p) {
  struct stat st;
  // lstat does not follow links, so a symlink standing in for the key file would report its own
  // mode and not that of its target.
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask keeps the setuid, setgid and sticky bits along with the permissions, so comparing
  // with 0600 also fails if one of those is set.
  return st.st_mode & 07777;
}

// Lists every entry of the directory, so comparing the result with a one-element set also proves
// that no temporary file was left beside the key.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string KeyText(const WorkspaceKey& k) { return std::string(k.begin(), k.end()); }

// Success gives an empty string, so a call that succeeds when it should fail compares unequal to
// the expected message, and no absent error is read.
std::string ErrorText(const Result<std::string>& r) { return r ? "" : r.error().Text(); }

// A child process with its stdout in a file; argv[0] is looked up on PATH.
struct Child {
  pid_t pid = -1;
  fs::path out;
};

// Each child returned here needs one call to Wait, which reaps it. A start_fd of zero or more
// appears in the child as descriptor 3.
Child Spawn(const std::vector<std::string>& args, const fs::path& out, int start_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The duplicate does not carry the close-on-exec flag, so the child keeps descriptor 3 even when
  // start_fd itself closes on exec.
  if (start_fd >= 0) posix_spawn_file_actions_adddup2(&actions, start_fd, 3);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child c{-1, out};
  // posix_spawnp returns the error number itself and does not report through errno, so rc is what
  // gets checked.
  int rc = ::posix_spawnp(&c.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << args[0];
  return c;
}

// Exit code of the child and its stdout without the final newline.
std::pair<int, std::string> Wait(const Child& c) {
  int status = 0;
  // Waiting comes first because the output file is complete only once the child has ended.
  EXPECT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  std::string text = ReadFile(c.out).value_or("");
  if (!text.empty() && text.back() == '\n') text.pop_back();
  // A child killed by a signal gives -1, which no normal exit status can equal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST(LocalCryptoTest, FirstEncryptCreatesTheKeyFile) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "profiles" / "main";
  // An empty secret seals to an empty text without needing a key. Both levels of the path are
  // absent at this point, so the check on "profiles" shows that not even the parent directory was
  // made.
  auto empty = Encrypt(dir, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(PathExists(tmp / "profiles"));

  auto sealed = Encrypt(dir, "sk-live-123");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  const fs::path key_path = dir / ".settings-key";
  auto key_bytes = ReadFile(key_path);
  ASSERT_TRUE(key_bytes);
  EXPECT_EQ(key_bytes->size(), 32u);
  EXPECT_EQ(ModeOf(key_path), 0600u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(tmp / "profiles"), 0700u);
  EXPECT_EQ(Names(dir), std::set<std::string>{".settings-key"});

  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find('='), std::string::npos);
  // Falling back to "?" turns a failed decrypt into an ordinary mismatch in the test output.
  EXPECT_EQ(Decrypt(dir, *sealed).value_or("?"), "sk-live-123");

  // The key is the file, and later calls neither rewrite nor cache it.
  auto key = Key(dir);
  ASSERT_TRUE(key);
  EXPECT_EQ(KeyText(*key), *key_bytes);
  // This key has the accepted length and differs only in content, so Key must return it as soon as
  // it replaces the file.
  WorkspaceKey other{};
  other[0] = 7;
  ASSERT_TRUE(WriteFileAtomic(key_path, KeyText(other), {.mode = 0600, .sync = false}));
  EXPECT_EQ(*Key(dir), other);
}

TEST(LocalCryptoTest, SealsDifferAndOpen) {
  testing::TempDir dir;
  // The third secret passes its length, 3 + 1 + 6 = 10, because construction from the bare literal
  // would stop at the NUL and leave "nul".
  const std::string secrets[] = {"a", "密钥：sk-中文", std::string("nul\0inside", 10),
                                 std::string(1 << 20, 'x')};
  for (const std::string& secret : secrets) {
    auto a = Encrypt(dir.path(), secret);
    auto b = Encrypt(dir.path(), secret);
    ASSERT_TRUE(a && b);
    // Each seal carries its own nonce, so the same secret under the same key gives two different
    // texts, and both must open.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(Decrypt(dir.path(), *a).value_or("?"), secret);
    EXPECT_EQ(Decrypt(dir.path(), *b).value_or("?"), secret);
    // nonce(12) || ciphertext || tag(16)
    EXPECT_EQ(Base64Decode(a->substr(7))->size(), 12 + secret.size() + 16);
  }
  EXPECT_EQ(Decrypt(dir.path(), "").value_or("?"), "");
}

TEST(LocalCryptoTest, MalformedSealedTextIsRefused) {
  testing::TempDir dir;
  auto sealed = Encrypt(dir.path(), "sk-live-123");
  ASSERT_TRUE(sealed);
  std::string raw = *Base64Decode(sealed->substr(7));
  std::string flipped = raw;
  // The 11-byte secret puts the ciphertext at bytes 12 to 22 and the tag at 23 to 38, so byte 14
  // is ciphertext. One changed bit must fail authentication and not yield altered text.
  flipped[14] ^= 1;
  // The cases follow the order of refusal: first prefix and alphabet, then decoded length, then
  // the opening itself. A body of 11 bytes is one short of a nonce and gives the length error,
  // while 20 bytes gets past that check and fails only on opening. The characters "-" and "_"
  // belong to the URL alphabet and are refused as a format error.
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {*sealed + "=", kFormat},
      {"enc:v1", kFormat},
      {"ENC:V1:" + sealed->substr(7), kFormat},
      {"enc:v2:" + sealed->substr(7), kFormat},
      {"sk-plain-key", kFormat},
      {"enc:v1:" + sealed->substr(7, 10) + "*" + sealed->substr(17), kFormat},
      {"enc:v1:" + Base64Encode(Base64Encode(raw), Base64Alphabet::kUrl) + "-_", kFormat},
      {"enc:v1:", kLength},
      {"enc:v1:" + Base64Encode(raw.substr(0, 11)), kLength},
      // Long enough for a nonce but not for the tag.
      {"enc:v1:" + Base64Encode(raw.substr(0, 20)), kOpenFailed},
      {"enc:v1:" + Base64Encode(raw.substr(0, raw.size() - 1)), kOpenFailed},
      {"enc:v1:" + Base64Encode(flipped), kOpenFailed},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(dir.path(), c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
  // Callers can tell errors apart by identity as well as by text, so both have to stay in step.
  EXPECT_TRUE(Decrypt(dir.path(), *sealed + "=").error().Is(kErrSealedFormat));
}

TEST(LocalCryptoTest, BytesSealAsTheirPartsAndOpenLikeText) {
  testing::TempDir dir;
  // The byte 0xfe never occurs in valid UTF-8, so this input shows that the bytes form takes
  // arbitrary binary data.
  const std::string big(3 << 20, '\xfe');
  // The parts are views, so big must outlive the call. The empty part adds nothing, and the result
  // must open as the plain concatenation, with no trace of where one part ended.
  const std::string_view parts[] = {big, std::string_view("\0head", 5), "", "tail"};
  auto sealed = EncryptBytes(dir.path(), parts);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  const std::string plain = big + std::string("\0head", 5) + "tail";
  ASSERT_TRUE(sealed->starts_with(kSealedBytesPrefix));
  // The same nonce || ciphertext || tag as the text form, only not in base64.
  const std::string raw = sealed->substr(kSealedBytesPrefix.size());
  EXPECT_EQ(raw.size(), 12 + plain.size() + 16);
  EXPECT_EQ(raw.find("tail"), std::string::npos);
  EXPECT_EQ(DecryptBytes(dir.path(), *sealed).value_or("?"), plain);
  // The same raw bytes open under the text prefix, which shows that the prefix is not covered by
  // the authentication tag.
  EXPECT_EQ(Decrypt(dir.path(), "enc:v1:" + Base64Encode(raw)).value_or("?"), plain);

  std::string flipped = *sealed;
  // The middle of the sealed text falls inside the 3 MiB run of ciphertext, well away from prefix,
  // nonce and tag.
  flipped[flipped.size() / 2] ^= 1;
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {raw, kFormat},
      {"enc:v1:" + Base64Encode(raw), kFormat},
      {flipped, kOpenFailed},
      {sealed->substr(0, sealed->size() - 1), kOpenFailed},
      {std::string(kSealedBytesPrefix) + raw.substr(0, 20), kOpenFailed},
  };
  for (const auto& c : cases) {
    auto r = DecryptBytes(dir.path(), c.text);
    // Only the size is printed on failure, since the texts are binary and some are megabytes long.
    ASSERT_FALSE(r) << c.text.size();
    EXPECT_EQ(r.error().Text(), c.error) << c.text.size();
  }
}

TEST(LocalCryptoTest, DecryptNeverCreatesAKey) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  ASSERT_TRUE(MakeDirs(dir, 0700));
  // A nonce-short text still reports the missing key first.
  for (const std::string& text :
       {std::string("enc:v1:AAAA"), "enc:v1:" + Base64Encode(std::string(40, 'k'))}) {
    // "AAAA" decodes to 3 bytes, less than a nonce, while the 40-byte body has room for nonce and
    // tag. Both must fail on the absent key file, so the key has to be read before the body length
    // is judged.
    auto r = Decrypt(dir, text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().HasErrno(ENOENT)) << r.error().Text();
  }
  // A fresh key could not open an existing text and would hide the loss of the right one, so
  // Decrypt leaves the directory as it found it.
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_TRUE(Decrypt(tmp / "absent", "enc:v1:AAAA").error().HasErrno(ENOENT));
  EXPECT_FALSE(PathExists(tmp / "absent"));
}

TEST(LocalCryptoTest, KeyFileOfWrongLengthIsNeverRepaired) {
  testing::TempDir tmp;
  // This text is sealed under a good key elsewhere, so the Decrypt below can fail only because of
  // the key file.
  auto sealed = Encrypt(tmp / "source", "sk-live-123");
  ASSERT_TRUE(sealed);
  // Sizes 31 and 33 sit on either side of the accepted 32. Size 0 shows that an empty file counts
  // as a wrong key and not as a missing one.
  for (size_t size : {0, 31, 33, 4096}) {
    const fs::path dir = tmp / ("len" + std::to_string(size));
    ASSERT_TRUE(MakeDirs(dir, 0700));
    const std::string bytes(size, 'k');
    ASSERT_TRUE(WriteFileAtomic(dir / ".settings-key", bytes, {.mode = 0600, .sync = false}));
    auto key = Key(dir);
    ASSERT_FALSE(key) << size;
    EXPECT_EQ(key.error().Text(), kKeyLength);
    EXPECT_EQ(ErrorText(Encrypt(dir, "x")), kKeyLength);
    EXPECT_EQ(ErrorText(Decrypt(dir, *sealed)), kKeyLength);
    EXPECT_EQ(*ReadFile(dir / ".settings-key"), bytes);
  }
  // Any other read failure is returned, and nothing is made in its place.
  const fs::path odd = tmp / "odd";
  // A directory in the key's place makes the read fail with EISDIR, which must not be taken for
  // the missing file that Key would create.
  ASSERT_TRUE(MakeDirs(odd / ".settings-key", 0700));
  auto key = Key(odd);
  ASSERT_FALSE(key);
  EXPECT_TRUE(key.error().HasErrno(EISDIR)) << key.error().Text();
}

TEST(LocalCryptoTest, AnotherWorkspacesKeyDoesNotOpen) {
  testing::TempDir tmp;
  auto sealed = Encrypt(tmp / "a", "sk-live-123");
  // Calling Key creates the second workspace's key. Without it, Decrypt would report a missing
  // file and never reach the failed opening this test is about.
  ASSERT_TRUE(sealed && Key(tmp / "b"));
  EXPECT_EQ(ErrorText(Decrypt(tmp / "b", *sealed)), kOpenFailed);
  EXPECT_TRUE(Decrypt(tmp / "b", *sealed).error().Is(kErrOpenFailed));
}

// The AES-256-GCM test vector with a 96-bit IV and no associated data of
// McGrew and Viega's GCM paper (test case 15).
TEST(LocalCryptoTest, OpensAStandardGcmVector) {
  testing::TempDir dir;
  auto key = HexDecode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto plain = HexDecode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255");
  // The rows follow the sealed layout: a 12-byte nonce, 64 bytes of ciphertext in two rows, then
  // the 16-byte tag. Only opening can be checked against a fixed vector, because Encrypt takes no
  // nonce from its caller.
  auto sealed = HexDecode(
      "cafebabefacedbaddecaf888"
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
      "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
      "b094dac5d93471bdec1a502270e3cc6c");
  ASSERT_TRUE(key && plain && sealed);
  // Writing the key file by hand before the first call makes Decrypt use the vector's key.
  ASSERT_TRUE(WriteFileAtomic(dir / ".settings-key", *key, {.mode = 0600, .sync = false}));
  auto opened = Decrypt(dir.path(), "enc:v1:" + Base64Encode(*sealed));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, *plain);
}

// Another AES-GCM implementation (Python's cryptography package) opens what
// we seal and seals what we open, given only the key file.
constexpr char kPeerScript[] = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
mode, key_file, in_file, out_file = sys.argv[1:5]
key = open(key_file, 'rb').read()
data = open(in_file, 'rb').read()
if mode == 'open':
    text = data.decode('ascii')
    assert text.startswith('enc:v1:') and '=' not in text
    body = text[7:]
    raw = base64.b64decode(body + '=' * (-len(body) % 4), validate=True)
    out = AESGCM(key).decrypt(raw[:12], raw[12:], None)
else:
    nonce = os.urandom(12)
    raw = nonce + AESGCM(key).encrypt(nonce, data, None)
    out = ('enc:v1:' + base64.b64encode(raw).decode('ascii').rstrip('=')).encode('ascii')
open(out_file, 'wb').write(out)
)";

// The fixed path wins over whatever python3 comes first on PATH. The bare name is the fallback,
// which posix_spawnp looks up.
std::string Python() { return PathExists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

TEST(LocalCryptoTest, InteroperatesWithAnotherGcmImplementation) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  const std::string secret = "sk-live-密钥-<&>";
  // This call also creates the key file whose path is handed to the script below.
  auto sealed = Encrypt(dir, secret);
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(WriteFileAtomic(tmp / "peer.py", kPeerScript, {.sync = false}));
  ASSERT_TRUE(WriteFileAtomic(tmp / "ours.txt", *sealed, {.sync = false}));
  ASSERT_TRUE(WriteFileAtomic(tmp / "plain.txt", secret, {.sync = false}));
  const std::string key = (dir / ".settings-key").string();

  auto [rc_open, log_open] =
      Wait(Spawn({Python(), (tmp / "peer.py").string(), "open", key, (tmp / "ours.txt").string(),
                  (tmp / "opened.txt").string()},
                 tmp / "log1"));
  // This has to stop the test, because the next line dereferences a file that exists only if the
  // script succeeded.
  ASSERT_EQ(rc_open, 0) << "python3 with the cryptography package (scripts/install-deps)";
  EXPECT_EQ(*ReadFile(tmp / "opened.txt"), secret);

  auto [rc_seal, log_seal] =
      Wait(Spawn({Python(), (tmp / "peer.py").string(), "seal", key, (tmp / "plain.txt").string(),
                  (tmp / "theirs.txt").string()},
                 tmp / "log2"));
  ASSERT_EQ(rc_seal, 0);
  auto theirs = ReadFile(tmp / "theirs.txt");
  ASSERT_TRUE(theirs);
  EXPECT_EQ(Decrypt(dir, *theirs).value_or("?"), secret);
}

TEST(LocalCryptoTest, ConcurrentThreadsShareOneKey) {
  testing::TempDir tmp;
  // A key is created once per directory, so each round needs a new directory to run the race
  // again.
  for (int round = 0; round < 3; ++round) {
    const fs::path dir = tmp / ("round" + std::to_string(round));
    // The vector gets its full size before any thread starts and never grows, so the references
    // stay valid. Each thread writes only its own element, so no lock is needed.
    std::vector<std::string> keys(8);
    {
      // The inner scope ends by joining every jthread, so all writes to keys are finished before
      // they are read.
      std::vector<std::jthread> threads;
      for (auto& k : keys) {
        threads.emplace_back([&dir, &k] {
          auto key = Key(dir);
          // An error is stored as text, so it shows up below as a mismatch with the file.
          k = key ? KeyText(*key) : key.error().Text();
        });
      }
    }
    const std::string file = *ReadFile(dir / ".settings-key");
    // A thread that loses the race must return the key that was published, not one it generated
    // itself.
    for (const auto& k : keys) EXPECT_EQ(k, file);
    EXPECT_EQ(Names(dir), std::set<std::string>{".settings-key"});
  }
}

TEST(LocalCryptoTest, ConcurrentProcessesShareOneKey) {
  testing::TempDir tmp;
  for (int round = 0; round < 3; ++round) {
    const fs::path dir = tmp / ("round" + std::to_string(round));
    int gate[2];
    // Close-on-exec keeps the write end out of the children. A child holding a copy of it would
    // keep the pipe open, and the gate would never signal end of file.
    ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
    std::vector<Child> children;
    for (int i = 0; i < 5; ++i) {
      auto out = tmp / ("out-" + std::to_string(round) + "-" + std::to_string(i));
      // The argument "3" names the descriptor at which Spawn places the read end of the gate.
      children.push_back(Spawn({ZX_KEY_CHILD, dir.string(), "3", "0"}, out, gate[0]));
    }
    // Every child is blocked on the gate; closing it starts them together.
    ::close(gate[0]);
    ::close(gate[1]);
    // Equal outputs collapse in the set, so a size of one means that all the children printed the
    // same key.
    std::set<std::string> keys;
    for (const auto& c : children) {
      auto [rc, text] = Wait(c);
      EXPECT_EQ(rc, 0) << text;
      keys.insert(text);
    }
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(*keys.begin(), HexEncode(*ReadFile(dir / ".settings-key")));
    EXPECT_EQ(Names(dir), std::set<std::string>{".settings-key"});
  }
}

TEST(LocalCryptoTest, FailedCreationLeavesNoShortKey) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  // The creator may write only 16 bytes: its write fails part way.
  auto [rc, text] = Wait(Spawn({ZX_KEY_CHILD, dir.string(), "-1", "16"}, tmp / "out"));
  EXPECT_EQ(rc, 1);
  EXPECT_TRUE(text.starts_with("errno=" + std::to_string(EFBIG))) << text;
  ASSERT_TRUE(PathExists(dir));
  // A 16-byte key left under the final name would block the workspace from then on, since a key
  // file of wrong length is refused and never replaced.
  EXPECT_TRUE(Names(dir).empty());
  // The next creator starts afresh.
  auto key = Key(dir);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(ReadFile(dir / ".settings-key")->size(), 32u);
}

// A crash between writing and publishing leaves a temporary key file; the
// next creation removes this user's that are more than a minute old and
// leaves alone what another creator may still be writing.
TEST(LocalCryptoTest, CreationRemovesStaleTemporaryKeysOfThisUser) {
  testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  ASSERT_TRUE(MakePrivateDir(dir));
  testing::FakeClock clock;
  // Writes a file and then sets its times back by the given age, measured on the fake clock that
  // is also passed to Key. The order matters, because writing would reset the modification time.
  auto file = [&](const std::string& name, std::chrono::seconds age) {
    fs::path p = dir / name;
    EXPECT_TRUE(WriteFileAtomic(p, "partial", {.mode = 0600, .sync = false}));
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>((clock.Now() - age).time_since_epoch())
            .count();
    // The nanosecond count is split into whole seconds and a remainder: 1'500'000'000 becomes 1
    // and 500'000'000. The two entries are access time and modification time.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                         {ns / 1'000'000'000, ns % 1'000'000'000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return p;
  };
  // At 61 seconds this file is just past the one-minute limit, while the one aged 10 seconds is
  // well inside it.
  file(".settings-key.tmp-Old001", std::chrono::seconds(61));
  file(".settings-key.tmp-Old002", std::chrono::hours(48));
  file(".settings-key.tmp-Fresh1", std::chrono::seconds(10));
  // Age alone is not enough for removal: this file is old but lacks the ".tmp-" part of the name.
  file(".settings-key.bak", std::chrono::hours(48));
  std::set<std::string> kept = {".settings-key", ".settings-key.tmp-Fresh1", ".settings-key.bak"};
  // Giving a file to another user normally takes root, so the foreign file joins the check only
  // then.
  if (::geteuid() == 0) {
    fs::path foreign = file(".settings-key.tmp-Other1", std::chrono::hours(48));
    ASSERT_EQ(::lchown(foreign.c_str(), 4242, 4242), 0);
    kept.insert(".settings-key.tmp-Other1");
  }

  // No key exists yet, so this call creates one and clears the stale files as part of that.
  auto key = Key(dir, clock);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(Names(dir), kept);
  // Reading an existing key removes nothing.
  file(".settings-key.tmp-Old003", std::chrono::hours(1));
  ASSERT_TRUE(Key(dir, clock));
  EXPECT_TRUE(PathExists(dir / ".settings-key.tmp-Old003"));
}

}  // namespace
}  // namespace zolvex::localcrypto
