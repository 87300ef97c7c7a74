/*
 * Exercises saving, loading, validation and the JSON forms of the settings against real files.
 * Each test that touches the disk makes its own temporary folder, which plays the workspace data
 * folder, so the tests share no state. Most start from Valid() and change a field or two, which
 * ties the expected result to that change. Error messages are compared in full, because they show
 * which check refused the input.
 */
#include "media/referencestorage/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/temp_dir.h"

namespace zolvex::referencestorage {
namespace {

// The three messages of Validate, written out again rather than shared with the code, so a changed
// text fails a test. kFillIn belongs to the field check, the other two to the address check.
constexpr char kFillIn[] = "请填写存储桶、区域和完整访问密钥";
constexpr char kReachable[] = "对象存储端点和公网地址须为可访问的地址，不含认证信息或查询参数";
constexpr char kHttps[] =
    "对象存储端点和公网地址须为 HTTPS；仅本机、局域网或 CGNAT 地址可使用 HTTP。"
    "云端模型无法拉取局域网链接";

// Loopback addresses: valid without a name lookup, and plain http is
// allowed towards them.
Config Valid() {
  Config c;
  c.enabled = true;
  c.endpoint = "http://127.0.0.1:9000";
  c.bucket = "media-bucket";
  c.region = "us-east-1";
  c.access_key_id = "AKIDSTORAGE";
  c.secret_access_key = "secret-value-42";
  c.public_base_url = "http://127.0.0.1:9000/media-bucket";
  return c;
}

// Returns the raw file without unsealing it. EXPECT is used because the ASSERT macros return
// without a value and so do not compile in a function that returns a string.
std::string StoredFile(const testing::TempDir& dir) {
  auto text = ReadFile(dir / kSettingsFileName);
  EXPECT_TRUE(text) << text.error().Text();
  return text ? *text : std::string();
}

TEST(ReferenceSettingsTest, DefaultsWithoutAFile) {
  testing::TempDir dir;
  auto c = Load(dir.path());
  ASSERT_TRUE(c) << c.error().Text();
  // A missing file is a success with defaults, not an error.
  EXPECT_FALSE(c->enabled);
  EXPECT_EQ(c->region, "auto");
  EXPECT_EQ(c->bucket, "");
  EXPECT_FALSE(Public(*c).has_secret);
}

TEST(ReferenceSettingsTest, SavedSettingsAreSealedAndReadBack) {
  testing::TempDir dir;
  Config in = Valid();
  // Blanks, a tab and trailing slashes surround the three fields that Save cleans; the
  // expectations below hold the bare values.
  in.endpoint = "  http://127.0.0.1:9000 ";
  in.bucket = " media-bucket\t";
  in.public_base_url = " http://127.0.0.1:9000/media-bucket/// ";
  auto saved = Save(dir.path(), in);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->has_secret);
  EXPECT_EQ(saved->public_base_url, "http://127.0.0.1:9000/media-bucket");
  EXPECT_EQ(saved->bucket, "media-bucket");
  EXPECT_EQ(saved->endpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(PublicConfigJson(*saved).find("secret-value-42"), std::string::npos);

  // Nothing of the settings is readable on disk: only the sealed whole.
  std::string raw = StoredFile(dir);
  // These are the trimmed values, so a match would mean that a stored field had bypassed the
  // sealing.
  for (const char* clear : {"secret-value-42", "media-bucket", "127.0.0.1", "AKIDSTORAGE"}) {
    EXPECT_EQ(raw.find(clear), std::string::npos) << clear;
  }
  auto outer = ParseJsonObject(raw);
  ASSERT_TRUE(outer);
  // Exactly one member: no field may sit in the clear beside the sealed text.
  EXPECT_EQ(outer->size(), 1u);
  ASSERT_TRUE(outer->contains("encryptedConfig"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / kSettingsFileName).c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = Load(dir.path());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->enabled);
  EXPECT_EQ(back->secret_access_key, "secret-value-42");
  EXPECT_EQ(back->access_key_id, "AKIDSTORAGE");
  EXPECT_EQ(back->region, "us-east-1");
  EXPECT_EQ(back->public_base_url, "http://127.0.0.1:9000/media-bucket");
}

TEST(ReferenceSettingsTest, EmptySecretKeepsTheStoredOne) {
  testing::TempDir dir;
  ASSERT_TRUE(Save(dir.path(), Valid()));

  Config again = Valid();
  again.secret_access_key = "";
  // Unlike the secret, an empty region is not taken from the stored settings: it becomes "auto",
  // although "us-east-1" was saved before.
  again.region = "";
  auto saved = Save(dir.path(), again);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->has_secret);
  EXPECT_EQ(saved->region, "auto");
  EXPECT_EQ(Load(dir.path())->secret_access_key, "secret-value-42");

