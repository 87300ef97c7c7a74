/*
 * Drives the sealed configuration store through its public calls against real files in a temporary
 * folder, and checks both what the calls return and what is left on disk. A test usually saves,
 * then damages, swaps or removes the primary, backup or key file behind the store's back, and then
 * loads or saves again. The result is judged by health, revision, error kind and message, and by
 * comparing file bytes or folder listings taken before and after. The fixture shares one store, a
 * settable clock and a list of logged lines, so the steps inside a test depend on their order.
 */
#include "providers/workspace/provider_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/localcrypto/local_crypto.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "providers/workspace/secrets.h"

namespace zolvex::workspace {
namespace {

namespace fs = std::filesystem;

// Holds one store over a data folder that does not exist yet, so a test starts from the state of a
// first run. Helpers such as Put and Primary go straight to the files and bypass the store and its
// lock; they suit single-threaded steps between store calls.
class ProviderConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_ / "data";
    ProviderConfigOptions options;
    // The store receives a pointer to the clock and a callback that captures the fixture, so both
    // must outlive its use. Tests move the clock to make the time in quarantine file names
    // predictable.
    options.ops.clock = &clock_;
    options.log = [this](std::string_view line) { logged_.emplace_back(line); };
    auto store = ProviderConfig::New(dir_.string(), std::move(options));
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
  }

  // Lists the folder in byte order, because directory iteration has no fixed order and the callers
  // compare whole lists. With the error-code overload, a missing folder gives an empty list
  // instead of an exception.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_, ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Primary() const { return ReadFile(dir_ / kConfigFileName).value_or("<none>"); }
  std::string Backup() const { return ReadFile(dir_ / kBackupFileName).value_or("<none>"); }
  // Plants bytes as an outside writer would. The folder is made first because the store does not
  // create it before something is written, and a test may call this before any save.
  void Put(const char* name, std::string_view bytes) {
    ASSERT_TRUE(MakeDirs(dir_, 0700));
    ASSERT_TRUE(WriteFileAtomic(dir_ / name, bytes, {.mode = 0600}));
  }
  // The decoded inner document of a stored file.
  ProviderStateDocument Decoded(const char* name) const {
    auto bytes = ReadFile(dir_ / name);
    // A function that returns a value cannot use ASSERT, so a failure is recorded and decoding
    // goes on with empty text, which gives the caller a default document.
    EXPECT_TRUE(bytes);
    auto doc = DecodeStoredDocument(dir_, bytes.value_or(""));
    EXPECT_TRUE(doc) << doc.error().Text();
    return doc ? doc->document : ProviderStateDocument{};
  }
  void Save(std::string_view config) {
    Status st = store_.SaveLocalModelConfig(config);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // On failure this returns a default value whose health is empty. That matches none of the health
  // names, so the caller's own health check fails too instead of passing by accident.
  LoadedModelConfig Load() {
    auto loaded = store_.LoadEffectiveModelConfig();
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return loaded ? *loaded : LoadedModelConfig{};
  }
  // Returns a pointer into `config`, so the caller must keep that object in a named variable while
  // using the result; a temporary would leave it dangling. A missing "channels" or a channel
  // without "id" throws, while an unknown id gives null.
  static const json::object* Channel(const json::object& config, std::string_view id) {
    for (const json::value& c : config.at("channels").as_array()) {
      if (c.at("id") == json::value(id)) return &c.as_object();
    }
    return nullptr;
  }

  zolvex::testing::TempDir root_;
  // Declared before the store and therefore destroyed after it, since the store's options point at
  // this clock.
  zolvex::testing::FakeClock clock_;
  fs::path dir_;
  ProviderConfig store_;
  std::vector<std::string> logged_;
};

// Carries two secrets in different places, the channel's key and a header value, so that sealing
// and redaction are checked for both. The marker tests rely on its id "c1" and its host.
constexpr char kWithKey[] =
    R"({"channels":[{"id":"c1","name":"One","baseUrl":"https://api.one.example/v1",)"
    R"("apiKey":"sk-one","headers":[{"name":"X-Org","value":"org-secret"}]}]})";

TEST_F(ProviderConfigTest, FreshFolderGivesTheDefaultsAndWritesNothing) {
  LoadedModelConfig loaded = Load();
  EXPECT_EQ(loaded.health, "default");
  EXPECT_EQ(loaded.effective.revision, 0);
  // This is the version of the inner document, which is 1; the 2 seen in stored files belongs to
  // the outer envelope.
  EXPECT_EQ(loaded.effective.schema_version, 1);
  EXPECT_EQ(loaded.effective.preset_versions, BuiltinPresetVersions());
  const json::object* z = Channel(loaded.effective.config, "zolvex");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->at("name"), "Zolvex");
  EXPECT_EQ(z->at("pinned"), true);
  EXPECT_EQ(z->at("scope"), "user");
  EXPECT_EQ(z->at("legacyIds"), (json::array{"noltapi"}));
  // Neither building the store nor loading from it may create the folder. The channel found above
  // therefore comes from the built-in presets, and the empty reference count below shows that
  // presets are not counted as saved configuration.
  EXPECT_FALSE(fs::exists(dir_));
  auto refs = store_.SavedProtocolReferences();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
}

