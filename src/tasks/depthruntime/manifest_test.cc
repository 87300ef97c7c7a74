// The manifest envelope, its strict decoding and the walk over manifest
// sources against loopback TLS fakes.
#include "tasks/depthruntime/manifest.h"

#include <gtest/gtest.h>

#include <thread>

#include "tasks/depthruntime/test_support.h"

namespace zolvex::depthruntime {
namespace {

using desktopupdate::PaddedBase64;
using desktopupdate::TestPublisher;
using testing::FakeHttpServer;
using testing::FakeResponse;

// Payload that the tests here sign with a TestPublisher. It holds one runtime, under the key
// linux-amd64/cpu, and a model; its addresses are decoded but not fetched.
constexpr std::string_view kV2 =
    R"({"version":2,"runtimes":{"linux-amd64/cpu":{"urls":["https://a/x.zip"],"size":10,)"
    R"("sha256":"ab","files":3,"expandedSize":30}},"model":{"urls":["https://a/m"],"size":5,"sha256":"cd"}})";

std::string Text(const Error& e) { return e.Text(); }

TEST(VerifySignedManifest, AcceptsAGoodEnvelope) {
  TestPublisher pub;
  auto m = VerifySignedManifest(pub.Envelope(kV2), pub.PublicKeyRaw());
  ASSERT_TRUE(m) << Text(m.error());
  EXPECT_EQ(m->version, 2);
  // The count check has to come first: operator[] on the map would insert a default Artifact for a
  // missing key, and the next line would then report a wrong size instead of a missing runtime.
  ASSERT_EQ(m->runtimes.count("linux-amd64/cpu"), 1u);
  EXPECT_EQ(m->runtimes["linux-amd64/cpu"].expanded_size, 30);
  EXPECT_EQ(m->model.size, 5);
}

// Breaks the envelope in one way per case and compares the full error text, which shows the stage
// that refused it: key length, envelope decoding, signature, payload decoding or the version
// check. The last two cases are signed correctly, so the refusal must come from the payload.
TEST(VerifySignedManifest, RefusesBadEnvelopesAndPayloads) {
  TestPublisher pub, other;
  std::string good = pub.Envelope(kV2);
  std::string sig = PaddedBase64(pub.Sign(kV2));
  std::string payload = PaddedBase64(kV2);
  std::string v1 = R"({"version":1,"runtime":{"urls":[],"size":1,"sha256":"a"}})";
  std::string unknown = R"({"version":2,"runtimes":{"a/b":{"size":1}},"extra":1})";
  struct Case {
    std::string name, body, key, want;
  };
  // The third key case cuts the closing brace off the good envelope and appends another member, so
  // payload and signature stay intact. The 63 and 65 byte signatures are the valid one, cut or
  // extended by one byte; they expect the same text as a wrong key, not an error of their own.
  std::vector<Case> cases = {
      {"short key", good, "abc", "缺少可信的深度组件公钥"},
      {"third key", good.substr(0, good.size() - 1) + R"(,"x":1})", pub.PublicKeyRaw(),
       "深度组件签名封装无效: unknown field \"x\""},
      {"trailing", good + " {}", pub.PublicKeyRaw(), "深度组件签名封装无效: 清单包含多余内容"},
      {"other key", good, other.PublicKeyRaw(), "深度组件清单签名验证失败"},
      {"63-byte signature",
       R"({"payload":")" + payload + R"(","signature":")" +
           PaddedBase64(pub.Sign(kV2).substr(0, 63)) + R"("})",
       pub.PublicKeyRaw(), "深度组件清单签名验证失败"},
      {"65-byte signature",
       R"({"payload":")" + payload + R"(","signature":")" + PaddedBase64(pub.Sign(kV2) + "x") +
           R"("})",
       pub.PublicKeyRaw(), "深度组件清单签名验证失败"},
      {"version 1", pub.Envelope(v1), pub.PublicKeyRaw(), "深度组件清单版本或运行包为空"},
      {"unknown payload key", pub.Envelope(unknown), pub.PublicKeyRaw(),
       "深度组件清单内容无效: unknown field \"extra\""},
  };
  for (const Case& c : cases) {
    auto got = VerifySignedManifest(c.body, c.key);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(Text(got.error()), c.want) << c.name;
  }
  // Spaces and line breaks around the base64 texts do not matter.
  std::string spaced = R"({"payload":" )" + payload + "\\n\",\"signature\":\"\\n" + sig + R"( "})";
  // The doubled backslashes leave a JSON \n escape inside the two strings, so the line breaks
  // appear once the envelope is decoded and the base64 step has to cope with them.
  EXPECT_TRUE(VerifySignedManifest(spaced, pub.PublicKeyRaw()));
}