  // Another access key without its secret would pair the old secret with
  // the wrong key.
  Config other = Valid();
  other.access_key_id = "AKIDOTHER";
  other.secret_access_key = "";
  auto refused = Save(dir.path(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "更换 Access Key 后请填写对应 Secret Key");
  // The refusal comes before the write, so the first access key is still the stored one.
  EXPECT_EQ(Load(dir.path())->access_key_id, "AKIDSTORAGE");
}

TEST(ReferenceSettingsTest, NewAccessKeyWithoutAnyStoredSecretStoresNone) {
  testing::TempDir dir;
  Config disabled;
  // The first save meets no file, so the stored key is empty. "AKIDONE" differs from it, yet
  // passes because there is no stored secret that could be paired wrongly; "AKIDTWO" below passes
  // for the same reason.
  disabled.access_key_id = "AKIDONE";
  ASSERT_TRUE(Save(dir.path(), disabled));
  disabled.access_key_id = "AKIDTWO";
  auto saved = Save(dir.path(), disabled);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->has_secret);
  EXPECT_EQ(Load(dir.path())->access_key_id, "AKIDTWO");
}

TEST(ReferenceSettingsTest, DisabledSettingsAreStoredWithoutValidation) {
  testing::TempDir dir;
  Config c;
  // Both the scheme and the query would be refused if the settings were enabled; here the address
  // is stored as given.
  c.endpoint = "ftp://nowhere?x=1";
  auto saved = Save(dir.path(), c);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_FALSE(saved->enabled);
  EXPECT_EQ(Load(dir.path())->endpoint, "ftp://nowhere?x=1");
}

TEST(ReferenceSettingsTest, InvalidEnabledSettingsWriteNothing) {
  testing::TempDir dir;
  ASSERT_TRUE(Save(dir.path(), Valid()));
  std::string before = StoredFile(dir);
  Config bad = Valid();
  // Two characters, one below the minimum, so the field check refuses it before any address is
  // examined.
  bad.bucket = "ab";
  auto refused = Save(dir.path(), bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), kFillIn);
  // The raw text is compared, not the loaded settings, so even a rewrite that changed just the
  // sealed form would show.
  EXPECT_EQ(StoredFile(dir), before);
  // No temporary file is left beside it.
  int entries = 0;
  // The iterator skips "." and "..", so the count covers real entries alone.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2);  // the settings and the workspace key
}

