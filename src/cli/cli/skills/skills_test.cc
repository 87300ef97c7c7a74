/*
 * Runs skills commands against a fake market and checks their output, errors and what they leave
 * on disk. The command fixture publishes one release, s1/r1, and RunSkills gives each run its own
 * HOME and market address and gathers the result in an Outcome. Tests that change the release, the
 * archive or the compatibility call Serve again, because the discovery record is built at that
 * moment. Later tests call InstallDestination, WriteRelease and the state-file functions directly,
 * so path, file-mode and lock rules can be checked without a market request.
 */
#include "cli/cli/skills/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "agents/skillhub/release_check.h"
#include "agents/skillhub/verify.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/temp_dir.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "cli/cli/cli.h"
#include "cli/cli/skills/local_files.h"
#include "cli/cli/standalone/standalone.h"

namespace zolvex::skillhubcli {
namespace {

namespace fs = std::filesystem;
using skillhub::FakeMarket;
using skillhub::FileMap;
using skillhub::Release;
using ziparchive::RawMember;
using ziparchive::RawZip;

constexpr char kSkill[] =
    "---\nname: demo-skill\ndescription: Does a <thing> & more.\n---\n# Demo\n";

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as "", so an
// empty result does not tell a missing file from an empty one.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below root, path relative to root, with its bytes and mode.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  // A missing root and an empty one both give an empty map, so Tree(x).empty() proves that nothing
  // was written below x, not that x is absent.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat gives the mode of a link itself, not of its target.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    char mode[8];
    // The mask drops the file type bits and leaves at most four octal digits, which fit the
    // buffer: a regular file with mode 0100600 prints as "600". Folders get an entry too, with
    // nothing after the colon, such as "700:".
    std::snprintf(mode, sizeof(mode), "%o", st.st_mode & 07777);
    out[fs::relative(e.path(), root).string()] =
        std::string(mode) + ":" + (e.is_regular_file() ? ReadAll(e.path()) : std::string());
  }
  return out;
}

// What one run left behind. After a plain error, `error` keeps its defaults, code 1 and reason "",
// so tests recognise a plain error by the empty reason and read its message from `text`.
struct Outcome {
  bool ok = false;
  std::string out;
  Error error;  // when not ok and a skills error
  std::string text;
};

class SkillsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a market
    // server.
    ASSERT_TRUE(market_.server().ok());
    network_ = skillhub::MarketTestNetwork(&own_ports_);
    home_ = tmp_.path() / "home";
    // Home starts out empty, so an empty Tree(home_) after a refused install shows that not even a
    // .codex or .claude folder was made.
    fs::create_directories(home_);
    PublishRelease(FileMap{{"SKILL.md", kSkill}, {"scripts/run.sh", "echo hi\n"}});
  }

  // Serves discovery and the archive of release s1/r1 made of files.
  void PublishRelease(const FileMap& files, std::vector<RawMember> members = {},
                      std::string compatibility = "supported") {
    // Without explicit members the archive holds exactly the listed files. Passing members lets a
    // test build an archive whose entries differ from the list while its size and SHA-256 still
    // match, so the refusal must come from the entries themselves.
    if (members.empty()) {
      for (const auto& [p, c] : files) members.emplace_back(p, c);
    }
    archive_ = RawZip(members);
    release_ = Release{};
    release_.skill_id = "s1";
    release_.release_id = "r1";
    release_.name = "demo-skill";
    release_.requirements = std::vector<std::string>{};
    // The list has to be set before the loop below reaches through it with ->.
    release_.files = std::vector<skillhub::ReleaseFile>{};
    for (const auto& [p, c] : files) {
      release_.files->push_back({p, skillhub::Digest(c), static_cast<int64_t>(c.size()), ""});
    }
    release_.content_hash = skillhub::ContentDigest(files);
    // Both archive fields are taken from the finished zip. Changing archive_ afterwards without
    // updating them creates a mismatch: one appended "x" makes the download one byte longer than
    // archive_bytes.
    release_.archive_sha256 = skillhub::Digest(archive_);
    release_.archive_bytes = static_cast<int64_t>(archive_.size());
    release_.download_url = market_.At("archives/s1-r1.zip");
    compatibility_ = std::move(compatibility);
    Serve();
  }
  void Serve() {
    // The record is a snapshot of release_ and compatibility_. A later change to either does not
    // show in it until Serve runs again.
    boost::json::object d;
    d["release"] = skillhub::ToJson(release_);
    d["compatibility"] = boost::json::object{{"status", compatibility_}};
    d["verification"] = "unverified";
    market_.PutEnvelope("skills/s1/releases/r1/discovery", d);
    // This path has to agree with the one in download_url, or the client would ask for an archive
    // that is not served.
    market_.PutRaw("archives/s1-r1.zip", archive_);
  }

  // Holds only these two variables, so a CODEX_HOME or CLAUDE_CONFIG_DIR set on the machine
  // running the tests cannot redirect an install out of the temporary home.
  std::map<std::string, std::string, std::less<>> Env() {
    return {{"HOME", home_.string()}, {"ZOLVEX_SKILLHUB_URL", market_.BaseURL()}};
  }

  Outcome RunSkills(std::vector<std::string> args,
                    std::map<std::string, std::string, std::less<>> env = {}) {
    // An empty map stands for the default environment, so a run with no variables at all cannot be
    // requested through this helper.
    if (env.empty()) env = Env();
    std::FILE* out = std::tmpfile();
    Status st = skillhubcli::Run(Context::Background(), args, out,
                                 Options{.env = FixedEnv(env), .network = network_.get()});
    Outcome o;
    // The same stream is written by the command and then read here. C requires a flush or a
    // reposition between the two directions, and the rewind also takes reading back to the start.
    std::fflush(out);
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), out)) > 0) o.out.append(buf, n);
    std::fclose(out);
    o.ok = static_cast<bool>(st);
    if (!st) {
      o.text = st.error().Text();
      // FindError gives null for a plain error, which leaves o.error at its defaults. Otherwise
      // the pointer leads into the detail of st's error, so the value is copied before st goes out
      // of scope.
      if (const Error* e = FindError(st.error())) o.error = *e;
    }
    return o;
  }

  // With the default environment this installs to .codex/skills/demo-skill below home_. The extra
  // words go after the fixed ones, as with "--capabilities", "a".
  Outcome Install(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"install", "s1",    "--release", "r1",
                                     "--agent", "codex", "--scope",   "user"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunSkills(args);
  }

  // Declared first and so destroyed last: the folder that home_ points into outlives the other
  // members.
  testing::TempDir tmp_;
  fs::path home_;
  FakeMarket market_;
  // Must stay above network_, which is created with its address. Members are destroyed in reverse
  // order, so the network goes first.
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  Release release_;
  std::string archive_;
  std::string compatibility_;
};

