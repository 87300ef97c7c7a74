/*
 * Exercises the market side of Service end to end: installing, rolling back, forking, searching
 * and reading files, with a real test store behind it and a fake market server in front. A test
 * usually publishes a release to the fake, calls the service, and then compares the returned row,
 * the stored rows or the refusal flattened to one line of text. Configure can be called again in
 * the middle of a test to change the keys or the market address while the store keeps its
 * contents. Tests of refusals also look at the store afterwards, because a refused call must leave
 * the installed skill as it was.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/verify.h"
#include "agents/skills/builtin.h"
#include "agents/skills/service.h"
#include "base/buildinfo/buildinfo.h"
#include "base/kernel/app_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/catalogue/skill_version_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;
using skillhub::FakeMarket;
using skillhub::Release;

// Turns a result into one comparable line. A market error or an application error reads "status
// reason message", such as "403 forbidden ..."; any other error gives its bare text, so a missing
// status in the line shows that neither kind was found.
template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "accepted";
  if (const skillhub::MarketError* m = skillhub::FindMarketError(r.error())) {
    return std::to_string(m->status) + " " + m->reason + " " + m->message;
  }
  if (const AppError* app = FindAppError(r.error())) {
    return std::to_string(app->status) + " " + app->reason + " " + app->message;
  }
  return r.error().Text();
}

class MarketServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The server has to be up before Configure runs, because Configure reads its address, and
    // service_ has to be filled by then because Configure dereferences it.
    ASSERT_TRUE(market_.server().ok());
    network_ = skillhub::MarketTestNetwork(&own_ports_);
    service_.emplace(Service::New(repo_, dir_.path()));
    model::Workspace w;
    w.id = "ws-1";
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
    Configure({});
  }

  // The market at the fake's address plus the given variables.
  void Configure(std::map<std::string, std::string, std::less<>> env,
                 std::string client_version = "v2.4.5") {
    // Only the variables named in this call are passed on, plus the fake's address when the caller
    // gives none. A test that still needs a variable from an earlier call must name it again.
    if (!env.contains(kEnvZolvexSkillhubURL)) env[kEnvZolvexSkillhubURL] = market_.BaseURL();
    service_->SetMarketSettings({.env = FixedEnv(std::move(env)),
                                 .network = network_.get(),
                                 .client_version = std::move(client_version)});
  }

  Status OpenBuiltins() {
    // Stops at the first step that fails. Tests that expect built-in releases must call this
    // first, as SetUp does not.
    ZX_RETURN_IF_ERROR(service_->EnsureBuiltinSkills());
    ZX_RETURN_IF_ERROR(service_->RetireExternalSkills());
    return service_->EnsureSkillPackages();
  }

  // A release of market skill "m1" whose archive holds these files, served
  // with its archive and files.
  Release Publish(const std::string& release_id, FileMap files,
                  const std::string& name = "Market skill") {
    // The files must include "SKILL.md", since at() throws without it. Everything below is taken
    // from the finalized archive and not from the files passed in, so the manifest, the hashes and
    // the served bytes agree with each other.
    auto archive = FinalizeSkillArchive(files, ParseSkillPackageMetadata(files.at("SKILL.md")));
    EXPECT_TRUE(archive) << archive.error().Text();
    auto zip = EncodeSkillArchive(archive->files);
    EXPECT_TRUE(zip);
    Release r;
    r.skill_id = "m1";
    r.release_id = release_id;
    r.name = name;
    r.description = "From the market";
    r.version_label = release_id == "r1" ? "1.0.0" : "1.1.0";
    r.requirements = std::vector<std::string>{"zolvex.zadavu"};
    r.author = "someone";
    r.content_hash = archive->content_hash;
    // This digest and the length cover the zip bytes, while content_hash comes from the finalized
    // package. They are separate checks with separate refusals, so a test can break one and leave
    // the other intact.
    r.archive_sha256 = skillhub::Digest(*zip);
    r.archive_bytes = static_cast<int64_t>(zip->size());
    r.files.emplace();
    for (const auto& [path, bytes] : archive->files) {
      r.files->push_back(
          {path, skillhub::Digest(bytes), static_cast<int64_t>(bytes.size()), "text/markdown"});
      market_.PutFile("m1", release_id, path, bytes);
    }
    r.download_url = "archives/m1-" + release_id + ".zip";
    market_.PutRaw(r.download_url, *zip);
    // Kept so that a test can serve a damaged copy of the same archive later.
    zips_[release_id] = *zip;
    market_.PutRelease(r);
    return r;
  }

  // The body ends up in the skill's instruction, so different bodies give releases that can be
  // told apart after an install or a rollback.
  static FileMap Files(std::string body) {
    return {{"SKILL.md", "---\nname: market-skill\ndescription: d\n---\n# Market\n" + body},
            {"scripts/run.py", "print('hi')\n"}};
  }

  // The text is pasted into the statement as it is, so a caller may add a condition, as in "skills
  // WHERE source_type = 'market'".
  int64_t Rows(std::string_view table) {
    return Count("SELECT COUNT(*) FROM " + std::string(table));
  }
  // A missing folder counts as no packages. The paths are sorted because a directory walk has no
  // fixed order and two lists are compared for equality.
  std::vector<fs::path> PackageFiles() {
    std::vector<fs::path> out;
    const fs::path root = dir_.path() / "skill-packages";
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed from the last to the first, so the service goes before the network it
  // points to, and the network before the ports it was given.
  FakeMarket market_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::optional<Service> service_;
  std::map<std::string, std::string> zips_;  // served archives by release id
};

TEST_F(MarketServiceTest, InstallsReleasesAsVersionsOfOneSkillAndRollsBack) {
  const Release r1 = Publish("r1", Files("one"));
  auto first = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->row.source_type, "market");
  EXPECT_EQ(first->row.source_ref, "m1");
  EXPECT_EQ(first->row.source_commit, "r1");
  EXPECT_EQ(first->row.version_label, "1.0.0");
  EXPECT_EQ(first->row.source_url, market_.BaseURL() + "/skills/m1");
  EXPECT_TRUE(first->row.is_private);
  // No keys are configured here, so the install is allowed and the row records an explicit false,
  // which differs from having no mark.
  EXPECT_EQ(first->row.market_signed, std::optional<bool>(false));
  auto stored = repository::SkillVersion(repo_, first->row.current_version_id);
  ASSERT_TRUE(stored);
  auto kept = MarketReleaseMetadata(stored->market_release_json);
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->release_id, "r1");

  // Installing the release that is already current must reuse both the skill and its version; the
  // row count shows that no second version was added behind the same id.
  auto again = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->row.id, first->row.id);
  EXPECT_EQ(again->row.current_version_id, first->row.current_version_id);
  EXPECT_EQ(Rows("skill_versions WHERE skill_id = '" + first->row.id + "'"), 1);

  Publish("r2", Files("two"), "Market skill v2");
  auto second = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r2");
  ASSERT_TRUE(second) << second.error().Text();
  // A newer release becomes another version of the same skill: the skill id stays, and the version
  // id, name and instruction change.
  EXPECT_EQ(second->row.id, first->row.id);
  EXPECT_NE(second->row.current_version_id, first->row.current_version_id);
  EXPECT_EQ(second->row.name, "Market skill v2");
  EXPECT_NE(second->row.instruction.find("two"), std::string::npos);

  auto versions = service_->MarketVersions("ws-1", first->row.id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  // The skill is private to the workspace that installed it, so another workspace is refused even
  // with the right id.
  EXPECT_EQ(Outcome(service_->MarketVersions("ws-2", first->row.id)), "403 forbidden 该技能未公开");

  auto back = service_->RollbackMarket("ws-1", first->row.id, first->row.current_version_id);
  ASSERT_TRUE(back) << back.error().Text();
  // Going back selects the stored version again, id included, and brings its name and text with it
  // instead of making a copy.
  EXPECT_EQ(back->row.current_version_id, first->row.current_version_id);
  EXPECT_EQ(back->row.name, "Market skill");
  EXPECT_NE(back->row.instruction.find("one"), std::string::npos);

  // A version that exists but belongs to another skill must get the same refusal as an id that
  // does not exist; otherwise one skill could be switched to the content of another.
  auto other = service_->CreateSingleMarkdownSkill("ws-1", {"other", "desc", "", false},
                                                   "# Other\nbody\n", "");
  ASSERT_TRUE(other);
  EXPECT_EQ(Outcome(service_->RollbackMarket("ws-1", first->row.id, other->current_version_id)),
            "400 invalid_argument 技能版本不存在");
  EXPECT_EQ(Outcome(service_->RollbackMarket("ws-1", first->row.id, "no-such-version")),
            "400 invalid_argument 技能版本不存在");
  (void)r1;
}

TEST_F(MarketServiceTest, ARefusedInstallChangesNothing) {
  Release good = Publish("r1", Files("one"));
  ASSERT_TRUE(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1"));
  // The counts are taken after the good install, so they are the state that each refused install
  // below has to leave behind.
  const int64_t skills = Rows("skills");
  const int64_t versions = Rows("skill_versions");
  const int64_t files = Rows("skill_files");
  const std::vector<fs::path> packages = PackageFiles();

  struct Case {
    std::string name;
    std::function<void(Release&)> change;
    std::string want;
  };
  // Each case spoils one field of an otherwise valid release, so the expected text shows which
  // check caught it. The digest case picks 'b' when the first digit is 'a' and 'a' otherwise, so
  // the value is sure to change. The repeated file keeps the manifest's length, which means that
  // counting entries alone would not find it. The client is v2.4.5, one step below the 2.4.6 asked
  // for.
  const std::vector<Case> cases = {
      {"archive digest",
       [](Release& r) { r.archive_sha256[0] = r.archive_sha256[0] == 'a' ? 'b' : 'a'; },
       "409 conflict 下载包校验失败，原有技能未改变"},
      {"archive length", [](Release& r) { r.archive_bytes += 1; },
       "409 conflict 下载包校验失败，原有技能未改变"},
      {"content hash", [](Release& r) { r.content_hash = std::string(64, '0'); },
       "409 conflict 技能内容与发布版本不一致"},
      {"file count", [](Release& r) { r.files->pop_back(); },
       "409 conflict 技能内容与发布版本不一致"},
      {"manifest repeats a file", [](Release& r) { r.files->back() = r.files->front(); },
       "409 conflict 技能文件清单校验失败"},
      {"manifest size", [](Release& r) { r.files->front().size += 1; },
       "409 conflict 技能文件清单校验失败"},
      {"manifest digest", [](Release& r) { r.files->front().sha256 = std::string(64, 'f'); },
       "409 conflict 技能文件清单校验失败"},
      {"unknown capability", [](Release& r) { r.requirements->push_back("model.3d"); },
       "400 invalid_argument 当前工作区尚未验证技能要求的能力：model.3d"},
      {"newer client", [](Release& r) { r.min_client_version = "2.4.6"; },
       "400 invalid_argument 请先更新 Zolvex，再安装这个技能"},
      {"other identity", [](Release& r) { r.release_id = "elsewhere"; },
       "400 invalid_argument 技能市场返回了其他版本"},
      {"download off the market", [](Release& r) { r.download_url = "https://example.com/x.zip"; },
       "503 market_unavailable 技能市场暂时无法连接，请稍后重试"},
  };
  for (const Case& c : cases) {
    // Publishing anew in each round serves an intact archive and files again, so a change from one
    // case does not reach the next.
    Release r = Publish("r2", Files("changed"));
    Release served = r;
    c.change(served);
    // The changed release is served under the address that will be asked for. Without that, the
    // case which renames the release to "elsewhere" would be stored under the new name and never
    // be fetched.
    market_.PutReleaseAs("m1", "r2", skillhub::ToJson(served));
    EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r2")), c.want)
        << c.name;
  }
  // The served archive one byte different from the one the release names.
  Release r = Publish("r3", Files("changed r3"));
  std::string tampered = zips_["r3"];
  // Flipping the lowest bit of the middle byte keeps the length, so the length check passes and
  // only the digest can refuse the archive.
  tampered[tampered.size() / 2] ^= 1;
  market_.PutRaw(r.download_url, tampered);
  EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r3")),
            "409 conflict 下载包校验失败，原有技能未改变");

  EXPECT_EQ(Rows("skills"), skills);
  EXPECT_EQ(Rows("skill_versions"), versions);
  EXPECT_EQ(Rows("skill_files"), files);
  // The package files are compared as well as the rows, because a refused install could leave a
  // file on disk that no row points to.
  EXPECT_EQ(PackageFiles(), packages);
  auto current = repository::MarketSkill(repo_, "ws-1", "m1");
  ASSERT_TRUE(current && current->has_value());
  EXPECT_EQ((*current)->source_commit, good.release_id);
}

TEST_F(MarketServiceTest, SignaturesFromConfiguredKeysGateTheInstall) {
  skillhub::TestSigner signer;
  Release r = Publish("r1", Files("one"));
  // With signatures required and no keys given, even looking at a release is refused, not just
  // installing it.
  Configure({{kEnvZolvexSkillhubRequireSignature, "true"}});
  EXPECT_EQ(Outcome(service_->MarketRelease(Context::Background(), "m1", "r1")),
            "412 skill_trusted_keys_invalid 尚未配置技能市场验签公钥");
  // A key set that is present but holds no keys is refused as a bad setting; it is not treated as
  // if no keys had been configured.
  Configure({{kEnvZolvexSkillhubTrustedKeys, "{}"}});
  EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1")),
            "412 skill_trusted_keys_invalid 技能市场验签公钥配置无效");
  // The variable that requires signatures is not set from here on. Configured keys alone are
  // enough to refuse an unsigned release.
  Configure({{kEnvZolvexSkillhubTrustedKeys, signer.KeySet()}});
  EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1")),
            "409 skill_release_unverified 技能版本缺少可信签名");
  Release lower = signer.Signed(r);
  // Only the spelling of the algorithm's name differs from the signed release that is accepted at
  // the end, so the name has to match in letter case too.
  lower.attestation->algorithm = "ed25519";
  market_.PutRelease(lower);
  EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1")),
            "409 skill_release_unverified 技能版本缺少可信签名");
  // Here the signature itself is sound but was made over a release with another archive digest.
  // The refusal is worded differently, because the signed payload has to equal the release it came
  // with.
  Release other = r;
  other.archive_sha256 = std::string(64, '0');
  Release swapped = r;
  swapped.attestation = signer.AttestPayload(skillhub::ReleaseJsonText(other));
  market_.PutRelease(swapped);
  EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1")),
            "409 skill_release_unverified 技能版本内容与签名不符");
  // Checked before the accepted install, to show that none of the refusals above added a market
  // skill.
  EXPECT_EQ(Rows("skills WHERE source_type = 'market'"), 0);

  market_.PutRelease(signer.Signed(r));
  auto installed = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(installed) << installed.error().Text();
  EXPECT_EQ(installed->row.market_signed, std::optional<bool>(true));
}

// The page reads an installed skill through the list and the detail; both
// keep whether the current version's release was checked against a key,
// and a restored version brings its own mark back.
TEST_F(MarketServiceTest, TheUnsignedMarkStaysOnTheInstalledSkill) {
  skillhub::TestSigner signer;
  Publish("r1", Files("one"));
  auto first = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(first) << first.error().Text();
  const std::string id = first->row.id;
  const std::string unsigned_version = first->row.current_version_id;
  // Collects the JSON of the detail and of the list, so that each check below covers both ways of
  // reading the same skill. It reads the store anew on every call.
  auto marks = [&]() {
    std::vector<std::string> out;
    auto detail = service_->SkillDetail("ws-1", id);
    EXPECT_TRUE(detail) << detail.error().Text();
    if (detail) out.push_back(SkillItemJson(*detail));
    auto added = service_->AddedSkills("ws-1");
    EXPECT_TRUE(added) << added.error().Text();
    if (added) {
      SkillList list;
      list.skills = *added;
      out.push_back(SkillListJson(list));
    }
    return out;
  };
  for (const std::string& json : marks()) {
    EXPECT_NE(json.find("\"marketSigned\":false"), std::string::npos) << json;
  }
  // The mark is kept on the version row as well as on the skill, which is what lets a rollback
  // bring back the mark of that version.
  auto version = repository::SkillVersion(repo_, unsigned_version);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->market_signed, std::optional<bool>(false));

  Configure({{kEnvZolvexSkillhubTrustedKeys, signer.KeySet()}});
  // Publish first serves r2 unsigned, and PutRelease then replaces it with the signed form of the
  // same release.
  market_.PutRelease(signer.Signed(Publish("r2", Files("two"))));
  auto second = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r2");
  ASSERT_TRUE(second) << second.error().Text();
  for (const std::string& json : marks()) {
    EXPECT_NE(json.find("\"marketSigned\":true"), std::string::npos) << json;
  }

  // The keys are still configured here, yet going back to the unsigned version is allowed, and the
  // mark returns to false with it.
  ASSERT_TRUE(service_->RollbackMarket("ws-1", id, unsigned_version));
  for (const std::string& json : marks()) {
    EXPECT_NE(json.find("\"marketSigned\":false"), std::string::npos) << json;
  }

  // A skill from elsewhere carries no mark at all.
  auto other = service_->CreateSingleMarkdownSkill("ws-1", {"other", "desc", "", false},
                                                   "# Other\nbody\n", "");
  ASSERT_TRUE(other);
  auto plain = service_->SkillDetail("ws-1", other->id);
  ASSERT_TRUE(plain);
  // The member has to be absent, not false: false would call a skill that never came from the
  // market an unsigned one.
  EXPECT_EQ(SkillItemJson(*plain).find("marketSigned"), std::string::npos);
}

TEST_F(MarketServiceTest, InstallingAnOlderReleaseSaysWhichNewerOneItReplaced) {
  struct Case {
    const char* name;
    std::string older_label, newer_label, older_published, newer_published;
  };
  // In the second case the numbers and the publication times disagree and the numbers win. They
  // are compared as numbers, since as text "1.10.0" would sort before "1.9.0". In the third case
  // the labels are no versions, so the times decide; 08:00 at +08:00 is midnight UTC, still a
  // month after the older one.
  const Case cases[] = {
      {"by version number", "1.0.0", "1.2.0", "", ""},
      {"by version number over publication", "v1.9.0", "1.10.0", "2026-12-02T00:00:00Z",
       "2026-12-01T00:00:00Z"},
      {"by publication where labels do not read", "beta", "stable", "2026-11-01T00:00:00Z",
       "2026-12-01T08:00:00+08:00"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round uses its own skill id (m1, m2, m3), so the first install of a round has no
    // earlier release to replace.
    const std::string skill = "m" + std::to_string(++round);
    auto publish = [&](const std::string& release_id, const std::string& label,
                       const std::string& published) {
      Release r = Publish(release_id, Files(release_id + skill));
      // Publish serves its files under "m1", so the release is given the round's id and its files
      // are served again there. The download address still names m1, which works because the
      // archive is fetched from the address in the release.
      r.skill_id = skill;
      r.version_label = label;
      r.published_at = published;
      for (const auto& f : *r.files) {
        market_.PutFile(skill, release_id, f.path, Files(release_id + skill).at(f.path));
      }
      market_.PutRelease(r);
    };
    publish("old", c.older_label, c.older_published);
    publish("new", c.newer_label, c.newer_published);
    auto newer = service_->InstallMarket(Context::Background(), "ws-1", skill, "new");
    ASSERT_TRUE(newer) << newer.error().Text();
    // Nothing was installed before this, so there is no release to report as replaced.
    EXPECT_FALSE(newer->replaced_newer_release);

    auto older = service_->InstallMarket(Context::Background(), "ws-1", skill, "old");
    ASSERT_TRUE(older) << older.error().Text();
    EXPECT_EQ(older->row.source_commit, "old");  // current all the same
    // The older release is installed as asked; the newer one is only reported, never put back.
    ASSERT_TRUE(older->replaced_newer_release);
    EXPECT_EQ(older->replaced_newer_release->release_id, "new");
    EXPECT_EQ(older->replaced_newer_release->version_label, c.newer_label);
    EXPECT_NE(
        SkillItemJson(*older).find(R"("replacedNewerRelease":{"releaseId":"new","version":")" +
                                   c.newer_label + "\"}"),
        std::string::npos)
        << SkillItemJson(*older);

    // Going forward again says nothing.
    auto forward = service_->InstallMarket(Context::Background(), "ws-1", skill, "new");
    ASSERT_TRUE(forward) << forward.error().Text();
    // The notice appears only when the new release is the older of the two.
    EXPECT_FALSE(forward->replaced_newer_release);
    auto detail = service_->SkillDetail("ws-1", older->row.id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(SkillItemJson(*detail).find("replacedNewerRelease"), std::string::npos);
  }
}

TEST_F(MarketServiceTest, CompatibilityNamesWhatTheWorkspaceCannotOffer) {
  Release r = Publish("r1", Files("one"));
  // Of the three, only "model.3d" is reported below; the other two are known to the workspace. The
  // minimum version is a second, separate cause, and both reasons must come back together, the
  // capability first.
  r.requirements = std::vector<std::string>{"zolvex.zadavu", "model.video", "model.3d"};
  r.min_client_version = "2.5.0";
  market_.PutRelease(r);
  auto got = service_->MarketRelease(Context::Background(), "m1", "r1");
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(got->compatibility);
  EXPECT_EQ(got->compatibility->status, "unsupported");
  EXPECT_EQ(*got->compatibility->reasons,
            (std::vector<std::string>{"当前工作区尚未验证技能要求的能力：model.3d",
                                      "请先更新 Zolvex，再安装这个技能"}));
  r.requirements = std::vector<std::string>{"zolvex.zadavu", "model.video"};
  r.min_client_version.clear();
  market_.PutRelease(r);
  got = service_->MarketRelease(Context::Background(), "m1", "r1");
  ASSERT_TRUE(got);
  // With nothing to object to, the compatibility stays unset; it is not filled with a "supported"
  // status.
  EXPECT_FALSE(got->compatibility.has_value());
  // A slash in a release id would add a segment to the request path, so the id is refused as
  // invalid.
  EXPECT_EQ(Outcome(service_->MarketRelease(Context::Background(), "m1", "r/1")),
            "400 invalid_argument 技能版本地址无效");
}

TEST(MarketClientVersion, ComparesThreeNumbersAndPreReleases) {
  struct Case {
    std::string client, minimum;
    bool ok;
  };
  // An empty or blank minimum asks for nothing. Parts are compared as numbers, so 10 beats 9, and
  // "2.4.x" or a client called "dev" cannot be read and fails. A pre-release comes before its own
  // release: 2.4.5-rc1 is below 2.4.5 but above 2.4.4. Text after "+" plays no part, so the hyphen
  // in "+614a-0363" does not make a pre-release.
  const std::vector<Case> cases = {
      {"v2.4.5", "", true},
      {"v2.4.5", "  ", true},
      {"v2.4.5", "2.4.5", true},
      {"v2.4.5", "v2.4.0", true},
      {"v2.4.5", "2.4.6", false},
      {"v2.4.5", "2.5", false},
      {"v2.4.5", "2.4.5-beta", false},
      {"v2.4.5-rc1", "2.4.5", false},
      {"v2.4.5-rc1", "2.4.4", true},
      {"dev", "1.0.0", false},
      {"v10.0.0", "9.9.9", true},
      {"v2.4.5", "2.4.x", false},
      {"0.4.0+614a0363", "0.4.0", true},
      {"0.4.0+614a0363", "0.3.9", true},
      {"0.4.0+614a0363", "0.4.1", false},
      {"0.4.0-rc1+614a0363", "0.4.0", false},
      {"0.4.0+614a-0363", "0.4.0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MarketClientCompatible(c.client, c.minimum), c.ok) << c.client << " vs " << c.minimum;
  }
}

// The version this build names itself by ("<project version>+<commit>"):
// a release asking for less installs, one asking for more is refused.
TEST_F(MarketServiceTest, TheBuildsOwnVersionMeetsAMinimumBelowItAndNotOneAbove) {
  const std::string version = buildinfo::Current().version;
  // A "dev" build has no numbers to compare, so the rest of the test would prove nothing.
  ASSERT_NE(version, "dev");
  auto parts = version.substr(0, version.find('+'));
  const size_t first = parts.find('.');
  const size_t second = parts.find('.', first + 1);
  ASSERT_NE(second, std::string::npos) << version;
  // stoi stops at the second dot, so only the middle number is read and raised: "0.4.0" gives
  // "0.5.0", which is above this build whatever its last number is.
  const std::string above =
      parts.substr(0, first) + "." + std::to_string(std::stoi(parts.substr(first + 1)) + 1) + ".0";
  // With an empty client version, the service must fall back to the version of the build, which
  // the checks below depend on.
  Configure({}, "");
  const int64_t skills = Rows("skills");

  Release r = Publish("r1", Files("one"));
  r.min_client_version = above;
  market_.PutRelease(r);
  EXPECT_EQ(Outcome(service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1")),
            "400 invalid_argument 请先更新 Zolvex，再安装这个技能")
      << version << " against " << above;
  EXPECT_EQ(Rows("skills"), skills);

  r.min_client_version = "0.0.1";
  market_.PutRelease(r);
  auto installed = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(installed) << Outcome(installed) << " for " << version;
  // A minimum equal to the build's own version, without the commit part, counts as met.
  r.min_client_version = parts;
  market_.PutRelease(r);
  auto release = service_->MarketRelease(Context::Background(), "m1", "r1");
  ASSERT_TRUE(release);
  EXPECT_FALSE(release->compatibility.has_value()) << version;
}

TEST_F(MarketServiceTest, ForkMakesAPrivateMarkdownCopyWithAShortenedName) {
  Publish("r1", Files("one"), std::string(80, 'n'));
  auto installed = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(installed) << installed.error().Text();
  auto fork = service_->ForkMarket("ws-1", installed->row.id);
  ASSERT_TRUE(fork) << fork.error().Text();
  EXPECT_NE(fork->row.id, installed->row.id);
  // The suffix is seven characters, a space, a dot, a space and four more, so the 80 letters are
  // cut to 72 and the result is 79. The count is in characters: the same name takes 88 bytes in
  // UTF-8.
  EXPECT_EQ(fork->row.name, std::string(72, 'n') + " · 我的改写");
  EXPECT_EQ(RuneCount(fork->row.name), 79u);
  EXPECT_TRUE(fork->row.is_private);
  EXPECT_EQ(fork->row.source_type, "markdown");
  // The fork has its own skill id and counts as Markdown, but its content is the same, and its
  // version still keeps the release it was made from.
  EXPECT_EQ(fork->row.content_hash, installed->row.content_hash);
  auto version = repository::SkillVersion(repo_, fork->row.current_version_id);
  ASSERT_TRUE(version);
  EXPECT_NE(version->market_release_json.find("\"releaseId\":\"r1\""), std::string::npos);
}

TEST_F(MarketServiceTest, RollbackRefusesAVersionWithAnUnreadableRelease) {
  Publish("r1", Files("one"));
  auto first = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r1");
  ASSERT_TRUE(first);
  Publish("r2", Files("two"));
  auto second = service_->InstallMarket(Context::Background(), "ws-1", "m1", "r2");
  ASSERT_TRUE(second);
  // The stored release is made unreadable directly in the table, since the service itself writes
  // valid JSON.
  Exec("UPDATE skill_versions SET market_release_json = '{bad' WHERE id = ?",
       {first->row.current_version_id});
  const std::string outcome =
      Outcome(service_->RollbackMarket("ws-1", first->row.id, first->row.current_version_id));
  EXPECT_TRUE(outcome.starts_with("读取技能市场版本资料失败: ")) << outcome;
  auto skill = repository::Skill(repo_, first->row.id);
  ASSERT_TRUE(skill);
  // The release has to be read before anything is switched, so the failed rollback leaves the
  // second version current.
  EXPECT_EQ(skill->current_version_id, second->row.current_version_id);
}

TEST_F(MarketServiceTest, BuiltinReleasesComeFirstAndStandInWhileTheMarketIsDown) {
  ASSERT_TRUE(OpenBuiltins());
  // A port that is bound but never listens: every connection is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  // The port stays zero from the initialisation, so the system picks a free one; getsockname then
  // reads back which one it was.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string down = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The socket stays open until the test ends. If it were closed earlier, another program could
  // take the port and answer on it.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  Configure({{kEnvZolvexSkillhubURL, down + "/api/zolvex/skillhub/v1"}});
  auto page1 = service_->MarketSearch(Context::Background(), "", 1, 20);
  ASSERT_TRUE(page1) << page1.error().Text();
  EXPECT_EQ(page1->total, 3);
  ASSERT_EQ(page1->items->size(), 3u);
  for (const skillhub::SearchItem& item : *page1->items) {
    EXPECT_EQ(item.verification, "unverified");
    EXPECT_EQ(item.compatibility.status, "supported");
    EXPECT_EQ(item.release_id, item.skill_id + "-" + item.version_label);
  }
  // The built-in releases belong to page one only, so a later page has nothing to show in place of
  // the market and reports the failure.
  EXPECT_EQ(Outcome(service_->MarketSearch(Context::Background(), "", 2, 20)),
            "503 market_unavailable 技能市场暂时无法连接，请稍后重试");
  auto catalog = service_->MarketCatalog(Context::Background(), "", 1, 20);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->total, 3);
  EXPECT_EQ(Outcome(service_->MarketCatalog(Context::Background(), "", 2, 20)),
            "503 market_unavailable 技能市场暂时无法连接，请稍后重试");

  // Installing a built-in release adds it without the network.
  const skillhub::Release builtin = page1->items->empty() ? Release{} : [&] {
    auto found = service_->MarketRelease(Context::Background(), page1->items->front().skill_id,
                                         page1->items->front().release_id);
    EXPECT_TRUE(found) << found.error().Text();
    return found ? *found : Release{};
  }();
  // Taken out of the workspace first, so that is_added afterwards is the work of the install. The
  // install names the release by its version label, which is accepted as well as the release id.
  ASSERT_TRUE(service_->SetSkillAdded("ws-1", builtin.skill_id, false));
  auto added = service_->InstallMarket(Context::Background(), "ws-1", builtin.skill_id,
                                       builtin.version_label);
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_TRUE(added->is_added);
  auto file = service_->MarketFile(Context::Background(), builtin.skill_id, builtin.release_id,
                                   "SKILL.md", 0, 0);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->encoding, "utf-8");
  EXPECT_TRUE(file->eof);
}

TEST_F(MarketServiceTest, MarketPagesDropItemsOfBuiltinSkillsAndCutPageOne) {
  ASSERT_TRUE(OpenBuiltins());
  auto builtins = service_->MatchingBuiltinMarketReleases("");
  ASSERT_EQ(builtins.size(), 3u);
  skillhub::SearchResult from_market;
  from_market.items.emplace();
  skillhub::SearchItem dup;
  dup.skill_id = builtins[0].skill_id;
  from_market.items->push_back(dup);
  // Together with the duplicate this makes a full page of 20 items from the market.
  for (int i = 0; i < 19; ++i) {
    skillhub::SearchItem item;
    item.skill_id = "m" + std::to_string(i);
    from_market.items->push_back(item);
  }
  from_market.total = 45;
  from_market.page = 1;
  from_market.page_size = 20;
  market_.PutEnvelope("search", skillhub::ToJson(from_market));
  // Page 0 and size 0 are sent to the market as page 1 and 20 items, as the query below shows.
  auto page = service_->MarketSearch(Context::Background(), "", 0, 0);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(market_.server().Requests().back().query,
            "capability=zolvex.zadavu&page=1&pageSize=20&q=&target=zolvex");
  ASSERT_EQ(page->items->size(), 20u);
  EXPECT_EQ(page->items->at(0).skill_id, builtins[0].skill_id);
  EXPECT_EQ(page->items->at(3).skill_id, "m0");
  // Three built-in releases and the 19 items left after dropping the duplicate make 22, cut to 20.
  // That leaves room for 17 market items, m0 to m16.
  EXPECT_EQ(page->items->back().skill_id, "m16");
  // The total adds the three built-in releases and takes off the one duplicate seen on this page,
  // giving 47.
  EXPECT_EQ(page->total, 45 + 3 - 1);
  auto later = service_->MarketSearch(Context::Background(), "", 2, 20);
  ASSERT_TRUE(later);
  // Page two gets no built-in releases in front, but the duplicate is still dropped, so 20 items
  // become 19.
  EXPECT_EQ(later->items->size(), 19u);
  EXPECT_EQ(later->items->front().skill_id, "m0");

  skillhub::Catalog catalog;
  catalog.items.emplace();
  Release dup_release;
  dup_release.skill_id = builtins[1].skill_id;
  catalog.items->push_back(dup_release);
  Release plain;
  plain.skill_id = "m-other";
  catalog.items->push_back(plain);
  catalog.total = 2;
  market_.PutEnvelope("catalog", skillhub::ToJson(catalog));
  auto cat = service_->MarketCatalog(Context::Background(), "", 1, 20);
  ASSERT_TRUE(cat);
  // The catalogue follows the same rule: two items less one duplicate, plus three built-in
  // releases, make four.
  ASSERT_EQ(cat->items->size(), 4u);
  EXPECT_EQ(cat->items->back().skill_id, "m-other");
  EXPECT_EQ(cat->total, 2 + 3 - 1);
}

TEST_F(MarketServiceTest, BuiltinReleasesFollowWhatIsStored) {
  ASSERT_TRUE(OpenBuiltins());
  auto all = service_->BuiltinMarketReleases();
  ASSERT_EQ(all.releases.size(), 3u);
  const Release first = all.releases[0];
  EXPECT_EQ(first.license, "CC0-1.0");
  EXPECT_EQ(first.source_url, kProductWebsiteURL);
  EXPECT_FALSE(first.author.empty());
  ASSERT_TRUE(first.requirements && first.showcase);
  // Present but empty, which differs from unset: the release states that it needs nothing.
  EXPECT_TRUE(first.requirements->empty());
  EXPECT_NE(skillhub::ReleaseJsonText(first).find(R"("showcase":[])"), std::string::npos);
  EXPECT_TRUE(first.published_at.ends_with("Z"));

  // By release id or by version label alone.
  EXPECT_TRUE(service_->FindBuiltinMarketRelease(first.skill_id, first.release_id));
  EXPECT_TRUE(service_->FindBuiltinMarketRelease(first.skill_id, first.version_label));
  EXPECT_FALSE(service_->FindBuiltinMarketRelease(first.skill_id, "9.9.9"));
  EXPECT_FALSE(service_->FindBuiltinMarketRelease("m1", first.release_id));

  // Case-insensitive across the joined name, description, author and id.
  EXPECT_EQ(service_->MatchingBuiltinMarketReleases("  ").size(), 3u);
  EXPECT_EQ(service_->MatchingBuiltinMarketReleases(ToUpperAscii(first.skill_id)).size(), 1u);
  // A blank author is offered as the house name, also for matching.
  Exec("UPDATE skills SET author_name = ' ' WHERE id = ?", {first.skill_id});
  // The row is changed under a running service, so the releases must be built from what is stored
  // now and not from a list kept since the start.
  EXPECT_EQ(service_->BuiltinMarketReleases().releases[0].author, "Zolvex 官方");
  // The query runs from the end of the author into the start of the id, so it can match only when
  // the fields are joined with a space and the house name is already filled in.
  EXPECT_EQ(service_->MatchingBuiltinMarketReleases("官方 " + first.skill_id.substr(0, 4)).size(),
            1u);
  EXPECT_TRUE(service_->MatchingBuiltinMarketReleases("no such words at all").empty());

  // A blank version label is offered as 1.0.0.
  Exec("UPDATE skills SET version_label = '  ' WHERE id = ?", {first.skill_id});
  auto relabelled = service_->FindBuiltinMarketRelease(first.skill_id, "1.0.0");
  ASSERT_TRUE(relabelled);
  // The release id is made from the skill id and the label as offered, so the filled-in label
  // shows up in it too.
  EXPECT_EQ(relabelled->release.release_id, first.skill_id + "-1.0.0");

  // A path of the package that the version's rows do not list.
  const auto found = service_->FindBuiltinMarketRelease(first.skill_id, first.release_id);
  ASSERT_TRUE(found);
  EXPECT_EQ(Outcome(service_->ReadBuiltinMarketFile(found->release, found->version, "not/listed.md",
                                                    0, 0)),
            "404 not_found 文件不在此发布版本清单中");
  // A limit of 2 is refused, while the limit of 0 used elsewhere in these tests is accepted.
  EXPECT_EQ(
      Outcome(service_->ReadBuiltinMarketFile(found->release, found->version, "SKILL.md", 0, 2)),
      "400 invalid_file_range 文件路径或读取范围无效");

  // A changed package breaks its file reads; a missing one drops the
  // release while the others stay.
  const fs::path package = service_->PackagePath(found->version.package_key);
  auto other = EncodeSkillArchive({{"SKILL.md", "# Changed\n"}});
  ASSERT_TRUE(other);
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before the next read opens it.
  std::ofstream(package, std::ios::binary | std::ios::trunc) << *other;
  EXPECT_EQ(
      Outcome(service_->ReadBuiltinMarketFile(found->release, found->version, "SKILL.md", 0, 0)),
      "502 file_integrity 文件内容与发布版本不符");
  fs::remove(package);
  auto rest = service_->BuiltinMarketReleases();
  ASSERT_EQ(rest.releases.size(), 2u);
  for (const Release& r : rest.releases) EXPECT_NE(r.skill_id, first.skill_id);
  // Everything above was answered from the store and the packages; the market was not asked once.
  EXPECT_EQ(market_.RequestCount(), 0u);
}

TEST_F(MarketServiceTest, MarketFilesAreReadThroughTheClient) {
  Publish("r1", Files("one"));
  auto chunk = service_->MarketFile(Context::Background(), "m1", "r1", "scripts/run.py", 0, 0);
  ASSERT_TRUE(chunk) << chunk.error().Text();
  EXPECT_EQ(chunk->content, "print('hi')\n");
  // The new bytes have the same length as the old ones and the release is not changed, so only the
  // digest in the manifest can show the difference.
  market_.PutFile("m1", "r1", "scripts/run.py", "print('ho')\n");
  EXPECT_EQ(
      Outcome(service_->MarketFile(Context::Background(), "m1", "r1", "scripts/run.py", 0, 0)),
      "502 file_integrity 文件内容与发布版本不符");
}

TEST_F(MarketServiceTest, MarketLockSerialisesOneUserOnly) {
  std::unique_lock<std::mutex> held = service_->LockMarket("ws-1");
  // Another user is not held up.
  std::jthread([&] { std::unique_lock<std::mutex> other = service_->LockMarket("ws-2"); }).join();
  std::atomic<bool> released{false};
  std::atomic<bool> saw_release{false};
  // A copy over the same data folder waits for the same lock.
  Service copy = service_->WithRepo(repo_);
  std::jthread waiter([&] {
    std::unique_lock<std::mutex> again = copy.LockMarket("ws-1");
    saw_release = released.load();
  });
  // Set before the unlock, so a waiter that had to wait for the lock is sure to see true when it
  // gets in. In the reverse order it could enter first and read false.
  released = true;
  held.unlock();
  waiter.join();
  EXPECT_TRUE(saw_release.load());
}

}  // namespace
}  // namespace zolvex::skills
