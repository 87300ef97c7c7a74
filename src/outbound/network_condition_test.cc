/*
 * Checks how failed transfers are classified, first on bare code pairs and then through a real
 * client. The second test runs a loopback server that resets its connection, so the condition has
 * to travel from the socket to the returned error.
 */
#include "outbound/network_condition.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>

#include "outbound/client.h"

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
  // A refused connection is neither condition, so the very same error must come back, not a
  // wrapped copy.
  Error plain = Error::New("refused");
  EXPECT_TRUE(WithNetworkCondition(plain, CURLE_COULDNT_CONNECT, ECONNREFUSED).SameAs(plain));
  Error reset =
      WithNetworkCondition(Error::FromErrno(ECONNRESET, "recv"), CURLE_RECV_ERROR, ECONNRESET);
  // Attaching the detail must leave both the text and the errno of the original error reachable.
  ASSERT_NE(reset.As<NetworkCondition>(), nullptr);
  EXPECT_EQ(reset.Text(), Error::FromErrno(ECONNRESET, "recv").Text());
  EXPECT_TRUE(reset.HasErrno(ECONNRESET));
}

// A listener on loopback that resets every connection once the request has
// arrived, so the client's read fails with a reset.
class ResettingListener {
 public:
  ResettingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname then reads back which one it was.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening and the port is known. It serves a single
    // connection and ends.
    thread_ = std::jthread([this] {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      char buf[4096];
      (void)!read(conn, buf, sizeof buf);
      // Lingering switched on with a time of zero makes close send a reset instead of an orderly
      // shutdown.
      linger hard{1, 0};
      setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      close(conn);
    });
  }
  ~ResettingListener() {
    // Wakes an accept still waiting when no client came; the jthread member joins after this body,
    // so a blocked accept would hang the destructor.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

TEST(NetworkConditionTest, AResetConnectionIsReportedTemporary) {
  ResettingListener listener;
  NetworkOptions o;
  // The URL holds a literal address, so a resolver that fails on every call shows that no lookup
  // is made. The empty environments keep the machine's own settings out of the test.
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
  const NetworkCondition* c = r.error().As<NetworkCondition>();
  ASSERT_NE(c, nullptr) << r.error().Text();
  EXPECT_TRUE(c->temporary);
  EXPECT_FALSE(c->timeout);
}

}  // namespace
}  // namespace zolvex::outbound