TEST(SkillsParse, FollowsTheFlagTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "" for accepted
  };
  // An option that needs a value does not take a following "--json" as that value. Repeating
  // --target is refused but repeating the plain flag --json is not, and names are case-sensitive,
  // so "--Help" is unknown. A single dash, as in "-x", makes an ordinary word.
  const std::vector<Case> cases = {
      {{"show", "s1", "--release"}, "缺少 --release 的值"},
      {{"show", "s1", "--release", "--json"}, "缺少 --release 的值"},
      {{"search", "--target", "a", "--target", "b"}, "参数重复：--target"},
      {{"search", "--json", "--json"}, ""},
      {{"search", "--Help"}, "未知参数：--Help"},
      {{"search", "-x", "q"}, ""},
      {{"--market", "x"}, ""},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.args[1];
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
    // Checked with ASSERT because the next two lines dereference the pointer.
    ASSERT_NE(FindError(got.error()), nullptr);
    EXPECT_EQ(FindError(got.error())->reason, "invalid_arguments");
    EXPECT_EQ(FindError(got.error())->code, 2);
  }
  auto parsed = Parse({"search", "-x", "q", "--release", "", "--json"});
  ASSERT_TRUE(parsed);
  // The command itself is not among the positional words. An empty string counts as a given value
  // for --release, unlike a missing one, and a flag without a value is stored as "true". Refusing
  // the empty release is left to the command, as the show cases further down check.
  EXPECT_EQ(parsed->positional, (std::vector<std::string>{"-x", "q"}));
  EXPECT_EQ(parsed->options.at("release"), "");
  EXPECT_EQ(parsed->options.at("json"), "true");
  EXPECT_EQ(Parse({})->command, "help");
  // The first word is taken as the command even when it looks like an option.
  EXPECT_EQ(Parse({"--market", "x"})->command, "--market");
}

