// Package plug-in installs on a real workspace database and data folder,
// with fetchers that stand in for npm, a recording fake npm, and fake
// GitHub and download hosts over TLS on loopback.
#include "providers/plugins/install.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"
#include "base/kernel/env.h"
#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/test_certificate.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/market_fetch.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "system/outbound/client.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Gives "status reason message", such as "409 plugin_id_reserved ...", so one comparison covers
// all three. An error that is no AppError is marked "plain:", which shows that it came through
// without a status.
std::string AppErrorText(const Error& e) {
  const AppError* a = FindAppError(e);
  if (!a) return "plain: " + e.Text();
  return std::to_string(a->status) + " " + std::string(a->reason) + " " + a->message;
}

// Lists staging and backup folders directly under plugins/. A missing folder gives an empty list,
// and since the tests compare with an empty list, the order of names does not matter.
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

// Runs real installs with a fake fetcher. A test sets the next_* fields to choose which package
// the following install produces, then reads fetches_ and last_spec_ to see whether and with what
// the fetcher was called.
class InstallTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The curated registry copy is held for the whole process, so without this a registry served
    // in one test could be seen by the next.
    ResetCuratedMemoryForTesting();
    rt_ = Open();
    ASSERT_TRUE(rt_);
    // Stands in for npm: installs the package folder the test names.
    rt_->SetPackageFetcher([this](const Context&, std::string_view spec, std::string_view,
                                  const fs::path& stage) -> Result<fs::path> {
      // Counted before anything else, so a test that expects 0 proves the install was refused
      // before it reached the fetcher.
      ++fetches_;
      last_spec_ = std::string(spec);
      // Uses npm's layout below the staging folder. The folder is built from next_id_ whatever
      // spec was asked for, which lets a test request one name and receive a package that declares
      // another.
      const fs::path dir = stage / "node_modules" / next_id_;
      WritePackageFolder(dir, next_id_, next_provider_, next_version_);
      // An extra file beside the manifest, looked for later to show that the whole folder was
      // moved and not just package.json.
      WriteText(dir / "client.js", "export default 1;\n");
      return dir;
    });
  }
  fs::path Plugins() const { return DataDir() / "plugins"; }
  // The registry is left blank, so the default one applies. Folding the result into a string lets
  // a test compare success and refusal in the same way.
  std::string Install(std::string_view source, bool local = false) {
    auto r = rt_->InstallPackageContext(Context::Background(), source, "", local);
    return r ? "ok" : AppErrorText(r.error());
  }

  std::unique_ptr<PluginRuntime> rt_;
  int fetches_ = 0;
  std::string last_spec_;
  // Read when the fetcher runs, not when it is set, so changing these between two installs changes
  // the second package.
  std::string next_id_ = "pkg-one";
  std::string next_provider_ = "proto-one";
  std::string next_version_ = "1.0.0";
};

// Calls the resolver directly, with no runtime, so each row shows the classification alone.
// Accepted rows compare the fetch spec, which shows for example that "npm: " is stripped and that
// the digest fragment is kept.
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
  // Local paths are off for the whole table, which is why "/etc" is treated as a bad npm name
  // whether or not it exists.
  for (const Case& c : cases) {
    auto r = ResolvePackageSource(c.source, false);
    EXPECT_EQ(r ? r->fetch_spec : AppErrorText(r.error()), c.want) << c.source;
  }
  testing::TempDir tmp;
  // With local paths allowed, a folder is recorded by its path while an archive file resolves but
  // records nothing. The upload test at the end relies on that blank: such a plug-in cannot be
  // updated online.
  auto folder = ResolvePackageSource(tmp.path().string(), true);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->local);
  EXPECT_EQ(folder->record_spec, tmp.path().string());
  WriteText(tmp / "a.tgz", "x");
  auto file = ResolvePackageSource((tmp / "a.tgz").string(), true);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->record_spec, "");
}

// Covers refusals at three stages: by requested name before any fetch, by source form inside the
// GitHub download, and by manifest id after a fetch that succeeded.
TEST_F(InstallTest, OfficialAndReservedIdsAreRefused) {
  EXPECT_EQ(
      Install("zolvex-plugin-market@1.0.0"),
      "409 plugin_id_reserved 官方内置插件 \"zolvex-plugin-market\" 仅支持安装已校验的官方版本");
  // The name is known as official without any registry entry. With a version it fails because the
  // spec differs from the name; bare, it gets one step further and fails because there is no entry
  // to supply an archive.
  EXPECT_EQ(Install("zolvex-plugin-market"),
            "409 plugin_update_unsupported 官方内置插件 \"zolvex-plugin-market\" "
            "未在当前官方校验目录中提供可用安装包");
  EXPECT_EQ(fetches_, 0);  // nothing fetched, npm never ran
  // This passes ResolvePackageSource, which looks at the prefix only, so the message is the GitHub
  // one and not the general source error.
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
  // The requested name is harmless each time and the fetch succeeds; the refusal comes from the id
  // in the manifest. Each row meets a different check: the policy table, the reserved folder
  // names, the built-in ids.
  for (const Case& c : cases) {
    next_id_ = c.id;
    EXPECT_EQ(Install("some-package"), c.want);
  }
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
  // The refusal comes before any file is moved, so no folder with the reserved name may appear.
  EXPECT_FALSE(fs::exists(Plugins() / "partner-icons"));
}