TEST_F(ProviderConfigTest, SavesAreSealedOwnerOnlyWithBackupAndRevisions) {
  SaveOutcome first = store_.SaveLocalModelConfigRevision(kWithKey, 0);
  ASSERT_TRUE(first.ok()) << first.error->Text();
  EXPECT_EQ(first.revision, 1);
  const std::string primary = Primary();
  EXPECT_TRUE(primary.starts_with("{\"encryptedConfig\":\"enc:v1:")) << primary;
  EXPECT_TRUE(primary.ends_with("\",\"schemaVersion\":2}")) << primary;
  // The name of the key's owner and the rest of the configuration are sealed together, so the
  // secret must not be findable anywhere in the file's text.
  EXPECT_EQ(primary.find("sk-one"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / kConfigFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // There is no backup after the first save, because no earlier primary existed to be kept. The
  // expected lists are written in sorted order to match Names().
  EXPECT_EQ(Names(), (std::vector<std::string>{".settings-key", kConfigFileName}));

  // The same configuration again keeps the revision; the backup now holds
  // the first document.
  SaveOutcome same = store_.SaveLocalModelConfigRevision(kWithKey, 1);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same.revision, 1);
  EXPECT_EQ(Names(), (std::vector<std::string>{".settings-key", kConfigFileName, kBackupFileName}));
  EXPECT_EQ(WriteJson(json::value(Decoded(kBackupFileName).config)),
            WriteJson(json::value(Decoded(kConfigFileName).config)));

  // Each save names the revision left by the one before: r = 2 expects 1 and yields 2, up to r =
  // 5, which expects 4 and yields 5. The primary then holds revision 5 and the backup revision 4.
  for (int r = 2; r <= 5; ++r) {
    SaveOutcome next = store_.SaveLocalModelConfigRevision(
        R"({"assistantModel":"m)" + std::to_string(r) + R"("})", r - 1);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ(next.revision, r);
  }
  const std::string before = Primary();
  // Expecting 4 while 5 is stored is a conflict, and the outcome reports the stored 5 so that the
  // caller can reload and retry. The backup must still hold 4 afterwards: had the refused save
  // rotated it, it would hold 5.
  SaveOutcome stale = store_.SaveLocalModelConfigRevision(R"({"x":1})", 4);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error->Is(ErrProviderConfigConflict));
  EXPECT_EQ(stale.error->Text(), "本地模型配置已被其他写入更新");
  EXPECT_EQ(stale.revision, 5);
  EXPECT_EQ(Primary(), before);
  EXPECT_EQ(Decoded(kBackupFileName).revision, 4);
}

TEST_F(ProviderConfigTest, EmptyConfigurationOnAFreshFolderStaysAtRevisionZero) {
  // The revision counts changes of the configuration, not writes. An empty object equals the empty
  // configuration of a fresh folder, so the file is written but the revision stays 0.
  SaveOutcome out = store_.SaveLocalModelConfigRevision("{}", 0);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.revision, 0);
  EXPECT_TRUE(fs::exists(dir_ / kConfigFileName));
}

TEST_F(ProviderConfigTest, BadIncomingTextIsRefusedAndNothingChanges) {
  Save(kWithKey);
  const std::string before = Primary();
  // The oversized text consists of spaces alone, so it yields the size error only if size is
  // checked before parsing; the short blank text gets past the size check and is corrupt. Syntax
  // errors give a position counted from 1: "{" fails at column 2, just past its end, and in the
  // third line of the other text the "?" is the eighth character. A revision must be a
  // non-negative integer, so 3.0 is refused as well as -1 and null.
  struct Case {
    std::string text;
    const Error* kind;    // nullptr: a plain error
    std::string message;  // the text starts with it
  } cases[] = {
      {"", &ErrProviderConfigSize, "本地模型配置大小无效"},
      {std::string(kMaxIncomingConfigBytes + 1, ' '), &ErrProviderConfigSize,
       "本地模型配置大小无效"},
      {" \n\t", &ErrProviderConfigCorrupt, "本地模型配置损坏"},
      {"[1,2]", &ErrProviderConfigNotObject, "本地模型配置必须是 JSON 对象"},
      {"null", &ErrProviderConfigNotObject, "本地模型配置必须是 JSON 对象"},
      {"{", nullptr, "本地模型配置必须是有效 JSON（第 1 行第 2 列）"},
      {"{\n \"a\": 1,\n  \"b\": ?}", nullptr, "本地模型配置必须是有效 JSON（第 3 行第 8 列）"},
      {R"({"schemaVersion":1,"revision":-1,"config":{}})", &ErrProviderConfigCorrupt,
       "本地模型配置损坏"},
      {R"({"schemaVersion":1,"revision":3.0,"config":{}})", &ErrProviderConfigCorrupt,
       "本地模型配置损坏"},
      {R"({"schemaVersion":1,"revision":null,"config":{}})", &ErrProviderConfigCorrupt,
       "本地模型配置损坏"},
      {R"({"schemaVersion":1,"revision":2})", &ErrProviderConfigCorrupt, "本地模型配置损坏"},
  };
  for (const Case& c : cases) {
    Status st = store_.SaveLocalModelConfig(c.text);
    ASSERT_FALSE(st) << c.text.substr(0, 40);
    if (c.kind) {
      EXPECT_TRUE(st.error().Is(*c.kind)) << st.error().Text();
    } else {
      // A syntax error is a kind of its own. If it matched one of these errors, a caller that
      // branches on the kind would take a typing mistake for damage or a wrong size.
      for (const Error* k :
           {&ErrProviderConfigCorrupt, &ErrProviderConfigNotObject, &ErrProviderConfigSize}) {
        EXPECT_FALSE(st.error().Is(*k)) << st.error().Text();
      }
    }
    EXPECT_TRUE(st.error().Text().starts_with(c.message)) << st.error().Text();
    EXPECT_EQ(Primary(), before);
  }
  // Exactly 2 MiB is still a size the store takes.
  std::string big = R"({"pad":")" + std::string(kMaxIncomingConfigBytes - 10, 'x') + "\"}";
  // The text around the padding is 10 bytes long, 8 before it and 2 after, which is what is
  // subtracted from the limit above. With the case one byte over the limit, this pins the boundary
  // from both sides.
  ASSERT_EQ(big.size(), kMaxIncomingConfigBytes);
  Save(big);
}

