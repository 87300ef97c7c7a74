// Package plug-in installs on a real workspace database and data folder,
// with fetchers that stand in for npm, a recording fake npm, and fake
// GitHub and download hosts over TLS on loopback.
#include "plugins/install.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "kernel/app_error.h"
#include "kernel/base64.h"
#include "kernel/env.h"
#include "kernel/files.h"
#include "outbound/client.h"
#include "plugins/market_fetch.h"
#include "plugins/plugins_test_support.h"
#include "plugins/runtime.h"
#include "procrun/runner.h"
#include "testing/fake_http_server.h"
#include "testing/test_certificate.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Puts status, reason and message into one string, so a single comparison checks all three. The
// "plain: " prefix marks an error that carries no AppError.
std::string AppErrorText(const Error& e) {
  const AppError* a = FindAppError(e);
  if (!a) return "plain: " + e.Text();
  return std::to_string(a->status) + " " + std::string(a->reason) + " " + a->message;
}

// Staging folders are known by their prefix, backups by ".bak-" anywhere in the name. A plugins
// folder that cannot be opened gives an empty list too, so tests pair this with other checks where
// the folder's content matters.
std::vector<std::string> Leftovers(const fs::path& plugins) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(plugins, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".stage-") || name.find(".bak-") != std::string::npos) {
      out.push_back(name);
    }
  }
  return out;
}

// Opens a runtime whose package fetcher writes a small package folder instead of running npm. A
// test sets the next_ members to choose what the following install delivers, then reads fetches_
// and last_spec_ to see whether and how the fetcher was called.
class InstallTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    rt_ = Open();
    ASSERT_TRUE(rt_);
    // Stands in for npm: installs the package folder the test names.
    rt_->SetPackageFetcher([this](const Context&, std::string_view spec, std::string_view,
                                  const fs::path& stage) -> Result<fs::path> {
      // The lambda captures the fixture, so the next_ members are read when an install runs, not
      // when the fetcher is set.
      ++fetches_;
      last_spec_ = std::string(spec);
      const fs::path dir = stage / "node_modules" / next_id_;
      WritePackageFolder(dir, next_id_, next_provider_, next_version_);
      WriteText(dir / "client.js", "export default 1;\n");
      return dir;
    });
  }
  fs::path Plugins() const { return DataDir() / "plugins"; }
  // Reduces an install to "ok" or the error text and drops the returned view. The registry
  // argument is empty here; a test that needs one calls the runtime directly.
  std::string Install(std::string_view source, bool local = false) {
    auto r = rt_->InstallPackageContext(Context::Background(), source, "", local);
    return r ? "ok" : AppErrorText(r.error());
  }

  std::unique_ptr<Runtime> rt_;
  int fetches_ = 0;
  std::string last_spec_;
  std::string next_id_ = "pkg-one";
  std::string next_provider_ = "proto-one";
  std::string next_version_ = "1.0.0";
};

TEST(PackageSourceTest, SourceRules) {
  struct Case {
    const char* source;
    std::string want;  // fetch spec, or the refusal
  } cases[] = {
      {"  ", "400 plugin_source_required 插件来源不能为空"},
      {"a;b", "400 plugin_source_invalid 无效的插件来源 \"a;b\""},
      {"-rf", "400 plugin_source_invalid 无效的插件来源 \"-rf\""},
      {"git+ssh://h/r.git", "400 plugin_source_invalid 无效的插件来源 \"git+ssh://h/r.git\""},
      {"file:../x", "400 plugin_source_invalid 无效的插件来源 \"file:../x\""},
      {"/etc", "400 plugin_source_invalid 无效的插件来源 \"/etc\""},
      {"Left-Pad", "400 plugin_source_invalid 无效的插件来源 \"Left-Pad\""},
      {"https://u:p@example.com/a.tgz",
       "400 plugin_source_invalid 无效的插件地址 \"https://u:p@example.com/a.tgz\""},
      {"npm: left-pad@^1.3", "left-pad@^1.3"},
      {"@scope/pkg@latest", "@scope/pkg@latest"},
      {"github:o/r@v1", "github:o/r@v1"},
      {"https://example.com/a.tgz#sha256=AB", "https://example.com/a.tgz#sha256=AB"},
  };
  // With local sources off, "/etc" is refused just like a malformed name. The accepted rows show
  // that "npm:" and the blank after it are removed, while a tag, a git ref and a "#sha256=" suffix
  // stay in the fetch spec.
  for (const Case& c : cases) {
    auto r = ResolvePackageSource(c.source, false);
    EXPECT_EQ(r ? r->fetch_spec : AppErrorText(r.error()), c.want) << c.source;
  }
  testing::TempDir tmp;
  // The same function with local sources on: a folder is recorded by its path.
  auto folder = ResolvePackageSource(tmp.path().string(), true);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->local);
  EXPECT_EQ(folder->record_spec, tmp.path().string());
  WriteText(tmp / "a.tgz", "x");
  auto file = ResolvePackageSource((tmp / "a.tgz").string(), true);
  ASSERT_TRUE(file);
  // An archive file resolves as well, but leaves the recorded spec empty, unlike a folder.
  EXPECT_EQ(file->record_spec, "");
}