// Follows one plug-in through a first install, a reinstall over a disabled copy and a failed
// update, checking records, folder and live list along the way.
TEST_F(InstallTest, InstallsReinstallsAndPutsThePreviousFolderBackOnFailure) {
  ASSERT_EQ(Install("npm:pkg-one@1"), "ok");
  // The prefix is gone from both the fetcher's spec and the recorded one, while the "@1" stays in
  // both.
  EXPECT_EQ(last_spec_, "pkg-one@1");
  auto records = *rt_->CurrentRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source, "package");
  EXPECT_EQ(records[0].package_dir, (Plugins() / "pkg-one").string());
  EXPECT_EQ(records[0].package_spec, "pkg-one@1");
  EXPECT_TRUE(fs::exists(Plugins() / "pkg-one" / "client.js"));
  // Switched off here so that the reinstall below has a choice to preserve; a new plug-in would
  // start enabled.
  ASSERT_TRUE(rt_->SetEnabled("pkg-one", false));

  // A reinstall keeps the plug-in off and its installation time.
  clock_.Advance(std::chrono::hours(1));
  next_version_ = "1.1.0";
  ASSERT_EQ(Install("pkg-one"), "ok");
  records = *rt_->CurrentRecords();
  EXPECT_EQ(rt_->List()[0].status, "disabled");
  EXPECT_EQ(rt_->List()[0].manifest.version, "1.1.0");
  // The old record's installed_at is copied into the new one while updated_at takes the current
  // time, so after the clock moved an hour the two differ.
  EXPECT_NE(records[0].installed_at, records[0].updated_at);

  // A commit that fails after the folder swap leaves the old folder.
  const std::string before = *ReadFileLimited(Plugins() / "pkg-one" / "package.json", 1 << 20);
  // Makes the store fail at the last step, when the 2.0.0 folder already stands at plugins/pkg-one
  // and the 1.1.0 folder is the backup.
  store_->refuse_commits = true;
  next_version_ = "2.0.0";
  // The store's error is passed on unwrapped, hence "plain:" with no status.
  EXPECT_EQ(Install("pkg-one"), "plain: database is locked");
  store_->refuse_commits = false;
  // Same bytes as before the attempt: the new folder was removed and the backup renamed back. The
  // next two lines check that the backup name is gone too and that the live list still shows
  // 1.1.0.
  EXPECT_EQ(*ReadFileLimited(Plugins() / "pkg-one" / "package.json", 1 << 20), before);
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
  EXPECT_EQ(rt_->List()[0].manifest.version, "1.1.0");
}

// Replaces npm with a shell script that logs its arguments, so the exact command line can be
// compared, order included.
TEST_F(InstallTest, TheNpmFetcherRunsExactlyTheFixedArguments) {
  // The script writes one argument per line, takes the staging folder from the third, copies a
  // prepared package into node_modules and leaves a package.json with a single dependency, from
  // which the fetcher learns what was installed.
  const fs::path fake = dir_.path() / "fake-npm";
  const fs::path log = dir_.path() / "npm-args";
  WriteText(fake,
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" +
                log.string() +
                "'; done\n"
                "stage=\"$3\"\n"
                "mkdir -p \"$stage/node_modules\"\n"
                "cp -r '" +
                (dir_.path() / "npm-src").string() +
                "' \"$stage/node_modules/pkg-npm\"\n"
                "printf '%s' '{\"private\":true,\"dependencies\":{\"pkg-npm\":\"^1.0.0\"}}' "
                "> \"$stage/package.json\"\n"
                "echo installed\n");
  ::chmod(fake.c_str(), 0755);
  // Has to exist before the install, because the script copies this folder when it runs.
  WritePackageFolder(dir_.path() / "npm-src", "pkg-npm", "proto-npm");
  rt_->SetPackageFetcher(NpmPackageFetcher({fake.string()}));
  ASSERT_EQ(Install("pkg-npm"), "ok");
  const std::string args = *ReadFileLimited(log, 1 << 20);
  const std::string stage_line = args.substr(args.find('\n', args.find('\n') + 1) + 1);
  EXPECT_EQ(args.substr(0, args.find("\n--prefix")), "install");
  // "install\n" is 8 characters and "--prefix\n" is 9, so the staging path starts at offset 17 and
  // runs to the next line break. Its random suffix is why it is cut out instead of written down.
  const std::string stage = args.substr(17, args.find('\n', 17) - 17);
  EXPECT_TRUE(stage.starts_with((Plugins() / ".stage-").string())) << args;
  // Compares the whole log, so an added, missing or moved argument fails. --ignore-scripts keeps
  // the package's own install scripts from running, and the spec comes last, after the registry.
  EXPECT_EQ(args, "install\n--prefix\n" + stage +
                      "\n--install-links\n--ignore-scripts\n--legacy-peer-deps\n--prefer-online\n"
                      "--no-audit\n--no-fund\n--omit=dev\n--registry\n"
                      "https://registry.npmmirror.com\npkg-npm\n");
  (void)stage_line;
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});

  // A run that leaves no single dependency installed nothing.
  WriteText(fake, "#!/bin/sh\necho 'npm ERR! 404'\nexit 1\n");
  // The script's output becomes the error's text, so the caller sees what npm itself reported.
  EXPECT_EQ(Install("pkg-npm"),
            "502 plugin_download_failed 下载插件 \"pkg-npm\" 失败：npm ERR! 404");
}

