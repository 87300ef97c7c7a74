/*
 * Checks the local HTTP client against real sockets: which peer it dials, when it falls back to
 * TCP, how it streams a body and when it keeps a connection. The fixture holds a router and a
 * socket path, and a test that needs a server starts one with Listen. Server and client share this
 * process, so getpid() is the right peer and a shifted pid or uid plays a stranger. The handler
 * for /health records the token it was sent, so a token still empty after a refusal shows that the
 * request did not reach it. LoopbackListener shows in the same way whether TCP was tried.
 */
#include "system/localipc/agent_endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/kernel/environment_names.h"
#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"
#include "system/http/router.h"

namespace zolvex::localipc {
namespace {

namespace fs = std::filesystem;

TEST(AgentEndpointTest, FreshSocketPerCallInTheRunFolderOrTheNamedFolder) {
  auto env = FixedEnv({{"HOME", "/h"}, {"XDG_RUNTIME_DIR", "/run/user/7"}});
  std::string a = AgentHostEndpoint(env), b = AgentHostEndpoint(env);
  EXPECT_TRUE(a.starts_with("/run/user/7/zolvex/zolvex-agent-")) << a;
  EXPECT_TRUE(a.ends_with("-" + std::to_string(::getpid()) + ".sock")) << a;
  // Two calls in one process share the pid, so the random id alone keeps the paths apart.
  EXPECT_NE(a, b);
  auto named = FixedEnv({{"HOME", "/h"}, {kEnvZolvexAgentIPCDir, "/tmp/agents"}});
  std::string c = AgentHostEndpoint(named);
  EXPECT_TRUE(c.starts_with("/tmp/agents/zolvex-agent-")) << c;
  // The folder and prefix are followed by 16 characters of the id and the 5 of ".sock", with no
  // pid.
  EXPECT_EQ(c.size(), std::string("/tmp/agents/zolvex-agent-").size() + 16 + 5);
  // A relative folder gives no valid address, so the path comes from the run folder, here the one
  // under HOME.
  auto bad = FixedEnv({{"HOME", "/h"}, {kEnvZolvexAgentIPCDir, "relative"}});
  EXPECT_TRUE(AgentHostEndpoint(bad).starts_with("/h/.zolvex/runtime/zolvex-agent-"));
}

class AgentEndpointServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.NewGroup("").Get("/health", [this](http::Request& r, http::ResponseWriter& w) {
      seen_token_ = r.Header("X-Zolvex-Agent-Token");
      w.Write(std::string(100, 'x'));
    });
    // Nothing listens here yet, which lets a test look at the missing socket first.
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
  // lstat failed with ENOENT, the state of a host that has not yet made its socket.
  EXPECT_TRUE(IsTransientPlatformSecurityError(missing.error()));
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  // Opened up first, so that the 0600 found below must come from the call under test.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  ASSERT_TRUE(TightenEndpointSecurity(path_));
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A plain file at the path is no socket, and no transient error either.
  const std::string file = (tmp_ / "run/plain.sock").string();
  { std::ofstream(file) << "x"; }
  auto plain = TightenEndpointSecurity(file);
  ASSERT_FALSE(plain);
  EXPECT_FALSE(IsTransientPlatformSecurityError(plain.error()));
}

TEST_F(AgentEndpointServedTest, RequestReachesOnlyTheExpectedPeer) {
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  EndpointRequest req;
  // Names under .invalid never resolve, so an answer can only have come through the socket.
  req.url = "http://pipe-0123456789abcdef.invalid/health";
  req.headers = {{"X-Zolvex-Agent-Token", "secret"}};
  // The handler sends 100 bytes, so a body of exactly 10 shows the cut.
  req.body_limit = 10;

  auto ok = EndpointRoundTrip(Context::Background(), {path_, false, ::getpid()}, req);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, std::string(10, 'x'));
  EXPECT_EQ(seen_token_, "secret");

  // Cleared so that a token seen after the next request could only come from that request.
  seen_token_.clear();
  auto other = EndpointRoundTrip(Context::Background(), {path_, false, ::getpid() + 100000}, req);
  ASSERT_FALSE(other);
  EXPECT_TRUE(seen_token_.empty());