TEST_F(InstallTest, OfficialAndReservedIdsAreRefused) {
  // The two refusals differ by the version: the id with "@1.0.0" is reserved, while the bare id is
  // looked up as an official package and found to have none available.
  EXPECT_EQ(Install("zolvex-plugin-market@1.0.0"),
            "409 plugin_id_reserved 官方内置插件 \"zolvex-plugin-market\" 仅支持安装已校验的官方版本");
  EXPECT_EQ(Install("zolvex-plugin-market"),
            "409 plugin_update_unsupported 官方内置插件 \"zolvex-plugin-market\" "
            "未在当前官方校验目录中提供可用安装包");
  EXPECT_EQ(fetches_, 0);  // nothing fetched, npm never ran
  EXPECT_EQ(Install("github:owner"),
            "400 plugin_source_invalid 无效的 GitHub 插件来源 \"github:owner\"");
  struct Case {
    const char* id;
    std::string want;
  } cases[] = {
      {"editor-shell", "409 plugin_id_reserved 插件 ID \"editor-shell\" 由官方应用保留"},
      {"partner-icons", "409 plugin_id_reserved 插件 ID \"partner-icons\" 与插件目录保留名冲突"},
      {"zolvex-plugin-jq8v",
       "409 plugin_id_reserved 官方内置插件 \"zolvex-plugin-jq8v\" 不能通过非官方安装包覆盖或抢占"},
  };
  for (const Case& c : cases) {
    // The source stays "some-package" throughout; only the id inside the fetched package changes.
    // These refusals therefore rest on what was fetched, not on the name asked for.
    next_id_ = c.id;
    EXPECT_EQ(Install("some-package"), c.want);
  }
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
  // Leftovers only sees staging and backup names, so a folder already moved to its final name
  // needs a check of its own.
  EXPECT_FALSE(fs::exists(Plugins() / "partner-icons"));
}