// One text feeds both decoders. It has an unknown key in the runtime, another at top level and a
// stray word after the object; the lenient decoder still reads size 3, while the strict one
// refuses the same bytes.
TEST(DecodeManifest, PlainManifestsIgnoreUnknownKeys) {
  std::string plain = R"({"version":1,"runtime":{"size":3,"sha256":"a","extra":1},"x":2} trailing)";
  Manifest m;
  ASSERT_TRUE(DecodePlainManifestJson(plain, m));
  EXPECT_EQ(m.runtime.size, 3);
  Manifest strict;
  EXPECT_FALSE(DecodeManifestJson(plain, strict));
}

// An empty urls list keeps its key and is written as null, whereas empty parts and zero files and
// expanded size vanish from the output.
TEST(EncodeArtifact, LeavesOutEmptyOptionalFields) {
  Artifact a;
  a.size = 7;
  a.sha256 = "ff";
  EXPECT_EQ(EncodeArtifactJson(a), R"({"urls":null,"size":7,"sha256":"ff"})");
}

// Plain http passes for a loopback host given as IPv4 address, name or bracketed IPv6 address,
// with or without a port. Loopback does not help other schemes, as the ftp case shows, and a user
// part spoils even an https address.
TEST(AllowedDownloadURL, HttpsOrLoopbackHttp) {
  EXPECT_TRUE(AllowedDownloadURL("https://example.com/m.json"));
  EXPECT_TRUE(AllowedDownloadURL("http://127.0.0.1:8080/m.json"));
  EXPECT_TRUE(AllowedDownloadURL("http://localhost/m.json"));
  EXPECT_TRUE(AllowedDownloadURL("http://[::1]:9/m.json"));
  EXPECT_FALSE(AllowedDownloadURL("http://example.com/m.json"));
  EXPECT_FALSE(AllowedDownloadURL("file:///etc/passwd"));
  EXPECT_FALSE(AllowedDownloadURL("ftp://127.0.0.1/m"));
  EXPECT_FALSE(AllowedDownloadURL("https://user@example.com/m"));
}

// Registers two fake servers with net_ before each test, so one source can fail while the other
// answers.
class FetchManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(net_.Serve(server_));
    ASSERT_TRUE(net_.Serve(second_));
  }
  testing::TempDir dir_;
  // Members are built in declaration order and this initializer reads dir_.path(), so dir_ has to
  // stay above it.
  TestNetwork net_{dir_.path()};
  FakeHttpServer server_;
  FakeHttpServer second_;
  TestPublisher pub_;
};

TEST_F(FetchManifestTest, AsksOnceOn404AndThreeTimesOn500) {
  for (int status : {404, 410, 500}) {
    // A fresh server per status starts the request count at zero, so the counts of the three
    // rounds do not add up.
    FakeHttpServer s;
    ASSERT_TRUE(net_.Serve(s));
    s.SetDefault([status](const auto&) { return FakeResponse::Text(status, "no"); });
    auto got = FetchManifest(Context::Background(), net_.net(), s.URL("/m.json"), true,
                             pub_.PublicKeyRaw());
    ASSERT_FALSE(got);
    EXPECT_EQ(Text(got.error()),
              "获取深度组件清单失败: 深度组件清单返回 HTTP " + std::to_string(status));
    EXPECT_EQ(s.RequestCount(), status == 500 ? 3u : 1u) << status;
  }
}

