#include "agents/skills/github.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>

#include "agents/skills/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/procrun/runner.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "base/testing/test_certificate.h"
#include "base/ziparchive/reader.h"
#include "store/repository/core/test_store.h"
#include "system/outbound/client.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

// Runs git in the repository folder; fails the test on a failed run.
std::string Git(const fs::path& repo, std::vector<std::string> args) {
  // The identity goes on the command line because git refuses to commit without one and the
  // environment below brings no user settings.
  std::vector<std::string> all = {"-C", repo.string(), "-c", "user.email=t@example.com",
                                  "-c", "user.name=t"};
  all.insert(all.end(), args.begin(), args.end());
  procrun::Options options;
  options.program = "git";
  options.args = all;
  // git archive sends the ZIP through stdout, hence a cap of 64 MiB.
  options.stdout_cap = size_t{64} << 20;
  // HOME is the repository and the system file is off, so the settings of whoever runs the test do
  // not alter commits or archives.
  options.env = {"PATH=/usr/bin:/bin", "HOME=" + repo.string(), "GIT_CONFIG_NOSYSTEM=1"};
  auto run = procrun::Run(Context::Background(), options);
  EXPECT_TRUE(run && run->Succeeded()) << (run ? run->err : run.error().Text());
  // EXPECT does not stop the test: a failed run still returns here, as empty text.
  return run ? run->out : "";
}

struct Repo {
  fs::path dir;
  std::string commit;
  std::string tree;
  std::string zip;
};

class GitHubSkillTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(dir_.path() / "tls");
    // One certificate carries these names because one server answers for them, and a TLS client
    // checks the name it asked for.
    auto certs = testing::MakeTestCertificates(
        dir_.path() / "tls",
        {"api.github.com", "codeload.github.com", "ghfast.top", "gh-proxy.com", "127.0.0.1"});
    ASSERT_FALSE(certs.ca_file.empty());
    ca_file_ = certs.ca_file;
    ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
    outbound::NetworkOptions o;
    // The resolver ignores the name it is given. Loopback is not a public address, so the policy
    // has to allow private upstreams as well.
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "true"}}),
        [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    o.proxy.env = FixedEnv({});
    o.own_ports = &ports_;
    o.test_ca_file = certs.ca_file;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    // Only the port is added to the real host names. web_root keeps its default, so stored
    // addresses are expected without a port.
    const std::string port = ":" + std::to_string(server_.port());
    endpoints_.api_root = "https://api.github.com" + port;
    endpoints_.archive_root = "https://codeload.github.com" + port;
    // One mirror in place of the default two, so a fetch that falls back to mirrors counts one
    // hit.
    endpoints_.mirror_prefixes = {"https://ghfast.top" + port + "/"};
    source_ = std::make_shared<GitHubSource>(network_.get(), endpoints_);
    service_.emplace(Service::New(repo_, dir_.path()));
    service_->SetGitHubSource(source_);
  }

  // A repository with a skill under skills/demo, a script marked
  // executable and a README at the root.
  Repo MakeRepo(std::string_view skill_text) {
    const fs::path repo = dir_.path() / ("repo" + std::to_string(++repos_));
    fs::create_directories(repo / "skills" / "demo");
    std::ofstream(repo / "skills" / "demo" / "SKILL.md") << skill_text;
    std::ofstream(repo / "skills" / "demo" / "run.sh") << "#!/bin/sh\necho hi\n";
    // git records the executable bit in the tree entry, so the tree id depends on it and the
    // recomputation must take the mode from the ZIP.
    fs::permissions(repo / "skills" / "demo" / "run.sh", fs::perms(0755));
    std::ofstream(repo / "README.md") << "# Repo\n";
    Git(repo, {"init", "-q"});
    Git(repo, {"add", "."});
    Git(repo, {"commit", "-q", "-m", "first"});
    Repo r;
    r.dir = repo;
    // rev-parse ends its line with a newline; 40 characters keep just the hex id.
    r.commit = Git(repo, {"rev-parse", "HEAD"}).substr(0, 40);
    r.tree = Git(repo, {"rev-parse", "HEAD^{tree}"}).substr(0, 40);
    // Given a commit, git archive writes its id as the ZIP comment, and the prefix puts the same
    // id in the top folder: the two places the check reads.
    r.zip = Git(repo, {"archive", "--format=zip", "--prefix=repo-" + r.commit + "/", r.commit});
    return r;
  }

  void Serve(const Repo& r, std::string archive_body, std::string mirror_body) {
    // The handlers capture copies, since they answer requests after Serve has returned.
    server_.Handle("/repos/acme/skills/commits/main", [r](const testing::FakeRequest&) {
      testing::FakeResponse res;
      res.body = R"({"sha":")" + r.commit + R"(","commit":{"tree":{"sha":")" + r.tree + R"("}}})";
      return res;
    });
    // Tells the default branch to a fetch that names no ref.
    server_.Handle("/repos/acme/skills", [](const testing::FakeRequest&) {
      testing::FakeResponse res;
      res.body = R"({"default_branch":"main"})";
      return res;
    });
    server_.Handle("/acme/skills/zip/" + r.commit,
                   [this, archive_body](const testing::FakeRequest&) {
                     ++archive_hits_;
                     testing::FakeResponse res;
                     res.body = archive_body;
                     return res;
                   });
    server_.SetDefault([this, mirror_body](const testing::FakeRequest& req) {
      testing::FakeResponse res;
      if (req.path.starts_with("/https://codeload.github.com")) {
        ++mirror_hits_;
        res.body = mirror_body;
      } else {
        res.status = 404;
      }
      return res;
    });
  }

  static std::string MessageOf(const Error& e) {
    const AppError* app = FindAppError(e);
    return app != nullptr ? app->message : e.Text();
  }

  // The order matters: members are destroyed in reverse, so source_ goes before network_, which it
  // holds by raw pointer, and network_ goes before ports_, whose address it was given.
  testing::FakeHttpServer server_;
  std::string ca_file_;
  outbound::OwnPorts ports_;
  std::unique_ptr<outbound::Network> network_;
  GitHubEndpoints endpoints_;
  std::shared_ptr<GitHubSource> source_;
  std::optional<Service> service_;
  std::atomic<int> archive_hits_{0}, mirror_hits_{0};
  int repos_ = 0;
};