  // Without a socket and without fallback nothing is dialled; with
  // fallback only loopback addresses are.
  auto none = EndpointRoundTrip(Context::Background(), {"", false, 0}, req);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrEndpointUnavailable));
  // Fallback is allowed here, yet the host is not a loopback one, so Dial refuses it before making
  // a socket.
  req.url = "http://example.com:80/health";
  EXPECT_FALSE(EndpointRoundTrip(Context::Background(), {"", true, 0}, req));
}

// A loopback TCP listener that answers each connection once, counting them.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one and getsockname below reads it back.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a connection waits to be accepted now.
  bool Pending() const {
    // A listening socket is readable while a connection waits. The kernel completes connections
    // without accept, so an attempt shows here even though nobody serves it.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // Accepts one connection, reads the request head, answers "tcp".
  void ServeOne() {
    // Blocks until a client connects, so a thread running this ends only if the request really
    // comes over TCP.
    int c = ::accept(fd_, nullptr, nullptr);
    ASSERT_GE(c, 0);
    std::string head;
    char buf[1024];
    // The head may arrive in several reads, so it is gathered until its blank line; an early end
    // or an error stops the loop too.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, n);
    }
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ntcp";
    (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(AgentEndpointServedTest, RequiredEndpointNeverFallsBackToTcp) {
  LoopbackListener tcp;
  EndpointRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(tcp.port()) + "/health";
  const std::string missing = (tmp_ / "run/missing.sock").string();
  // Fallback is allowed and a listener is ready, so in the refusals below only the required
  // endpoint keeps the request off TCP.
  auto fallback_ok = NewDynamicHTTPTransport(nullptr, true, {});

  auto refused = fallback_ok.RoundTrip(WithRequiredEndpoint(Context::Background(), missing), req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().HasErrno(ENOENT)) << refused.error().Text();
  // WithRequiredEndpoint stores the relative path as it is, and Dial then refuses it.
  auto invalid =
      fallback_ok.RoundTrip(WithRequiredEndpoint(Context::Background(), "rel.sock"), req);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "invalid local IPC endpoint");
  // Checked before anything is accepted, so it covers both refused requests.
  EXPECT_FALSE(tcp.Pending());

  // A blank required endpoint changes nothing: the fallback is taken.
  EXPECT_FALSE(RequiredEndpointFromContext(WithRequiredEndpoint(Context::Background(), "  ")));
  EXPECT_EQ(*RequiredEndpointFromContext(WithRequiredEndpoint(Context::Background(), " /a.sock ")),
            "/a.sock");
  // RoundTrip waits for the answer, so the listener has to be served from another thread.
  std::thread serve([&] { tcp.ServeOne(); });
  auto viaTcp = fallback_ok.RoundTrip(Context::Background(), req);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // still joinable ends the program.
  serve.join();
  ASSERT_TRUE(viaTcp) << viaTcp.error().Text();
  EXPECT_EQ(viaTcp->body, "tcp");
}

TEST_F(AgentEndpointServedTest, SocketChoiceFallsBackOnlyWhenAllowed) {
  LoopbackListener tcp;
  EndpointRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(tcp.port()) + "/health";
  const std::string missing = (tmp_ / "run/missing.sock").string();
  auto strict = NewDynamicHTTPTransport([&] { return missing; }, false, {});
  auto failed = strict.RoundTrip(Context::Background(), req);
  ASSERT_FALSE(failed);
  // Without fallback the socket's own error comes back unchanged, so the caller can still tell a
  // missing socket.
  EXPECT_TRUE(failed.error().HasErrno(ENOENT));
  auto nothing = NewDynamicHTTPTransport(nullptr, false, {}).RoundTrip(Context::Background(), req);
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().Is(kErrEndpointUnavailable));
  EXPECT_FALSE(tcp.Pending());

  std::thread serve([&] { tcp.ServeOne(); });
  // The same missing socket as above; only the permission to fall back differs.
  auto lenient = NewDynamicHTTPTransport([&] { return missing; }, true, {});
  auto fell_back = lenient.RoundTrip(Context::Background(), req);
  serve.join();
  ASSERT_TRUE(fell_back) << fell_back.error().Text();
  EXPECT_EQ(fell_back->body, "tcp");

  // A request for another machine is never made, fallback or not.
  req.url = "http://192.0.2.1:80/health";
  EXPECT_EQ(lenient.RoundTrip(Context::Background(), req).error().Text(),
            "invalid local IPC endpoint");
}