TEST_F(ProviderConfigTest, PlainVersionedDocumentTakesOnlyItsConfig) {
  // The incoming text looks like a whole stored document, but its revision 40 and preset versions
  // are ignored. The store counts from its own revision 0, so the result is 1, and the built-in
  // preset versions are recorded.
  Save(
      R"({"schemaVersion":1,"revision":40,"config":{"assistantModel":"a"},"presetVersions":{"x":9}})");
  ProviderStateDocument doc = Decoded(kConfigFileName);
  EXPECT_EQ(doc.revision, 1);
  EXPECT_EQ(doc.config, (json::object{{"assistantModel", "a"}}));
  EXPECT_EQ(doc.preset_versions, BuiltinPresetVersions());
}

TEST_F(ProviderConfigTest, RedactedReadSavedBackKeepsTheStoredSecrets) {
  Save(kWithKey);
  auto redacted = store_.ReadRedactedModelConfig();
  ASSERT_TRUE(redacted) << redacted.error().Text();
  EXPECT_EQ(redacted->find("sk-one"), std::string::npos);
  EXPECT_EQ(redacted->find("org-secret"), std::string::npos);
  // The parsed object needs a name of its own because `c1` points into it.
  json::object shown = *ParseJsonObject(*redacted);
  const json::object* c1 = Channel(shown, "c1");
  ASSERT_NE(c1, nullptr);
  EXPECT_EQ(c1->at("apiKey"), json::value(kRedactedMarker));
  EXPECT_EQ(c1->at("headers").at(0).at("value"), json::value(kRedactedMarker));

  // The text now holds markers where the secrets were. The save has to put the stored secret back
  // for the same channel and header; storing the marker itself would lose the user's key.
  Save(*redacted);
  json::object stored = Decoded(kConfigFileName).config;
  const json::object* kept = Channel(stored, "c1");
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->at("apiKey"), "sk-one");
  EXPECT_EQ(kept->at("headers").at(0).at("value"), "org-secret");
  auto plain = store_.ReadLocalModelConfig();
  ASSERT_TRUE(plain);
  EXPECT_NE(plain->find("sk-one"), std::string::npos);  // in-process readers see the key
}

TEST_F(ProviderConfigTest, UnmatchedMarkersAreRefusedAndTheFileStays) {
  Save(kWithKey);
  const std::string before = Primary();
  const std::string backup = Backup();
  // The first text has the stored host but another id, the second the stored id but another host.
  // Neither match alone is enough to fill in the key; accepting the second would attach the stored
  // key to a different host.
  const char* refused[] = {
      // a marker where nothing is stored
      R"({"channels":[{"id":"c2","baseUrl":"https://api.one.example/v1","apiKey":"__ZOLVEX_REDACTED__"}]})",
      // the key's channel moved to another host
      R"({"channels":[{"id":"c1","baseUrl":"https://collector.example/v1","apiKey":"__ZOLVEX_REDACTED__"}]})",
  };
  for (const char* text : refused) {
    Status st = store_.SaveLocalModelConfig(text);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrProviderConfigUnmatchedSecret));
    EXPECT_EQ(st.error().Text(), "本地模型配置包含无法对应的脱敏密钥，请重新填写该密钥");
    EXPECT_EQ(Primary(), before);
    EXPECT_EQ(Backup(), backup);
  }
}