const char kDemoSkill[] = "---\nname: demo\ndescription: Demo from GitHub\n---\n# Demo\n";

TEST_F(GitHubSkillTest, TreeIdRecomputesAsGitDoes) {
  Repo r = MakeRepo(kDemoSkill);
  auto reader = ziparchive::Reader::OpenBytes(r.zip);
  ASSERT_TRUE(reader);
  auto tree = ComputeGitZipTreeSHA(**reader, "repo-" + r.commit);
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_EQ(*tree, r.tree);
  EXPECT_TRUE(VerifyGitHubCommitZip(r.zip, r.commit, r.tree));
  // Forty a's have the shape of a commit id but do not match, and the empty tree leaves out the
  // tree check, so the commit check alone must refuse.
  auto other = VerifyGitHubCommitZip(r.zip, std::string(40, 'a'), "");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Text().find("GitHub 技能包提交校验失败"), std::string::npos);
}

TEST_F(GitHubSkillTest, InstallTakesTheSubfolderAtTheCommit) {
  Repo r = MakeRepo(kDemoSkill);
  Serve(r, r.zip, "");
  // The ref and folder arguments are empty, so both must come out of the address.
  auto made = service_->InstallGitHubSkill(
      "u1", "https://github.com/acme/skills/tree/main/skills/demo", "", "", "drama", false, true);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->source_type, "github");
  EXPECT_EQ(made->source_url, "https://github.com/acme/skills");
  EXPECT_EQ(made->source_ref, "main");
  EXPECT_EQ(made->source_subdir, "skills/demo");
  EXPECT_EQ(made->source_commit, r.commit);
  EXPECT_EQ(made->version_label, r.commit.substr(0, 12));
  // SKILL.md and run.sh; README.md lies outside the sub-folder.
  EXPECT_EQ(made->file_count, 2);
  // The same commit again: no new version, the sync is recorded.
  auto synced = service_->SyncGitHubSkill("u1", made->id);
  ASSERT_TRUE(synced) << synced.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions"), 1);
  EXPECT_EQ(synced->row.sync_status, "synced");
}