TEST_F(SkillsCommandTest, UsageAndLocalRefusalsNeverReachTheMarket) {
  // Help wins wherever it stands: "search x --help" prints the same usage text as no words at all,
  // and succeeds.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"search", "x", "--help"}}) {
    Outcome o = RunSkills(args);
    ASSERT_TRUE(o.ok) << o.text;
    EXPECT_TRUE(o.out.starts_with("zolvex skills — 无需运行 Zolvex 的技能市场客户端\n\nsearch"));
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 15);
  }
  struct Case {
    std::vector<std::string> args;
    std::string reason;
    std::string message;
  };
  // Page sizes stop at 20: 21 is refused here, while the search test below sends 20 and gets its
  // page. Pages start at 1, a number that does not parse gives the same refusal, and show wants
  // exactly one skill ID and a release that is not empty.
  const std::vector<Case> cases = {
      {{"search", "x", "--page-size", "21"}, "invalid_pagination", "分页参数无效"},
      {{"search", "x", "--page", "0"}, "invalid_pagination", "分页参数无效"},
      {{"search", "x", "--page", "two"}, "invalid_pagination", "分页参数无效"},
      {{"show", "s1"}, "release_required", "请指定技能 ID 和 --release 发布版本 ID"},
      {{"show", "s1", "s2", "--release", "r1"},
       "release_required",
       "请指定技能 ID 和 --release 发布版本 ID"},
      {{"show", "s1", "--release", ""},
       "release_required",
       "请指定技能 ID 和 --release 发布版本 ID"},
      {{"nope"}, "unknown_command", "未知技能命令：nope"},
  };
  for (const Case& c : cases) {
    Outcome o = RunSkills(c.args);
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error.code, 2) << c.message;
    EXPECT_EQ(o.error.reason, c.reason);
    EXPECT_EQ(o.error.message, c.message);
  }
  // Covers the help runs and the refused commands together, so a check moved behind the first
  // request would fail here.
  EXPECT_EQ(market_.RequestCount(), 0u);

  // An untrusted market address fails before the command is looked at.
  Outcome bad = RunSkills({"nope", "--market", "http://example.com/m"});
  ASSERT_FALSE(bad.ok);
  // The empty reason marks a plain error. Had the command been looked at first, "nope" would have
  // given unknown_command.
  EXPECT_EQ(bad.error.reason, "");
  EXPECT_EQ(bad.text, "技能市场地址必须是可信 HTTPS 服务");
}

TEST_F(SkillsCommandTest, SearchSendsTheQueryAndCapabilitiesAndPrintsThePage) {
  boost::json::object page;
  page["items"] = boost::json::array{};
  page["total"] = 0;
  page["page"] = 2;
  page["pageSize"] = 20;
  page["target"] = "codex";
  market_.PutEnvelope("search", page);
  Outcome o = RunSkills({"search", "video", "cut", "--page", "2", "--page-size", "20", "--target",
                         "codex", "--capabilities", " a, b ,"});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.out, "{\"items\":[],\"total\":0,\"page\":2,\"pageSize\":20,\"target\":\"codex\"}\n");
  auto requests = market_.server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The words are joined with a space, which is encoded as "+". " a, b ," is split at the commas
  // and each part trimmed, giving "a", "b" and an empty last part that is still sent. The
  // parameters come out ordered by name.
  EXPECT_EQ(requests[0].query,
            "capability=a&capability=b&capability=&page=2&pageSize=20&q=video+cut&target=codex");
}

TEST_F(SkillsCommandTest, ShowPrintsTheDiscoveryRecordWithHtmlEscapes) {
  release_.description = "a <b> & c";
  Serve();
  Outcome o = RunSkills({"show", "s1", "--release", "r1"});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_TRUE(o.out.starts_with("{\"release\":{\"skillId\":\"s1\",\"name\":\"demo-skill\""))
      << o.out;
  EXPECT_NE(o.out.find("a \\u003cb\\u003e \\u0026 c"), std::string::npos);
  // The served record has no "reasons", yet the output shows it as null: the record is read into
  // its own type and written out again, not passed through as received.
  EXPECT_TRUE(o.out.ends_with(
      "\"compatibility\":{\"status\":\"supported\",\"reasons\":null},\"verification\":"
      "\"unverified\"}\n"))
      << o.out;
}