TEST_F(InstallTest, InstallsReinstallsAndPutsThePreviousFolderBackOnFailure) {
  ASSERT_EQ(Install("npm:pkg-one@1"), "ok");
  // The "npm:" prefix is gone by the time the fetcher is called, and the record below holds the
  // same shortened spec.
  EXPECT_EQ(last_spec_, "pkg-one@1");
  auto records = *rt_->CurrentRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "package");
  EXPECT_EQ(records[0].package_dir, (Plugins() / "pkg-one").string());
  EXPECT_EQ(records[0].package_spec, "pkg-one@1");
  EXPECT_TRUE(fs::exists(Plugins() / "pkg-one" / "client.js"));
  // Switched off here so that the reinstall below has a state to preserve; a fresh install would
  // not show the difference.
  ASSERT_TRUE(rt_->SetEnabled("pkg-one", false));

  // A reinstall keeps the plug-in off and its installation time.
  clock_.Advance(std::chrono::hours(1));
  next_version_ = "1.1.0";
  ASSERT_EQ(Install("pkg-one"), "ok");
  // Read again, because the earlier vector was filled before the reinstall.
  records = *rt_->CurrentRecords();
  EXPECT_EQ(rt_->List()[0].status, "disabled");
  EXPECT_EQ(rt_->List()[0].manifest.version, "1.1.0");
  // The clock moved one hour between the installs, so the two times differ only if the reinstall
  // left installed_at alone. Had it been reset, both would be equal.
  EXPECT_NE(records[0].installed_at, records[0].updated_at);

  // A commit that fails after the folder swap leaves the old folder.
  const std::string before = *ReadFileLimited(Plugins() / "pkg-one" / "package.json", 1 << 20);
  // Makes the store fail its commits with "database is locked". The "plain: " in the expected text
  // shows that this error reaches the caller without being turned into an AppError.
  store_->refuse_commits = true;
  next_version_ = "2.0.0";
  EXPECT_EQ(Install("pkg-one"), "plain: database is locked");
  store_->refuse_commits = false;
  // Comparing the file's bytes shows that the 1.1.0 folder is back in place. The checks after it
  // show that neither a backup nor a staging folder remains and that the runtime still lists
  // 1.1.0.
  EXPECT_EQ(*ReadFileLimited(Plugins() / "pkg-one" / "package.json", 1 << 20), before);
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
  EXPECT_EQ(rt_->List()[0].manifest.version, "1.1.0");
}

TEST_F(InstallTest, TheNpmFetcherRunsExactlyTheFixedArguments) {
  const fs::path fake = dir_.path() / "fake-npm";
  const fs::path log = dir_.path() / "npm-args";
  // The script logs one argument per line, then imitates a successful run. "$3" is the staging
  // folder, because the arguments begin with install, --prefix and the folder. It leaves the
  // package in node_modules and a package.json with exactly one dependency, which is how the
  // installed package is identified.
  WriteText(fake,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
            "stage=\"$3\"\n"
            "mkdir -p \"$stage/node_modules\"\n"
            "cp -r '" + (dir_.path() / "npm-src").string() + "' \"$stage/node_modules/pkg-npm\"\n"
            "printf '%s' '{\"private\":true,\"dependencies\":{\"pkg-npm\":\"^1.0.0\"}}' "
            "> \"$stage/package.json\"\n"
            "echo installed\n");
  ::chmod(fake.c_str(), 0755);
  // The folder the script copies. It must exist before the install below, since the script reads
  // it only when it runs.
  WritePackageFolder(dir_.path() / "npm-src", "pkg-npm", "proto-npm");
  // Replaces the fixture's fetcher with the real one, pointed at the script instead of npm.
  rt_->SetPackageFetcher(NpmPackageFetcher({fake.string()}));
  ASSERT_EQ(Install("pkg-npm"), "ok");
  const std::string args = *ReadFileLimited(log, 1 << 20);
  const std::string stage_line = args.substr(args.find('\n', args.find('\n') + 1) + 1);
  EXPECT_EQ(args.substr(0, args.find("\n--prefix")), "install");
  // 17 is the length of "install\n--prefix\n" (8 + 9), so this takes the third line. The staging
  // name is not known in advance, so it is cut out, checked by its prefix and then put into the
  // expected text.
  const std::string stage = args.substr(17, args.find('\n', 17) - 17);
  EXPECT_TRUE(stage.starts_with((Plugins() / ".stage-").string())) << args;
  // Comparing the whole log fixes the order as well as the set of arguments, so an added flag
  // fails the test. Install passes an empty registry, so a default address follows --registry, and
  // the package spec comes last.
  EXPECT_EQ(args, "install\n--prefix\n" + stage +
                      "\n--install-links\n--ignore-scripts\n--legacy-peer-deps\n--prefer-online\n"
                      "--no-audit\n--no-fund\n--omit=dev\n--registry\n"
                      "https://registry.npmmirror.com\npkg-npm\n");
  (void)stage_line;
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});

  // A run that leaves no single dependency installed nothing.
  WriteText(fake, "#!/bin/sh\necho 'npm ERR! 404'\nexit 1\n");
  // What the script printed ends up in the message, so the user sees npm's own reason.
  EXPECT_EQ(Install("pkg-npm"),
            "502 plugin_download_failed 下载插件 \"pkg-npm\" 失败：npm ERR! 404");
}

