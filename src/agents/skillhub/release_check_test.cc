#include "agents/skillhub/release_check.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/verify.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/json.h"
#include "base/ziparchive/raw_zip_test_support.h"

namespace zolvex::skillhub {
namespace {

using ziparchive::RawMember;
using ziparchive::RawZip;

constexpr char kSkill[] = "---\nname: demo-skill\ndescription: Does a thing.\n---\n# Demo\n";

// A release whose manifest and digests match the files and the archive.
Release ReleaseFor(const FileMap& files, const std::string& archive) {
  Release r;
  r.skill_id = "s1";
  r.release_id = "r1";
  r.name = "demo-skill";
  r.files = std::vector<ReleaseFile>{};
  for (const auto& [path, content] : files) {
    r.files->push_back({path, Digest(content), static_cast<int64_t>(content.size()), ""});
  }
  r.content_hash = ContentDigest(files);
  r.archive_sha256 = Digest(archive);
  r.archive_bytes = static_cast<int64_t>(archive.size());
  return r;
}

std::vector<RawMember> Members(const FileMap& files) {
  std::vector<RawMember> out;
  for (const auto& [path, content] : files) out.emplace_back(path, content);
  return out;
}

std::string ArchiveVerdict(std::string_view archive, const Release& r) {
  auto got = VerifyArchive(archive, r);
  return got ? "accepted" : got.error().Text();
}

TEST(ContentDigest, DependsOnPathsAndContentsNotOnInsertionOrder) {
  FileMap a{{"b.txt", "2"}, {"SKILL.md", "1"}};
  FileMap b;
  b.emplace("SKILL.md", "1");
  b.emplace("b.txt", "2");
  EXPECT_EQ(ContentDigest(a), ContentDigest(b));
  // Worked by hand: the paths in byte order, each path and content closed by a zero byte.
  EXPECT_EQ(ContentDigest(a), Digest(std::string("SKILL.md\0"
                                                 "1\0"
                                                 "b.txt\0"
                                                 "2\0",
                                                 19)));
  EXPECT_NE(ContentDigest(a), ContentDigest(FileMap{{"c.txt", "2"}, {"SKILL.md", "1"}}));
  EXPECT_EQ(ContentDigest({}), Digest(""));
}

TEST(SkillName, AcceptsOnlyWhatTheAgentSkillsFormatAccepts) {
  const std::string n81(81, 'n');
  struct Case {
    std::string md;
    std::string want;
  };
  const std::vector<Case> cases = {
      {kSkill, "demo-skill"},
      {"---\nname: my skill\ndescription: d\n---\n", "my skill"},
      {"# 标题\n\nA body paragraph.\n", "标题"},
      {"", "SKILL.md 缺少元信息"},
      {"\xff\xfe", "SKILL.md 缺少元信息"},
      {"---\nname: x\ndescription: d\n", "SKILL.md 元信息无效"},
      {"---\nname: " + n81 + "\ndescription: d\n---\n",
       "SKILL.md 名称或简介不符合 Agent Skills 格式"},
      {"---\nname: x\n---\n", "SKILL.md 名称或简介不符合 Agent Skills 格式"},
      {"---\nname: \"a\\tb\"\ndescription: d\n---\n", "Skill 名称包含无效控制字符"},
  };
  for (const Case& c : cases) {
    auto got = SkillName(c.md);
    EXPECT_EQ(got ? *got : got.error().Text(), c.want) << c.md;
  }
}

TEST(VerifyArchive, ReturnsTheFilesOfAMatchingRelease) {
  const FileMap files{{"SKILL.md", kSkill}, {"scripts/run.sh", "echo hi\n"}, {"empty.txt", ""}};
  const std::string zip = RawZip(Members(files));
  auto got = VerifyArchive(zip, ReleaseFor(files, zip));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, files);
}

TEST(VerifyArchive, RefusesEveryMismatchWithItsOwnMessage) {
  const FileMap files{{"SKILL.md", kSkill}, {"a.txt", "alpha"}};
  const std::string zip = RawZip(Members(files));
  const Release good = ReleaseFor(files, zip);
  ASSERT_EQ(ArchiveVerdict(zip, good), "accepted");

  // The archive itself.
  EXPECT_EQ(ArchiveVerdict(zip + "x", good), "下载包大小或 SHA-256 与指定发布版本不符");
  Release wrong_digest = good;
  wrong_digest.archive_sha256 = Digest("other");
  EXPECT_EQ(ArchiveVerdict(zip, wrong_digest), "下载包大小或 SHA-256 与指定发布版本不符");

  // The manifest.
  Release no_files = good;
  no_files.files->clear();
  EXPECT_EQ(ArchiveVerdict(zip, no_files), "发布文件清单无效");
  for (const std::string& bad : {std::string("../a.txt"), std::string(".env.local"),
                                 std::string("keys/id_rsa"), std::string("A.TXT")}) {
    Release r = good;
    r.files->push_back({bad, Digest(""), 0, ""});
    EXPECT_EQ(ArchiveVerdict(zip, r), "发布文件路径、数量或大小无效") << bad;
  }
  Release huge = good;
  huge.files->push_back({"big.bin", Digest(""), kReleaseFilesLimit, ""});
  EXPECT_EQ(ArchiveVerdict(zip, huge), "发布文件路径、数量或大小无效");

  // Not a ZIP, or other entries than the manifest.
  const std::string junk = "not a zip at all";
  Release junk_release = good;
  junk_release.archive_bytes = static_cast<int64_t>(junk.size());
  junk_release.archive_sha256 = Digest(junk);
  EXPECT_EQ(ArchiveVerdict(junk, junk_release), "下载内容不是有效 ZIP");

  struct Case {
    std::string name;
    std::vector<RawMember> members;
    std::string want;
  };
  const std::string stray = "ZIP 含不在清单中的文件、链接或重复条目";
  std::vector<Case> cases = {
      {"missing entry", {RawMember("SKILL.md", kSkill)}, "ZIP 文件数量与清单不符"},
      {"extra folder entry",
       {RawMember("SKILL.md", kSkill), RawMember("a.txt", "alpha"), RawMember("dir/", "")},
       "ZIP 文件数量与清单不符"},
      {"unlisted name", {RawMember("SKILL.md", kSkill), RawMember("b.txt", "alpha")}, stray},
      {"repeated entry", {RawMember("SKILL.md", kSkill), RawMember("SKILL.md", kSkill)}, stray},
      {"encrypted entry",
       {RawMember("SKILL.md", kSkill), RawMember("a.txt", "alpha").Flags(0x0801)},
       stray},
      {"symlink from Unix",
       {RawMember("SKILL.md", kSkill), RawMember("a.txt", "alpha").Mode(0120777)},
       stray},
      {"folder attribute from MS-DOS",
       {RawMember("SKILL.md", kSkill), RawMember("a.txt", "alpha").Foreign(0x0014, 0x10)},
       stray},
      {"declared size differs from manifest",
       {RawMember("SKILL.md", kSkill), RawMember("a.txt", "alpha").Declared(4)},
       stray},
      {"content differs",
       {RawMember("SKILL.md", kSkill), RawMember("a.txt", "alphA")},
       "发布文件 a.txt 校验失败"},
  };
  for (Case& c : cases) {
    const std::string z = RawZip(c.members);
    Release r = good;
    r.archive_bytes = static_cast<int64_t>(z.size());
    r.archive_sha256 = Digest(z);
    EXPECT_EQ(ArchiveVerdict(z, r), c.want) << c.name;
  }
}

TEST(VerifyArchive, AnEntryThatLiesAboutItsSizeIsNeverTakenPastItsDeclaration) {
  // The directory says 5 bytes; the stream inflates to far more.
  const std::string long_body(1 << 20, 'x');
  const FileMap files{{"SKILL.md", kSkill}, {"a.txt", "xxxxx"}};
  const std::string zip =
      RawZip({RawMember("SKILL.md", kSkill), RawMember("a.txt", long_body).Declared(5)});
  Release r = ReleaseFor(files, zip);
  EXPECT_EQ(ArchiveVerdict(zip, r), "发布文件 a.txt 校验失败");
}

TEST(VerifyArchive, RefusesPrivateDataAnEmptySkillAndAWrongContentHash) {
  const std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\nabc\n";
  {
    const FileMap files{{"SKILL.md", kSkill}, {"notes.txt", pem}};
    const std::string zip = RawZip(Members(files));
    EXPECT_EQ(ArchiveVerdict(zip, ReleaseFor(files, zip)), "发布文件 notes.txt 含敏感凭据或私钥");
  }
  {
    const FileMap files{{"SKILL.md", ""}, {"a.txt", "alpha"}};
    const std::string zip = RawZip(Members(files));
    EXPECT_EQ(ArchiveVerdict(zip, ReleaseFor(files, zip)), "技能正文或内容摘要无效");
  }
  {
    const FileMap files{{"SKILL.md", kSkill}};
    const std::string zip = RawZip(Members(files));
    Release r = ReleaseFor(files, zip);
    r.content_hash = ContentDigest({{"OTHER.md", kSkill}});
    EXPECT_EQ(ArchiveVerdict(zip, r), "技能正文或内容摘要无效");
  }
  {
    const FileMap files{{"SKILL.md", "---\nname: x\n"}};
    const std::string zip = RawZip(Members(files));
    EXPECT_EQ(ArchiveVerdict(zip, ReleaseFor(files, zip)), "SKILL.md 元信息无效");
  }
}

class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(market_.server().ok());
    network_ = MarketTestNetwork(&own_ports_);
  }
  Client NewClient(std::map<std::string, std::string, std::less<>> env = {}) {
    auto c = Client::New(market_.BaseURL(), {.network = network_.get(), .env = FixedEnv(env)});
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  Release Sample() {
    Release r;
    r.skill_id = "s1";
    r.release_id = "r1";
    r.name = "demo";
    return r;
  }
  void Serve(const boost::json::value& data) {
    market_.PutEnvelope("skills/s1/releases/r1/discovery", data);
  }

  FakeMarket market_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
};