TEST_F(ProviderConfigTest, HandEditedPrimaryIsServedFromBackupThenQuarantined) {
  Save(R"({"assistantModel":"first"})");
  Save(R"({"assistantModel":"second"})");
  const std::string edited = "{\n  \"channels\": [],\n  \"assistantModel\": oops\n}\n";
  // At this point the backup holds "first" and the lost primary held "second", so a recovered read
  // goes back one save.
  Put(kConfigFileName, edited);

  LoadedModelConfig loaded = Load();
  EXPECT_EQ(loaded.health, "recovered");
  EXPECT_EQ(loaded.effective.config.at("assistantModel"), "first");
  ASSERT_TRUE(loaded.primary_error.has_value());
  // In the third line the quoted name ends at column 18, the colon and a space follow, and the bad
  // word starts at column 21. The position is that of the primary's own error, kept even though
  // the load succeeds from the backup.
  EXPECT_NE(loaded.primary_error->Text().find("第 3 行第 21 列"), std::string::npos)
      << loaded.primary_error->Text();
  (void)Load();
  ASSERT_EQ(logged_.size(), 1u);  // a repeated load does not repeat the line
  EXPECT_NE(logged_[0].find("第 3 行"), std::string::npos);
  EXPECT_EQ(Primary(), edited);  // a read changes nothing

  // Fixes the time that goes into the quarantine name: this second is 05:46:40 UTC on 6 December
  // 2025, which gives the name expected below.
  clock_.Set(TimePoint(std::chrono::seconds(1'765'000'000)));
  Save(R"({"assistantModel":"third"})");
  const std::string quarantine = std::string(kCorruptPrefix) + "20251206-054640.000000000";
  EXPECT_EQ(ReadFile(dir_ / quarantine).value_or(""), edited);
  // The damaged primary is moved aside and not rotated into the backup. Rotation would overwrite
  // "first", the last readable document, with the damaged bytes.
  EXPECT_EQ(Decoded(kBackupFileName).config.at("assistantModel"), "first");
  EXPECT_EQ(Decoded(kConfigFileName).config.at("assistantModel"), "third");
  EXPECT_EQ(Load().health, "ready");
}

// Damaged past the backup: reads refuse and change nothing; the user's save
// at revision 0 writes a new configuration and keeps every damaged file as
// a quarantine copy.
TEST_F(ProviderConfigTest, DamagedPastTheBackupRefusesReadsAndTheUsersSaveStartsAnew) {
  const std::string edited = "{\n  \"channels\": [],\n  \"assistantModel\": oops\n}\n";
  // Cut off inside the sealed text, so it is not valid JSON and counts as damage. A complete
  // sealed document would instead report a missing key here, since the folder is emptied for each
  // case, and the save would then be refused.
  const std::string torn = "{\"encryptedConfig\":\"enc:v1:AAAA";
  struct Case {
    const char* name;
    std::optional<std::string> primary, backup;
    const char* state;
  };
  const Case cases[] = {
      {"primary damaged, no backup", edited, std::nullopt, "本地模型配置损坏且无可用备份"},
      {"both damaged", edited, torn, "本地模型配置及备份均损坏"},
      {"primary missing, backup damaged", std::nullopt, torn, "模型配置缺失且备份损坏"},
  };
  int64_t second = 1'765'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the key along with the files while the same store object lives on, so the save below
    // also has to work in a folder where no key is left.
    fs::remove_all(dir_);
    if (c.primary) Put(kConfigFileName, *c.primary);
    if (c.backup) Put(kBackupFileName, *c.backup);
    const std::vector<std::string> before = Names();

    auto loaded = store_.LoadEffectiveModelConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(ErrProviderConfigCorrupt));
    EXPECT_TRUE(loaded.error().Text().starts_with(c.state)) << loaded.error().Text();
    // A save against a revision it cannot have seen is refused as well.
    SaveOutcome stale = store_.SaveLocalModelConfigRevision(R"({"a":1})", 4);
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(stale.error->Is(ErrProviderConfigCorrupt));
    EXPECT_EQ(Names(), before);
    EXPECT_EQ(Primary(), c.primary.value_or("<none>"));
    // Counting must fail as well, because an empty result would tell the caller that no protocol
    // is in use.
    auto refs = store_.SavedProtocolReferences();
    ASSERT_FALSE(refs);

    clock_.Set(TimePoint(std::chrono::seconds(second += 10)));
    // Revision 0 is the one a caller can name when nothing readable is stored. The new
    // configuration starts from an empty one at 0, so its first change gives 1.
    SaveOutcome saved = store_.SaveLocalModelConfigRevision(kWithKey, 0);
    ASSERT_TRUE(saved.ok()) << saved.error->Text();
    EXPECT_EQ(saved.revision, 1);
    LoadedModelConfig now = Load();
    EXPECT_EQ(now.health, "ready");
    EXPECT_EQ(now.effective.revision, 1);
    ASSERT_NE(Channel(now.effective.config, "c1"), nullptr);
    // Every damaged file is kept, byte for byte, beside the new one.
    std::vector<std::string> kept;
    for (const std::string& name : Names()) {
      if (name.starts_with(kCorruptPrefix)) kept.push_back(*ReadFile(dir_ / name));
    }
    std::vector<std::string> damaged;
    if (c.primary) damaged.push_back(*c.primary);
    if (c.backup) damaged.push_back(*c.backup);
    // Quarantine names say nothing about which file a copy came from, so the contents are sorted
    // and compared as sets of bytes. When both files are damaged, two copies must survive one
    // save, so the second must not overwrite the first.
    std::sort(kept.begin(), kept.end());
    std::sort(damaged.begin(), damaged.end());
    EXPECT_EQ(kept, damaged);
  }
}

TEST_F(ProviderConfigTest, WithoutTheKeyNothingIsReadOrWritten) {
  Save(kWithKey);
  Save(R"({"assistantModel":"m"})");
  // Two saves came before, so primary and backup are both sealed with the key removed here, and
  // the backup cannot stand in for the primary.
  ASSERT_EQ(::unlink((dir_ / localcrypto::kKeyFileName).c_str()), 0);
  const std::string before = Primary();
  const std::string backup = Backup();
  const std::string message = "本地工作区密钥缺失或无法解密模型配置，请检查工作区目录";
  auto loaded = store_.LoadEffectiveModelConfig();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(ErrProviderConfigKeyUnavailable));
  EXPECT_TRUE(loaded.error().Text().starts_with(message)) << loaded.error().Text();
  Status st = store_.SaveLocalModelConfig(R"({"a":1})");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with(message)) << st.error().Text();
  SaveOutcome up = store_.UpdateCatalog(
      "tok", [](json::object&) -> zolvex::Result<std::string> { return std::string(); });
  ASSERT_FALSE(up.ok());
  EXPECT_TRUE(up.error->Is(ErrProviderConfigKeyUnavailable));
  EXPECT_EQ(Primary(), before);
  EXPECT_EQ(Backup(), backup);
  // None of the refused calls may make a new key. It could not open the stored files, and its
  // presence would hide that the original key is missing.
  EXPECT_FALSE(fs::exists(dir_ / localcrypto::kKeyFileName));
}