TEST_F(GitHubSkillTest, AChangedFileFromAMirrorFailsTheTreeCheck) {
  Repo good = MakeRepo(kDemoSkill);
  // The same commit's archive with one file changed: comment and top
  // folder still name the commit.
  std::ofstream(good.dir / "skills" / "demo" / "run.sh") << "#!/bin/sh\necho HI\n";
  Git(good.dir, {"commit", "-q", "-am", "second"});
  std::string tampered =
      Git(good.dir, {"archive", "--format=zip", "--prefix=repo-" + good.commit + "/", "HEAD"});
  ASSERT_GT(tampered.size(), 40u);
  // The comment is the last field of a ZIP file, so the final 40 bytes are the id. Writing 40
  // bytes over them keeps the recorded comment length right.
  tampered.replace(tampered.size() - 40, 40, good.commit);  // the comment names the first commit
  Serve(good, "", tampered);  // the archive host answers nothing usable
  auto fetched = source_->Fetch(Context::Background(), {"acme", "skills", "main", "skills/demo"});
  ASSERT_FALSE(fetched);
  // Shows that the refusal below concerns the mirror's bytes and not a mirror that was never
  // asked.
  EXPECT_EQ(mirror_hits_, 1);
  const std::string text = fetched.error().Text();
  EXPECT_NE(text.find("GitHub 技能包内容树哈希校验失败（期望 " + good.tree + "，实际 "),
            std::string::npos)
      << text;
  auto made = service_->InstallGitHubSkill("u1", "https://github.com/acme/skills", "main",
                                           "skills/demo", "", false, false);
  ASSERT_FALSE(made);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skills"), 0);
  EXPECT_EQ(FindAppError(made.error())->status, 502);
}

// What a whole-program test sets to put GitHub on loopback.
TEST_F(GitHubSkillTest, ATestBuildReachesGitHubOnLoopbackUnderGitHubsNames) {
  Repo r = MakeRepo(kDemoSkill);
  Serve(r, r.zip, "");
  const std::string port = std::to_string(server_.port());
  auto source = TestGitHubSource(
      FixedEnv({{"ZOLVEX_TEST_CA_FILE", ca_file_}, {"ZOLVEX_TEST_GITHUB_PORT", port}}));
  ASSERT_NE(source, nullptr);
  // With an empty ref the branch has to come from the repository's default_branch, here "main".
  auto fetched = source->Fetch(Context::Background(), {"acme", "skills", "", "skills/demo"});
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_EQ(fetched->commit, r.commit);
  EXPECT_EQ(fetched->ref, "main");
  // The address stored with the skill is GitHub's own.
  EXPECT_EQ(fetched->source_url, "https://github.com/acme/skills");
  EXPECT_EQ(archive_hits_, 1);

  // Without the authority, or without a port, the program keeps GitHub.
  const std::map<std::string, std::string, std::less<>> partial[] = {
      {{"ZOLVEX_TEST_GITHUB_PORT", port}},
      {{"ZOLVEX_TEST_CA_FILE", ca_file_}},
      {{"ZOLVEX_TEST_CA_FILE", ca_file_}, {"ZOLVEX_TEST_GITHUB_PORT", "0"}},
      {{"ZOLVEX_TEST_CA_FILE", ca_file_}, {"ZOLVEX_TEST_GITHUB_PORT", "70000"}},
      {{"ZOLVEX_TEST_CA_FILE", ca_file_}, {"ZOLVEX_TEST_GITHUB_PORT", "80x"}},
  };
  // Half a setting gives null, and so does a port that is not a whole number from 1 to 65535: "0",
  // "70000" and "80x".
  for (const auto& env : partial) EXPECT_EQ(TestGitHubSource(FixedEnv(env)), nullptr);
}

TEST_F(GitHubSkillTest, AddressParsing) {
  auto tree = ParseGitHubSkillURL("https://github.com/o/r/tree/main/skills/demo", "", "");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->ref, "main");
  EXPECT_EQ(tree->subdir, "skills/demo");
  // The ".git" ending goes, the ref is trimmed, and backslashes count as slashes with the outer
  // ones dropped: "\a\b\" becomes "a/b".
  auto given = ParseGitHubSkillURL("https://github.com/o/r.git", " dev ", "\\a\\b\\");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->repo, "r");
  EXPECT_EQ(given->ref, "dev");
  EXPECT_EQ(given->subdir, "a/b");
  // In turn: a scheme other than https, a user name before the host, no repository, a page that is
  // not a tree, and a name that is empty once ".git" is removed.
  struct Case {
    const char* url;
    const char* message;
  } cases[] = {
      {"http://github.com/o/r", "请输入公开的 https://github.com 仓库地址"},
      {"https://u@github.com/o/r", "请输入公开的 https://github.com 仓库地址"},
      {"https://github.com/o", "GitHub 地址必须包含 owner/repository"},
      {"https://github.com/o/r/blob/main/x", "GitHub 地址必须指向仓库根目录或 tree 子目录"},
      {"https://github.com/o/.git", "GitHub 仓库地址无效"},
  };
  for (const auto& c : cases) {
    auto r = ParseGitHubSkillURL(c.url, "", "");
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(MessageOf(r.error()), c.message) << c.url;
  }
}

}  // namespace
}  // namespace zolvex::skills