// Fake GitHub and download hosts over TLS on loopback.
class MarketInstallTest : public InstallTest {
 protected:
  // Puts three host names on one TLS server. The resolver sends every name to loopback, so what
  // separates a permitted host from another is the host table and the target policy, not whether
  // it can be reached.
  void SetUp() override {
    InstallTest::SetUp();
    fs::create_directories(dir_.path() / "tls");
    // The certificate has to cover each name used in an address, since the client checks the host
    // name against it.
    auto certs = testing::MakeTestCertificates(
        dir_.path() / "tls", {"github.com", "cdn.example", "mirror.example", "127.0.0.1"});
    ASSERT_FALSE(certs.ca_file.empty());
    ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
    outbound::NetworkOptions o;
    // Loopback is a private address, so with private targets off the three hosts must be named as
    // exceptions or each request would be refused.
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv(
            {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
             {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "github.com,cdn.example,mirror.example"}}),
        [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    // An empty environment keeps proxy settings of the machine running the tests out of the way.
    o.proxy.env = FixedEnv({});
    o.test_ca_file = certs.ca_file;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    port_ = ":" + std::to_string(server_.port());
    market_.network = network_.get();
    market_.kind = outbound::TargetKind::kPublic;
    market_.hosts = {"github.com", "cdn.example", "mirror.example"};
    // One server answers for all hosts, so different paths tell the sources apart: the raw
    // registry copy sits under /raw and the public npm registry under /npm, while the npm mirror
    // uses the root.
    market_.addresses.github_web = "https://github.com" + port_;
    market_.addresses.curated_cdn_url = "https://cdn.example" + port_ + "/registry.json";
    market_.addresses.curated_raw_url = "https://cdn.example" + port_ + "/raw/registry.json";
    market_.addresses.npm_mirror = "https://mirror.example" + port_;
    market_.addresses.npm_public = "https://cdn.example" + port_ + "/npm";
    // Passed by value, so a later change to market_ does not reach the runtime unless this is
    // called again.
    rt_->SetMarketNetwork(market_);
  }
  // Answers by path whatever the host. Serving the same path again gives the new answer, which
  // tests use to publish a newer registry.
  void Serve(const std::string& path, std::string body, int status = 200) {
    server_.Handle(path, [body = std::move(body), status](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(status, body);
    });
  }
  // Counts by path alone, so two hosts asked for the same path add up; paths are chosen to differ
  // where that matters.
  size_t Requested(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path;
    return n;
  }
  std::string URL(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + port_ + std::string(path);
  }
  testing::FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  MarketNetwork market_;
  // Holds the leading ':' as well, so it can be appended straight after a host name.
  std::string port_;
};

// One bad entry must sink the whole archive, even though the package.json before it is fine.
TEST_F(MarketInstallTest, AGitHubArchiveHoldingALinkIsRefusedWhole) {
  server_.Handle("/owner/repo/archive/main.tar.gz", [](const testing::FakeRequest&) {
    testing::FakeResponse r;
    // Type '2' is a symbolic link in tar, here pointing at an absolute path outside the folder.
    // The good entry comes first, so a reader that stopped quietly at the link would still leave a
    // package behind.
    r.body = TarGz({{"repo-main/package.json", "{}"}, {"repo-main/evil", "", '2', "/etc/passwd"}});
    return r;
  });
  // No branch is given, and the request goes to the archive of "main".
  EXPECT_EQ(Install("github:owner/repo"),
            "502 plugin_download_failed 解压 GitHub 插件源码包失败：压缩包包含不支持的条目类型 '2' "
            "(repo-main/evil)");
  // The fetcher was not reached, and the half-filled staging folder went with the failed install.
  EXPECT_EQ(fetches_, 0);
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});

  // Outside the host table, or not https: refused before any request.
  EXPECT_EQ(ValidateMarketOutboundURL(Context::Background(), "https://EVIL.example/x", market_)
                .error()
                .Text(),
            "不允许访问未授权的市场域名 \"evil.example\"");
  // The host is in the table, so the scheme alone causes this refusal.
  EXPECT_EQ(ValidateMarketOutboundURL(Context::Background(), "http://github.com/x", market_)
                .error()
                .Text(),
            "市场远程地址必须使用 HTTPS");
  // Scheme and host are both acceptable here; the user name before '@' is what is refused.
  EXPECT_EQ(ValidateMarketOutboundURL(Context::Background(), "https://u@github.com/x", market_)
                .error()
                .Text(),
            "无效的市场资源地址");
}

