/*
 * Pins down the request checks at the desktop's edge: which page origins and remote addresses
 * count as local, which ops paths are entries, and who gets past the launch-token gate. The first
 * two tests are tables over pure functions. The last two drive real handlers through in-process
 * calls, so a status code shows whether a request reached the innermost handler (200) or was
 * refused on the way (403).
 */
#include "app/bootstrap/trust.h"

#include <gtest/gtest.h>

#include "agents/agentops/client_registry.h"
#include "agents/agentops/credentials.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/http/in_process.h"

namespace zolvex::bootstrap {
namespace {

TEST(TrustTest, AllowedOrigins) {
  auto env = FixedEnv({{"ZOLVEX_ALLOWED_ORIGINS", " https://Tool.Example , "}});
  struct Case {
    const char* origin;
    bool allowed;
  };
  // A loopback host passes with any port and a bare trailing slash, but a path, user info, query
  // or fragment refuses it even though the host is local.
  const Case cases[] = {
      {"zolvex://app", true},           {"http://127.0.0.1:5173", true},
      {"https://localhost", true},      {"http://[::1]:8080/", true},
      {"https://tool.example", true},   {"http://127.0.0.1:5173/path", false},
      {"http://user@127.0.0.1", false}, {"http://127.0.0.1/?q=1", false},
      {"http://127.0.0.1/#f", false},   {"http://evil.example", false},
      {"ftp://127.0.0.1", false},       {"  ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsAllowedDesktopOrigin(c.origin, env), c.allowed) << c.origin;
}

TEST(TrustTest, LoopbackRemotesAndOpsEntryPaths) {
  EXPECT_TRUE(IsLoopbackRemote("127.0.0.1:0"));
  EXPECT_TRUE(IsLoopbackRemote("127.8.9.1:443"));
  EXPECT_TRUE(IsLoopbackRemote("[::1]:80"));
  // An IPv4 loopback address mapped into IPv6 counts as loopback too.
  EXPECT_TRUE(IsLoopbackRemote("[::ffff:127.0.0.1]:80"));
  EXPECT_FALSE(IsLoopbackRemote("10.0.0.1:80"));
  EXPECT_FALSE(IsLoopbackRemote("not an address"));
  struct Case {
    const char* method;
    const char* path;
    bool entry;
  };
  // For POST, one segment after "/api/ops/" is an entry except "clients". "a/b" is refused while
  // "orders/o1/approve" passes, and an empty id between the slashes is refused.
  const Case cases[] = {
      {"GET", "/api/ops", true},
      {"GET", "/api/ops/orders", true},
      {"POST", "/api/ops/canvas.edit", true},
      {"POST", "/api/ops/clients", false},
      {"POST", "/api/ops/a/b", false},
      {"POST", "/api/ops/orders/o1/approve", true},
      {"POST", "/api/ops/external-writes/w1/undo", true},
      {"POST", "/api/ops/orders//approve", false},
      {"DELETE", "/api/ops/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsOpsEntryPath(c.method, c.path), c.entry) << c.path;
}

TEST(TrustTest, GateMarksOnlyTheLaunchToken) {
  std::string token(64, 'c');
  bool marked = false;
  int reached = 0;
  auto gate = RequireLaunchToken(
      [&](http::Request& r, http::ResponseWriter& w) {
        // Both variables change only when the gate lets a call through, so after a refusal
        // `marked` still holds the previous call's value.
        ++reached;
        marked = DesktopAuthenticated(r);
        w.WriteHeader(200);
      },
      token);
  // Adapts the gate, a plain function, to the Handler that CallInProcess takes.
  struct Wrap final : http::Handler {
    http::HandlerFunc f;
    void Serve(http::Request& r, http::ResponseWriter& w) const override { f(r, w); }
  } h;
  h.f = gate;
  auto call = [&](std::string method, std::string target, std::string header) {
    http::InProcessRequest req;
    req.method = method;
    req.target = target;
    if (!header.empty()) req.headers.emplace_back("X-Desktop-Token", header);
    return http::CallInProcess(h, req);
  };
  EXPECT_EQ(call("GET", "/api/health", token).status, 200);
  EXPECT_TRUE(marked);
  EXPECT_EQ(call("GET", "/api/health/live", "").status, 200);
  // The call before left this true, so false here proves the handler ran again and saw an unmarked
  // request.
  EXPECT_FALSE(marked);
  EXPECT_EQ(call("OPTIONS", "/api/health", "").status, 200);
  // One character short, 63 instead of 64: a near match is refused.
  EXPECT_EQ(call("GET", "/api/health", token.substr(1)).status, 403);
  // Four calls were made; the refused one never reached the handler.
  EXPECT_EQ(reached, 3);

  auto trust = DesktopTrust(token, "ui");
  ASSERT_TRUE(trust);
  // A blank launch token yields an empty function, which tests as false.
  EXPECT_FALSE(DesktopTrust("  ", "ui"));
}

// The command-line program registers clients against a running desktop
// with the owner token alone; a client credential or no credential still
// meets the launch-token gate there.
TEST(TrustTest, OwnerReachesClientRegistrationWithoutTheLaunchToken) {
  testing::TempDir dir;
  const std::string owner = *agentops::EnsureOwnerToken(dir.path());
  auto registry = std::make_shared<agentops::ClientRegistry>(dir / agentops::kClientRegistryFile);
  auto made = registry->Register("a", "");
  ASSERT_TRUE(made);
  struct Router final : http::Handler {
    void Serve(http::Request&, http::ResponseWriter& w) const override { w.WriteHeader(200); }
  } router;
  OuterRouterOptions options;
  options.data_dir = dir.path();
  options.registry = registry;
  options.router = &router;
  options.launch_token = std::string(64, 'c');
  // Built before `options` is moved into the outer router. The lambda holds `router` by reference,
  // so `router` must outlive `outer`.
  options.inner = RequireLaunchToken(
      [&](http::Request& r, http::ResponseWriter& w) { router.Serve(r, w); }, options.launch_token);
  OuterRouter outer(std::move(options));
  // No case sends the launch token, so each 200 must have gone round the gate. The fifth case
  // carries a valid owner token beside valid client credentials and is still refused: the client
  // credential decides.
  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"POST", "/api/ops/clients", {{"X-Zolvex-Owner", owner}}, 200},
      {"GET", "/api/ops/clients", {{"X-Zolvex-Owner", owner}}, 200},
      {"POST", "/api/ops/clients", {{"X-Zolvex-Owner", "wrong"}}, 403},
      {"POST", "/api/ops/clients", {}, 403},
      {"POST",
       "/api/ops/clients",
       {{"X-Zolvex-Client", made->registration.id},
        {"Authorization", "Bearer " + made->token},
        {"X-Zolvex-Owner", owner}},
       403},
      {"DELETE", "/api/ops/clients", {{"X-Zolvex-Owner", owner}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.headers.size()));
    http::InProcessRequest req;
    req.method = c.method;
    req.target = c.target;
    req.headers = c.headers;
    req.headers.emplace_back("Host", "127.0.0.1");
    EXPECT_EQ(http::CallInProcess(outer, req).status, c.want);
  }
}

}  // namespace
}  // namespace zolvex::bootstrap