TEST_F(FetchManifestTest, InvalidBodyIsAskedThreeTimes) {
  // An empty object decodes without error, so the refusal comes from the signature check. A bad
  // body under status 200 is retried just like a 500.
  server_.SetDefault([](const auto&) { return FakeResponse::Text(200, "{}"); });
  auto got = FetchManifest(Context::Background(), net_.net(), server_.URL("/m.json"), true,
                           pub_.PublicKeyRaw());
  ASSERT_FALSE(got);
  EXPECT_EQ(Text(got.error()),
            "获取深度组件清单失败: 解析深度组件清单失败: 深度组件清单签名验证失败");
  EXPECT_EQ(server_.RequestCount(), 3u);
}

TEST_F(FetchManifestTest, SignedBodyLimitIsOneMebibyte) {
  // Padding spaces after the envelope keep the signature valid.
  std::string env = pub_.Envelope(kV2);
  // Brings the body to exactly 1048576 bytes, the largest size still accepted. One more space
  // makes 1048577, which must fail on size although the envelope itself is still good.
  std::string exact = env + std::string(1048576 - env.size(), ' ');
  std::string over = exact + " ";
  server_.Handle("/exact", [&](const auto&) { return FakeResponse::Text(200, exact); });
  server_.Handle("/over", [&](const auto&) { return FakeResponse::Text(200, over); });
  auto ok = FetchManifest(Context::Background(), net_.net(), server_.URL("/exact"), true,
                          pub_.PublicKeyRaw());
  ASSERT_TRUE(ok) << Text(ok.error());
  auto big = FetchManifest(Context::Background(), net_.net(), server_.URL("/over"), true,
                           pub_.PublicKeyRaw());
  ASSERT_FALSE(big);
  EXPECT_EQ(Text(big.error()),
            "获取深度组件清单失败: 解析深度组件清单失败: 深度组件清单超过大小限制");
}

// A blank address counts as not configured, while plain http to a name that is not loopback is an
// invalid description. Neither text carries the prefix that failed fetches have.
TEST_F(FetchManifestTest, EmptyAndUnsafeAddressesMakeNoRequest) {
  auto empty = FetchManifest(Context::Background(), net_.net(), "  ", true, pub_.PublicKeyRaw());
  ASSERT_FALSE(empty);
  EXPECT_EQ(Text(empty.error()), "未配置深度组件下载清单");
  auto plain = FetchManifest(Context::Background(), net_.net(), "http://example.com/m.json", true,
                             pub_.PublicKeyRaw());
  ASSERT_FALSE(plain);
  EXPECT_EQ(Text(plain.error()), "深度组件下载描述无效");
}

TEST_F(FetchManifestTest, SourcesAreTriedInOrder) {
  server_.SetDefault([](const auto&) { return FakeResponse::Text(404, ""); });
  std::string env = pub_.Envelope(kV2);
  second_.SetDefault([&](const auto&) { return FakeResponse::Text(200, env); });
  EnsureOptions o;
  o.platform = "linux-amd64";
  o.variant = "cpu";
  o.trusted_public_key = pub_.PublicKeyRaw();
  o.manifest_url = server_.URL("/m.json");
  // The empty mirror in the middle is passed over without ending the walk, so the second server
  // still gets its turn.
  o.manifest_mirrors = {"", second_.URL("/m.json")};
  auto got = FetchManifestSources(Context::Background(), net_.net(), o);
  ASSERT_TRUE(got) << Text(got.error());
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(second_.RequestCount(), 1u);

  // A cancelled caller stops after the current source.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  auto stopped = FetchManifestSources(cancelled, net_.net(), o);
  ASSERT_FALSE(stopped);
  // The count is still the 1 left by the first walk, so the cancelled walk did not reach the
  // mirror.
  EXPECT_EQ(second_.RequestCount(), 1u);
}