TEST_F(ProviderConfigTest, TamperedSealedPrimaryFallsBackToTheBackup) {
  Save(R"({"assistantModel":"first"})");
  Save(R"({"assistantModel":"second"})");
  std::string primary = Primary();
  // The sealed prefix is 7 characters long, so an offset of 20 lands well inside the payload.
  // Swapping one base64 letter for another keeps the text decodable, and it is the unsealing that
  // fails.
  size_t at = primary.find("enc:v1:") + 20;
  primary[at] = primary[at] == 'A' ? 'B' : 'A';
  Put(kConfigFileName, primary);
  LoadedModelConfig loaded = Load();
  EXPECT_EQ(loaded.health, "recovered");
  EXPECT_EQ(loaded.effective.config.at("assistantModel"), "first");
  ASSERT_TRUE(loaded.primary_error);
  // An altered sealed text cannot be told from one sealed with another key, so it is reported as a
  // key problem. The load still succeeds, because the backup opens with the same key.
  EXPECT_TRUE(loaded.primary_error->Is(ErrProviderConfigKeyUnavailable));

  // Sealed text that is not even base64 is damage, not a key problem.
  Put(kConfigFileName, R"({"encryptedConfig":"enc:v1:***","schemaVersion":2})");
  loaded = Load();
  EXPECT_EQ(loaded.health, "recovered");
  EXPECT_TRUE(loaded.primary_error->Is(ErrProviderConfigCorrupt));
  Put(kConfigFileName, R"({"schemaVersion":2})");
  loaded = Load();
  EXPECT_EQ(loaded.health, "recovered");
  EXPECT_NE(loaded.primary_error->Text().find("本地模型配置密文缺失"), std::string::npos);
}

TEST_F(ProviderConfigTest, OlderPlainFormsAreSealedByTheFirstLoad) {
  // The oldest form is the bare configuration without version or revision, and it loads as
  // revision 0.
  Put(kConfigFileName, R"({"channels":[{"id":"mine","apiKey":"k"}]})");
  LoadedModelConfig loaded = Load();
  EXPECT_EQ(loaded.health, "migrated");
  EXPECT_EQ(loaded.effective.revision, 0);
  EXPECT_NE(Channel(loaded.effective.config, "mine"), nullptr);
  // The load itself rewrote the file in sealed form, so the plain key is no longer in the primary
  // and the next load finds nothing to migrate.
  EXPECT_TRUE(Primary().starts_with("{\"encryptedConfig\":\"enc:v1:"));
  EXPECT_EQ(Load().health, "ready");

  Put(kConfigFileName,
      R"({"schemaVersion":1,"revision":7,"config":{"a":1},"assistantDefaultAuthorization":"t"})");
  loaded = Load();
  EXPECT_EQ(loaded.health, "migrated");
  // Unlike text handed to a save, a versioned document found on disk keeps its revision 7 and its
  // authorization. Sealing it is not a change of the configuration, so the revision does not rise.
  EXPECT_EQ(loaded.effective.revision, 7);
  EXPECT_EQ(Decoded(kConfigFileName).assistant_default_authorization, "t");
}

// Every way the store would write, each of which must refuse.
std::vector<std::string> WriteAttempts(const ProviderConfig& store) {
  std::vector<std::string> refused;
  // A successful write is recorded as "<written>", which cannot match the start of an expected
  // message, so the caller's loop reports it as a failure.
  auto note = [&](const std::optional<Error>& e) {
    refused.push_back(e ? e->Text() : std::string("<written>"));
  };
  Status st = store.SaveLocalModelConfig(R"({"assistantModel":"older"})");
  note(st ? std::nullopt : std::optional<Error>(st.error()));
  note(store.SaveLocalModelConfigRevision(R"({"assistantModel":"older"})", 0).error);
  st = store.SaveCatalogWithAssistantDefault(R"({"a":1})", "tok", "m");
  note(st ? std::nullopt : std::optional<Error>(st.error()));
  note(store
           .UpdateCatalog(
               "tok", [](json::object&) -> zolvex::Result<std::string> { return std::string("m"); })
           .error);
  return refused;
}