// Calls the download function directly with one address that serves wrong bytes and one that
// serves the right ones. Which address is asked first is not checked here; the curated install
// test further down counts the requests to both.
TEST_F(MarketInstallTest, AMirroredDownloadFallsBackPastADigestMismatch) {
  const std::string good = TarGz({{"package/package.json", "{}"}});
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
  // Outside an install nobody creates the staging folder, so the test makes its own.
  const fs::path stage = dir_.path() / "stage";
  fs::create_directories(stage);
  auto got =
      DownloadMirroredTarball(Context::Background(), "https://cdn.example" + port_ + "/first.tgz",
                              "https://mirror.example" + port_ + "/second.tgz", PluginHash(good),
                              market_.addresses.npm_public, stage, market_);
  ASSERT_TRUE(got) << got.error().Text();
  // Comparing the file's bytes shows that what was returned matches the digest and is not the
  // tampered copy.
  EXPECT_EQ(*ReadFileLimited(*got, 1 << 20), good);

  // With the second address blank there is nothing to fall back on, and the error names the
  // expected and the actual digest.
  auto none =
      DownloadMirroredTarball(Context::Background(), "https://cdn.example" + port_ + "/first.tgz",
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
  // The rest needs a real npm on PATH, so a machine without one skips the test and does not fail
  // it.
  if (procrun::LookPath("npm", ProcessEnv()("PATH")).empty()) GTEST_SKIP() << "no npm here";
  testing::FakeHttpServer registry;
  const std::string base = "http://127.0.0.1:" + std::to_string(registry.port());
  // The "zolvex" block is what makes this npm package a plug-in; without it the parse after the
  // fetch would have no provider to read.
  const std::string package_json =
      R"({"name":"pkg-real","version":"1.0.0","zolvex":{"name":"Real","contributes":{"providers":[)"
      R"({"id":"proto-real","label":"P","capabilities":["image"],"scopes":["creation"],)"
      R"("create":{"method":"post","path":"/v1/images"}}]}}})";
  const std::string tarball =
      TarGz({{"package/package.json", package_json}, {"package/client.js", "export default 1;\n"}});
  unsigned char digest[SHA512_DIGEST_LENGTH];
  SHA512(reinterpret_cast<const unsigned char*>(tarball.data()), tarball.size(), digest);
  // npm compares the archive with this value. A SHA-512 is 64 bytes, one more than a multiple of
  // three, so its Base64 form ends in "==", which is added here.
  const std::string integrity =
      "sha512-" +
      Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest))) + "==";
  // The version entry is package.json itself with its closing brace cut off, the "dist" block
  // appended and the braces closed again. That keeps name and version the same in the registry
  // answer and in the archive.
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
  // The same address is passed as the registry below. It has to be among the configured ones,
  // since NormalizeNpmRegistry checks the request against the market's addresses and refuses
  // others.
  market.addresses.npm_mirror = base;
  rt_->SetMarketNetwork(market);
  rt_->SetPackageFetcher(NpmPackageFetcher({}));
  auto view = rt_->InstallPackageContext(Context::Background(), "pkg-real", base);
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->source, "package");
  EXPECT_EQ(view->package_dir, (Plugins() / "pkg-real").string());
  // Shows that files from the real archive arrived, beyond the manifest that the parser needs.
  EXPECT_TRUE(fs::exists(Plugins() / "pkg-real" / "client.js"));
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
}

}  // namespace
}  // namespace zolvex::plugins

