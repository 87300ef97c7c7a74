/*
 * Checks the state codec, the file operations and the identifier and time helpers by comparing
 * exact bytes and exact error texts. One fully populated sample state feeds the encoding,
 * round-trip, save and crash cases, so a change to it also shifts the literal JSON expected from
 * it. File cases work in temporary folders and read back through the same load path that the
 * service would use. The crash case depends on a separate child program that must report readiness
 * before it is killed.
 */
#include "tasks/managed/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "base/kernel/files.h"
#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"

namespace zolvex::managed {
namespace {

// Leaves verification_uri_complete, the account's display name and email, and updated_at empty on
// purpose, so the encoding test can show how empty members are treated. Its values must match the
// state that the save child writes, because the kill test compares against it.
PersistedState FullState() {
  PersistedState s = DefaultState();
  s.quota_per_unit = 500000;
  s.authorization_origin = "http://127.0.0.1:1";
  s.status = kStatePending;
  s.device =
      PersistedDevice{"dc", "UC", "http://127.0.0.1:1/desktop-auth", "", 5, "2026-01-02T03:19:05Z"};
  s.encrypted_api_key = "enc:v1:abc";
  s.provider_base_url = "http://127.0.0.1:1";
  s.market = "enterprise";
  s.group = "enterprise";
  s.account = Account{"42", "lin", "", ""};
  s.key_name = "desk";
  s.token_id = "17";
  s.catalog_version = 3;
  s.balance = "available";
  s.balance_cny = "1.00";
  s.last_error = "正在等待";
  return s;
}

TEST(StateFileTest, WritesKeysInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(EncodeState(DefaultState()),
            R"({"schemaVersion":1,"status":"disconnected","acked":false,"catalogOk":false,)"
            R"("balance":"unknown"})");
  // Empty members are not all treated alike: the device writes its empty verificationUriComplete
  // as "", while the account drops its empty display name and email. The flags acked and catalogOk
  // appear even when false, whereas a zero catalogVersion is left out, as the default state above
  // shows.
  EXPECT_EQ(EncodeState(FullState()),
            R"({"quotaPerUnit":500000,"authorizationOrigin":"http://127.0.0.1:1",)"
            R"("schemaVersion":1,"status":"pending","device":{"deviceCode":"dc","userCode":"UC",)"
            R"("verificationUri":"http://127.0.0.1:1/desktop-auth","verificationUriComplete":"",)"
            R"("intervalSeconds":5,"expiresAt":"2026-01-02T03:19:05Z"},)"
            R"("encryptedApiKey":"enc:v1:abc","providerBaseUrl":"http://127.0.0.1:1",)"
            R"("market":"enterprise","group":"enterprise","account":{"id":"42","username":"lin"},)"
            R"("keyName":"desk","tokenId":"17","acked":false,"catalogOk":false,"catalogVersion":3,)"
            R"("balance":"available","balanceCny":"1.00","lastError":"正在等待"})");
}

TEST(StateFileTest, ReadsAnyOrderUnknownKeysAndNumericIds) {
  // The id arrives as the number 42 and must come out as the text "42"; the unknown "extra" key
  // holds an array, so skipping has to cope with nested values too.
  auto s = DecodeState(
      R"({"extra":[1],"account":{"id":42,"email":"a@b"},"status":"connected","schemaVersion":1})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->status, "connected");
  ASSERT_TRUE(s->account);
  EXPECT_EQ(s->account->id, "42");
  // Members the encoder left out must decode to the same defaults they had before, otherwise this
  // equality fails.
  auto round = DecodeState(EncodeState(FullState()));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, FullState());
}

TEST(StateFileTest, LoadRefusesWhatItCannotUse) {
  testing::TempDir dir;
  const auto file = dir.path() / kConnectionFileName;
  // A missing schemaVersion gets the same refusal as version 2, so absence does not count as
  // version 1. Broken JSON and a well-formed object with a wrongly typed member share the other
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"schemaVersion":2,"status":"connected"})", "不支持的企业连接状态版本"},
      {R"({"status":"connected"})", "不支持的企业连接状态版本"},
      {"not json", "企业连接状态损坏"},
      {R"({"schemaVersion":1,"acked":"yes"})", "企业连接状态损坏"},
  };
  for (const auto& [bytes, message] : cases) {
    SCOPED_TRACE(bytes);
    ASSERT_TRUE(WriteFileAtomic(file, bytes));
    auto got = LoadState(dir.path());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), message);
  }
  std::filesystem::remove(file);
  auto none = LoadState(dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, DefaultState());
  // A file with only a valid version still loads: the empty status and balance are filled with
  // "disconnected" and "unknown", so callers need not handle blanks.
  ASSERT_TRUE(WriteFileAtomic(file, R"({"schemaVersion":1})"));
  auto blank = LoadState(dir.path());
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, "disconnected");
  EXPECT_EQ(blank->balance, "unknown");
}