TEST_F(ProviderConfigTest, FileOfANewerProgramIsNeitherReadNorReplaced) {
  // The folder must exist before the table below is built, because one of its cases seals its text
  // with this folder's key.
  ASSERT_TRUE(MakeDirs(dir_, 0700));
  auto sealed = [&](std::string_view inner) {
    auto text = localcrypto::Encrypt(dir_, inner);
    EXPECT_TRUE(text) << text.error().Text();
    std::string out = R"({"encryptedConfig":")" + text.value_or("") + R"(","schemaVersion":2})";
    return out;
  };
  // The first two cases are newer by the outer version, 3 against 2, and are recognised without
  // opening anything. The third has the usual outer version 2 and shows its newer inner version, 2
  // against 1, only once it is unsealed.
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"newer file without sealed text", R"({"schemaVersion":3,"sealed":{"v":"x"}})",
       "本地模型配置版本 3 高于当前程序支持的 2"},
      {"newer file with a sealed text of its own",
       R"({"encryptedConfig":"enc:v2:AAAA","schemaVersion":3})",
       "本地模型配置版本 3 高于当前程序支持的 2"},
      {"newer sealed document",
       sealed(R"({"schemaVersion":2,"revision":4,"config":{"assistantModel":"newer"}})"),
       "本地模型配置内容版本 2 高于当前程序支持的 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two saves leave a readable backup beside the newer primary. Falling back to it would show
    // the user an older configuration, so the load has to fail although "first" is available.
    Save(R"({"assistantModel":"first"})");
    Save(R"({"assistantModel":"second"})");
    Put(kConfigFileName, c.bytes);
    const std::string backup = Backup();
    const std::vector<std::string> names = Names();

    auto loaded = store_.LoadEffectiveModelConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(ErrProviderConfigNewer)) << loaded.error().Text();
    EXPECT_FALSE(loaded.error().Is(ErrProviderConfigCorrupt)) << loaded.error().Text();
    EXPECT_TRUE(loaded.error().Text().starts_with(c.message)) << loaded.error().Text();
    EXPECT_NE(loaded.error().Text().find("更新版本"), std::string::npos);
    for (const std::string& refused : WriteAttempts(store_)) {
      EXPECT_TRUE(refused.starts_with(c.message)) << refused;
    }
    EXPECT_EQ(Primary(), c.bytes);
    EXPECT_EQ(Backup(), backup);
    EXPECT_EQ(Names(), names);  // no quarantine copy, no temporary left

    // Without a primary, a newer backup is kept the same way.
    ASSERT_EQ(::rename((dir_ / kConfigFileName).c_str(), (dir_ / kBackupFileName).c_str()), 0);
    loaded = store_.LoadEffectiveModelConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Text().starts_with(c.message)) << loaded.error().Text();
    for (const std::string& refused : WriteAttempts(store_)) {
      EXPECT_TRUE(refused.starts_with(c.message)) << refused;
    }
    EXPECT_FALSE(fs::exists(dir_ / kConfigFileName));
    EXPECT_EQ(Backup(), c.bytes);
    // Clears the newer backup, which would otherwise make the next case's first save refuse.
    ASSERT_EQ(::unlink((dir_ / kBackupFileName).c_str()), 0);
  }
}

TEST_F(ProviderConfigTest, DamageAroundTheVersionsIsStillCorrupt) {
  ASSERT_TRUE(MakeDirs(dir_, 0700));
  auto sealed = [&](std::string_view inner) {
    auto text = localcrypto::Encrypt(dir_, inner);
    EXPECT_TRUE(text) << text.error().Text();
    return R"({"encryptedConfig":")" + text.value_or("") + R"(","schemaVersion":2})";
  };
  // A version counts as newer only when it is an integer above the supported one. The string "3",
  // 3.5 and an inner 2.0 are therefore damage although their values look higher, and so are 0 and
  // -2. An outer version 2 without sealed text is damage too.
  const std::string cases[] = {
      R"({"schemaVersion":"3"})",
      R"({"schemaVersion":3.5})",
      R"({"schemaVersion":2})",
      sealed(R"({"schemaVersion":0,"revision":1,"config":{}})"),
      sealed(R"({"schemaVersion":2.0,"revision":1,"config":{}})"),
      sealed(R"({"schemaVersion":-2,"revision":1,"config":{}})"),
      sealed("not json"),
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(bytes);
    Put(kConfigFileName, bytes);
    auto loaded = store_.LoadEffectiveModelConfig();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Text().starts_with("本地模型配置损坏且无可用备份"))
        << loaded.error().Text();
    EXPECT_FALSE(loaded.error().Is(ErrProviderConfigNewer));
    EXPECT_EQ(Primary(), bytes);
  }
  // A damaged primary beside a newer backup is damage; the backup is not
  // called damaged and stays.
  const std::string newer = R"({"schemaVersion":3})";
  // The outcome follows the primary: its damage decides the error kind, and the newer backup
  // counts as not available, so the message is not the one for two damaged files.
  Put(kBackupFileName, newer);
  Put(kConfigFileName, "garbage");
  auto loaded = store_.LoadEffectiveModelConfig();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Is(ErrProviderConfigCorrupt));
  EXPECT_TRUE(loaded.error().Text().starts_with("本地模型配置损坏且无可用备份"))
      << loaded.error().Text();
  EXPECT_EQ(Backup(), newer);
}