// Fake GitHub and download hosts over TLS on loopback.
class MarketInstallTest : public InstallTest {
 protected:
  // Builds the fake hosts in dependency order: certificates, the TLS server, a network that trusts
  // them, then the market settings naming the server's port. Tests add their own handlers to
  // server_.
  void SetUp() override {
    InstallTest::SetUp();
    fs::create_directories(dir_.path() / "tls");
    // The certificate covers each host name the tests use, so ordinary name checking succeeds
    // although one server answers for them all.
    auto certs = testing::MakeTestCertificates(
        dir_.path() / "tls", {"github.com", "cdn.example", "mirror.example", "127.0.0.1"});
    ASSERT_FALSE(certs.ca_file.empty());
    ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
    outbound::NetworkOptions o;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                  {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "github.com,cdn.example,mirror.example"}}),
        [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    // An empty environment keeps proxy settings of the machine running the tests out of the
    // requests.
    o.proxy.env = FixedEnv({});
    o.test_ca_file = certs.ca_file;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    port_ = ":" + std::to_string(server_.port());
    // A plain pointer: the fixture's network_ keeps ownership.
    market_.network = network_.get();
    market_.kind = outbound::TargetKind::kPublic;
    market_.hosts = {"github.com", "cdn.example", "mirror.example"};
    market_.addresses.github_web = "https://github.com" + port_;
    market_.addresses.curated_cdn_url = "https://cdn.example" + port_ + "/registry.json";
    market_.addresses.curated_raw_url = "https://cdn.example" + port_ + "/raw/registry.json";
    // Handed over last, once the hosts and addresses are filled in.
    rt_->SetMarketNetwork(market_);
  }
  testing::FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  MarketNetwork market_;
  std::string port_;
};

TEST_F(MarketInstallTest, AGitHubArchiveHoldingALinkIsRefusedWhole) {
  // The source "github:owner/repo" names no ref, and the request arrives for the main branch. Type
  // '2' is a symbolic link in the tar format; the ordinary package.json before it does not save
  // the archive.
  server_.Handle("/owner/repo/archive/main.tar.gz", [](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.body = TarGz({{"repo-main/package.json", "{}"}, {"repo-main/evil", "", '2', "/etc/passwd"}});
    return r;
  });
  EXPECT_EQ(Install("github:owner/repo"),
            "502 plugin_download_failed 解压 GitHub 插件源码包失败：压缩包包含不支持的条目类型 '2' "
            "(repo-main/evil)");
  // The archive is downloaded and unpacked without the package fetcher, so the refusal comes
  // before npm would have a part in it.
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});

  // Outside the host table, or not https: refused before any request.
  EXPECT_EQ(ValidateMarketOutboundURL(Context::Background(), "https://EVIL.example/x", market_)
                .error()
                .Text(),
            "不允许访问未授权的市场域名 \"evil.example\"");
  // github.com is in the host table, so the scheme alone causes this refusal.
  EXPECT_EQ(ValidateMarketOutboundURL(Context::Background(), "http://github.com/x", market_)
                .error()
                .Text(),
            "市场远程地址必须使用 HTTPS");
  // Here both scheme and host are acceptable; the user name before the "@" is what makes the
  // address invalid.
  EXPECT_EQ(ValidateMarketOutboundURL(Context::Background(), "https://u@github.com/x", market_)
                .error()
                .Text(),
            "无效的市场资源地址");
}