TEST(StateFileTest, SaveIsOwnerOnlyAndStampsTheWrite) {
  testing::TempDir dir;
  // This subfolder does not exist yet, so the save has to create it, and the 0700 check below
  // applies to a folder made by the save itself.
  const auto data = dir.path() / "data";
  TimePoint now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(3) +
                  std::chrono::milliseconds(250);
  PersistedState s = FullState();
  // A version other than the current one in memory must not reach the file; the load below expects
  // 1, and would refuse a 7.
  s.schema_version = 7;
  ASSERT_TRUE(SaveState(data, s, now));
  struct stat st {};
  ASSERT_EQ(::stat((data / kConnectionFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto loaded = LoadState(data);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->schema_version, 1);
  // The 250 milliseconds appear as ".25" because trailing zeros of the fraction are dropped.
  EXPECT_EQ(loaded->updated_at, "2026-01-02T03:00:00.25Z");
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    (void)e;
    ++entries;
  }
  // Only the connection file may remain; a second entry would be a temporary file that the save
  // left behind.
  EXPECT_EQ(entries, 1);
}

TEST(StateFileTest, RenameFailureKeepsThePreviousFileAndNoTemporary) {
  testing::TempDir dir;
  ASSERT_TRUE(SaveState(dir.path(), FullState(), TimePoint{}));
  auto before = ReadFile(dir.path() / kConnectionFileName);
  // A folder in the file's place makes the rename fail.
  testing::TempDir other;
  ASSERT_TRUE(SaveState(other.path(), FullState(), TimePoint{}));
  std::filesystem::remove(other.path() / kConnectionFileName);
  std::filesystem::create_directory(other.path() / kConnectionFileName);
  std::filesystem::create_directory(other.path() / kConnectionFileName / "x");
  auto failed = SaveState(other.path(), DefaultState(), TimePoint{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Text().starts_with("替换企业连接状态失败："));
  // The failed save has to clean up after itself here, since no call to RemoveStaleTempFiles
  // follows it.
  for (const auto& e : std::filesystem::directory_iterator(other.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kConnectionTempPrefix));
  }
  EXPECT_EQ(*ReadFile(dir.path() / kConnectionFileName), *before);
}

TEST(StateFileTest, StaleTemporaryFilesAreRemoved) {
  testing::TempDir dir;
  // The name matches kConnectionTempPrefix and the content is cut-off JSON, as an interrupted
  // write could leave it; keep.json shows that removal goes by prefix.
  ASSERT_TRUE(WriteFileAtomic(dir.path() / ".zolvex-connection-abc123", "{"));
  ASSERT_TRUE(WriteFileAtomic(dir.path() / "keep.json", "{}"));
  RemoveStaleTempFiles(dir.path());
  EXPECT_FALSE(PathExists(dir.path() / ".zolvex-connection-abc123"));
  EXPECT_TRUE(PathExists(dir.path() / "keep.json"));
}

TEST(StateFileTest, KilledWhileSavingLeavesAWholeState) {
  testing::TempDir dir;
  testing::ChildProcess child({ZX_SAVE_CHILD, dir.path().string()});
  // Waiting for this line before the kill ensures that the child has got going; without it the
  // folder could still be empty and LoadState would return the default state.
  ASSERT_EQ(child.Line(), "ready");
  child.Kill();
  auto loaded = LoadState(dir.path());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The child saves states numbered by their catalogue version, each
  // otherwise the same.
  PersistedState want = FullState();
  // The moment of the kill decides which save was the last, so these two members are taken from
  // the loaded state and the rest must match exactly.
  want.catalog_version = loaded->catalog_version;
  want.updated_at = loaded->updated_at;
  EXPECT_GE(loaded->catalog_version, 100);
  EXPECT_EQ(*loaded, want);
}

TEST(WireIDTest, Decoding) {
  EXPECT_EQ(*DecodeWireID("123"), "123");
  EXPECT_EQ(*DecodeWireID(R"("abc")"), "abc");
  EXPECT_EQ(*DecodeWireID(" null "), "");
  EXPECT_EQ(*DecodeWireID(""), "");
  auto bad = DecodeWireID("true");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "企业标识无效");
  // A number keeps its literal, so 7.0 passes DecodeWireID as "7.0" and is refused only by
  // PositiveIdentity, which wants whole decimal digits.
  EXPECT_FALSE(PositiveIdentity(*DecodeWireID("7.0"), "x"));
}

TEST(PositiveIdentityTest, CanonicalDecimalOrTheMessage) {
  EXPECT_EQ(*PositiveIdentity("  0042 ", "m"), "42");
  EXPECT_EQ(*PositiveIdentity("+7", "m"), "7");
  // This is the largest signed 64-bit value; the list below holds the next number up, which must
  // be refused and not wrap round.
  EXPECT_EQ(*PositiveIdentity("9223372036854775807", "m"), "9223372036854775807");
  for (std::string_view bad : {"0", "-3", "4.2", "", "9223372036854775808", "1e3", "abc"}) {
    auto got = PositiveIdentity(bad, "企业账号无效");
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Text(), "企业账号无效");
  }
}

TEST(StateTimeTest, FormatAndParse) {
  TimePoint t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::seconds(5) +
                std::chrono::nanoseconds(120);
  // 120 nanoseconds is .000000120 in nine digits, and losing the last zero gives .00000012.
  // Parsing it back must restore the exact time point.
  EXPECT_EQ(FormatStateTime(t), "2026-03-04T00:00:05.00000012Z");
  EXPECT_EQ(ParseStateTime(FormatStateTime(t)), t);
  EXPECT_EQ(ParseStateTime("2026-03-04T00:00:05Z"),
            std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::seconds(5));
  EXPECT_EQ(ParseStateTime(""), TimePoint{});
  EXPECT_EQ(ParseStateTime("yesterday"), TimePoint{});
}

}  // namespace
}  // namespace zolvex::managed