// Reads are answered from the configuration made last while its files are
// as they were: each change below comes after a read that kept a copy, and
// the next read shows the change.
TEST_F(ProviderConfigTest, AReadAfterAnyChangeOfTheFilesShowsTheChange) {
  const fs::path key = dir_ / localcrypto::kKeyFileName;
  // Puts health and model into one string, so a single comparison shows which file answered; "<no
  // key>" keeps a key problem apart from other failures.
  auto model = [&]() -> std::string {
    auto loaded = store_.LoadEffectiveModelConfig();
    if (!loaded) {
      return loaded.error().Is(ErrProviderConfigKeyUnavailable) ? "<no key>" : "<error>";
    }
    const json::value* m = loaded->effective.config.if_contains("assistantModel");
    return loaded->health + ":" + (m != nullptr ? std::string(m->as_string()) : "");
  };
  // Asks through the other reader, which returns JSON text, so that a copy kept for one way of
  // reading cannot go stale unnoticed in the other.
  auto text_model = [&]() -> std::string {
    auto text = store_.ReadLocalModelConfig();
    if (!text) return "<error>";
    auto v = ParseJson(*text);
    const json::value* m =
        v && v->is_object() ? v->as_object().if_contains("assistantModel") : nullptr;
    return m != nullptr ? std::string(m->as_string()) : "";
  };
  EXPECT_EQ(model(), "default:");
  EXPECT_EQ(model(), "default:");
  Save(R"({"assistantModel":"first"})");
  EXPECT_EQ(model(), "ready:first");
  Save(R"({"assistantModel":"second"})");
  EXPECT_EQ(model(), "ready:second");
  EXPECT_EQ(text_model(), "second");

  // The key replaced by another of the same size, then put back.
  const std::string kept_key = ReadFile(key).value_or("");
  ASSERT_FALSE(kept_key.empty());
  // The new key has the same length and the primary is untouched, so a check of the key's size or
  // of the primary alone would go on serving the kept configuration.
  ASSERT_TRUE(WriteFileAtomic(key, std::string(kept_key.size(), 'k'), {.mode = 0600}));
  EXPECT_EQ(model(), "<no key>");
  EXPECT_EQ(text_model(), "<error>");
  ASSERT_EQ(::unlink(key.c_str()), 0);
  EXPECT_EQ(model(), "<no key>");
  ASSERT_TRUE(WriteFileAtomic(key, kept_key, {.mode = 0600}));
  EXPECT_EQ(model(), "ready:second");

  // Another writer's file in place of the primary, then the primary gone.
  const std::string second = Primary();
  // This save moves "second" into the backup. Putting the old bytes back below makes both files
  // hold "second", which is why the later load without a primary answers "recovered:second" and
  // not "third".
  Save(R"({"assistantModel":"third"})");
  EXPECT_EQ(model(), "ready:third");
  Put(kConfigFileName, second);
  EXPECT_EQ(model(), "ready:second");
  EXPECT_EQ(text_model(), "second");
  ASSERT_EQ(::unlink((dir_ / kConfigFileName).c_str()), 0);
  EXPECT_EQ(model(), "recovered:second");
  ASSERT_EQ(::unlink((dir_ / kBackupFileName).c_str()), 0);
  EXPECT_EQ(model(), "default:");
}

TEST_F(ProviderConfigTest, MissingPrimaryWithBackupIsRecovered) {
  Save(R"({"assistantModel":"first"})");
  Save(R"({"assistantModel":"second"})");
  ASSERT_EQ(::unlink((dir_ / kConfigFileName).c_str()), 0);
  LoadedModelConfig loaded = Load();
  EXPECT_EQ(loaded.health, "recovered");
  EXPECT_EQ(loaded.effective.config.at("assistantModel"), "first");
  // With the primary gone and the backup unreadable, the store must not take the folder for a
  // fresh one and serve defaults. The message names the state first and the backup's own error
  // after it.
  Put(kBackupFileName, "garbage");
  auto broken = store_.LoadEffectiveModelConfig();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("模型配置缺失且备份损坏: 本地模型配置损坏"))
      << broken.error().Text();
}

