/*
 * Checks the failure classifiers twice: first as plain functions over tables of libcurl codes and
 * errno values, then through real transfers on loopback that are refused, stalled, turned down by
 * a proxy or reset. The real transfers show that the client hands the classifiers the right inputs
 * and that the details reach the caller's error. Small socket listeners provide the misbehaving
 * peers, and injected lookups and environment maps stand in for the machine's DNS and proxy
 * variables.
 */
#include "system/outbound/network_condition.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "base/testing/fake_http_server.h"
#include "base/testing/refused_port.h"
#include "base/testing/temp_dir.h"
#include "system/outbound/client.h"

namespace zolvex::outbound {
namespace {

TEST(NetworkConditionTest, TimeOutsAndTemporaryConditions) {
  struct Case {
    int curl_code;
    int os_errno;
    bool timeout;
    bool temporary;
  };
  const Case cases[] = {
      {CURLE_OPERATION_TIMEDOUT, 0, true, true},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, true, true},
      {CURLE_RECV_ERROR, ECONNRESET, false, true},
      {CURLE_SEND_ERROR, ECONNABORTED, false, true},
      {CURLE_RECV_ERROR, EAGAIN, false, true},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, false},
      {CURLE_SSL_CONNECT_ERROR, 0, false, false},
  };
  for (const Case& c : cases) {
    NetworkCondition got = NetworkConditionFor(c.curl_code, c.os_errno);
    EXPECT_EQ(got.timeout, c.timeout) << c.curl_code << "/" << c.os_errno;
    EXPECT_EQ(got.temporary, c.temporary) << c.curl_code << "/" << c.os_errno;
  }
  Error plain = Error::New("refused");
  // A refused connection is neither a time-out nor temporary, so the very same error must come
  // back, with no wrapper around it.
  EXPECT_TRUE(WithNetworkCondition(plain, CURLE_COULDNT_CONNECT, ECONNREFUSED).SameAs(plain));
  Error reset =
      WithNetworkCondition(Error::FromErrno(ECONNRESET, "recv"), CURLE_RECV_ERROR, ECONNRESET);
  ASSERT_NE(reset.As<NetworkCondition>(), nullptr);
  // Attaching the detail must hide nothing: the text stays the same and the errno can still be
  // found through the wrapper.
  EXPECT_EQ(reset.Text(), Error::FromErrno(ECONNRESET, "recv").Text());
  EXPECT_TRUE(reset.HasErrno(ECONNRESET));
}

TEST(TransferFailureTest, EachCodeNamesWhereTheTransferBrokeDown) {
  using K = TransferFailureKind;
  struct Case {
    int curl_code;
    int os_errno;
    bool proxied;
    long connect_status;
    K kind;
  };
  // Several rows differ in one input to pin the order of the checks. CURLE_COULDNT_CONNECT with
  // ECONNREFUSED is kConnect when direct and kProxy when proxied, and the same code with ETIMEDOUT
  // is kTimeout. A tunnel answer of 200 clears the proxy, so the later reset is kOther.
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, false, 0, K::kResolve},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, false, 0, K::kConnect},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, false, 0, K::kConnect},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, true, 0, K::kProxy},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, true, 0, K::kProxy},
      {CURLE_PROXY, 0, true, 0, K::kProxy},
      // The proxy turned the tunnel down.
      {CURLE_RECV_ERROR, 0, true, 407, K::kProxy},
      {CURLE_RECV_ERROR, ECONNRESET, true, 200, K::kOther},
      {CURLE_PEER_FAILED_VERIFICATION, 0, false, 0, K::kTls},
      {CURLE_SSL_CONNECT_ERROR, 0, false, 0, K::kTls},
      {CURLE_SSL_CACERT_BADFILE, 0, false, 0, K::kTls},
      {CURLE_OPERATION_TIMEDOUT, 0, false, 0, K::kTimeout},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, false, 0, K::kTimeout},
      {CURLE_RECV_ERROR, ECONNRESET, false, 0, K::kOther},
      {CURLE_PARTIAL_FILE, 0, false, 0, K::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TransferFailureKindFor(c.curl_code, c.os_errno, c.proxied, c.connect_status), c.kind)
        << c.curl_code << "/" << c.os_errno << "/" << c.proxied << "/" << c.connect_status;
  }
  Error e = WithTransferFailure(Error::FromErrno(ECONNREFUSED, "connect"), K::kConnect);
  EXPECT_EQ(e.Text(), Error::FromErrno(ECONNREFUSED, "connect").Text());
  ASSERT_NE(e.As<TransferFailure>(), nullptr);
  EXPECT_EQ(e.As<TransferFailure>()->kind, K::kConnect);
}