TEST_F(SkillsCommandTest, InstallWritesTheVerifiedFilesOnceAndNeverOverwrites) {
  Outcome o = Install();
  ASSERT_TRUE(o.ok) << o.text;
  const fs::path dest = home_ / ".codex" / "skills" / "demo-skill";
  auto printed = ParseJson(o.out);
  ASSERT_TRUE(printed) << o.out;
  // Sorting the keys on both sides makes this comparison independent of order. The order actually
  // printed is checked separately below.
  EXPECT_EQ(WriteJson(*printed, {.sort_keys = true}),
            WriteJson(boost::json::object{{"activated", false},
                                          {"contentHash", release_.content_hash},
                                          {"installed", true},
                                          {"integrity", "origin-and-content-digests"},
                                          {"path", dest.string()},
                                          {"releaseId", "r1"},
                                          {"skillId", "s1"},
                                          {"verification", "unverified"}},
                      {.sort_keys = true}));
  EXPECT_TRUE(o.out.starts_with("{\"activated\":false,\"contentHash\":"));  // sorted keys

  // Kept as the reference for the second install, which must leave modes and bytes exactly like
  // this.
  auto tree = Tree(dest);
  EXPECT_EQ(tree.at("SKILL.md"), std::string("600:") + kSkill);
  EXPECT_EQ(tree.at("scripts"), "700:");
  EXPECT_EQ(tree.at("scripts/run.sh"), "600:echo hi\n");
  // The four entries are SKILL.md, the scripts folder, scripts/run.sh and .zolvex-install.json.
  EXPECT_EQ(tree.size(), 4u);  // and the install record
  const std::string record = ReadAll(dest / ".zolvex-install.json");
  EXPECT_TRUE(record.starts_with("{\n  \"activated\": false,\n  \"market\": \"" +
                                 market_.BaseURL() + "\",\n  \"release\": {\n"))
      << record;
  EXPECT_FALSE(record.ends_with("\n"));
  auto parsed = ParseJson(record);
  ASSERT_TRUE(parsed);
  // The record keeps the whole release: reading it back gives a value equal to the published one,
  // not just its IDs.
  EXPECT_EQ(*skillhub::ReleaseFromJson(parsed->as_object().at("release")), release_);

  // A second install leaves the first byte for byte and leaves no trace.
  Outcome again = Install();
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.error.code, 4);
  EXPECT_EQ(again.error.reason, "destination_exists");
  EXPECT_EQ(again.error.message, "目标已存在，原文件已保留；请选择新的目标目录");
  EXPECT_EQ(Tree(dest), tree);
  // The parent holds demo-skill plus its four entries, five in all. A temporary folder or lock
  // file left beside it would raise the count.
  EXPECT_EQ(Tree(dest.parent_path()).size(), tree.size() + 1);  // the folder itself, no leftovers

  // A lock file left behind blocks the install.
  fs::remove_all(dest);
  // The lock sits beside the destination as demo-skill.zolvex-lock, and its mere presence counts,
  // even when empty. The destination was removed first, since otherwise the run could stop at
  // destination_exists and never show the lock's effect.
  std::ofstream(dest.string() + ".zolvex-lock").close();
  Outcome locked = Install();
  ASSERT_FALSE(locked.ok);
  EXPECT_EQ(locked.error.code, 4);
  EXPECT_EQ(locked.error.reason, "install_conflict");
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(SkillsCommandTest, AnArchiveThatDoesNotMatchWritesNothing) {
  archive_ += "x";  // one byte longer than archiveBytes
  // Serves the longer archive while release_ keeps the old size and digest.
  Serve();
  Outcome o = Install();
  ASSERT_FALSE(o.ok);
  EXPECT_EQ(o.error.code, 4);
  EXPECT_EQ(o.error.reason, "archive_integrity");
  EXPECT_EQ(o.error.message, "下载包大小或 SHA-256 与指定发布版本不符");
  EXPECT_TRUE(Tree(home_).empty());

  const FileMap files{{"SKILL.md", kSkill}, {"a.txt", "alpha"}};
  for (RawMember bad :
       {RawMember("a.txt", "alpha").Flags(0x0801), RawMember("a.txt", "alpha").Mode(0120777)}) {
    // The file list names a.txt with the right content, and size and SHA-256 are computed from
    // this very archive. Only the flags or the mode of the entry can therefore cause the refusal.
    PublishRelease(files, {RawMember("SKILL.md", kSkill), bad});
    Outcome refused =
        RunSkills({"fetch", "s1", "--release", "r1", "--output", (tmp_.path() / "out").string()});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error.reason, "archive_integrity");
    EXPECT_EQ(refused.error.message, "ZIP 含不在清单中的文件、链接或重复条目");
    EXPECT_FALSE(fs::exists(tmp_.path() / "out"));
  }
}

TEST_F(SkillsCommandTest, FetchWritesWhereAskedAndNeedsAnOutput) {
  Outcome missing = RunSkills({"fetch", "s1", "--release", "r1"});
  ASSERT_FALSE(missing.ok);
  // The missing --output is reported only after the release has been fetched, so a refusal of the
  // release itself would come first. The request count below pins that order.
  EXPECT_EQ(missing.error.reason, "output_required");
  EXPECT_EQ(missing.error.message, "fetch 需要 --output 目标目录");
  EXPECT_EQ(market_.RequestCount(), 2u);  // discovery and download happened
  EXPECT_TRUE(Tree(home_).empty());

  // Neither "deep" nor "out" exists yet, so fetch has to create the parent folders as well.
  const fs::path out = tmp_.path() / "deep" / "out";
  Outcome o = RunSkills({"fetch", "s1", "--release", "r1", "--output", out.string()});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_NE(o.out.find("\"installed\":false"), std::string::npos);
  EXPECT_EQ(ReadAll(out / "scripts" / "run.sh"), "echo hi\n");
}

TEST_F(SkillsCommandTest, WithTrustedKeysOnlyASignedReleaseInstalls) {
  skillhub::TestSigner signer;
  auto env = Env();
  // Setting trusted keys makes a signature mandatory. Without them the same unsigned release
  // installs, as the install test shows.
  env[kEnvZolvexSkillhubTrustedKeys] = signer.KeySet();
  const std::vector<std::string> args = {"install", "s1",          "--release", "r1",
                                         "--agent", "claude-code", "--scope",   "user"};
  Outcome unsigned_release = RunSkills(args, env);
  ASSERT_FALSE(unsigned_release.ok);
  EXPECT_EQ(unsigned_release.error.reason, "");  // a plain error: exit 1
  EXPECT_EQ(unsigned_release.text, "技能版本缺少可信签名");
  EXPECT_TRUE(Tree(home_).empty());

  release_ = signer.Signed(release_);
  // The signed release has to be served again, or the market would go on answering with the
  // unsigned record. The archive is unchanged.
  Serve();
  Outcome o = RunSkills(args, env);
  ASSERT_TRUE(o.ok) << o.text;
  auto record =
      ParseJson(ReadAll(home_ / ".claude" / "skills" / "demo-skill" / ".zolvex-install.json"));
  ASSERT_TRUE(record);
  // Comparing with the signed release_ checks that the signed record, as served, is what the
  // install record keeps.
  EXPECT_EQ(*skillhub::ReleaseFromJson(record->as_object().at("release")), release_);
}