// Only a connection whose answer was read to its end goes back to be
// used again: one with the rest of a body unread would hand that rest to
// the next request as its answer. And a kept connection is filed under
// the process it was checked for.
TEST_F(AgentEndpointServedTest, OnlyAWholeAnswerLeavesItsConnectionKept) {
  // 4 MiB is far more than one read brings, so a limit of 10 bytes leaves much of the answer
  // unread.
  router_.NewGroup("").Get("/big", [](http::Request&, http::ResponseWriter& w) {
    w.Write(std::string(size_t{4} << 20, 'y'));
  });
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  TransportOptions options;
  options.resolve = [&] { return EndpointChoice{path_, false, ::getpid()}; };
  options.kept = std::make_shared<KeptConnections>();
  // The transport copies the options but shares the pool, so `options.kept` still shows what it
  // keeps. Changing `options.resolve` later does not affect it.
  EndpointHTTPTransport transport(options);
  EndpointRequest req;
  req.url = "http://pipe-0123456789abcdef.invalid/big";
  req.body_limit = 10;
  auto cut = transport.RoundTrip(Context::Background(), req);
  ASSERT_TRUE(cut) << cut.error().Text();
  EXPECT_EQ(cut->body, std::string(10, 'y'));
  // ReadAll stopped before the parser was done, so the stream's destructor closed the connection.
  EXPECT_EQ(options.kept->Idle(), 0u);

  req.url = "http://pipe-0123456789abcdef.invalid/health";
  req.body_limit = 1000;
  // The first pass dials, and the later ones take the kept connection and give it back. Had each
  // dialled its own, the count would grow instead of staying at 1.
  for (int i = 0; i < 3; ++i) {
    auto whole = transport.RoundTrip(Context::Background(), req);
    ASSERT_TRUE(whole) << whole.error().Text();
    EXPECT_EQ(whole->body, std::string(100, 'x'));
    EXPECT_EQ(options.kept->Idle(), 1u);
  }
  // The same socket served by a process other than the one required is
  // dialled and checked again, and refused.
  options.resolve = [&] { return EndpointChoice{path_, false, ::getpid() + 100000}; };
  EXPECT_FALSE(EndpointHTTPTransport(options).RoundTrip(Context::Background(), req));
  // The pid is part of the peer's name, so the refused request did not take the connection kept
  // for the right process.
  EXPECT_EQ(options.kept->Idle(), 1u);
}

// How long an answer's connection may wait for the next request.
TEST(AgentEndpointTest, AConnectionIsKeptASecondShortOfTheServersWord) {
  using std::chrono::milliseconds;
  struct Case {
    const char* connection;
    const char* keep_alive;
    milliseconds idle;
  };
  // 86400 would give 86399 seconds and is capped at one minute. "close" wins over any timeout, and
  // a timeout without digits means the connection is not kept.
  const Case cases[] = {
      {"keep-alive", "timeout=5", milliseconds(4000)},
      {"Keep-Alive", "max=100, Timeout=10", milliseconds(9000)},
      {"", "", KeptConnections::kIdleWithoutWord},
      {"keep-alive", "timeout=86400", milliseconds(60000)},
      {"close", "timeout=5", milliseconds(0)},
      {"keep-alive", "timeout=1", milliseconds(0)},
      {"keep-alive", "timeout=soon", milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connection) + " / " + c.keep_alive);
    EXPECT_EQ(KeptIdleFor(c.connection, c.keep_alive), c.idle);
  }
}