TEST_F(MarketInstallTest, AMirroredDownloadFallsBackPastADigestMismatch) {
  const std::string good = TarGz({{"package/package.json", "{}"}});
  // Answers normally but with bytes whose digest is not the expected one, so the failure is in the
  // content and not in the transfer.
  server_.Handle("/first.tgz", [](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.body = "tampered";
    return r;
  });
  server_.Handle("/second.tgz", [good](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.body = good;
    return r;
  });
  const fs::path stage = dir_.path() / "stage";
  fs::create_directories(stage);
  // The expected digest is that of the second body. The first address is tried and rejected, and
  // the returned path must hold the second one's bytes.
  auto got = DownloadMirroredTarball(Context::Background(), "https://cdn.example" + port_ + "/first.tgz",
                                     "https://mirror.example" + port_ + "/second.tgz",
                                     PluginHash(good), market_.addresses.npm_public, stage, market_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*ReadFileLimited(*got, 1 << 20), good);

  // Without a second address there is nothing to fall back to, so the mismatch itself is reported,
  // with the expected and the actual digest.
  auto none = DownloadMirroredTarball(Context::Background(), "https://cdn.example" + port_ + "/first.tgz",
                                      "", PluginHash(good), market_.addresses.npm_public, stage, market_);
  ASSERT_FALSE(none);
  EXPECT_EQ(AppErrorText(none.error()),
            "502 plugin_download_failed 从镜像源下载插件包失败：插件包 SHA-256 校验失败（期望 " +
                PluginHash(good) + "，实际 " + PluginHash("tampered") + "）");
}

}  // namespace
}  // namespace zolvex::plugins

namespace zolvex::plugins {
namespace {

// Real npm installs a packed fixture from a fake registry on 127.0.0.1.
TEST_F(InstallTest, RealNpmInstallsAPackageFromTheLoopbackRegistry) {
  // Skipped rather than failed on a machine whose PATH has no npm.
  if (procrun::LookPath("npm", ProcessEnv()("PATH")).empty()) GTEST_SKIP() << "no npm here";
  testing::FakeHttpServer registry;
  const std::string base = "http://127.0.0.1:" + std::to_string(registry.port());
  const std::string package_json =
      R"({"name":"pkg-real","version":"1.0.0","zolvex":{"name":"Real","contributes":{"providers":[)"
      R"({"id":"proto-real","label":"P","capabilities":["image"],"scopes":["creation"],)"
      R"("create":{"method":"post","path":"/v1/images"}}]}}})";
  // npm tarballs keep their files under a top folder, here "package/".
  const std::string tarball = TarGz({{"package/package.json", package_json},
                                     {"package/client.js", "export default 1;\n"}});
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(tarball.data()), tarball.size(), digest);
  // npm checks the tarball against this "sha512-" value. A digest of 64 bytes is 21 groups of
  // three and one byte over, so its Base64 form ends in two padding signs, which are added here by
  // hand.
  const std::string integrity =
      "sha512-" + Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest))) + "==";
  // The version entry is the package.json with its last brace cut off, so that "dist" can be
  // added. The four closing braces end dist, the version, versions and the document, in that
  // order.
  const std::string packument =
      R"({"name":"pkg-real","dist-tags":{"latest":"1.0.0"},"versions":{"1.0.0":)" +
      package_json.substr(0, package_json.size() - 1) + R"(,"dist":{"tarball":")" + base +
      R"(/pkg-real/-/pkg-real-1.0.0.tgz","integrity":")" + integrity + R"("}}}})";
  registry.Handle("/pkg-real", [packument](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = packument;
    return r;
  });
  registry.Handle("/pkg-real/-/pkg-real-1.0.0.tgz", [tarball](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.headers.push_back({"Content-Type", "application/octet-stream"});
    r.body = tarball;
    return r;
  });
  MarketNetwork market;
  market.addresses.npm_mirror = base;
  rt_->SetMarketNetwork(market);
  // An empty command, where the fake-npm test gives a script path, so the machine's npm runs.
  rt_->SetPackageFetcher(NpmPackageFetcher({}));
  // Called directly because Install passes no registry, and npm must be sent to the loopback one.
  auto view = rt_->InstallPackageContext(Context::Background(), "pkg-real", base);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->source, "package");
  EXPECT_EQ(view->package_dir, (Plugins() / "pkg-real").string());
  EXPECT_TRUE(fs::exists(Plugins() / "pkg-real" / "client.js"));
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvex::plugins