TEST_F(SkillsCommandTest, InstallChecksCompatibilityRequirementsAndClientVersion) {
  struct Case {
    std::string status;
    std::vector<std::string> requirements;
    std::string min_version;
    std::string reason;
    std::string message;
  };
  // An empty status is refused just like "partial". In the third case "a" is offered and "shell"
  // is not, so only "shell" is named. In the last case the capabilities are met, and the minimum
  // client version alone stops the install.
  const std::vector<Case> cases = {
      {"",
       {},
       "",
       "capability_check_required",
       "目标助手尚不满足这个版本声明的使用要求，请先检查详情"},
      {"partial",
       {},
       "",
       "capability_check_required",
       "目标助手尚不满足这个版本声明的使用要求，请先检查详情"},
      {"supported",
       {"a", "shell"},
       "",
       "capability_check_required",
       "目标助手缺少声明的能力：shell"},
      {"supported",
       {"a"},
       "1.2",
       "client_version_unverified",
       "该技能要求特定客户端版本，请先在目标应用确认兼容性"},
  };
  for (const Case& c : cases) {
    // Each case sets all three fields, so nothing carries over from the case before it.
    compatibility_ = c.status;
    release_.requirements = c.requirements;
    release_.min_client_version = c.min_version;
    Serve();
    Outcome o = Install({"--capabilities", "a"});
    ASSERT_FALSE(o.ok);
    EXPECT_EQ(o.error.code, 2);
    EXPECT_EQ(o.error.reason, c.reason);
    EXPECT_EQ(o.error.message, c.message);
  }
  EXPECT_TRUE(Tree(home_).empty());
}

TEST_F(SkillsCommandTest, MarketRefusalsKeepReasonAndRetryAfter) {
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/skills/s1/releases/r1/discovery",
                          [](const testing::FakeRequest&) {
                            auto r = skillhub::RefusalResponse(429, "rate_limited", "");
                            r.headers.emplace_back("Retry-After", "30");
                            return r;
                          });
  Outcome limited = RunSkills({"show", "s1", "--release", "r1"});
  ASSERT_FALSE(limited.ok);
  EXPECT_EQ(limited.error.code, 9);
  EXPECT_EQ(limited.error.reason, "rate_limited");
  // The market sent an empty message, so the client's own text stands in. The program test below
  // sends a message, and that one is kept.
  EXPECT_EQ(limited.error.message, "技能市场请求失败");
  EXPECT_EQ(limited.error.retry_after, "30");

  Outcome missing = RunSkills({"show", "s1", "--release", "r9"});
  ASSERT_FALSE(missing.ok);
  // Nothing is served for r9. That refusal maps to exit code 3, while the 429 above maps to 9, and
  // retry_after stays empty without the header.
  EXPECT_EQ(missing.error.code, 3);
  EXPECT_EQ(missing.error.retry_after, "");

  // Another release in the reply is a plain error (exit 1).
  Release other = release_;
  other.release_id = "r2";
  boost::json::object d;
  d["release"] = skillhub::ToJson(other);
  // The request asks for r2x but the record inside says r2. The two must match exactly; a common
  // beginning is not enough.
  market_.PutEnvelope("skills/s1/releases/r2x/discovery", d);
  Outcome swapped = RunSkills({"show", "s1", "--release", "r2x"});
  ASSERT_FALSE(swapped.ok);
  EXPECT_EQ(swapped.error.reason, "");
  EXPECT_EQ(swapped.text, "技能市场返回了其他发布版本");
}