// A listener on loopback that takes connections and never says a word, as
// a peer that stalls the TLS handshake.
class SilentListener {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back in network byte order. Nothing calls accept: the kernel completes connections from the
  // backlog, so a client gets past the TCP connect and then waits for a handshake answer that
  // never comes.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A network cut off from the machine's settings: the policy gets an empty environment and a lookup
// that always fails, and env feeds only the proxy settings.
Network QuietNetwork(std::map<std::string, std::string, std::less<>> env = {}) {
  NetworkOptions o;
  o.policy = std::make_shared<const TargetPolicy>(
      FixedEnv(std::map<std::string, std::string, std::less<>>{}),
      [](const Context&, std::string_view) -> Result<std::vector<IpAddress>> {
        return Fail(Error::New("no lookups here"));
      });
  o.proxy.env = FixedEnv(std::move(env));
  return Network(std::move(o));
}

// Null both for a success and for an error without the detail, so callers assert on it before
// reading the kind. The detail belongs to the error in s; keep s alive while using the pointer.
const TransferFailure* FailureOf(const Status& s) {
  return s ? nullptr : s.error().As<TransferFailure>();
}

TEST(TransferFailureTest, RealFailuresCarryTheirKind) {
  BufferSink sink;
  HttpRequest req;
  // Each request is bounded by the test, so a fault shows as a failure and
  // never as a hang.
  Context bounded = Context::Background().WithTimeout(std::chrono::seconds(20));
  testing::RefusedPort closed;
  req.url = closed.URL("/x");
  Network direct = QuietNetwork();
  // With no proxy configured, the refused port is the target itself, which makes this kConnect.
  Status refused = direct.OutboundHTTPClient(Duration::zero()).Do(bounded, req, sink);
  ASSERT_NE(FailureOf(refused), nullptr) << (refused ? "" : refused.error().Text());
  EXPECT_EQ(FailureOf(refused)->kind, TransferFailureKind::kConnect);

  testing::RefusedPort no_proxy_port;
  Network proxied = QuietNetwork({{"HTTPS_PROXY", no_proxy_port.URL()}});
  // An https address, so that HTTPS_PROXY applies. The injected lookup would fail for this name,
  // yet the result has to be kProxy, because the refused connection to the proxy is what ends the
  // transfer.
  req.url = "https://updates.example/x";
  Status no_proxy = proxied.OutboundHTTPClient(Duration::zero()).Do(bounded, req, sink);
  ASSERT_NE(FailureOf(no_proxy), nullptr) << (no_proxy ? "" : no_proxy.error().Text());
  EXPECT_EQ(FailureOf(no_proxy)->kind, TransferFailureKind::kProxy);

  // A proxy that is there but turns the tunnel down.
  testing::FakeHttpServer proxy;
  proxy.SetDefault([](const testing::FakeRequest&) {
    testing::FakeResponse r = testing::FakeResponse::Text(407, "");
    r.headers.emplace_back("Proxy-Authenticate", "Basic realm=\"p\"");
    return r;
  });
  Network refusing = QuietNetwork({{"HTTPS_PROXY", "http://" + proxy.HostPort()}});
  Status tunnel = refusing.OutboundHTTPClient(Duration::zero()).Do(bounded, req, sink);
  ASSERT_NE(FailureOf(tunnel), nullptr) << (tunnel ? "" : tunnel.error().Text());
  EXPECT_EQ(FailureOf(tunnel)->kind, TransferFailureKind::kProxy) << tunnel.error().Text();
  // Shows that the proxy was reached and asked for a tunnel, so kProxy came from its 407 and not
  // from a failed connect as in the case before.
  ASSERT_GE(proxy.RequestCount(), 1u);
  EXPECT_EQ(proxy.Requests()[0].method, "CONNECT");
}

TEST(TransferFailureTest, StalledHandshakeEndsAtItsLimit) {
  SilentListener listener;
  NetworkOptions o;
  o.policy = std::make_shared<const TargetPolicy>(
      FixedEnv(std::map<std::string, std::string, std::less<>>{}),
      [](const Context&, std::string_view) -> Result<std::vector<IpAddress>> {
        return Fail(Error::New("no lookups here"));
      });
  o.proxy.env = FixedEnv(std::map<std::string, std::string, std::less<>>{});
  // The handshake limit is a transport option, so this test builds a Transport directly, giving it
  // the same policy and proxy settings that a network would hold.
  TransportOptions t;
  t.policy = o.policy;
  t.proxy = o.proxy;
  t.tls_handshake_timeout = std::chrono::milliseconds(100);
  Transport transport(t);
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(listener.port()) + "/x";
  BufferSink sink;
  // Bounded by the test, far beyond the limit: only the handshake limit can
  // end the request in time.
  Status s =
      transport.RoundTrip(Context::Background().WithTimeout(std::chrono::seconds(20)), req, sink);
  ASSERT_FALSE(s);
  ASSERT_NE(FailureOf(s), nullptr) << s.error().Text();
  EXPECT_EQ(FailureOf(s)->kind, TransferFailureKind::kTimeout);
  // The context still has most of its 20 seconds left, so its deadline must not be named as the
  // cause. The time-out is the transport's own and carries a NetworkCondition as well.
  EXPECT_FALSE(s.error().Is(kErrDeadlineExceeded));
  ASSERT_NE(s.error().As<NetworkCondition>(), nullptr);
  EXPECT_TRUE(s.error().As<NetworkCondition>()->timeout);

  // Once the connection is secured the limit is over: a body that pauses
  // for longer than it still arrives. The limit leaves a loaded machine
  // room for the handshake itself.
  testing::TempDir dir;
  testing::FakeHttpServer server;
  // The pause in the body, 1200 ms, is more than twice this limit, so a limit that wrongly ran on
  // past the handshake would cut the transfer off after "a".
  t.tls_handshake_timeout = std::chrono::milliseconds(500);
  t.test_ca_file = server.EnableTestTls(dir.path());
  ASSERT_FALSE(t.test_ca_file.empty());
  server.SetDefault([](const testing::FakeRequest&) {
    testing::FakeResponse r;
    // Announces both bytes, so the client has to wait through the pause for the second one and
    // cannot take "a" as the whole body.
    r.content_length = 2;
    r.stream = [](testing::ResponseWriter& w) {
      w.Write("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // a slow server
      w.Write("b");
    };
    return r;
  });
  Transport secured(t);
  req.url = server.URL("/x");
  BufferSink body;
  Status ok =
      secured.RoundTrip(Context::Background().WithTimeout(std::chrono::seconds(20)), req, body);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(body.body(), "ab");
}

// A listener on loopback that resets every connection once the request has
// arrived, so the client's read fails with a reset.
class ResettingListener {
 public:
  // The thread starts last because it reads fd_, which must already be listening. A client may
  // connect before accept runs, as the backlog holds the connection. The thread serves a single
  // connection and then ends.
  ResettingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)!read(conn, buf, sizeof buf);
      // Lingering switched on with a time of zero makes close drop the connection with a reset
      // instead of the normal FIN, which the client sees as ECONNRESET.
      linger hard{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(conn);
    });
  }
  // The shutdown wakes a thread still blocked in accept, which then fails and returns. Without it,
  // a test that never connected would hang when the jthread member joins after this body.
  ~ResettingListener() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Follows a real ECONNRESET from the socket to the caller: the reset row of the table above,
// temporary but no time-out, now seen through Fetch.
TEST(NetworkConditionTest, AResetConnectionIsReportedTemporary) {
  ResettingListener listener;
  NetworkOptions o;
  o.policy = std::make_shared<const TargetPolicy>(
      FixedEnv(std::map<std::string, std::string, std::less<>>{}),
      [](const Context&, std::string_view) -> Result<std::vector<IpAddress>> {
        return Fail(Error::New("no lookups here"));
      });
  o.proxy.env = FixedEnv(std::map<std::string, std::string, std::less<>>{});
  Network net(std::move(o));
  HttpRequest req;
  req.url = listener.URL();
  auto r = net.OutboundHTTPClient(Duration::zero()).Fetch(Context::Background(), req);
  ASSERT_FALSE(r);
  // The pointer comes from the error in r, which stays in scope for the checks below.
  const NetworkCondition* c = r.error().As<NetworkCondition>();
  ASSERT_NE(c, nullptr) << r.error().Text();
  EXPECT_TRUE(c->temporary);
  EXPECT_FALSE(c->timeout);
}

}  // namespace
}  // namespace zolvex::outbound