TEST_F(DiscoverTest, SendsTheQueryInKeyOrderAndFillsUnverified) {
  boost::json::object data;
  data["release"] = ToJson(Sample());
  Serve(data);
  auto got = NewClient().Discover(Context::Background(), "s1", "r1", "codex", {"a b", ""});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->release, Sample());
  EXPECT_EQ(got->compatibility.status, "unverified");
  EXPECT_EQ(got->verification, "unverified");
  auto requests = market_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "capability=a+b&capability=&target=codex");
  EXPECT_EQ(requests[0].Header("Authorization"), "");
}

TEST_F(DiscoverTest, RefusesAnotherReleaseABadIdAndAnUntrustedSignature) {
  Release other = Sample();
  other.release_id = "r2";
  boost::json::object data;
  data["release"] = ToJson(other);
  data["compatibility"] = boost::json::object{{"status", "supported"}};
  data["verification"] = "verified";
  Serve(data);
  auto got = NewClient().Discover(Context::Background(), "s1", "r1", "", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "技能市场返回了其他发布版本");

  auto bad = NewClient().Discover(Context::Background(), "s1", "../r1", "", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "必须指定有效的技能和发布版本");

  TestSigner signer;
  data["release"] = ToJson(Sample());  // unsigned
  Serve(data);
  auto unsigned_release = NewClient({{kEnvZolvexSkillhubTrustedKeys, signer.KeySet()}})
                              .Discover(Context::Background(), "s1", "r1", "", {});
  ASSERT_FALSE(unsigned_release);
  EXPECT_EQ(unsigned_release.error().Text(), "技能版本缺少可信签名");

  data["release"] = ToJson(signer.Signed(Sample()));
  Serve(data);
  auto signed_release = NewClient({{kEnvZolvexSkillhubTrustedKeys, signer.KeySet()}})
                            .Discover(Context::Background(), "s1", "r1", "", {});
  ASSERT_TRUE(signed_release) << signed_release.error().Text();
  EXPECT_EQ(signed_release->compatibility.status, "supported");
  EXPECT_EQ(signed_release->verification, "verified");

  auto missing = NewClient().Discover(Context::Background(), "s1", "r9", "", {});
  ASSERT_FALSE(missing);
  ASSERT_NE(FindMarketError(missing.error()), nullptr);
  EXPECT_EQ(FindMarketError(missing.error())->status, 404);
}

}  // namespace
}  // namespace zolvex::skillhub