TEST_F(SkillsCommandTest, TheProgramReportsExitCodesAndRetryAfterDetails) {
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/skills/s1/releases/r1/discovery",
                          [](const testing::FakeRequest&) {
                            auto r = skillhub::RefusalResponse(429, "rate_limited", "慢一点");
                            r.headers.emplace_back("Retry-After", "30");
                            return r;
                          });
  // Goes through cli::Main instead of Run, so it also covers how an Error becomes an exit code and
  // a JSON object. At most 4096 bytes of output are read, enough for these short replies.
  auto run = [&](std::vector<std::string> args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    int code = cli::Main(args, FixedEnv(Env()), cli::Io{out, err}, "1.0", cli::RunStandalone);
    std::rewind(out);
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof(buf), out);
    std::fclose(out);
    std::fclose(err);
    return std::make_pair(code, std::string(buf, n));
  };
  auto [code, out] = run({"skills", "show", "s1", "--release", "r1", "--json"});
  EXPECT_EQ(code, 9);
  // With --json the refusal is printed as one object with sorted keys, and Retry-After appears
  // under "details". The code is given both as "code" and as "exitCode".
  EXPECT_EQ(out,
            "{\"code\":9,\"details\":{\"retryAfter\":\"30\"},\"exitCode\":9,\"message\":\"慢一点\","
            "\"reason\":\"rate_limited\"}\n");
  auto [usage_code, usage] = run({"skills"});
  EXPECT_EQ(usage_code, 0);
  EXPECT_TRUE(usage.starts_with("zolvex skills — "));
  auto [missing_code, missing] = run({"skills", "show", "s1", "--release", "r9", "--json"});
  EXPECT_EQ(missing_code, 3);
  auto [usage_error, ignored] = run({"skills", "search", "x", "--page-size", "21"});
  EXPECT_EQ(usage_error, 2);
}

TEST_F(SkillsCommandTest, InstallFoldersFollowAgentScopeAndEnvironment) {
  const Release r = release_;
  const FileMap files{{"SKILL.md", kSkill}};
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  const std::string home = home_.string();
  // An empty CODEX_HOME counts as unset. A set one replaces the whole ~/.codex part, so "/x/codex"
  // gives /x/codex/skills/demo-skill. In project scope codex uses .agents, not .codex, and the
  // project cases pass no HOME, so that scope must not depend on it.
  const std::vector<Case> cases = {
      {{"--agent", "codex", "--scope", "user"},
       {{"HOME", home}},
       home + "/.codex/skills/demo-skill"},
      {{"--agent", "codex", "--scope", "user"},
       {{"HOME", home}, {"CODEX_HOME", ""}},
       home + "/.codex/skills/demo-skill"},
      {{"--agent", "codex", "--scope", "user"},
       {{"HOME", home}, {"CODEX_HOME", "/x/codex"}},
       "/x/codex/skills/demo-skill"},
      {{"--agent", "claude-code", "--scope", "user"},
       {{"HOME", home}},
       home + "/.claude/skills/demo-skill"},
      {{"--agent", "claude-code", "--scope", "user"},
       {{"HOME", home}, {"CLAUDE_CONFIG_DIR", "/c"}},
       "/c/skills/demo-skill"},
      {{"--agent", "codex", "--scope", "project", "--project", "/p"},
       {},
       "/p/.agents/skills/demo-skill"},
      {{"--agent", "claude-code", "--scope", "project", "--project", "/p"},
       {},
       "/p/.claude/skills/demo-skill"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"install", "s1"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto args = Parse(argv);
    ASSERT_TRUE(args);
    // Only the path is worked out here. The test creates neither /x/codex nor /p.
    auto got = InstallDestination(*args, r, files, FixedEnv(c.env));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->string(), c.want);
  }

  auto parse = [](std::vector<std::string> a) { return *Parse(a); };
  // Reduces a result to one string: "accepted", the reason of a skills error, or the text of a
  // plain error.
  auto refusal = [&](const Arguments& a, const Release& rel, const FileMap& f) {
    auto got = InstallDestination(a, rel, f, FixedEnv({{"HOME", home}}));
    if (got) return std::string("accepted");
    const Error* e = FindError(got.error());
    return e ? e->reason : got.error().Text();
  };
  // Agent names are matched exactly, so the capital in "Codex" is enough for a refusal.
  EXPECT_EQ(refusal(parse({"install", "--agent", "Codex", "--scope", "user"}), r, files),
            "agent_required");
  EXPECT_EQ(refusal(parse({"install", "--agent", "codex"}), r, files), "scope_required");
  Release bad_id = r;
  bad_id.skill_id = "-x";
  // The skill ID is checked even though SKILL.md supplies a usable folder name, demo-skill, which
  // would make the ID unnecessary here.
  EXPECT_EQ(refusal(parse({"install", "--agent", "codex", "--scope", "user"}), bad_id, files),
            "invalid_skill_id");

  // Names that make no safe folder name give way to the skill id.
  const Arguments user = parse({"install", "--agent", "codex", "--scope", "user"});
  for (const std::string& name : {std::string("a/b"), std::string("demo."), std::string("..")}) {
    // The folder name is read from the front matter of SKILL.md, not from release_.name, which
    // stays demo-skill throughout.
    const FileMap f{{"SKILL.md", "---\nname: \"" + name + "\"\ndescription: d\n---\n"}};
    auto got = InstallDestination(user, r, f, FixedEnv({{"HOME", home}}));
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    EXPECT_EQ(got->filename().string(), "s1") << name;
  }
  // Spaces alone do not make a name unusable: it is kept as written, with no fallback to the ID.
  const FileMap spaced{{"SKILL.md", "---\nname: my demo skill\ndescription: d\n---\n"}};
  EXPECT_EQ(InstallDestination(user, r, spaced, FixedEnv({{"HOME", home}}))->filename().string(),
            "my demo skill");
}