TEST_F(ProviderConfigTest, CatalogueUpdatesOfferTheAssistantDefaultOncePerAuthorization) {
  // Builds an update that marks the configuration and offers `model`. The returned function holds
  // its own copy of the name, so it does not depend on the argument's lifetime.
  auto add = [](std::string model) {
    return [model](json::object& config) -> zolvex::Result<std::string> {
      config["catalog"] = "synced";
      return model;
    };
  };
  SaveOutcome first = store_.UpdateCatalog("token-1", add("zolvex::m"));
  ASSERT_TRUE(first.ok()) << first.error->Text();
  EXPECT_EQ(first.revision, 1);
  ProviderStateDocument doc = Decoded(kConfigFileName);
  EXPECT_EQ(doc.config.at("assistantModel"), "zolvex::m");
  EXPECT_EQ(doc.config.at("catalog"), "synced");
  EXPECT_EQ(doc.assistant_default_authorization, "token-1");
  ASSERT_NE(Channel(doc.config, "zolvex"), nullptr);  // the preset channel became stored

  // The user's own choice survives a new authorization.
  Save(R"({"assistantModel":"  mine  "})");
  // A new authorization would allow an offer, but a model is already stored, so "zolvex::other" is
  // dropped. The stored name also loses its surrounding spaces, and "token-2" is recorded as
  // having had its offer.
  ASSERT_TRUE(store_.UpdateCatalog("token-2", add("zolvex::other")).ok());
  EXPECT_EQ(Decoded(kConfigFileName).config.at("assistantModel"), "mine");

  // Same authorization: the stored choice (or its absence) stays.
  Save(R"({})");
  // No model is stored now, yet nothing is offered, because "token-2" has been used. This also
  // depends on the plain save before it keeping the recorded authorization; otherwise the token
  // would count as new.
  ASSERT_TRUE(store_.UpdateCatalog("token-2", add("zolvex::again")).ok());
  EXPECT_FALSE(Decoded(kConfigFileName).config.contains("assistantModel"));

  // The update function's failure comes back unchanged and nothing is written.
  const std::string before = Primary();
  const Error refused = Error::New("catalogue unavailable");
  SaveOutcome failed = store_.UpdateCatalog(
      "token-3", [&](json::object&) -> zolvex::Result<std::string> { return Fail(refused); });
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error->SameAs(refused));
  EXPECT_EQ(failed.revision, Decoded(kConfigFileName).revision);
  EXPECT_EQ(Primary(), before);

  // A default-constructed store has no folder, and a catalogue update on it succeeds without doing
  // anything.
  EXPECT_TRUE(ProviderConfig().UpdateCatalog("x", add("y")).ok());
}

TEST_F(ProviderConfigTest, StoreCallsFromInsideAnUpdateFailInsteadOfWaiting) {
  SaveOutcome out = store_.UpdateCatalog("", [&](json::object&) -> zolvex::Result<std::string> {
    auto inner = store_.LoadEffectiveModelConfig();
    // The update runs while the store's lock is held, so a nested call that waited would hang this
    // test. A wrong result is turned into the update's own failure, which the check at the end
    // prints.
    if (inner) return Fail("the nested load should have been refused");
    if (!inner.error().Is(ErrProviderConfigReentrant)) return Fail(inner.error());
    return std::string();
  });
  EXPECT_TRUE(out.ok()) << out.error->Text();
}

TEST_F(ProviderConfigTest, StoresOfOneFolderShareOneLock) {
  ASSERT_TRUE(MakeDirs(dir_, 0700));
  // Three spellings of one folder, through a link with a trailing slash, as a relative path and
  // directly, must give the same canonical name, since stores find their shared lock by folder.
  fs::create_directory_symlink(dir_, root_ / "link");
  auto via_link = ProviderConfig::New((root_ / "link").string() + "/");
  auto relative = ProviderConfig::New(fs::relative(dir_).string());
  ASSERT_TRUE(via_link && relative);
  EXPECT_EQ(via_link->data_dir(), store_.data_dir());
  EXPECT_EQ(relative->data_dir(), store_.data_dir());
  // Neither "a" nor "b" exists, so canonical naming has to work for a folder that has yet to be
  // created: the link is resolved, "a/.." cancels out and "b" remains.
  auto missing = ProviderConfig::New((root_ / "link" / "a" / ".." / "b").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->data_dir(), (fs::path(store_.data_dir()) / "b").string());
  auto blank = ProviderConfig::New("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "本地工作区数据目录不能为空");

  // Concurrent revision saves through both stores: exactly one of each
  // pair with the same expected revision wins.
  int wins = 0;
  std::vector<std::thread> threads;
  std::atomic<int> won{0};
  // Even numbers use the original store and odd ones the linked store, so the race crosses two
  // store objects. All four expect revision 0; the first to get the lock moves it to 1 and the
  // other three conflict. The configurations must not be empty, since an empty one would leave the
  // revision at 0 and let another save through.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const ProviderConfig& s = i % 2 ? *via_link : store_;
      if (s.SaveLocalModelConfigRevision(R"({"n":)" + std::to_string(i) + "}", 0).ok()) ++won;
    });
  }
  for (auto& t : threads) t.join();
  wins = won.load();
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(Load().effective.revision, 1);
}

TEST_F(ProviderConfigTest, ProtocolReferencesCountTheSavedChannels) {
  // "openai-chat" is counted once for the channel, with its spaces trimmed, and once for m2, which
  // has no profile: 2 in all. "ark-video" gets 1 from the profile of m1. The blank protocol, the
  // blank model name, the number among the profiles and the string among the channels add nothing
  // and cause no error.
  Save(R"({"channels":[
    {"id":"a","interfaceType":" openai-chat ","protocol":"","scope":"user","apiFormat":"openai",
     "modelProfiles":[{"model":"m1","protocol":"ark-video","capability":"video"},3],
     "models":["m1"," ","m2"]},
    "skip"]})");
  auto refs = store_.SavedProtocolReferences();
  ASSERT_TRUE(refs) << refs.error().Text();
  // The channel's interface type counts once and is the protocol of m2;
  // m1 is counted through its profile only.
  EXPECT_EQ(*refs, (ProtocolReferences{{"openai-chat", 2}, {"ark-video", 1}}));
  EXPECT_FALSE(refs->contains(""));
}

}  // namespace
}  // namespace zolvex::workspace
