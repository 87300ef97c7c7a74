// The market search, the README look-up and the update check against fake npm registries, a fake
// curated registry and fake GitHub hosts over TLS on loopback, on a real
// workspace database and data folder.
#include "providers/plugins/market_search.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/kernel/files.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/test_certificate.h"
#include "providers/plugins/curated.h"
#include "providers/plugins/plugins_test_support.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "providers/plugins/updates.h"
#include "system/outbound/client.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Puts status, reason and message in one text, so a single comparison covers all three. "plain: "
// marks an error that carries no AppError, which then cannot pass for one that does.
std::string ReadmeErrorText(const Error& e) {
  const AppError* a = FindAppError(e);
  if (!a) return "plain: " + e.Text();
  return std::to_string(a->status) + " " + std::string(a->reason) + " " + a->message;
}

// Joins the ids in list order, so one comparison checks the content, the order and that no id
// appears twice.
std::string RowIds(const std::vector<MarketPluginItem>& rows) {
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ",") + r.id;
  return out;
}

// `extra` is raw JSON members without a leading comma, placed inside "package". The description
// repeats the name, so a query that matches the name matches the description too.
std::string SearchHit(std::string_view name, std::string_view extra = "") {
  return R"({"package":{"name":")" + std::string(name) + R"(","version":"1.2.0",)" +
         R"("description":"About )" + std::string(name) + "\"" +
         (extra.empty() ? "" : "," + std::string(extra)) + "}}";
}

// One TLS server on loopback plays all five hosts, told apart only by the Host header. Installs go
// through a fake fetcher steered by the next_* members, so a test sets those first and installs
// afterwards.
class MarketSearchTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The curated registry is remembered beyond a single test, so a document loaded by an earlier
    // one must be dropped first.
    ResetCuratedMemoryForTesting();
    rt_ = Open();
    ASSERT_TRUE(rt_);
    // Ignores the spec it is asked for and writes whatever next_id_, next_version_ and readme_
    // hold at the moment of the install.
    rt_->SetPackageFetcher([this](const Context&, std::string_view, std::string_view,
                                  const fs::path& stage) -> Result<fs::path> {
      const fs::path dir = stage / "node_modules" / next_id_;
      // Each package gets a protocol name of its own, so that several can be installed side by
      // side.
      WritePackageFolder(dir, next_id_, "proto-" + next_id_, next_version_);
      if (!readme_.empty()) WriteText(dir / "README.md", readme_);
      return dir;
    });
    fs::create_directories(dir_.path() / "tls");
    // The certificate has to name each host the market addresses use; a host added to the fixture
    // must be added here, in the allow-list and in market_.hosts.
    auto certs = testing::MakeTestCertificates(
        dir_.path() / "tls",
        {"github.com", "raw.example", "cdn.example", "mirror.example", "npm.example"});
    ASSERT_FALSE(certs.ca_file.empty());
    ASSERT_TRUE(server_.EnableTls(certs.cert_file, certs.key_file));
    outbound::NetworkOptions o;
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                  {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS",
                   "github.com,raw.example,cdn.example,mirror.example,npm.example"}}),
        [](const Context&, std::string_view) -> Result<std::vector<outbound::IpAddress>> {
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    // An empty environment keeps the proxy settings of the machine running the tests out of the
    // requests.
    o.proxy.env = FixedEnv({});
    o.test_ca_file = certs.ca_file;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    // Goes into every base address, and so into the Host header that Searches() reports.
    port_ = ":" + std::to_string(server_.port());
    // A borrowed pointer: network_ has to live as long as the market is in use.
    market_.network = network_.get();
    market_.kind = outbound::TargetKind::kPublic;
    market_.hosts = {"github.com", "raw.example", "cdn.example", "mirror.example", "npm.example"};
    // Makes mirror.example the one host that is searched with the plain keyword and that puts the
    // CDN first for READMEs.
    market_.npm_mirror_domain = "mirror.example";
    market_.addresses.github_web = "https://github.com" + port_;
    market_.addresses.github_raw = "https://raw.example" + port_;
    market_.addresses.github_cdn = "https://cdn.example" + port_;
    market_.addresses.curated_cdn_url = "https://cdn.example" + port_ + "/registry.json";
    market_.addresses.curated_raw_url = "https://raw.example" + port_ + "/registry.json";
    market_.addresses.npm_mirror = "https://mirror.example" + port_;
    market_.addresses.npm_public = "https://npm.example" + port_;
    rt_->SetMarketNetwork(market_);
  }
  // Answers the path for whichever host is asked. A test that needs hosts to differ registers its
  // own handler and reads the Host header.
  void Serve(const std::string& path, std::string body, int status = 200) {
    server_.Handle(path, [body = std::move(body), status](const testing::FakeRequest&) {
      return testing::FakeResponse::Text(status, body);
    });
  }
  // The queries of the search requests, in order.
  std::vector<std::string> Searches() const {
    // Each entry is host with port, then the query still escaped as it was sent, so the expected
    // texts hold "+" and "%3A".
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      if (r.path == "/-/v1/search") out.push_back(r.Header("Host") + "?" + r.query);
    }
    return out;
  }
  // Counts since the server started, over all hosts: a path asked once on each of two registries
  // gives 2.
  size_t Requested(std::string_view path) const {
    size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.path == path;
    return n;
  }
  std::string Host(std::string_view host) const { return std::string(host) + port_; }
  // A new Service each time over the same runtime, store and clock, so what one call installs the
  // next one sees.
  Service Svc() { return Service(rt_.get(), store_, clock_); }
  // `id` decides what the fetcher writes, `source` is the spec the runtime is given, so
  // "pkg-loose" can be installed from "pkg-loose@latest". A blank source uses the id. The error
  // text is returned so that a failed assertion shows its cause.
  std::string Install(std::string_view id, std::string_view source = "") {
    next_id_ = std::string(id);
    auto r =
        rt_->InstallPackageContext(Context::Background(), source.empty() ? id : source, "", false);
    return r ? "ok" : ReadmeErrorText(r.error());
  }

  std::unique_ptr<PluginRuntime> rt_;
  std::string next_id_;
  // The version that later installs write; changing it is how a test makes a newer package
  // available.
  std::string next_version_ = "1.0.0";
  std::string readme_;
  testing::FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  MarketNetwork market_;
  std::string port_;
};