TEST(WriteRelease, RefusesWhatIsThereAndLeavesNothingOfAFailedWrite) {
  testing::TempDir tmp;
  Release r;
  r.skill_id = "s1";
  const FileMap files{{"SKILL.md", kSkill}};

  // A link, even a dangling one, counts as something there; it is not followed.
  const fs::path link = tmp.path() / "link";
  fs::create_symlink(tmp.path() / "nowhere", link);
  auto linked = WriteRelease(link, files, r, "http://127.0.0.1:1/m");
  ASSERT_FALSE(linked);
  EXPECT_EQ(FindError(linked.error())->reason, "destination_exists");
  // Following the link would have created its target, so the target's absence shows that nothing
  // was written through it.
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
  // An existing folder is refused even when empty, so a caller must not create the destination
  // beforehand.
  fs::create_directory(tmp.path() / "empty");
  auto empty = WriteRelease(tmp.path() / "empty", files, r, "http://127.0.0.1:1/m");
  ASSERT_FALSE(empty);
  EXPECT_EQ(FindError(empty.error())->reason, "destination_exists");

  // An unsafe path in the map fails the write; no temporary folder or lock stays.
  auto unsafe = WriteRelease(tmp.path() / "new", {{"SKILL.md", kSkill}, {"../escape", "x"}}, r,
                             "http://127.0.0.1:1/m");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().Text(), "文件路径无效");
  std::vector<std::string> left;
  // The whole folder is listed, so this also catches a file named "escape" beside "new", which is
  // where "../escape" would lead. Directory order is unspecified, hence the sort below.
  for (const auto& e : fs::directory_iterator(tmp.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"empty", "link"}));
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape"));

  // A relative destination with a trailing "/" is made absolute.
  const fs::path cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto relative = WriteRelease("rel/out/", files, r, "http://127.0.0.1:1/m");
  // The working directory belongs to the whole process. It is restored before the assertion, which
  // would otherwise return early on failure and leave later tests in the temporary folder.
  fs::current_path(cwd);
  ASSERT_TRUE(relative) << relative.error().Text();
  EXPECT_EQ(*relative, tmp.path() / "rel" / "out");
  EXPECT_EQ(ReadAll(tmp.path() / "rel" / "out" / "SKILL.md"), kSkill);
}

class PublishingStateTest : public ::testing::Test {
 protected:
  // The "plain: " prefix keeps the text of an ordinary error from passing for a reason, and shows
  // it when a comparison fails.
  std::string Reason(const zolvex::Error& e) {
    const Error* s = FindError(e);
    return s ? s->reason : "plain: " + e.Text();
  }
  testing::TempDir tmp_;
};

TEST_F(PublishingStateTest, SavesPrivatelyAndLoadsOnlyForItsMarket) {
  const std::string name = (tmp_.path() / "sub" / "state.json").string();
  // The last argument allows a missing file: true gives a fresh state bound to the market, false
  // gives ENOENT. The ENOENT just after this also shows that loading a fresh state does not create
  // the file.
  auto fresh = LoadState(name, "https://m.example/api", true);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->market, "https://m.example/api");
  auto missing = LoadState(name, "https://m.example/api", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().HasErrno(ENOENT));

  PublishingState s = *fresh;
  s.access_token = "tok";
  s.submission_id = "sub-1";
  s.account = {7, "ann", "Ann <A>"};
  ASSERT_TRUE(SaveState(name, s));
  EXPECT_EQ(ReadAll(name),
            "{\"market\":\"https://m.example/api\",\"accessToken\":\"tok\",\"submissionId\":"
            "\"sub-1\",\"account\":{\"userId\":7,\"username\":\"ann\",\"displayName\":\"Ann "
            "\\u003cA\\u003e\"}}\n");
  struct stat st {};
  ASSERT_EQ(::stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_.path() / "sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = LoadState(name, "https://m.example/api", false);
  ASSERT_TRUE(back) << back.error().Text();
  // The states are compared through their JSON form, the same form that is saved.
  EXPECT_EQ(StateJson(*back), StateJson(s));
  EXPECT_EQ(fs::directory_iterator(tmp_.path() / "sub")->path().filename(), "state.json");

  auto other = LoadState(name, "https://other.example/api", false);
  ASSERT_FALSE(other);
  // A saved state, with its access token, is tied to the market it was made for, so loading it for
  // another address is refused.
  EXPECT_EQ(Reason(other.error()), "market_mismatch");
  EXPECT_EQ(other.error().Text(), "这份授权属于其他市场，请使用对应状态文件");

  // Saving over a file that was opened up is refused and keeps it.
  ::chmod(name.c_str(), 0644);
  auto open_file = LoadState(name, "https://m.example/api", false);
  ASSERT_FALSE(open_file);
  EXPECT_EQ(Reason(open_file.error()), "unsafe_state_file");
  EXPECT_EQ(open_file.error().Text(), "投稿状态文件必须仅允许当前 Windows 用户访问");
  // Saving checks the existing file before replacing it. With mode 0644 the save is refused and
  // the old token "tok" remains, so "new" never reaches a file that others can read.
  s.access_token = "new";
  auto saved = SaveState(name, s);
  ASSERT_FALSE(saved);
  EXPECT_EQ(Reason(saved.error()), "unsafe_state_file");
  EXPECT_NE(ReadAll(name).find("\"tok\""), std::string::npos);
}