TEST_F(FetchManifestTest, SilentSourceGivesWayAfterSixSeconds) {
  // Shared with the handler: a request the server is still answering when
  // the test ends must not read a flag that has gone.
  auto released = std::make_shared<std::atomic<bool>>(false);
  server_.SetDefault([released](const auto&) {
    while (!*released) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return FakeResponse::Text(500, "");
  });
  std::string env = pub_.Envelope(kV2);
  second_.SetDefault([&](const auto&) { return FakeResponse::Text(200, env); });
  EnsureOptions o;
  o.platform = "linux-amd64";
  o.trusted_public_key = pub_.PublicKeyRaw();
  o.manifest_url = server_.URL("/m.json");
  // Both mirrors live on the second server. Its count of 1 at the end shows that the walk stops at
  // the first manifest and leaves /third.json alone.
  o.manifest_mirrors = {second_.URL("/m.json"), second_.URL("/third.json")};
  // The fetch below blocks the test thread, so another thread has to move the clock. It waits for
  // the request to arrive first: time moved earlier could pass before the attempt is under way,
  // and the silent server would then hold the fetch.
  std::thread mover([&] {
    ASSERT_TRUE(server_.WaitForRequests(1));
    net_.clock().Advance(std::chrono::seconds(6));
  });
  auto got = FetchManifestSources(Context::Background(), net_.net(), o);
  mover.join();
  *released = true;
  ASSERT_TRUE(got) << Text(got.error());
  // One request shows that running out of time ends the source, unlike a 500, which is asked
  // again.
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(second_.RequestCount(), 1u);
}

TEST_F(FetchManifestTest, RedirectsStayOnHttps) {
  FakeHttpServer plain;
  std::string env = pub_.Envelope(kV2);
  // This server would answer with a good envelope, so a downgrade that was followed would show up
  // as a success.
  plain.SetDefault([&](const auto&) { return FakeResponse::Text(200, env); });
  server_.Handle("/down",
                 [&](const auto&) { return FakeResponse::Redirect(302, plain.URL("/m.json")); });
  server_.Handle("/up",
                 [&](const auto&) { return FakeResponse::Redirect(302, second_.URL("/m.json")); });
  second_.SetDefault([&](const auto&) { return FakeResponse::Text(200, env); });
  auto down = FetchManifest(Context::Background(), net_.net(), server_.URL("/down"), true,
                            pub_.PublicKeyRaw());
  ASSERT_FALSE(down);
  EXPECT_EQ(plain.RequestCount(), 0u);
  auto up = FetchManifest(Context::Background(), net_.net(), server_.URL("/up"), true,
                          pub_.PublicKeyRaw());
  // Moving to another https server is allowed, so it is the change of scheme and not the redirect
  // itself that fails above.
  EXPECT_TRUE(up) << Text(up.error());
}

TEST(DefaultManifestSources, OverrideStandsAlone) {
  // The override is trimmed and replaces the whole list of sources, mirrors included.
  auto s = DefaultManifestSources("linux-amd64", "  https://x/m.json ");
  EXPECT_EQ(s.url, "https://x/m.json");
  EXPECT_TRUE(s.mirrors.empty());
  auto d = DefaultManifestSources("linux-amd64", "");
  EXPECT_TRUE(d.url.ends_with("/depth-runtime-v2/depth-runtime-manifest.v2.json"));
  // Without an override the mirrors keep a fixed order, the update server before the release page.
  // The tests compare path endings because the hosts are settings of the build.
  ASSERT_EQ(d.mirrors.size(), 2u);
  EXPECT_TRUE(
      d.mirrors[0].ends_with("/zolvex/components/depth-runtime-v2/depth-runtime-manifest.v2.json"));
  EXPECT_TRUE(d.mirrors[1].ends_with(
      "/releases/download/depth-runtime-mirrors-v1/depth-runtime-manifest.v2.json"));
  EXPECT_TRUE(
      DefaultManifestSources("darwin-arm64", "").url.ends_with("/depth-runtime-manifest.json"));
}

}  // namespace
}  // namespace zolvex::depthruntime