TEST(MarketSearchRulesTest, PackagesAndGitHubAddresses) {
  // The name is trimmed and folded before it is examined, and a scope in front does not matter.
  EXPECT_TRUE(IsZolvexMarketNpmPackage(" @Acme/Zolvex-Plugin-Foo ", {}));
  EXPECT_FALSE(IsZolvexMarketNpmPackage("zolvex-plugin-catalog", {}));
  // The same name as above, now admitted by a keyword: being the catalogue only rules out the
  // match by name.
  EXPECT_TRUE(IsZolvexMarketNpmPackage("zolvex-plugin-catalog", {" PI-Package "}));
  // Two keywords that together spell the marker do not count, because each is compared as a whole.
  EXPECT_FALSE(IsZolvexMarketNpmPackage("left-pad", {"zolvex", "plugin"}));

  struct Case {
    std::string repo, raw;
  };
  // Covers the suffix and blanks, a folder, a bare ref, an address without a repository, plain
  // http, and a host that merely begins with the same letters as github.com.
  const std::vector<Case> cases = {
      {" https://github.com/o/r.git ", "https://raw.githubusercontent.com/o/r/main/README.md"},
      {"https://github.com/o/r/tree/dev/pkgs/a",
       "https://raw.githubusercontent.com/o/r/dev/pkgs/a/README.md"},
      {"https://github.com/o/r/tree/v2", "https://raw.githubusercontent.com/o/r/v2/README.md"},
      {"https://github.com/o", ""},
      {"http://github.com/o/r", ""},
      {"https://github.company.com/o/r", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GithubTreeURLToRawReadme(c.repo), c.raw) << c.repo;
  EXPECT_EQ(GithubRawToJsDelivrURL("https://raw.githubusercontent.com/o/r/v2/docs/README.md"),
            "https://cdn.jsdelivr.net/gh/o/r@v2/docs/README.md");
  // Only three pieces follow the host, so one of owner, repository, ref and file is absent and
  // there is no CDN form.
  EXPECT_EQ(GithubRawToJsDelivrURL("https://raw.githubusercontent.com/o/r/README.md"), "");
  EXPECT_EQ(GithubRawToJsDelivrURL("https://example.com/o/r/main/README.md"), "");

  MarketNetwork market;
  const std::string raw = "https://raw.githubusercontent.com/o/r/main/README.md";
  const std::string cdn = "https://cdn.jsdelivr.net/gh/o/r@main/README.md";
  // The blank registry counts as the mirror, hence the CDN first; the public registry in the next
  // check turns the order round.
  EXPECT_EQ(ExpandReadmeMirrorURLs("", "https://github.com/o/r", "", market),
            (std::vector<std::string>{cdn, raw}));
  EXPECT_EQ(ExpandReadmeMirrorURLs(raw, "", "https://registry.npmjs.org", market),
            (std::vector<std::string>{raw, cdn}));
  // A README address of its own makes the repository irrelevant, and a foreign host yields no CDN
  // copy.
  EXPECT_EQ(
      ExpandReadmeMirrorURLs(" https://h.example/R.md ", "https://github.com/o/r", "", market),
      (std::vector<std::string>{"https://h.example/R.md"}));
  EXPECT_TRUE(ExpandReadmeMirrorURLs("", "", "", market).empty());
}

TEST_F(MarketSearchTest, SearchMergesCuratedNpmAndInstalledRowsOnce) {
  ASSERT_EQ(Install("pkg-local"), "ok");
  // This id is installed, curated and found on npm, so it exercises the merge across all three
  // lists.
  ASSERT_EQ(Install("zolvex-plugin-both"), "ok");
  Serve("/registry.json",
        R"({"plugins":[{"id":"zolvex-plugin-both","name":"Curated Both","version":"9.0.0"},)"
        R"({"id":"curated-only","name":"Curated Only"}]})");
  // Only the mirror has hits. "left-pad" among them has neither a fitting name nor a keyword and
  // must not become a row.
  server_.Handle("/-/v1/search", [](const testing::FakeRequest& r) {
    if (r.Header("Host").starts_with("mirror.example")) {
      return testing::FakeResponse::Text(
          200, R"({"objects":[)" + SearchHit("zolvex-plugin-both") + "," + SearchHit("left-pad") +
                   "," +
                   SearchHit("@acme/tools",
                             R"("keywords":["pi-package"],"publisher":{"username":"ann"},)"
                             R"("links":{"homepage":"https://h.example",)"
                             R"("repository":"https://github.com/acme/tools"})") +
                   "]}");
    }
    return testing::FakeResponse::Text(500, "");
  });

  const auto rows = Svc().SearchMarket(Context::Background(), "", "");
  // Curated rows lead, then the npm row that is new, then the installed plug-in nobody else lists.
  EXPECT_EQ(RowIds(rows), "zolvex-plugin-both,curated-only,acme-tools,pkg-local");
  // The curated name shows which of the three rows won, and the next check that the winner still
  // knows the plug-in is installed.
  EXPECT_EQ(rows[0].name, "Curated Both");
  EXPECT_TRUE(rows[0].installed);
  const MarketPluginItem& npm = rows[2];
  EXPECT_EQ(npm.package_name, "@acme/tools");
  EXPECT_EQ(npm.author, "ann");
  EXPECT_EQ(npm.repository, "https://github.com/acme/tools");
  EXPECT_EQ(npm.homepage, "https://h.example");
  EXPECT_FALSE(npm.installed);
  const MarketPluginItem& local = rows[3];
  EXPECT_EQ(local.package_name, "pkg-local");
  EXPECT_EQ(local.keywords, (std::vector<std::string>{"zolvex-plugin", "pi-package"}));
  EXPECT_TRUE(local.installed && local.enabled);
  // The mirror answered with rows: the public registry is not asked.
  EXPECT_EQ(Searches(),
            (std::vector<std::string>{Host("mirror.example") + "?text=zolvex-plugin&size=30"}));
}

TEST_F(MarketSearchTest, AnEmptyOrFailedAnswerMovesToTheNextRegistry) {
  // Without a curated document the rows below can only come from npm.
  Serve("/registry.json", "", 404);
  server_.Handle("/-/v1/search", [](const testing::FakeRequest& r) {
    if (r.Header("Host").starts_with("npm.example")) {
      return testing::FakeResponse::Text(
          200, R"({"objects":[)" + SearchHit("zolvex-plugin-img") + "," +
                   SearchHit("zolvex-plugin-txt") + "," +
                   SearchHit("x", R"("keywords":["zolvex-plugin","IMG-tools"])") + "]}");
    }
    return testing::FakeResponse::Text(200, R"({"objects":[]})");
  });
  const auto rows = Svc().SearchMarket(Context::Background(), " Img ", "");
  // "zolvex-plugin-txt" is in the answer but lacks the query; "x" stays through its keyword
  // "IMG-tools".
  EXPECT_EQ(RowIds(rows), "zolvex-plugin-img,x");
  // The request keeps the capital letter and loses only the outer blanks; folding is left to the
  // local filter. The mirror's empty list was a proper answer and still sent the search on.
  EXPECT_EQ(Searches(), (std::vector<std::string>{
                            Host("mirror.example") + "?text=Img+zolvex-plugin&size=30",
                            Host("npm.example") + "?text=Img+keywords%3Azolvex-plugin&size=30"}));

  // The public registry chosen: asked first, with the qualifier; a broken
  // answer there counts as none.
  server_.Handle("/-/v1/search", [](const testing::FakeRequest& r) {
    if (r.Header("Host").starts_with("npm.example")) {
      // Status 200 with JSON that breaks off: the parser's failure, not the status, has to send
      // the search on.
      return testing::FakeResponse::Text(200, "{\"objects\":");
    }
    return testing::FakeResponse::Text(200,
                                       R"({"objects":[)" + SearchHit("zolvex-plugin-m") + "]}");
  });
  // The server's log keeps growing, so the requests of the next search start at this index.
  const size_t before = Searches().size();
  // The registry is given with a trailing slash, which must not end up doubled in the request
  // path.
  EXPECT_EQ(
      RowIds(Svc().SearchMarket(Context::Background(), "", market_.addresses.npm_public + "/")),
      "zolvex-plugin-m");
  const auto searches = Searches();
  // The chosen registry first, then the mirror as the fallback that supplies the row.
  ASSERT_EQ(searches.size(), before + 2);
  EXPECT_EQ(searches[before], Host("npm.example") + "?text=keywords%3Azolvex-plugin&size=30");
  // No registry answers: no rows, no failure.
  server_.Handle("/-/v1/search",
                 [](const testing::FakeRequest&) { return testing::FakeResponse::Text(503, ""); });
  // Nothing is installed in this test either, so no source is left to contribute a row.
  EXPECT_TRUE(Svc().SearchMarket(Context::Background(), "", "").empty());
}

TEST_F(MarketSearchTest, ReadmeComesFromThePackageThenTheCuratedEntryThenNpm) {
  readme_ = "# Local\n";
  ASSERT_EQ(Install("pkg-docs"), "ok");
  Service svc = Svc();
  // Taken after the install, so an equal count below proves that a local README costs no request.
  const size_t installed = server_.RequestCount();
  EXPECT_EQ(svc.FetchMarketReadme(Context::Background(), " pkg-docs ", "").value_or(""),
            "# Local\n");
  EXPECT_EQ(server_.RequestCount(), installed);

  // "cur" has only a repository and "html" only a README address, which takes the two ways of
  // ExpandReadmeMirrorURLs.
  Serve("/registry.json", R"({"plugins":[{"id":"cur","repo":"https://github.com)" + port_ +
                              R"(/o/r/tree/dev/sub"},{"id":"html","readme":"https://raw.example)" +
                              port_ + R"(/h/README.md"}]})");
  // The CDN copy first (the mirror is the registry), the raw file after it.
  Serve("/gh/o/r@dev/sub/README.md", "not here", 404);
  // The folder and ref come from the tree address: "o/r/tree/dev/sub" is read as ref "dev", folder
  // "sub".
  Serve("/o/r/dev/sub/README.md", "# From GitHub\n");
  EXPECT_EQ(svc.FetchMarketReadme(Context::Background(), "cur", "").value_or(""),
            "# From GitHub\n");
  // The CDN was asked before the raw file gave the text; without this check a skipped CDN would go
  // unnoticed.
  EXPECT_EQ(Requested("/gh/o/r@dev/sub/README.md"), 1u);

  // An HTML page is no README: on to npm, the scoped document by its
  // escaped name; the placeholder text of npm counts as none.
  Serve("/h/README.md", "  <!DOCTYPE html><html></html>");
  Serve("/html/latest", R"({"readme":"ERROR: No README data found!"})");
  Serve("/html", R"({"readme":"   "})");
  // The body is a usable README on purpose: the 404 alone must make the look-up pass it over for
  // the next path.
  Serve("/@acme/some%20pkg/latest", R"({"readme":"# Scoped\n"})", 404);
  Serve("/@acme/some%20pkg", R"({"readme":"# Scoped\n"})");
  // By now the HTML page, the placeholder and the blank text have each been rejected, on both
  // registries.
  EXPECT_EQ(ReadmeErrorText(svc.FetchMarketReadme(Context::Background(), "html", "").error()),
            "404 plugin_readme_not_found 未找到插件 \"html\" 的说明文档");
  EXPECT_EQ(Requested("/html/latest"), 2u);  // both registries
  // The server sees "%20" for the blank and a real slash after the scope, or neither path above
  // would match.
  EXPECT_EQ(svc.FetchMarketReadme(Context::Background(), "@acme/some pkg", "").value_or(""),
            "# Scoped\n");

  // A blank id is refused before any source is looked at.
  EXPECT_EQ(ReadmeErrorText(svc.FetchMarketReadme(Context::Background(), "  ", "").error()),
            "400 plugin_id_required 插件 ID 不能为空");
}

TEST_F(MarketSearchTest, UpdatesFollowPinsThenNpmAndOnlyUnversionedPinsAreOfficial) {
  Serve("/registry.json", "", 404);
  EXPECT_EQ(UpdateCheckToJson(Svc().CheckUpdates(Context::Background(), "")),
            R"({"updates":[],"upToDate":[]})");

  // An exact version in the spec, a tag in the next one and bare names after that; the check
  // treats these differently.
  ASSERT_EQ(Install("pkg-exact", "pkg-exact@1.0.0"), "ok");
  ASSERT_EQ(Install("pkg-loose", "pkg-loose@latest"), "ok");
  ASSERT_EQ(Install("pkg-npm"), "ok");
  ASSERT_EQ(Install("pkg-current"), "ok");
  ASSERT_EQ(Install("pkg-unknown"), "ok");
  // A SHA-256 digest in hex has 64 digits. No archive is served in this test, as a check only
  // compares versions.
  const std::string digest(64, 'a');
  auto pin = [&](std::string_view name, std::string_view version) {
    return R"({"id":")" + std::string(name) + R"(","packageName":")" + std::string(name) +
           R"(","version":")" + std::string(version) +
           R"(","tarball":"https://cdn.example/x.tgz","sha256":")" + digest + "\"}";
  };
  // The check above has already read the registry and met a 404, so the memory is cleared to have
  // the new document read.
  ResetCuratedMemoryForTesting();
  Serve("/registry.json", R"({"plugins":[)" + pin("pkg-exact", "2.0.0") + "," +
                              pin("pkg-loose", " 2.1.0 ") +
                              // No digest: no pin, so npm is asked.
                              R"(,{"id":"pkg-npm","version":"9.0.0","tarball":"https://t"}]})");
  // The curated entry says 9.0.0 and npm says 1.5.0. Seeing 1.5.0 in the notice proves that an
  // entry without a digest was passed over.
  Serve("/pkg-npm/latest", R"({"name":"pkg-npm","version":"1.5.0"})");
  Serve("/pkg-current/latest", R"({"name":"pkg-current","version":"1.0.0"})");
  // A plug-in whose latest version cannot be learned appears in neither list.
  Serve("/pkg-unknown/latest", "", 404);

  const UpdateCheck check = Svc().CheckUpdates(Context::Background(), "");
  // The last field is true only for pkg-loose: it has a curated pin and its own spec does not fix
  // a version. The blanks around 2.1.0 are gone.
  EXPECT_EQ(check.updates, (std::vector<UpdateNotice>{{"pkg-exact", "1.0.0", "2.0.0", false},
                                                      {"pkg-loose", "1.0.0", "2.1.0", true},
                                                      {"pkg-npm", "1.0.0", "1.5.0", false}}));
  EXPECT_EQ(check.up_to_date, std::vector<std::string>{"pkg-current"});
  // The first 70 characters end just inside the second entry, enough to fix the key order and to
  // show that the first entry closes right after "latest".
  EXPECT_EQ(UpdateCheckToJson(check).substr(0, 70),
            R"({"updates":[{"id":"pkg-exact","version":"1.0.0","latest":"2.0.0"},{"id)");
}

TEST_F(MarketSearchTest, TheLoopAppliesOfficialUpdatesAtItsFirstWakeUpOnly) {
  // Fixed to 1.0.0 by its own spec, so the loop has to leave it alone although the registry below
  // offers 2.0.0.
  ASSERT_EQ(Install("pkg-exact", "pkg-exact@1.0.0"), "ok");
  ASSERT_EQ(Install("pkg-loose"), "ok");
  // The pinned archive of pkg-loose 2.0.0, checked by its digest.
  WritePackageFolder(dir_.path() / "loose", "pkg-loose", "proto-pkg-loose", "2.0.0");
  // npm archives hold their files under "package/", and the manifest is the only file this one
  // needs.
  const std::string archive = TarGz(
      {{.name = "package/package.json",
        .data = ReadFileLimited(dir_.path() / "loose" / "package.json", 1 << 20).value_or("")}});
  unsigned char raw[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), raw);
  std::string digest;
  // Two lower-case digits for each of the 32 bytes; without the zero padding a byte such as 0x0a
  // would shorten the digest.
  for (unsigned char c : raw) digest += fmt::format("{:02x}", c);
  Serve("/pkg-loose-2.0.0.tgz", archive);
  const std::string tarball = "https://cdn.example" + port_ + "/pkg-loose-2.0.0.tgz";
  // Both entries point at the same archive, but pkg-exact carries a digest that does not belong to
  // it.
  Serve("/registry.json", R"({"plugins":[{"id":"pkg-exact","version":"2.0.0","tarball":")" +
                              tarball + R"(","sha256":")" + std::string(64, 'b') +
                              R"("},{"id":"pkg-loose","version":"2.0.0","tarball":")" + tarball +
                              R"(","sha256":")" + digest + R"("}]})");
  ResetCuratedMemoryForTesting();
  // From here on the fake fetcher also writes 2.0.0. next_id_ still holds pkg-loose from the last
  // install.
  next_version_ = "2.0.0";

  // The loop's thread appends the lines while the test reads them, so both sides take the lock.
  std::mutex mu;
  std::vector<std::string> lines;
  Context ctx = Context::Background().WithCancel();
  Service svc = Svc();
  // The thread uses svc, ctx, lines and mu, so it is declared after them and is joined before they
  // are destroyed.
  std::jthread loop([&] {
    svc.RunOfficialUpdates(ctx, [&](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  });
  // Destroyed before the jthread above, since it is declared later. When an ASSERT leaves the test
  // early, the loop is thus told to stop before the join waits for it.
  StopOnExit stop{ctx};
  // The fake clock moves only by Advance, so the wake-ups can be named exactly: 5 s, then 65 s,
  // then 30 minutes after that.
  const TimePoint start = clock_.Now();
  // The clock may move only once the loop is asleep until that very time; moved earlier, the loop
  // would count its wait from a later start.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(start + std::chrono::seconds(5)));
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(clock_.WaitForSleeperUntil(start + std::chrono::seconds(65)));
  clock_.Advance(std::chrono::seconds(60));
  // The pass is over once the loop sleeps toward its next wake-up.
  ASSERT_TRUE(
      clock_.WaitForSleeperUntil(start + std::chrono::seconds(65) + std::chrono::minutes(30)));
  {
    std::lock_guard lock(mu);
    // A single line in total: pkg-loose was updated once and nothing was reported for pkg-exact.
    EXPECT_EQ(lines, std::vector<std::string>{"插件 pkg-loose 已自动更新到 2.0.0"});
  }
  std::map<std::string, std::string> versions;
  for (const View& v : svc.List()) versions[v.manifest.id] = v.manifest.version;
  EXPECT_EQ(versions["pkg-loose"], "2.0.0");
  EXPECT_EQ(versions["pkg-exact"], "1.0.0");  // pinned by its own spec: left alone
  // Ends the sleep toward the next wake-up, so that the thread can be joined when the test
  // returns.
  ctx.Cancel();
}

TEST_F(MarketSearchTest, TheLoopEndsBeforeItsFirstWaitIsOver) {
  Context ctx = Context::Background().WithCancel();
  Service svc = Svc();
  // An empty report function is passed, as no update is expected to be reported.
  std::jthread loop([&] { svc.RunOfficialUpdates(ctx, {}); });
  StopOnExit stop{ctx};
  // Makes sure the loop is really in its first wait, so the cancel below interrupts a sleep and
  // does not merely precede it.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(clock_.Now() + std::chrono::seconds(5)));
  ctx.Cancel();
  // The clock is never advanced, so this join returns only if cancelling wakes the sleeper;
  // otherwise the test hangs here.
  loop.join();
  // Neither the curated registry nor npm may be asked before the first wait has run out.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace zolvex::plugins