// An idle connection the server has closed is never handed out.
TEST(AgentEndpointTest, AKeptConnectionItsServerClosedIsNotTaken) {
  KeptConnections kept(2);
  int open_pair[2], closed_pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, open_pair), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, closed_pair), 0);
  const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  kept.Give("peer", open_pair[0], later);
  // Given last, the closed connection is the first one Take looks at, so Take has to drop it and
  // go on to the open one.
  kept.Give("peer", closed_pair[0], later);
  ::close(closed_pair[1]);
  // A search for another peer leaves these entries alone.
  EXPECT_EQ(kept.Take("other"), -1);
  EXPECT_EQ(kept.Take("peer"), open_pair[0]);
  EXPECT_EQ(kept.Take("peer"), -1);
  // Both are gone from the pool: one was handed out, the other closed when its hangup was seen.
  EXPECT_EQ(kept.Idle(), 0u);
  // Past its time, or beyond the pool's size, a connection is closed.
  kept.Give("peer", open_pair[0], std::chrono::steady_clock::now());
  EXPECT_EQ(kept.Idle(), 0u);
  // F_GETFD fails on a descriptor that is not open, which shows that Give closed it and did not
  // merely leave it out.
  EXPECT_EQ(::fcntl(open_pair[0], F_GETFD), -1);
  ::close(open_pair[1]);
}

TEST_F(AgentEndpointServedTest, ServerOfAnotherUserIsRefusedBeforeTheRequestIsSent) {
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  EndpointRequest req;
  req.url = "http://127.0.0.1/health";
  req.headers = {{"X-Zolvex-Agent-Token", "secret"}};
  TransportOptions o;
  o.resolve = [&] { return EndpointChoice{path_, false, 0}; };
  // Requiring a uid one above our own makes this process's server look like another user's,
  // without a second account.
  o.expected_uid = ::geteuid() + 1;
  auto foreign = EndpointHTTPTransport(o).RoundTrip(Context::Background(), req);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(),
            "harness control pipe is not owned by the current user (owner=" +
                std::to_string(::geteuid()) + " want=" + std::to_string(::geteuid() + 1) + ")");
  // The handler saw no token: the connection was refused before the request was written.
  EXPECT_TRUE(seen_token_.empty());

  // Unset means this process's user. The same request now succeeds, so the uid was the only reason
  // for the refusal.
  o.expected_uid.reset();
  auto own = EndpointHTTPTransport(o).RoundTrip(Context::Background(), req);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(seen_token_, "secret");
}

TEST_F(AgentEndpointServedTest, BodiesStreamPieceByPieceAndOnlyHeadersAreTimed) {
  // The gates hold the handlers at chosen points. They are declared before the server, so they are
  // destroyed after it.
  testing::Gate second, late;
  router_.NewGroup("").Get("/stream", [&](http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    w.Write("first\n");
    w.Flush();
    second.Wait();
    w.Write("second\n");
  });
  router_.NewGroup("").Get("/late", [&](http::Request&, http::ResponseWriter& w) {
    late.Wait();
    w.Write("late");
  });
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  auto transport = NewEndpointHTTPTransport(
      [&] {
        return EndpointChoice{path_, false, 0};
      },
      std::chrono::milliseconds(200));
  EndpointRequest req;
  req.url = "http://127.0.0.1/stream";
  auto stream = transport.Open(Context::Background(), req);
  ASSERT_TRUE(stream) << stream.error().Text();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->Header("content-type"), "application/x-ndjson");
  std::string got;
  // A line may come in more than one piece, so pieces are joined until it is whole. An empty piece
  // would mean the body had ended too soon.
  while (got.find("first\n") == std::string::npos) {
    auto piece = (*stream)->Next();
    ASSERT_TRUE(piece) << piece.error().Text();
    ASSERT_FALSE(piece->empty());
    got += *piece;
  }
  // The first line arrived while the handler still waits: streamed. The
  // rest may come long after the header limit.
  EXPECT_EQ(got, "first\n");
  // 300 ms is past the 200 ms header limit, so a body still under that limit would fail in the
  // read below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  second.Open();
  auto rest = (*stream)->ReadAll(1 << 20);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(rest.value(), "second\n");
  // Asking again after the end gives "" once more, not an error.
  auto end = (*stream)->Next();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");

  req.url = "http://127.0.0.1/late";
  auto timed_out = transport.RoundTrip(Context::Background(), req);
  // Opened before the assertions, so the handler is released even if one of them leaves the test.
  late.Open();
  ASSERT_FALSE(timed_out);
  // This prefix comes from reading the answer's head, so the limit ran out there and not while
  // dialling or writing.
  EXPECT_NE(timed_out.error().Text().find("read response"), std::string::npos);
}

}  // namespace
}  // namespace zolvex::localipc