namespace zolvex::plugins {
namespace {

// Each hop is judged like a first request: host table, scheme and the number of redirects so far.
TEST_F(MarketInstallTest, RedirectsAreCheckedHopByHopAndEndAfterFour) {
  // Builds /r0 to /r4, each pointing to the next number, with /r5 as the end. Hosts alternate, so
  // crossing between permitted hosts is covered as well.
  for (int i = 0; i < 5; ++i) {
    server_.Handle("/r" + std::to_string(i), [this, i](const testing::FakeRequest&) {
      return testing::FakeResponse::Redirect(
          302, URL(i % 2 ? "cdn.example" : "mirror.example", "/r" + std::to_string(i + 1)));
    });
  }
  Serve("/r5", "end");
  // Leaves the host table on the first hop.
  server_.Handle("/out", [this](const testing::FakeRequest&) {
    return testing::FakeResponse::Redirect(302, "https://evil.example" + port_ + "/x");
  });
  // The host is permitted but the scheme drops to http, so this isolates the scheme rule.
  server_.Handle("/plain", [this](const testing::FakeRequest&) {
    return testing::FakeResponse::Redirect(302, "http://cdn.example" + port_ + "/r5");
  });
  // Flattens the answer to "status body" or "error: text", so each case is a single string.
  auto get = [&](std::string_view path) {
    auto r = DoMarketGetRequest(Context::Background(), URL("cdn.example", path),
                                std::chrono::seconds(10), "", 1 << 20, market_);
    return r ? std::to_string(r->status) + " " + r->body : "error: " + r.error().Text();
  };
  EXPECT_EQ(get("/r1"), "200 end");  // four redirects
  // /r0 to /r5 takes five redirects, one more than the four that /r1 needs.
  const std::string five = get("/r0");
  // Searched for, not compared whole, because the caller wraps the message in further text.
  EXPECT_NE(five.find("重定向次数过多"), std::string::npos) << five;
  const std::string out = get("/out");
  EXPECT_NE(out.find("不允许访问未授权的市场域名 \"evil.example\""), std::string::npos) << out;
  const std::string plain = get("/plain");
  EXPECT_NE(plain.find("市场远程地址必须使用 HTTPS"), std::string::npos) << plain;
  // The resolver sends every name to this server, so a request to the foreign host would have been
  // counted here. Zero means the redirect was refused before connecting.
  EXPECT_EQ(Requested("/x"), 0u);
}

// The curated market over the fake CDN and two fake npm registries.
TEST_F(MarketInstallTest, TheCuratedMarketListsEntriesAndListedPackages) {
  // Nothing serves the registry yet, so the curated look-up finds no entry and the name goes to
  // the fetcher.
  ASSERT_EQ(Install("pkg-one"), "ok");  // no registry anywhere yet: npm
  // Records how often the registry has been asked for so far, as the baseline for the counts
  // below.
  const size_t early = Requested("/registry.json");
  // Values carry stray spaces to show trimming. The "packages" list holds a duplicate, a blank, a
  // name already covered by a plugins entry and one that has no usable answer, and each of these
  // must leave no extra item.
  const std::string registry =
      R"({"updatedAt":"2026-01-02","plugins":[)"
      R"({"id":"pkg-one","packageName":" @acme/pkg-one ","name":"One","version":"1.0.0",)"
      R"("description":"First","author":"Acme","category":"image","recommended":true,)"
      R"("repo":" https://github.com/acme/one ","tags":["a","b"],"sha256":" ab "},)"
      R"({"id":"plain","npm":"plain-npm","name":"Plain","version":"2.0.0","description":"d"}],)"
      R"("builtins":[{"id":"zolvex-plugin-nova","name":"Nova"}],)"
      R"("packages":["pkg-listed"," @scope/two ","plain-npm","","gone","pkg-listed"]})";
  Serve("/registry.json", registry);
  // A second JSON value follows the first and must be ignored. The expected item shows the spaces
  // trimmed and the repository address without "git+" and ".git".
  Serve("/pkg-listed/latest",
        R"({"name":"pkg-listed","version":" 3.1.0 ","description":" Listed ","keywords":["k"],)"
        R"("author":{"name":" Ann "},"homepage":"https://h.example",)"
        R"("repository":{"url":"git+https://github.com/x/y.git"},"zolvex":{"name":"Listed Plug"}})"
        "\n{\"trailing\":1}");
  // The mirror fails with status 500, so the public registry has to supply this one.
  Serve("/@scope/two/latest", "down", 500);
  Serve("/npm/@scope/two/latest", R"({"name":"@scope/two","version":"1.0.0"})");
  // Neither answer counts: keywords that are no list, a blank version.
  Serve("/gone/latest", R"({"name":"gone","version":"1.0.0","keywords":"k"})");
  Serve("/npm/gone/latest", R"({"name":"gone","version":" "})");

  Service service(rt_.get(), store_, clock_);
  // Shared by three comparisons: items from the registry itself come first and stay the same
  // whether or not listed packages are added.
  const std::string want =
      R"([{"id":"pkg-one","name":"One","packageName":"@acme/pkg-one","version":"1.0.0",)"
      R"("description":"First","author":"Acme","keywords":["a","b"],"tags":["a","b"],)"
      R"("repository":"https://github.com/acme/one","homepage":"https://github.com/acme/one",)"
      R"("sha256":"ab","installed":true,"enabled":true,"recommended":true,"category":"image"},)"
      R"({"id":"plain","name":"Plain","packageName":"plain-npm","version":"2.0.0",)"
      R"("description":"d","installed":false,"enabled":false})";
  EXPECT_EQ(MarketPluginItemsToJson(service.CuratedMarket(Context::Background(), "", false)),
            want + R"(,{"id":"pkg-listed","name":"Listed Plug","packageName":"pkg-listed",)"
                   R"("version":"3.1.0","description":"Listed","author":"Ann","keywords":["k"],)"
                   R"("tags":["k"],"repository":"https://github.com/x/y",)"
                   R"("homepage":"https://h.example","installed":false,"enabled":false,)"
                   R"("recommended":true},)"
                   R"({"id":"scope-two","name":"@scope/two","packageName":"@scope/two",)"
                   R"("version":"1.0.0","description":"","installed":false,"enabled":false,)"
                   R"("recommended":true}])");
  // Named twice in the list, yet asked for once.
  EXPECT_EQ(Requested("/pkg-listed/latest"), 1u);
  // "plain-npm" is already the npm name of the entry "plain", so it is not looked up again.
  EXPECT_EQ(Requested("/plain-npm/latest") + Requested("/npm/plain-npm/latest"), 0u);
  // One request to each of the two registries, as neither answer was usable.
  EXPECT_EQ(Requested("/gone/latest") + Requested("/npm/gone/latest"), 2u);
  // The cache file holds what the network served.
  EXPECT_EQ(ReadFileLimited(MarketCachePath(DataDir()), 1 << 20).value_or(""), registry);

  // Within two minutes and ten minutes: only the failed look-up goes out.
  const size_t before = server_.RequestCount();
  service.CuratedMarket(Context::Background(), "", false);
  // The two extra requests are for "gone", asked for at both registries again because a failed
  // look-up is not remembered. Registry and good answers come from memory.
  EXPECT_EQ(server_.RequestCount(), before + 2);
  EXPECT_EQ(Requested("/registry.json"), early + 1);
  // The cached list stays off the network and leaves listed packages out.
  EXPECT_EQ(MarketPluginItemsToJson(service.CuratedMarket(Context::Background(), "", true)),
            want + "]");
  // Asking for the cached list added no request at all.
  EXPECT_EQ(server_.RequestCount(), before + 2);
  // One second past the two minutes for which the registry copy is reused, but far short of the
  // ten for listed packages, so the next call refreshes one and not the other.
  clock_.Advance(std::chrono::seconds(121));
  service.CuratedMarket(Context::Background(), "", false);
  EXPECT_EQ(Requested("/registry.json"), early + 2);
  EXPECT_EQ(Requested("/pkg-listed/latest"), 1u);  // still within ten minutes

  // Off the network with no memory copy: the cache file.
  ResetCuratedMemoryForTesting();
  // The network now has no registry to give, so the list that follows must come from the cache
  // file.
  server_.Handle("/registry.json",
                 [](const testing::FakeRequest&) { return testing::FakeResponse::Text(503, ""); });
  EXPECT_EQ(MarketPluginItemsToJson(service.CuratedMarket(Context::Background(), "", true)),
            want + "]");
}

// A registry answer older than the copy already held is passed over.
TEST_F(MarketInstallTest, AStaleNetworkCopyLosesToTheCacheFile) {
  const std::string cached = R"({"updatedAt":"2026-03-01T00:00:00Z","plugins":[{"id":"new"}]})";
  WriteText(MarketCachePath(DataDir()), cached);
  Serve("/registry.json", R"({"updatedAt":"2026-02-01","plugins":[{"id":"old"}]})");
  Serve("/raw/registry.json", R"({"plugins":[{"id":"untimed"}]})");
  // The places are left empty, so there is no shipped copy to compare with.
  CuratedSources sources{market_, {}, &clock_};
  const Context ctx = Context::Background();
  auto read = ReadCuratedRegistryWithMeta(&ctx, "", MarketCachePath(DataDir()), sources);
  // The CDN copy is older than the cache; the raw copy is measured against
  // the shipped copy (none here), so it serves.
  EXPECT_EQ(read.bytes, R"({"plugins":[{"id":"untimed"}]})");
  EXPECT_TRUE(read.fresh);
  // The CDN was asked and its copy then passed over, so the result is not due to a skipped
  // request.
  EXPECT_EQ(Requested("/registry.json"), 1u);
  // Without a context: the local copy, never the network.
  ResetCuratedMemoryForTesting();
  auto local = ReadCuratedRegistryWithMeta(nullptr, "", MarketCachePath(DataDir()), sources);
  // The earlier read had saved the raw copy over the cache file. With the memory cleared, that
  // file is where these bytes come from, and `cached` is gone.
  EXPECT_EQ(local.bytes, R"({"plugins":[{"id":"untimed"}]})");
  // Not marked fresh, because nothing was fetched for this read.
  EXPECT_FALSE(local.fresh);
}

// A curated entry installs from its checked archive: the first address
// serves bytes that fail the digest, the second the right ones.
TEST_F(MarketInstallTest, ACuratedEntryInstallsPastAnAddressThatFailsTheDigest) {
  const std::string good = TarGz({{"package/package.json", "{}"}});
  Serve("/bad.tgz", "tampered");
  Serve("/good.tgz", good);
  // Doubled braces are literal ones for fmt. The wrong bytes are at the mirror address and the
  // right ones at the tarball address.
  Serve("/registry.json",
        fmt::format(R"({{"plugins":[{{"id":"pkg-cur","version":"1.2.0","tarball":"{}",)"
                    R"("mirrorTarball":"{}","sha256":"{}"}}]}})",
                    URL("cdn.example", "/good.tgz"), URL("mirror.example", "/bad.tgz"),
                    PluginHash(good)));
  std::string archive;
  rt_->SetPackageFetcher([&](const Context&, std::string_view spec, std::string_view,
                             const fs::path& stage) -> Result<fs::path> {
    // Read inside the fetcher, as the archive lies in the staging folder and is gone once the
    // install returns.
    archive = ReadFileLimited(fs::path(spec), 1 << 20).value_or("<none>");
    const fs::path dir = stage / "node_modules" / "pkg-cur";
    WritePackageFolder(dir, "pkg-cur", "proto-cur", "1.2.0");
    return dir;
  });
  EXPECT_EQ(Install("pkg-cur@2.0.0"),
            "400 plugin_source_invalid 精选插件 \"pkg-cur\" 仅支持安装已校验的官方版本 1.2.0");
  // The single request is the registry itself, so the wrong version was refused before any archive
  // was asked for.
  EXPECT_EQ(server_.RequestCount(), 1u);
  auto view = rt_->InstallPackageContext(Context::Background(), "pkg-cur", "");
  ASSERT_TRUE(view) << view.error().Text();
  // The fetcher saw the right bytes, so the archive that failed the digest was not handed on.
  EXPECT_EQ(archive, good);
  // One request each shows that the mirror was tried, rejected for its digest and followed by the
  // other address.
  EXPECT_EQ(Requested("/bad.tgz"), 1u);
  EXPECT_EQ(Requested("/good.tgz"), 1u);
  // Being curated does not make a plug-in official: it is recorded as an ordinary package and
  // lives in plugins/pkg-cur.
  EXPECT_EQ(view->source, "package");
  EXPECT_EQ(view->package_spec, "pkg-cur");
  EXPECT_EQ(view->package_dir, (Plugins() / "pkg-cur").string());
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
}

// An official built-in comes only from the registry's checked archive, into
// the hot-update store, and only as a newer version.
TEST_F(MarketInstallTest, AnOfficialBuiltinInstallsIntoTheHotUpdateStore) {
  const std::string archive = TarGz({{"package/package.json", "{}"}});
  Serve("/nova.tgz", archive);
  // Clears the process-wide registry copy as well; otherwise the version served before could still
  // be answered from memory. The archive stays the same each time, as the fake fetcher decides the
  // package's content.
  auto publish = [&](std::string_view version) {
    ResetCuratedMemoryForTesting();
    Serve("/registry.json",
          fmt::format(R"({{"plugins":[],"builtins":[{{"id":"zolvex-plugin-nova","version":"{}",)"
                      R"("tarball":"{}","sha256":"{}"}}]}})",
                      version, URL("cdn.example", "/nova.tgz"), PluginHash(archive)));
  };
  next_id_ = "zolvex-plugin-nova";
  next_provider_ = "proto-nova";
  // The package's own version, set apart from the one in the registry. The check for a newer
  // version reads the manifest, so both are raised together below.
  next_version_ = "1.1.0";
  publish("1.1.0");
  EXPECT_EQ(
      Install("zolvex-plugin-nova@1.1.0"),
      "409 plugin_id_reserved 官方内置插件 \"zolvex-plugin-nova\" 仅支持安装已校验的官方版本");
  // Refused on the spec alone, even though 1.1.0 is exactly what the registry offers.
  EXPECT_EQ(fetches_, 0);
  auto view = rt_->InstallPackageContext(Context::Background(), "zolvex-plugin-nova", "");
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->source, "official");
  // This is the hash of the downloaded archive, kept beside the separate hash of the unpacked
  // package.
  EXPECT_EQ(view->archive_sha256, PluginHash(archive));
  EXPECT_TRUE(view->package_dir.starts_with(
      (Plugins() / ".builtin-blobs" / "zolvex-plugin-nova").string() + "/"))
      << view->package_dir;
  // An official install does not use the folder swap, so the usual folder must not exist.
  EXPECT_FALSE(fs::exists(Plugins() / "zolvex-plugin-nova"));