TEST(ReferenceSettingsTest, DamagedOrForeignFiles) {
  struct Case {
    const char* name;
    std::string content;  // empty: sealed with another workspace's key
    const char* message;
  } cases[] = {
      {"not json", "{not json", "对象存储配置损坏"},
      {"no sealed text", R"({"encryptedConfig":""})", "对象存储配置损坏"},
      {"sealed text not a string", R"({"encryptedConfig":7})", "对象存储配置损坏"},
      {"another key", "", "对象存储配置无法解密"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string content = c.content;
    // The marked case takes a file that is intact but sealed in another folder. Its text is copied
    // out before that folder goes away at the end of the block.
    if (content.empty()) {
      testing::TempDir other;
      ASSERT_TRUE(Save(other.path(), Valid()));
      content = StoredFile(other);
      // Sealing something here first gives this folder a key of its own, so the case tests a
      // differing key rather than an absent one.
      ASSERT_TRUE(localcrypto::Encrypt(dir.path(), "own key"));  // this workspace's key
    }
    ASSERT_TRUE(WriteFileAtomic(dir / kSettingsFileName, content));
    auto loaded = Load(dir.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Text(), c.message);

    // A save must bring its own secret now, since the stored one is lost;
    // disabled settings or a new secret replace the file.
    Config keep = Valid();
    // One blank is not an empty string, so this also shows that Save trims the secret before it
    // decides whether one was given.
    keep.secret_access_key = " ";
    auto refused = Save(dir.path(), keep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "原对象存储配置无法读取，请重新填写 Secret Key 后保存");
    // Save still fails to load the old file here, but the new secret makes the old one
    // unnecessary.
    auto replaced = Save(dir.path(), Valid());
    ASSERT_TRUE(replaced) << replaced.error().Text();
    EXPECT_EQ(Load(dir.path())->secret_access_key, "secret-value-42");
  }
}

TEST(ReferenceSettingsTest, SealedTextOfTheWrongShapeIsAParseError) {
  testing::TempDir dir;
  // The text is valid JSON and opens with the right key, so the failure has to come from the type
  // check on "enabled" in ParseConfig.
  auto sealed = localcrypto::Encrypt(dir.path(), R"({"enabled":"yes"})");
  ASSERT_TRUE(sealed);
  // The outer object is put together by hand, which relies on the sealed text needing no JSON
  // escapes.
  ASSERT_TRUE(WriteFileAtomic(dir / kSettingsFileName,
                              std::string(R"({"encryptedConfig":")") + *sealed + "\"}"));
  EXPECT_FALSE(Load(dir.path()));
}

TEST(ReferenceSettingsTest, BucketNames) {
  // Covers both sides of each length limit: 2 and 3 characters, 63 and 64. The other refused names
  // break one rule each: a capital, a bad first or last character, an underscore.
  struct Case {
    std::string bucket;
    bool valid;
  } cases[] = {
      {"my.bucket-01", true},
      {"abc", true},
      {"My-Bucket", false},
      {"ab", false},
      {"-abc", false},
      {"abc.", false},
      {"a_bc", false},
      {"", false},
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidBucketName(c.bucket), c.valid) << c.bucket;
}

TEST(ReferenceSettingsTest, Validation) {
  struct Case {
    const char* name;
    // A plain function pointer suffices because the lambdas capture nothing. Apart from the valid
    // rows, each edit spoils one field of Valid().
    void (*edit)(Config&);
    const char* message;  // nullptr: valid
  } cases[] = {
      {"valid", [](Config&) {}, nullptr},
      {"enabled does not matter", [](Config& c) { c.enabled = false; }, nullptr},
      {"capital letters", [](Config& c) { c.bucket = "My-Bucket"; }, kFillIn},
      {"no access key", [](Config& c) { c.access_key_id = ""; }, kFillIn},
      {"blank secret", [](Config& c) { c.secret_access_key = "  "; }, kFillIn},
      {"no region", [](Config& c) { c.region = ""; }, kFillIn},
      {"endpoint with a query", [](Config& c) { c.endpoint = "http://127.0.0.1:9000/?x=1"; },
       kReachable},
      {"public address with a fragment",
       [](Config& c) { c.public_base_url = "http://127.0.0.1:9000/b#top"; }, kReachable},
      {"user information", [](Config& c) { c.endpoint = "http://user:pw@127.0.0.1:9000"; },
       kReachable},
      {"not http", [](Config& c) { c.endpoint = "ftp://127.0.0.1/"; }, kReachable},
      {"metadata address", [](Config& c) { c.endpoint = "http://169.254.169.254/"; }, kReachable},
      {"http to a public host", [](Config& c) { c.endpoint = "http://93.184.216.34/"; }, kHttps},
      {"http public address", [](Config& c) { c.public_base_url = "http://8.8.8.8/b"; }, kHttps},
      {"https to a public host", [](Config& c) { c.endpoint = "https://93.184.216.34/"; }, nullptr},
      {"http on the local network", [](Config& c) { c.endpoint = "http://192.168.1.20:9000"; },
       nullptr},
      {"http on a CGNAT address", [](Config& c) { c.public_base_url = "http://100.64.1.2/b"; },
       nullptr},
  };
  // The address rows show the order of the checks: a host that the outbound policy forbids yields
  // kReachable even over http, while a permitted public host over http gets as far as the scheme
  // test and yields kHttps.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = Valid();
    c.edit(config);
    Status s = Validate(config);
    if (c.message == nullptr) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      // ASSERT, because reading the error of a successful Status on the next line would make no
      // sense.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.message);
    }
  }
}

TEST(ReferenceSettingsTest, JsonFormsWriteEveryKey) {
  // The whole text is compared, which pins the key order and shows that empty and false members
  // are written rather than left out.
  EXPECT_EQ(ConfigJson(Config{}),
            R"({"enabled":false,"endpoint":"","bucket":"","region":"auto","accessKeyId":"",)"
            R"("secretAccessKey":"","publicBaseURL":""})");
  EXPECT_EQ(PublicConfigJson(Public(Valid())),
            R"({"enabled":true,"endpoint":"http://127.0.0.1:9000","bucket":"media-bucket",)"
            R"("region":"us-east-1","accessKeyId":"AKIDSTORAGE","hasSecret":true,)"
            R"("publicBaseURL":"http://127.0.0.1:9000/media-bucket"})");
}

}  // namespace
}  // namespace zolvex::referencestorage
