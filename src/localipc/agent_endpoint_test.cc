/*
 * Runs the endpoint helpers, partly against real sockets that this same process serves through
 * Listen. The first test looks only at path strings built from fixed environments. The fixture
 * behind the other two supplies a folder, a path and a router whose /health handler notes the
 * token it was sent, which shows whether a request got through.
 */
#include "localipc/agent_endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "http/router.h"
#include "testing/temp_dir.h"

namespace zolvex::localipc {
namespace {

namespace fs = std::filesystem;

TEST(AgentEndpointTest, FreshSocketPerCallInTheRunFolderOrTheNamedFolder) {
  auto env = FixedEnv({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/7"}});
  std::string a = AgentHostEndpoint(env), b = AgentHostEndpoint(env);
  EXPECT_TRUE(a.starts_with("/run/user/7/zolvex/zolvex-agent-")) << a;
  EXPECT_TRUE(a.ends_with("-" + std::to_string(::getpid()) + ".sock")) << a;
  EXPECT_NE(a, b);
  auto named = FixedEnv({{"HOME", "/h"}, {kAgentIPCDirVariable, "/tmp/agents"}});
  std::string c = AgentHostEndpoint(named);
  EXPECT_TRUE(c.starts_with("/tmp/agents/zolvex-agent-")) << c;
  // 16 characters of random id plus the 5 of ".sock": the named folder's form carries no pid.
  EXPECT_EQ(c.size(), std::string("/tmp/agents/zolvex-agent-").size() + 16 + 5);
  auto bad = FixedEnv({{"HOME", "/h"}, {kAgentIPCDirVariable, "relative"}});
  EXPECT_TRUE(AgentHostEndpoint(bad).starts_with("/h/.zolvex/runtime/zolvex-agent-"));
}

class AgentEndpointServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.NewGroup("").Get("/health", [this](http::Request& r, http::ResponseWriter& w) {
      seen_token_ = r.Header("X-Zolvex-Agent-Token");
      // Longer than the body_limit of 10 used below, so the cut shows.
      w.Write(std::string(100, 'x'));
    });
    path_ = (tmp_ / "run/agent.sock").string();
  }
  testing::TempDir tmp_;
  http::Router router_;
  std::string path_;
  std::string seen_token_;
};

TEST_F(AgentEndpointServedTest, TighteningWaitsForTheSocketThenMakesItPrivate) {
  auto missing = TightenEndpointSecurity(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsTransientPlatformSecurityError(missing.error()));
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  // Loosened first, so the 0600 found afterwards must come from TightenEndpointSecurity and not
  // from Listen.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  ASSERT_TRUE(TightenEndpointSecurity(path_));
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A plain file at the path is no socket, and no transient error either.
  const std::string file = (tmp_ / "run/plain.sock").string();
  { std::ofstream(file) << "x"; }
  // Fails at the socket type check, whose error carries no errno.
  auto plain = TightenEndpointSecurity(file);
  ASSERT_FALSE(plain);
  EXPECT_FALSE(IsTransientPlatformSecurityError(plain.error()));
}

TEST_F(AgentEndpointServedTest, RequestReachesOnlyTheExpectedPeer) {
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  EndpointRequest req;
  // The .invalid name cannot resolve, so an answer proves that the socket path was used and not
  // the URL's host.
  req.url = "http://pipe-0123456789abcdef.invalid/health";
  req.headers = {{"X-Zolvex-Agent-Token", "secret"}};
  req.body_limit = 10;

  auto ok = EndpointRoundTrip(Context::Background(), {path_, false, ::getpid()}, req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(10, 'x'));
  EXPECT_EQ(seen_token_, "secret");

  // Emptied because the first exchange filled it; still empty after the pid mismatch, it shows
  // that no request reached the handler.
  seen_token_.clear();
  auto other = EndpointRoundTrip(Context::Background(), {path_, false, ::getpid() + 100000}, req);
  ASSERT_FALSE(other);
  EXPECT_TRUE(seen_token_.empty());

  // Without a socket and without fallback nothing is dialled; with
  // fallback only loopback addresses are.
  auto none = EndpointRoundTrip(Context::Background(), {"", false, 0}, req);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrEndpointUnavailable));
  // A port is given, so it is the host check that refuses, before any connection is tried.
  req.url = "http://example.com:80/health";
  EXPECT_FALSE(EndpointRoundTrip(Context::Background(), {"", true, 0}, req));
}

}  // namespace
}  // namespace zolvex::localipc