  // Same version with an intact copy: neither newer nor a repair. The refusal comes after the
  // fetch, since the new version is read from the manifest.
  EXPECT_EQ(Install("zolvex-plugin-nova"),
            "409 plugin_update_unsupported 内置插件 \"zolvex-plugin-nova\" 当前版本为 1.1.0，"
            "无需覆盖为 1.1.0");
  // Another package that claims the built-in's id is refused.
  const int fetched = fetches_;
  EXPECT_EQ(Install("other-nova"),
            "409 plugin_id_reserved 官方内置插件 \"zolvex-plugin-nova\" "
            "不能通过非官方安装包覆盖或抢占");
  // The fetch did take place; the claim on the built-in's id shows only once the manifest is read.
  EXPECT_EQ(fetches_, fetched + 1);

  next_version_ = "1.2.0";
  publish("1.2.0");
  auto newer = rt_->InstallPackageContext(Context::Background(), "zolvex-plugin-nova", "");
  ASSERT_TRUE(newer) << newer.error().Text();
  EXPECT_EQ(newer->manifest.version, "1.2.0");
  // The source is carried over from the previous record on an update.
  EXPECT_EQ(newer->source, "official");
  EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{});
}

// GitHub archives through a whole install: 2,048 entries install; one more,
// or a stream that inflates past its cap, fail and leave no staging folder.
TEST_F(MarketInstallTest, GitHubArchiveLimitsHoldThroughAnInstall) {
  std::vector<TarEntry> entries = {{"repo-main/package.json", "{}"}};
  // With package.json already in the list, 2,047 files bring it to exactly 2,048 entries.
  for (int i = 1; i < 2048; ++i) entries.push_back({"repo-main/f" + std::to_string(i), "x"});
  std::string unpacked;
  // Notes the path it was given, so the test can tell whether the unpacked folder reached it.
  rt_->SetPackageFetcher([&](const Context&, std::string_view spec, std::string_view,
                             const fs::path& stage) -> Result<fs::path> {
    unpacked = std::string(spec);
    const fs::path dir = stage / "node_modules" / "pkg-gh";
    WritePackageFolder(dir, "pkg-gh", "proto-gh");
    return dir;
  });
  Serve("/o/full/archive/main.tar.gz", TarGz(entries));
  ASSERT_EQ(Install("github:o/full"), "ok");
  // The fetcher gets the archive's top folder, not the staging folder above it.
  EXPECT_TRUE(fs::path(unpacked).filename() == "repo-main") << unpacked;
  // Entry 2,049, the first one over the limit.
  entries.push_back({"repo-main/one-more", "x"});
  Serve("/o/over/archive/main.tar.gz", TarGz(entries));
  Serve("/o/bomb/archive/main.tar.gz", GzipBomb("repo-main"));
  struct Case {
    std::string source, message;
  } cases[] = {
      {"github:o/over", "压缩包条目数超过上限（2048）"},
      {"github:o/bomb", "压缩包解压后大小超过上限（128 MB）"},
  };
  for (const Case& c : cases) {
    // Emptied before each case; if it is still empty afterwards, the fetcher was not called and
    // nothing was unpacked for it.
    unpacked.clear();
    EXPECT_EQ(Install(c.source),
              "502 plugin_download_failed 解压 GitHub 插件源码包失败：" + c.message);
    EXPECT_EQ(unpacked, "");
    EXPECT_EQ(Leftovers(Plugins()), std::vector<std::string>{}) << c.source;
  }
}