TEST_F(PublishingStateTest, RefusesFilesThatAreNotPrivateRegularStateFiles) {
  const fs::path dir = tmp_.path();
  // Files are written with mode 0600, so each case is refused for its own fault and not for its
  // permissions.
  auto write = [&](const std::string& n, const std::string& text) {
    const std::string p = (dir / n).string();
    EXPECT_TRUE(WriteFileAtomic(p, text, {.mode = 0600}));
    return p;
  };
  const std::string m = "https://m.example/api";
  // The link's target is itself a valid, private state file, so the refusal can only be about the
  // link.
  const std::string target = write("real.json", "{\"market\":\"" + m + "\"}");
  fs::create_symlink(target, dir / "link.json");
  fs::create_directory(dir / "folder.json");
  struct Case {
    std::string name;
    std::string reason;
    std::string message;
  };
  const std::vector<Case> cases = {
      {(dir / "link.json").string(), "unsafe_state_file",
       "投稿状态文件必须为私有普通文件，权限为0600"},
      {(dir / "folder.json").string(), "unsafe_state_file",
       "投稿状态文件必须为私有普通文件，权限为0600"},
      {write("big.json", std::string(1048577, ' ')), "unsafe_state_file",
       "投稿状态文件必须为私有普通文件，权限为0600"},
      {write("junk.json", "{not json"), "invalid_state_file", "投稿状态文件无效"},
      {write("typed.json", "{\"market\":7}"), "invalid_state_file", "投稿状态文件无效"},
      {write("sub.json", "{\"market\":\"" + m + "\",\"submissionId\":\"../x\"}"),
       "invalid_state_file", "投稿标识无效"},
      {"", "state_required", "请通过 --state 指定私有投稿状态文件"},
  };
  for (const Case& c : cases) {
    // Passing true excuses only a missing file. One that exists but is not acceptable is still
    // refused, and is not replaced by a fresh state.
    auto got = LoadState(c.name, m, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Reason(got.error()), c.reason) << c.name;
    EXPECT_EQ(got.error().Text(), c.message) << c.name;
    EXPECT_EQ(FindError(got.error())->code, 2);
  }
  // Exactly 1 MiB is still a state file.
  const std::string body = "{\"market\":\"" + m + "\",\"extra\":1}";
  // Leading spaces pad the body to exactly 1048576 bytes, one less than the refused big.json. JSON
  // ignores such space, and the unknown key "extra" is ignored as well.
  auto exact =
      LoadState(write("ok.json", std::string(1048576 - body.size(), ' ') + body), m, false);
  EXPECT_TRUE(exact) << exact.error().Text();
  EXPECT_TRUE(LoadState(write("ok2.json", "{\"market\":\"" + m + "\",\"extra\":1}"), m, false));
  EXPECT_EQ(Reason(SaveState("", PublishingState{}).error()), "state_required");
  EXPECT_EQ(SaveState("", PublishingState{}).error().Text(), "请指定 --state");
}

TEST_F(PublishingStateTest, TheLockIsExclusiveAndCreateKeysAreFresh) {
  const std::string name = (tmp_.path() / "a" / "state.json").string();
  // Returns a function that releases the lock. The lock is a file named after the state file with
  // ".lock" added, and its missing parent folder "a" is created on the way.
  auto unlock = LockState(name);
  ASSERT_TRUE(unlock) << unlock.error().Text();
  auto second = LockState(name);
  ASSERT_FALSE(second);
  EXPECT_EQ(Reason(second.error()), "state_locked");
  EXPECT_EQ(FindError(second.error())->code, 4);
  (*unlock)();
  EXPECT_FALSE(fs::exists(name + ".lock"));
  // The name can be locked again once the first holder has released it.
  auto again = LockState(name);
  ASSERT_TRUE(again);
  (*again)();
  EXPECT_EQ(Reason(LockState("").error()), "state_required");

  auto a = NewCreateKey();
  auto b = NewCreateKey();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The prefix "cli-create-" has 11 characters and 32 hex digits follow, 43 in all. The digit
  // check below therefore starts at index 11.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_TRUE(a->starts_with("cli-create-"));
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 11), std::string::npos);
}

}  // namespace
}  // namespace zolvex::skillhubcli