// The service's upload and update paths.
TEST_F(InstallTest, AnUploadedArchiveInstallsAndUpdatesFollowTheSource) {
  Service service(rt_.get(), store_, clock_);
  std::string seen;
  rt_->SetPackageFetcher([&](const Context&, std::string_view spec, std::string_view,
                             const fs::path& stage) -> Result<fs::path> {
    last_spec_ = std::string(spec);
    // The temporary file has to be read while the install runs, because it is removed afterwards,
    // as checked below.
    seen = ReadFileLimited(fs::path(spec), 1 << 20).value_or("<none>");
    const fs::path dir = stage / "node_modules" / next_id_;
    WritePackageFolder(dir, next_id_, next_provider_);
    return dir;
  });
  auto view = service.InstallPackageArchive("archive bytes", "");
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(seen, "archive bytes");
  EXPECT_TRUE(fs::path(last_spec_).parent_path() == DataDir() / "cache" / "tmp") << last_spec_;
  EXPECT_TRUE(fs::path(last_spec_).filename().string().starts_with("zolvex-plugin-"));
  EXPECT_FALSE(fs::exists(last_spec_));
  EXPECT_EQ(view->source, "package");
  // Blank because the source was an archive file, and the resolver records no spec for those.
  EXPECT_EQ(view->package_spec, "");

  auto text = [](const Result<View>& r) { return r ? "ok" : AppErrorText(r.error()); };
  // An upload has nothing to be fetched again.
  EXPECT_EQ(text(service.UpdatePackage("pkg-one", "")),
            "409 plugin_update_unsupported 插件 \"pkg-one\" 不能在线更新");
  EXPECT_EQ(text(service.UpdatePackage("nope", "")), "404 plugin_not_found 插件 \"nope\" 不存在");
  // A separate id and provider, so this plug-in stands beside the uploaded one instead of
  // replacing it.
  next_id_ = "pkg-two";
  next_provider_ = "proto-two";
  ASSERT_EQ(Install("pkg-two@^1.0.0"), "ok");
  EXPECT_EQ(text(service.UpdatePackage("pkg-two", "")), "ok");
  // An update asks for the bare name, which npm takes as the latest version, although
  // "pkg-two@^1.0.0" was recorded.
  EXPECT_EQ(last_spec_, "pkg-two");  // the latest, not the range it came with
  // The registry is not a configured one and is refused; only the status and reason are pinned
  // here.
  EXPECT_TRUE(text(service.UpdatePackage("pkg-two", "https://elsewhere.example"))
                  .starts_with("400 plugin_registry_unsupported "));
}

}  // namespace
}  // namespace zolvex::plugins
