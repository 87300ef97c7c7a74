/*
 * Drives HttpClient and Network end to end against fake servers on loopback, with host names and
 * environment settings supplied by tables. MakeNetwork gives a test its own Network, so no pooled
 * connection carries over from another test. The checks look at both ends: what Fetch returned,
 * and what the server recorded in Requests(), Connections() and RequestCount(), where an unchanged
 * count shows that a refused call sent nothing. Many tests make calls in turn on one connection,
 * so the order of calls and table rows is part of what they check.
 */
#include "system/outbound/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <map>
#include <optional>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/testing/fake_http_server.h"
#include "system/outbound/errors.h"
#include "system/outbound/refusal_test_support.h"

namespace zolvex::outbound {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

using Env = std::map<std::string, std::string, std::less<>>;

// Names resolve from a table only, so no test reaches a real resolver.
struct Names {
  // Held by each lookup. Tests fill `answers` before their first call and read `asked` after a
  // call has returned, both without the lock, so neither may be touched while a call is running.
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<std::string>>> answers;  // one per lookup
  std::vector<std::string> asked;

  // The returned function keeps `this`, so a Names object has to outlive the network that uses it.
  // Tests declare it before the network for that reason.
  HostLookup Lookup() {
    return [this](const Context&, std::string_view host) -> Result<std::vector<IpAddress>> {
      std::lock_guard lock(mu);
      asked.emplace_back(host);
      auto it = answers.find(std::string(host));
      // A name with an empty list of answers fails in the same way as a name that is not in the
      // table.
      if (it == answers.end() || it->second.empty()) return Fail(Error::New("no such host"));
      std::vector<std::string> now = it->second.front();
      // The last answer is never removed and so repeats. With {{"A"}, {"B"}} the first lookup
      // gives A, and the second and all later ones give B.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      std::vector<IpAddress> out;
      for (const std::string& a : now) out.push_back(*IpAddress::Parse(a));
      return out;
    };
  }
};

struct Setup {
  Env env;
  Names* names = nullptr;
  OwnPorts* own_ports = nullptr;
};

// The defaults are static because the network keeps pointing at them after this function returns.
// Using an empty OwnPorts in place of the process-wide one keeps real listeners of the test
// process from causing refusals.
std::unique_ptr<Network> MakeNetwork(const Setup& s) {
  static Names no_names;
  static OwnPorts no_ports;
  Names* names = s.names ? s.names : &no_names;
  NetworkOptions o;
  o.policy = std::make_shared<const TargetPolicy>(FixedEnv(s.env), names->Lookup());
  o.proxy.env = FixedEnv(s.env);
  o.own_ports = s.own_ports ? s.own_ports : &no_ports;
  return std::make_unique<Network>(std::move(o));
}

HttpRequest Get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

// An error of another kind comes back with the prefix "other: ", so a comparison with an expected
// message fails and prints what actually went wrong.
std::string Refusal(const Error& e) {
  const BadRequestError* bad = e.As<BadRequestError>();
  return bad ? bad->message : "other: " + e.Text();
}

// The calls run one after another, and each body is read to its end before the next call starts.
// That is what allows the connection to be used again.
TEST(ClientTest, FetchesAndReusesConnections) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Handle("/hello", [](const FakeRequest& r) {
    FakeResponse resp = FakeResponse::Text(200, "hi " + r.query);
    resp.headers.emplace_back("X-Reply", "yes");
    return resp;
  });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  for (int i = 0; i < 3; ++i) {
    HttpRequest req = Get(server.URL("/hello?n=" + std::to_string(i)));
    req.headers.Add("X-Trace", "t1");
    auto r = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->head.status, 200);
    EXPECT_EQ(r->head.StatusLine(), "200 OK");
    EXPECT_EQ(r->head.headers.Get("x-reply"), "yes");
    EXPECT_EQ(r->head.content_length, static_cast<int64_t>(r->body.size()));
    EXPECT_EQ(r->body, "hi n=" + std::to_string(i));
  }
  // Three requests on a single connection: the second and third were served from the pool.
  EXPECT_EQ(server.Connections(), 1);
  FakeRequest seen = server.Requests().front();
  EXPECT_EQ(seen.Header("X-Trace"), "t1");
  EXPECT_EQ(seen.Header("Host"), server.HostPort());
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen.HasHeader("Accept"));
  EXPECT_FALSE(seen.HasHeader("User-Agent"));
  EXPECT_FALSE(seen.HasHeader("Accept-Encoding"));
}

// The announced length as the head reports it, for the forms libcurl lets
// through: plain digits up to the longest that cannot overflow, and the
// ones read as strtoll reads them (a sign, more digits, beyond the range).
TEST(ClientTest, ReportsTheAnnouncedLengthAsWritten) {
  struct Case {
    std::string announced;
    int64_t want;
  };
  // Digit count alone cannot tell what fits: 1234567890123456789 and 9999999999999999999 both have
  // 19 digits, but only the first is below the maximum of 9223372036854775807. The second, like
  // the value with 20 digits, is reported as that maximum and does not wrap to a negative number.
  const Case cases[] = {
      {"5", 5},
      {"0", 0},
      {"000123", 123},
      {"123456789012345678", 123456789012345678},
      {"1234567890123456789", 1234567890123456789},
      {"9999999999999999999", std::numeric_limits<int64_t>::max()},
      {"+7", 7},
      {"99999999999999999999", std::numeric_limits<int64_t>::max()},
  };
  // Stops at the head: the announced bodies are never sent.
  struct HeadSink final : public ResponseSink {
    // No case expects -2, so a failure that prints it means OnResponse was never called.
    int64_t length = -2;
    Status OnResponse(const HttpResponse& head) override {
      length = head.content_length;
      return Fail(Error::New("head read"));
    }
    Status OnBody(std::string_view) override { return Ok(); }
  };
  FakeHttpServer server;
  for (const Case& c : cases) {
    server.Handle("/n", [&](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, "hello");
      // The server's own Content-Length is turned off, so the announced text is the only one in
      // the answer.
      r.omit_content_length = true;
      r.headers.emplace_back("Content-Length", c.announced);
      return r;
    });
    // A new Network for each case, so a connection left over from the answer abandoned in the case
    // before plays no part.
    auto net = MakeNetwork({});
    HeadSink sink;
    Status sent = net->OutboundHTTPClient(std::chrono::seconds(10))
                      .Do(Context::Background(), Get(server.URL("/n")), sink);
    // The call is meant to fail, because the sink itself returns an error at the head. The result
    // that counts is the recorded length.
    EXPECT_FALSE(sent);
    EXPECT_EQ(sink.length, c.want) << c.announced;
  }
}

// The request's header lines as they reach the server: the caller's, in
// their order, and of libcurl's own only Host and the framing of a body.
TEST(ClientTest, SendsOnlyTheHeadersAsked) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefault([](const FakeRequest& r) { return FakeResponse::Text(200, r.method); });
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> sent;  // names, in order
  };
  // The rows show when a length is sent: with any body, whatever the method, and for a POST even
  // when its body is empty. A GET, HEAD or DELETE without a body goes out with no framing header.
  const Case cases[] = {
      {"a bare GET", "GET", "", {}, {"Host"}},
      {"a GET with the caller's headers",
       "GET",
       "",
       {{"User-Agent", "zx-test/1"}, {"X-B", "2"}, {"Accept", "text/plain"}},
       {"Host", "User-Agent", "X-B", "Accept"}},
      {"a HEAD", "HEAD", "", {{"X-H", "1"}}, {"Host", "X-H"}},
      {"a DELETE", "DELETE", "", {}, {"Host"}},
      {"a GET with a body", "GET", "q", {}, {"Host", "Content-Length"}},
      {"a POST with a body", "POST", "b=1", {}, {"Host", "Content-Length"}},
      {"a POST with its type",
       "POST",
       "{}",
       {{"Content-Type", "application/json"}},
       {"Host", "Content-Type", "Content-Length"}},
      {"a POST without a body", "POST", "", {}, {"Host", "Content-Length"}},
  };
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Get(server.URL("/h"));
    req.method = c.method;
    req.body = c.body;
    for (const auto& [name, value] : c.headers) req.headers.Add(name, value);
    auto got = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(got) << got.error().Text();
    FakeRequest seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    std::vector<std::string> names;
    for (const auto& [name, value] : seen.headers) names.push_back(name);
    // Whole lists are compared, so one extra header, a missing one or a changed order fails the
    // case.
    EXPECT_EQ(names, c.sent);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.Header(name), value) << name;
  }
}

TEST(ClientTest, SendsBodiesAndMethods) {
  FakeHttpServer server;
  server.SetDefault(
      [](const FakeRequest& r) { return FakeResponse::Text(200, r.method + ":" + r.body); });
  auto net = MakeNetwork({});
  // A zero duration means no time limit, so Do passes the caller's context on as it is.
  HttpClient client = net->OutboundHTTPClient(Duration::zero());
  for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    HttpRequest req = Get(server.URL("/x"));
    req.method = method;
    req.body = R"({"a":1})";
    req.headers.Add("Content-Type", "application/json");
    auto r = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, method + R"(:{"a":1})");
  }
  HttpRequest head = Get(server.URL("/x"));
  head.method = "HEAD";
  auto r = client.Fetch(Context::Background(), head);
  ASSERT_TRUE(r) << r.error().Text();
  // The handler writes "HEAD:" for this method as well, but an answer to HEAD carries no body, so
  // the client must report none and must not wait for the announced bytes.
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(server.Requests().back().method, "HEAD");
}

// A chain of `hops` redirects ending in "done".
void ServeChain(FakeHttpServer& server, int hops) {
  // With hops = 2 the chain is /r0 to /r1 to /done. The handlers capture `i` and `hops` by value
  // because they run after this loop has ended.
  for (int i = 0; i < hops; ++i) {
    server.Handle("/r" + std::to_string(i), [i, hops](const FakeRequest&) {
      return FakeResponse::Redirect(302, i + 1 == hops ? "/done" : "/r" + std::to_string(i + 1));
    });
  }
  server.Handle("/done", [](const FakeRequest&) { return FakeResponse::Text(200, "done"); });
}

TEST(ClientTest, FollowsAtMostFourRedirects) {
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  {
    FakeHttpServer server;
    // Four redirects mean five requests, /r0 to /r3 and then /done. The rule sees sizes 1 to 4 and
    // lets each of them pass.
    ServeChain(server, 4);
    auto r = client.Fetch(Context::Background(), Get(server.URL("/r0")));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->head.url, server.URL("/done"));
  }
  {
    FakeHttpServer server;
    // Here /r4 is the fifth request and its answer is a redirect too. The rule then sees five sent
    // requests and refuses, so /done is never asked for and the server counts 5.
    ServeChain(server, 5);
    auto r = client.Fetch(Context::Background(), Get(server.URL("/r0")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "外部服务重定向次数过多");
    // The limit is reported as a plain error, so callers that look for a BadRequestError do not
    // find one here.
    EXPECT_EQ(r.error().As<BadRequestError>(), nullptr);
    // The fifth redirect is refused before it is sent.
    EXPECT_EQ(server.RequestCount(), 5u);
  }
  {
    FakeHttpServer server;
    ServeChain(server, 5);
    auto r = net->StrictPublicHTTPSClient(Duration::zero())
                 .Fetch(Context::Background(), Get(server.URL("/r0")));
    ASSERT_FALSE(r);
    // Plain http never passes the strict rule, even on the first hop.
    EXPECT_EQ(Refusal(r.error()), kPrivateMessage);
  }
}

TEST(ClientTest, CredentialsStayOnTheFirstOrigin) {
  FakeHttpServer first;
  FakeHttpServer other_port;
  FakeHttpServer other_host("127.0.0.2");
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(other_port.ok());
  if (!other_host.ok()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";

  struct Case {
    std::string name;
    FakeHttpServer* hop;
  };
  // Both rounds share the server `first`, and its handlers are set again in each round because
  // they point at that round's hop.
  for (const Case& c : {Case{"port", &other_port}, Case{"host", &other_host}}) {
    // first -> other -> back to first: the credentials stay dropped.
    first.Handle("/start", [&](const FakeRequest&) {
      return FakeResponse::Redirect(307, c.hop->URL("/hop"));
    });
    c.hop->Handle(
        "/hop", [&](const FakeRequest&) { return FakeResponse::Redirect(302, first.URL("/end")); });
    first.Handle("/end", [](const FakeRequest&) { return FakeResponse::Text(200, "end"); });
    first.Handle("/same", [](const FakeRequest&) { return FakeResponse::Redirect(301, "/end"); });

    auto net = MakeNetwork({});
    HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
    HttpRequest req = Get(first.URL("/start"));
    // Besides the fixed names: names the log redaction counts as
    // credentials, and a header the caller marks as one.
    for (const char* h :
         {"Authorization", "Cookie", "Proxy-Authorization", "X-Api-Key", "x-goog-api-key",
          "Api-Key", "X-Client-Secret", "X-Access-Token", "X-Provider-Key"}) {
      req.headers.Add(h, "secret");
    }
    // Marked in lower case while the header is added as X-Provider-Key, so the drop has to match
    // names without regard to case.
    req.secret_headers = {"x-provider-key"};
    req.headers.Add("X-Trace", "kept");
    // `first` keeps its records between rounds. The first round leaves three (/start, /end and
    // /end again after /same, with /same itself making four), so positions are taken relative to
    // the count at this point.
    size_t before_first = first.RequestCount();
    size_t before_hop = c.hop->RequestCount();
    auto r = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    // Two requests reach `first` in the chain, /start and /end, and one reaches the hop between
    // them. The indexes below rely on exactly these counts.
    ASSERT_EQ(first.RequestCount(), before_first + 2);
    ASSERT_EQ(c.hop->RequestCount(), before_hop + 1);
    FakeRequest start = first.Requests()[before_first];
    FakeRequest hop = c.hop->Requests()[before_hop];
    FakeRequest end = first.Requests()[before_first + 1];
    // The first request must still carry the credentials; without this check, a client that never
    // sent them at all would pass.
    EXPECT_EQ(start.Header("Authorization"), "secret") << c.name;
    // The last hop is back on the first origin, and it is checked as strictly as the one in
    // between: returning does not bring the credentials back.
    for (const FakeRequest* later : {&hop, &end}) {
      for (const char* h :
           {"Authorization", "Cookie", "Proxy-Authorization", "X-Api-Key", "X-Goog-Api-Key",
            "Api-Key", "X-Client-Secret", "X-Access-Token", "X-Provider-Key"}) {
        EXPECT_FALSE(later->HasHeader(h)) << c.name << " " << later->path << " " << h;
      }
      EXPECT_EQ(later->Header("X-Trace"), "kept");
    }

    // A redirect within the origin keeps them.
    HttpRequest same = Get(first.URL("/same"));
    same.headers.Add("Authorization", "Bearer k");
    ASSERT_TRUE(client.Fetch(Context::Background(), same));
    EXPECT_EQ(first.Requests().back().Header("Authorization"), "Bearer k");
  }
}

TEST(ClientTest, RedirectMethodsFollowTheStatus) {
  FakeHttpServer server;
  server.Handle("/see-other",
                [](const FakeRequest&) { return FakeResponse::Redirect(303, "/to"); });
  server.Handle("/temporary",
                [](const FakeRequest&) { return FakeResponse::Redirect(307, "/to"); });
  server.Handle(
      "/to", [](const FakeRequest& r) { return FakeResponse::Text(200, r.method + ":" + r.body); });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(Duration::zero());
  struct Case {
    std::string path;
    std::string want;
  };
  // The echo handler shows what arrived. The 303 turned the POST into a GET with nothing after the
  // colon, while the 307 repeated the method and the payload.
  for (const Case& c : {Case{"/see-other", "GET:"}, Case{"/temporary", "POST:payload"}}) {
    HttpRequest req = Get(server.URL(c.path));
    req.method = "POST";
    req.body = "payload";
    req.headers.Add("Content-Type", "text/plain");
    auto r = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, c.want) << c.path;
  }
  // A rule may hand the redirect itself back.
  HttpClient keep(
      net->PolicyTransport(),
      [](const Context&, HttpRequest&, const std::vector<HttpRequest>&) -> Status {
        // HopSink then leaves its next request unset, so the head and body of the 303 go to the
        // caller's sink and Fetch succeeds with the redirect as its result.
        return Fail(kErrUseLastResponse);
      },
      Duration::zero());
  auto r = keep.Fetch(Context::Background(), Get(server.URL("/see-other")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->head.status, 303);
  EXPECT_EQ(r->head.headers.Get("Location"), "/to");
  // The relay client follows nothing.
  auto relay = net->CustomRelayHTTPClient(Duration::zero())
                   .Fetch(Context::Background(), Get(server.URL("/see-other")));
  ASSERT_FALSE(relay);
  EXPECT_EQ(relay.error().Text(), "自定义渠道中转不允许重定向");
}

TEST(ClientTest, RefusedTargetsNeverReachTheNetwork) {
  FakeHttpServer server;
  // The redirect leads to a second loopback address. The later part of the test allows only the
  // first one by name, so this hop is the one its rule must refuse.
  server.SetDefault([&](const FakeRequest&) {
    return FakeResponse::Redirect(302, "http://127.0.0.2:" + std::to_string(server.port()) + "/");
  });
  Names names;
  names.answers["private.test"] = {{"10.0.0.5"}};
  // The spaces and the capital letter are deliberate: the value must be trimmed and compared
  // without regard to case to count as a no.
  Env off = {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", " No "}};
  auto net = MakeNetwork({off, &names});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));

  // Refused while dialling: checks only, nothing is sent anywhere.
  for (std::string url :
       {std::string("http://10.0.0.5/"), std::string("http://private.test/"), server.URL("/")}) {
    TransportTrace trace;
    auto r = client.Fetch(Context::Background(), trace.Attach(Get(url)));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(Refusal(r.error()), kPrivateMessage) << url;
    // The trace confirms that the refusal came before any connection was made, which the error
    // message alone would not show.
    EXPECT_FALSE(trace.Result(&r.error()).connected);
  }
  EXPECT_EQ(server.RequestCount(), 0u);

  // With the first host allowed, the redirect to another loopback address
  // is refused by the redirect rule.
  Env listed = off;
  listed["ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS"] = "127.0.0.1";
  auto listed_net = MakeNetwork({listed});
  auto r = listed_net->OutboundHTTPClient(Duration::zero())
               .Fetch(Context::Background(), Get(server.URL("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(Refusal(r.error()), kPrivateMessage);
  // Only the first hop arrived. The redirect was refused by the rule before a second request was
  // sent.
  EXPECT_EQ(server.RequestCount(), 1u);

  // Under the media marker plain http is refused before sending.
  auto media = listed_net->OutboundHTTPClient(Duration::zero())
                   .Fetch(WithPublicHTTPS(Context::Background()), Get("http://10.0.0.5/a.png"));
  ASSERT_FALSE(media);
  EXPECT_EQ(Refusal(media.error()), "媒体地址需要安全的 HTTPS 链接");
}

TEST(ClientTest, NamesArePinnedToTheirCheckedAddresses) {
  FakeHttpServer server;
  server.SetDefault([](const FakeRequest& r) { return FakeResponse::Text(200, r.Header("Host")); });
  Names names;
  names.answers["api.test"] = {{"127.0.0.1"}};
  // Checked once as a loopback address, then answering a link-local one.
  names.answers["rebind.test"] = {{"127.0.0.1"}, {"169.254.169.254"}};
  names.answers["gone.test"] = {};
  auto net = MakeNetwork({{}, &names});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  std::string port = std::to_string(server.port());

  auto r = client.Fetch(Context::Background(), Get("http://api.test:" + port + "/"));
  ASSERT_TRUE(r) << r.error().Text();
  // The server saw the name and port in Host, although the connection went to the address the
  // lookup gave.
  EXPECT_EQ(r->body, "api.test:" + port);

  // This check uses up the first, harmless answer. The fetch below looks the name up again and
  // gets the second one, so it can only be refused if the address is checked when it is dialled.
  ASSERT_TRUE(net->policy().ValidateOutboundURL("http://rebind.test:" + port + "/"));
  auto rebound = client.Fetch(Context::Background(), Get("http://rebind.test:" + port + "/"));
  ASSERT_FALSE(rebound);
  // No settings are given here, and with them the loopback answer is accepted. The link-local
  // answer is refused all the same.
  EXPECT_EQ(Refusal(rebound.error()), "不允许访问链路本地、未指定或组播地址");

  TransportTrace trace;
  auto missing = client.Fetch(Context::Background(), trace.Attach(Get("http://missing.test/")));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().As<DNSResolutionError>(), nullptr);
  // A failed lookup is traced as phase "dns" and never as connected, which sets it apart from a
  // host that was found but did not answer.
  EXPECT_EQ(trace.Result(&missing.error()).phase, "dns");
  EXPECT_FALSE(trace.Result(&missing.error()).connected);
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A kept handle whose connection has closed reaches only the name's new
// answer, never the address libcurl's name cache kept from the last call
// (on a handle without a proxy those entries never expire).
TEST(ClientTest, AKeptHandleDialsTheNewAnswer) {
  FakeHttpServer server;  // on 127.0.0.1 only
  server.SetDefault([](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, "ok");
    // Closing after each answer forces the second call to dial. On a connection that was still
    // open, the test could not show which address is used.
    r.close = true;
    return r;
  });
  Names names;
  names.answers["moving.test"] = {{"127.0.0.1"}, {"127.0.0.2"}};
  auto net = MakeNetwork({{}, &names});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  const std::string url = "http://moving.test:" + std::to_string(server.port()) + "/";
  ASSERT_TRUE(client.Fetch(Context::Background(), Get(url)));
  // Nothing listens on 127.0.0.2: the old address would have answered.
  auto moved = client.Fetch(Context::Background(), Get(url));
  EXPECT_FALSE(moved);
  // A count of 2 would mean that the second call had gone back to the first address.
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A kept connection is found by its origin, whatever the case of the host
// name; another host on the same address is another origin.
TEST(ClientTest, ConnectionsAreKeptPerOrigin) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "ok"); });
  Names names;
  names.answers["api.test"] = {{"127.0.0.1"}};
  auto net = MakeNetwork({{}, &names});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       {"http://api.test:" + port + "/a", "http://API.Test:" + port + "/b",
        "http://127.0.0.1:" + port + "/c", "http://api.test:" + port + "/d"}) {
    ASSERT_TRUE(client.Fetch(Context::Background(), Get(url))) << url;
  }
  std::vector<FakeRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].connection, seen[0].connection);
  // The literal address leads to the same server, yet it gets a connection of its own because the
  // host in the URL differs.
  EXPECT_NE(seen[2].connection, seen[0].connection);
  // The first connection was still kept after a call to another origin, so the fourth request
  // returns to it.
  EXPECT_EQ(seen[3].connection, seen[0].connection);
}

TEST(ClientTest, OwnPortsAreRefusedEvenOnPooledConnections) {
  FakeHttpServer server;
  server.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "ok"); });
  OwnPorts own;
  auto net = MakeNetwork({{}, nullptr, &own});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  // This call succeeds and leaves a connection in the pool, which the refusals below must not make
  // use of.
  ASSERT_TRUE(client.Fetch(Context::Background(), Get(server.URL("/"))));
  // The server now counts as this program's own listener; the pooled
  // connection to it must not be used either.
  own.Add(server.port());
  auto r = client.Fetch(Context::Background(), Get(server.URL("/")));
  ASSERT_FALSE(r);
  EXPECT_EQ(Refusal(r.error()), "不允许访问本程序自身的服务端口");
  // The fresh transport is a separate object with its own options, so the own-port rule is tried
  // there too.
  auto fresh = client.Fetch(WithFreshConnection(Context::Background()), Get(server.URL("/")));
  ASSERT_FALSE(fresh);
  EXPECT_EQ(Refusal(fresh.error()), "不允许访问本程序自身的服务端口");
  EXPECT_EQ(server.RequestCount(), 1u);
  // Taking the port off the list makes the next call work again: the list is consulted for each
  // call and a refusal is not remembered.
  own.Remove(server.port());
  EXPECT_TRUE(client.Fetch(Context::Background(), Get(server.URL("/"))));
}

TEST(ClientTest, ProxyIsUsedForOutsideHostsOnly) {
  FakeHttpServer proxy;
  proxy.SetDefault(
      [](const FakeRequest& r) { return FakeResponse::Text(200, "via proxy " + r.target); });
  FakeHttpServer local;
  local.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "direct"); });
  Names names;
  // The proxy itself listens on loopback while private upstreams are switched off. The outside
  // call below still works, so this setting applies to targets and not to the proxy's own address.
  Env env = {{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "no"}, {"HTTP_PROXY", proxy.URL("")}};
  auto net = MakeNetwork({env, &names});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));

  HttpRequest outside = Get("http://public.example/v1/models?x=1");
  EXPECT_EQ(RequestNetworkRoute(outside, net->PolicyTransport().get()), "proxy");
  auto r = client.Fetch(Context::Background(), outside);
  ASSERT_TRUE(r) << r.error().Text();
  // A proxy receives the full address in the request line, not just the path, and the handler
  // echoes it.
  EXPECT_EQ(r->body, "via proxy http://public.example/v1/models?x=1");
  // The proxy resolves the name, not this program.
  EXPECT_TRUE(names.asked.empty());

  // Loopback never goes through the proxy, so the policy refuses it.
  HttpRequest loopback = Get(local.URL("/"));
  EXPECT_EQ(RequestNetworkRoute(loopback, net->PolicyTransport().get()), "direct");
  auto refused = client.Fetch(Context::Background(), loopback);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Refusal(refused.error()), kPrivateMessage);
  // A private address written into the URL is refused before the proxy.
  auto literal = client.Fetch(Context::Background(), Get("http://10.0.0.5/"));
  ASSERT_FALSE(literal);
  EXPECT_EQ(Refusal(literal.error()), kPrivateMessage);
  // So is one spelled as the proxy's resolver would read it.
  for (std::string url : {"http://167772165/", "http://0xa000005/", "http://10.5/", "http://127.1/",
                          "http://017700000001/"}) {
    // 167772165 is 10 times 16777216 plus 5, 0xa000005 is the same number in hexadecimal, and 10.5
    // is its two-part form. 127.1 and the octal 017700000001 both mean loopback. Each has to be
    // read as a number before it is compared with the private ranges.
    auto spelled = client.Fetch(Context::Background(), Get(url));
    ASSERT_FALSE(spelled) << url;
    EXPECT_EQ(Refusal(spelled.error()), kPrivateMessage) << url;
  }
  // Only the very first call reached the proxy, and none reached the local server: all later ones
  // were refused before anything was sent.
  EXPECT_EQ(proxy.RequestCount(), 1u);
  EXPECT_EQ(local.RequestCount(), 0u);
  EXPECT_EQ(RequestNetworkRoute(loopback, nullptr), "");
}

TEST(ClientTest, ChangedSettingsApplyToTheNextCall) {
  FakeHttpServer proxy;
  proxy.SetDefault(
      [](const FakeRequest& r) { return FakeResponse::Text(200, "via proxy " + r.target); });
  FakeHttpServer local;
  local.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "direct"); });
  // The settings change under a running network; every change is announced.
  auto vars = std::make_shared<Env>();
  // Reads the live map without a lock, so the test changes settings only between calls. Holding
  // the map by shared pointer keeps it alive for as long as the policy or the proxy source uses
  // this function.
  EnvLookup env = [vars](std::string_view name) {
    auto it = vars->find(name);
    return it == vars->end() ? std::string() : it->second;
  };
  // The change is noted after the write, so whoever reacts to the notice finds the new value.
  auto set = [&](const std::string& name, const std::string& value) {
    (*vars)[name] = value;
    NoteEnvChanged();
  };
  Names names;
  NetworkOptions o;
  o.policy = std::make_shared<const TargetPolicy>(env, names.Lookup());
  o.proxy.env = env;
  static OwnPorts no_ports;
  o.own_ports = &no_ports;
  Network net(std::move(o));
  HttpClient client = net.OutboundHTTPClient(std::chrono::seconds(10));
  const HttpRequest outside = Get("http://public.example/v1/models");
  const HttpRequest loopback = Get(local.URL("/"));

  // Private upstreams allowed, no proxy: the local server answers, and its
  // connection goes back to the pool.
  auto r = client.Fetch(Context::Background(), loopback);
  ASSERT_TRUE(r) << r.error().Text();
  // The route of an outside address is asked for without sending anything, so no server is needed
  // behind that name.
  EXPECT_EQ(RequestNetworkRoute(outside, net.PolicyTransport().get()), "direct");

  set("HTTP_PROXY", proxy.URL(""));
  EXPECT_EQ(RequestNetworkRoute(outside, net.PolicyTransport().get()), "proxy");
  r = client.Fetch(Context::Background(), outside);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "via proxy http://public.example/v1/models");

  // Switched off: the same target is refused from the next call on, pooled
  // connection or not, checked before sending or while dialling, and it
  // stays refused.
  set("ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "false");
  // Two rounds, because the second call could meet a state that the first refusal left behind.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(net.policy().ValidateOutboundURL(loopback.url));
    auto refused = client.Fetch(Context::Background(), loopback);
    ASSERT_FALSE(refused);
    EXPECT_EQ(Refusal(refused.error()), kPrivateMessage);
  }
  // Still the single request from before the switch: neither refused call used the connection that
  // was waiting in the pool.
  EXPECT_EQ(local.RequestCount(), 1u);

  // Listed again, and the proxy dropped: direct to the local server once more.
  set("ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1");
  set("HTTP_PROXY", "");
  EXPECT_EQ(RequestNetworkRoute(outside, net.PolicyTransport().get()), "direct");
  r = client.Fetch(Context::Background(), loopback);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
  // Two requests in all, the first call and this last one. The proxy's count of 1 shows that it
  // was used only while it was set.
  EXPECT_EQ(local.RequestCount(), 2u);
  EXPECT_EQ(proxy.RequestCount(), 1u);
  EXPECT_TRUE(names.asked.empty());
}

TEST(ClientTest, FreshConnectionsAreClosedAfterEachRequest) {
  FakeHttpServer server;
  server.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, "ok"); });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(Duration::zero());
  Context fresh = WithFreshConnection(Context::Background());
  ASSERT_TRUE(client.Fetch(fresh, Get(server.URL("/"))));
  ASSERT_TRUE(client.Fetch(fresh, Get(server.URL("/"))));
  // Two requests on two connections, where the same calls without the marker would share one.
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(server.Requests().back().Header("Connection"), "close");
  // Both markers: held to the media rules and sent on a fresh connection.
  Context both = WithPublicHTTPS(fresh);
  // Plain http to loopback passes the media rules under these settings, which is what lets a fake
  // server be used here.
  ASSERT_TRUE(client.Fetch(both, Get(server.URL("/media.png"))));
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Requests().back().Header("Connection"), "close");
  // The fragment is the only difference from the address accepted just above, so it alone causes
  // the refusal. The server's count stays at 3.
  auto fragment = client.Fetch(both, Get(server.URL("/media.png#x")));
  ASSERT_FALSE(fragment);
  EXPECT_EQ(Refusal(fragment.error()), "媒体地址需要安全的 HTTPS 链接");
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(ClientTest, CancellationAndCutOffBodies) {
  FakeHttpServer server;
  server.Handle("/stall", [](const FakeRequest&) {
    FakeResponse r;
    // A length of 100 is announced but only the 7 bytes of "partial" are written, so the client
    // keeps waiting for the rest until its context ends.
    r.content_length = 100;
    r.stream = [](testing::ResponseWriter& w) {
      w.Write("partial");
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The condition is never true, so the handler sleeps until a stop is requested on the
      // writer's token. Without that token the handler's thread could never finish.
      cv.wait(lock, w.stop_token(), [] { return false; });
    };
    return r;
  });
  server.Handle("/cut", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, std::string(1000, 'x'));
    // 1000 bytes are announced and 400 are sent, so the client can tell a broken answer from a
    // short one.
    r.cut_after = 400;
    return r;
  });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(Duration::zero());

  Context ctx = Context::Background().WithCancel();
  // Waiting for the request to arrive makes sure that the cancellation hits a call in progress and
  // not one that has yet to start. The thread is joined at the end of the test, before the context
  // and the server go away.
  std::jthread canceller([&] {
    server.WaitForRequests(1);
    ctx.Cancel();
  });
  auto r = client.Fetch(ctx, Get(server.URL("/stall")));
  ASSERT_FALSE(r);
  // Do reports the context's own error here, not the transport error that the cancellation brought
  // about.
  EXPECT_TRUE(r.error().Is(kErrCanceled));

  // The limit comes from the client this time, as the context passed in has no deadline of its
  // own.
  auto timed = net->OutboundHTTPClient(std::chrono::milliseconds(200))
                   .Fetch(Context::Background(), Get(server.URL("/stall")));
  ASSERT_FALSE(timed);
  EXPECT_TRUE(timed.error().Is(kErrDeadlineExceeded));

  TransportTrace trace;
  auto cut = client.Fetch(Context::Background(), trace.Attach(Get(server.URL("/cut"))));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(kErrUnexpectedEOF)) << cut.error().Text();
  // The failure came after the connection was made and the answer had begun, and the trace has to
  // keep both facts although the call failed.
  EXPECT_TRUE(trace.Result(&cut.error()).connected);
  EXPECT_EQ(trace.Result(&cut.error()).phase, "response");
}

// A call on a kept connection reports its own failure in libcurl's own
// words and traces its own phases, and leaves nothing to the call after it.
TEST(ClientTest, PooledCallsReportTheirOwnFailures) {
  FakeHttpServer server;
  server.Handle("/ok", [](const FakeRequest&) { return FakeResponse::Text(200, "fine"); });
  server.Handle("/cut", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, std::string(1000, 'x'));
    r.cut_after = 400;
    return r;
  });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  // The second round starts right after a failed call, so its successful fetch shows that no error
  // or trace state was left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TransportTrace ok_trace;
    auto ok = client.Fetch(Context::Background(), ok_trace.Attach(Get(server.URL("/ok"))));
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body, "fine");
    EXPECT_EQ(ok_trace.Result(nullptr).phase, "response");
    const int connection = server.Requests().back().connection;

    TransportTrace trace;
    auto cut = client.Fetch(Context::Background(), trace.Attach(Get(server.URL("/cut"))));
    ASSERT_FALSE(cut);
    // The cut answer must arrive on the connection that /ok used, otherwise the test would only
    // cover a new handle.
    EXPECT_EQ(server.Requests().back().connection, connection) << "not a kept connection";
    EXPECT_TRUE(cut.error().Is(kErrUnexpectedEOF)) << cut.error().Text();
    // 1000 bytes announced minus 400 received leaves 600.
    EXPECT_NE(cut.error().Text().find("600 bytes remaining"), std::string::npos)
        << cut.error().Text();
    EXPECT_TRUE(trace.Result(&cut.error()).connected);
    EXPECT_EQ(trace.Result(&cut.error()).phase, "response");
  }
}

// A body of `size` bytes in a repeating pattern, handed out `piece` bytes at
// most per read; `stop_at` ends it early.
class PatternBody final : public BodyReader {
 public:
  // A negative stop_at means no early end. PatternBody(1000, 100, 500) hands out 500 bytes in
  // pieces of at most 100 and then reports the end, although 1000 were promised.
  PatternBody(int64_t size, size_t piece, int64_t stop_at = -1)
      : size_(size), piece_(piece), stop_at_(stop_at < 0 ? size : stop_at) {}
  Result<size_t> Read(std::span<char> buffer) override {
    ++reads;
    // The smallest of the buffer, the piece and what is left. Once done_ reaches stop_at_ this is
    // 0, which marks the end of the body.
    size_t n = std::min<size_t>({buffer.size(), piece_, static_cast<size_t>(stop_at_ - done_)});
    // The letter depends only on the position in the whole body: byte 25 is 'z' and byte 26 is 'a'
    // again. How the reads are cut makes no difference, so Expected can build the same text in one
    // go.
    for (size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (done_ + i) % 26);
    done_ += static_cast<int64_t>(n);
    return n;
  }
  static std::string Expected(int64_t size) {
    std::string out;
    for (int64_t i = 0; i < size; ++i) out += static_cast<char>('a' + i % 26);
    return out;
  }
  // Public so that a test can check that the body was taken in several reads.
  int reads = 0;

 private:
  int64_t size_;
  size_t piece_;
  int64_t stop_at_;
  int64_t done_ = 0;
};

TEST(ClientTest, StreamedBodyIsSentWithItsLength) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Handle("/put", [](const FakeRequest&) { return FakeResponse::Text(200, "stored"); });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));

  // 307207 bytes, which is 75 pieces of 4096 and 7 bytes more. The last read is therefore a short
  // one, and a sender that only handled full pieces would lose the end.
  const int64_t size = 300 * 1024 + 7;
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // A reader is used up by sending it, so each method needs a new one.
    auto body = std::make_shared<PatternBody>(size, 4096);
    HttpRequest put = Get(server.URL("/put"));
    put.method = method;
    put.body_reader = body;
    put.body_length = size;
    auto got = client.Fetch(Context::Background(), put);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "stored");
    FakeRequest seen = server.Requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.Header("Content-Length"), std::to_string(size));
    // libcurl can ask for permission before it sends a large body; the request must go out without
    // that header and without the wait.
    EXPECT_FALSE(seen.HasHeader("Expect"));
    EXPECT_EQ(seen.body, PatternBody::Expected(size));
    EXPECT_GT(body->reads, 1);
  }
}

// A pooled connection keeps its libcurl handle, and with it whatever the
// call before set on it: the next call must be made of its own request
// alone, whatever method, body and headers came before it.
TEST(ClientTest, PooledCallsCarryNothingOfTheCallBefore) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefault(
      [](const FakeRequest& r) { return FakeResponse::Text(200, r.method + ":" + r.body); });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));

  // Builds a request with as much as possible that could stick to a handle: a query, credentials,
  // a type, an Accept line and a header of its own.
  auto first = [&](std::string method, std::string body) {
    HttpRequest r = Get(server.URL("/first?token=sk-first"));
    r.method = std::move(method);
    r.body = std::move(body);
    r.headers.Add("Authorization", "Bearer sk-first");
    r.headers.Add("Content-Type", "application/json");
    r.headers.Add("Accept", "application/json");
    r.headers.Add("X-First", "1");
    return r;
  };
  auto streamed = [&](std::string method) {
    HttpRequest r = first(std::move(method), "");
    // Copies of a request share this reader, so a streamed request can be sent only once. Each
    // case is used for a single call, which respects that.
    r.body_reader = std::make_shared<PatternBody>(5000, 1000);
    r.body_length = 5000;
    return r;
  };
  struct Case {
    const char* name;
    HttpRequest before;
  };
  const Case cases[] = {
      {"POST with a body", first("POST", R"({"a":1})")},
      {"POST without a body", first("POST", "")},
      {"PUT", first("PUT", "put-body")},
      {"PATCH", first("PATCH", "patch-body")},
      {"DELETE", first("DELETE", "")},
      {"HEAD", first("HEAD", "")},
      {"GET with headers", first("GET", "")},
      {"streamed PUT", streamed("PUT")},
      {"streamed POST", streamed("POST")},
  };
  // These cover the caller's headers from the first call as well as the framing that libcurl adds
  // for a body, none of which belongs in a plain GET.
  const char* kLeftovers[] = {"Authorization",  "Content-Type",      "X-First", "Accept",
                              "Content-Length", "Transfer-Encoding", "Expect"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = client.Fetch(Context::Background(), c.before);
    ASSERT_TRUE(before) << before.error().Text();
    const int connection = server.Requests().back().connection;

    auto got = client.Fetch(Context::Background(), Get(server.URL("/next")));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "GET:");
    FakeRequest seen = server.Requests().back();
    // This has to hold for the other checks to mean anything, since on a new connection there
    // would be no earlier state to leak.
    EXPECT_EQ(seen.connection, connection) << "the pooled connection was not reused";
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/next");
    EXPECT_EQ(seen.body, "");
    for (const char* name : kLeftovers) EXPECT_FALSE(seen.HasHeader(name)) << name;

    // A body of its own next, on the same connection: only its own bytes.
    HttpRequest post = Get(server.URL("/post"));
    post.method = "POST";
    post.body = "b=2";
    got = client.Fetch(Context::Background(), post);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, "POST:b=2");
    seen = server.Requests().back();
    EXPECT_EQ(seen.connection, connection);
    // "b=2" is three bytes. A length left over from the earlier call, such as 5000 from a streamed
    // one, would show up here.
    EXPECT_EQ(seen.Header("Content-Length"), "3");
    EXPECT_FALSE(seen.HasHeader("Authorization"));
    EXPECT_FALSE(seen.HasHeader("X-First"));
  }

  // A call that closed its connection does not make the next ones close
  // theirs: the two calls after it share one new connection.
  HttpRequest closing = Get(server.URL("/close"));
  // Set on the request itself, not through the context marker, so it goes through the same pooled
  // transport as the calls around it.
  closing.close = true;
  ASSERT_TRUE(client.Fetch(Context::Background(), closing));
  const int closed = server.Requests().back().connection;
  ASSERT_TRUE(client.Fetch(Context::Background(), Get(server.URL("/a"))));
  ASSERT_TRUE(client.Fetch(Context::Background(), Get(server.URL("/b"))));
  std::vector<FakeRequest> all = server.Requests();
  // The last two records are /a and /b. They must be on a connection other than the closed one,
  // and on the same one as each other.
  EXPECT_NE(all[all.size() - 2].connection, closed);
  EXPECT_EQ(all[all.size() - 2].connection, all.back().connection);
  EXPECT_FALSE(all.back().HasHeader("Connection"));
}

// Calls in turn on one pooled connection, each with its own header lines:
// every request carries exactly its own lines, in its order and case, and
// none of the call before (same lines again, a changed value, a new order,
// a name in another case, fewer lines, another method, a closing call).
TEST(ClientTest, PooledCallsSendExactlyTheirOwnHeaderLines) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefault([](const FakeRequest& r) { return FakeResponse::Text(200, r.method); });
  using Lines = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    Lines headers;
    bool close;
    Lines sent;  // after Host
    bool new_connection;
  };
  // Each row is judged against the one before it, so the order matters: moving a row changes both
  // what could leak into it and whether a new connection is expected.
  const Case cases[] = {
      {"two lines",
       "GET",
       "",
       {{"X-A", "1"}, {"X-B", "2"}},
       false,
       {{"X-A", "1"}, {"X-B", "2"}},
       true},
      {"the same lines",
       "GET",
       "",
       {{"X-A", "1"}, {"X-B", "2"}},
       false,
       {{"X-A", "1"}, {"X-B", "2"}},
       false},
      {"a changed value",
       "GET",
       "",
       {{"X-A", "1"}, {"X-B", "3"}},
       false,
       {{"X-A", "1"}, {"X-B", "3"}},
       false},
      {"another order",
       "GET",
       "",
       {{"X-B", "3"}, {"X-A", "1"}},
       false,
       {{"X-B", "3"}, {"X-A", "1"}},
       false},
      {"a name in another case",
       "GET",
       "",
       {{"x-b", "3"}, {"X-A", "1"}},
       false,
       {{"x-b", "3"}, {"X-A", "1"}},
       false},
      {"the caller's Accept",
       "GET",
       "",
       {{"Accept", "text/plain"}},
       false,
       {{"Accept", "text/plain"}},
       false},
      {"no lines", "GET", "", {}, false, {}, false},
      {"a HEAD", "HEAD", "", {{"X-A", "1"}}, false, {{"X-A", "1"}}, false},
      {"a POST with the same line",
       "POST",
       "b",
       {{"X-A", "1"}},
       false,
       {{"X-A", "1"}, {"Content-Length", "1"}},
       false},
      {"a GET with the same line", "GET", "", {{"X-A", "1"}}, false, {{"X-A", "1"}}, false},
      {"a closing call",
       "GET",
       "",
       {{"X-A", "1"}},
       true,
       {{"X-A", "1"}, {"Connection", "close"}},
       false},
      {"the same line after it", "GET", "", {{"X-A", "1"}}, false, {{"X-A", "1"}}, true},
  };
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  // The first case expects a new connection and compares it with this 0, so the server must not
  // give the number 0 to its first connection.
  int connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Get(server.URL("/h"));
    req.method = c.method;
    req.body = c.body;
    req.close = c.close;
    for (const auto& [name, value] : c.headers) req.headers.Add(name, value);
    auto got = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(got) << got.error().Text();
    FakeRequest seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.method);
    if (c.new_connection) {
      // A new connection is expected twice, at the start and after the closing call. The closing
      // call itself still uses the kept one and only ends it afterwards.
      EXPECT_NE(seen.connection, connection);
    } else {
      EXPECT_EQ(seen.connection, connection) << "the pooled connection was not reused";
    }
    connection = seen.connection;
    Lines expected = {{"Host", server.HostPort()}};
    expected.insert(expected.end(), c.sent.begin(), c.sent.end());
    // Names are compared with their case, values and order, so "x-b" must not arrive as the "X-B"
    // that was sent in an earlier call.
    EXPECT_EQ(Lines(seen.headers.begin(), seen.headers.end()), expected);
  }
}

// Calls in turn on one pooled connection reach each its own target: the
// same address again, a new query, a fragment (never sent), another path,
// and the same address after a call with a body.
TEST(ClientTest, PooledCallsReachTheirOwnTargets) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.SetDefault([](const FakeRequest& r) { return FakeResponse::Text(200, r.target); });
  struct Case {
    std::string method;
    std::string path;  // appended to the server's address
    std::string target;
  };
  // Neighbouring rows differ in one thing at a time. The fragment row expects the same target as
  // the rows on either side of it, and the rows for /b switch to POST and back without a change of
  // address.
  const Case cases[] = {
      {"GET", "/a", "/a"},         {"GET", "/a", "/a"},
      {"GET", "/a?q=1", "/a?q=1"}, {"GET", "/a?q=1#part", "/a?q=1"},
      {"GET", "/a?q=1", "/a?q=1"}, {"GET", "/b", "/b"},
      {"POST", "/b", "/b"},        {"GET", "/b", "/b"},
      {"GET", "/a", "/a"},
  };
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    HttpRequest req = Get(server.URL(c.path));
    req.method = c.method;
    auto got = client.Fetch(Context::Background(), req);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->body, c.target);
    EXPECT_EQ(server.Requests().back().method, c.method);
  }
  // Nine calls on one connection, so each target after the first was set on a handle that had
  // already been used.
  EXPECT_EQ(server.Connections(), 1);
}

// Answers every connection on 127.0.0.1 with the bytes it was given, as
// they stand, once the request's head has arrived, then closes it.
class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is left at 0 so that the system picks a free one, and getsockname reads it back. If
    // any step fails, port_ stays 0, no thread is started and ok() returns false.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor has shut the socket down, which is how the thread gets
        // out of a wait that the stop token cannot interrupt.
        if (c < 0) return;
        std::string got;
        char buf[4096];
        // A request head may arrive in several pieces. The search covers all that was received, so
        // a blank line split between two reads is still found.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        (void)::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, replacing the thread object joins the
  // old thread, and only then is the descriptor closed. Closing it earlier would let its number be
  // reused while the thread might still accept on it.
  ~RawReplyServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = std::jthread();
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool ok() const { return port_ != 0; }

 private:
  std::string reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

// What the response head says, read from the lines as the server wrote
// them: the code and reason, trimmed headers, folded lines, interim answers.
TEST(ClientTest, ResponseHeadIsReadAsWritten) {
  struct Case {
    const char* name;
    std::string reply;
    int status;
    std::string reason;
    // A header and its values in order; none: the answer has no such header.
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
    std::string body;
  };
  // In the folded header, the line break and the blanks around it become a single space, giving "a
  // b c". In the 503 row the outer blanks of the reason go, but the two spaces inside "Try  Later"
  // stay. The 103 row expects no Link value, because headers of an interim answer must not be
  // mixed into the final one.
  const Case cases[] = {
      {"trimmed values and a folded line",
       "HTTP/1.1 200 OK\r\nX-A: \t v1 \t\r\nX-Fold: a\r\n \t b c \r\nX-Empty:\r\n"
       "Content-Length: 2\r\nConnection: close\r\n\r\nok",
       200,
       "OK",
       {{"X-A", {"v1"}}, {"X-Fold", {"a b c"}}, {"X-Empty", {""}}},
       "ok"},
      {"no reason: the standard one",
       "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
       404,
       "Not Found",
       {},
       ""},
      {"a reason of several words",
       "HTTP/1.1 503  Try  Later \r\nRetry-After: 7\r\nContent-Length: 1\r\n\r\nx",
       503,
       "Try  Later",
       {{"Retry-After", {"7"}}},
       "x"},
      {"an interim answer is not the response",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
       "HTTP/1.1 201 Made\r\nContent-Length: 3\r\n\r\nnew",
       201,
       "Made",
       {{"Link", {}}},
       "new"},
      {"a repeated name keeps each value, in order, beside the others",
       "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Mid: m\r\nset-cookie: b=2\r\n"
       "Content-Length: 1\r\n\r\ny",
       200,
       "OK",
       {{"Set-Cookie", {"a=1", "b=2"}}, {"X-Mid", {"m"}}},
       "y"},
  };
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One server per case, since a RawReplyServer gives the same reply to every connection.
    RawReplyServer server(c.reply);
    ASSERT_TRUE(server.ok());
    auto got = client.Fetch(Context::Background(), Get(server.URL()));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->head.status, c.status);
    EXPECT_EQ(got->head.reason, c.reason);
    EXPECT_EQ(got->head.content_length, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(got->body, c.body);
    for (const auto& [name, values] : c.headers) {
      // The full list of values is compared, so a repeated Set-Cookie must give both of its values
      // in order, whatever the case of the second name.
      EXPECT_EQ(got->head.headers.Values(name), values) << name;
    }
  }
}

TEST(ClientTest, StreamedBodyThatEndsEarlyFails) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Handle("/put", [](const FakeRequest&) { return FakeResponse::Text(200, "stored"); });
  auto net = MakeNetwork({});
  HttpRequest put = Get(server.URL("/put"));
  put.method = "PUT";
  // Ends after 500 of the 1000 bytes announced below. The server is still waiting for the rest at
  // that point, so the call has to fail and not be taken as complete.
  put.body_reader = std::make_shared<PatternBody>(1000, 100, 500);
  put.body_length = 1000;
  auto got = net->OutboundHTTPClient(std::chrono::seconds(10)).Fetch(Context::Background(), put);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kErrShortRequestBody)) << got.error().Text();
}

TEST(ClientTest, StreamedBodyIsNeverResent) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Handle(
      "/keep", [&](const FakeRequest&) { return FakeResponse::Redirect(307, server.URL("/put")); });
  server.Handle("/see-other", [&](const FakeRequest&) {
    return FakeResponse::Redirect(303, server.URL("/put"));
  });
  server.Handle("/put", [](const FakeRequest&) { return FakeResponse::Text(200, "stored"); });
  auto net = MakeNetwork({});
  HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  auto streamed = [&](const std::string& path) {
    HttpRequest put = Get(server.URL(path));
    put.method = "PUT";
    // The first hop reads all 64 bytes, so a second hop that needed the same body would find the
    // reader empty.
    put.body_reader = std::make_shared<PatternBody>(64, 64);
    put.body_length = 64;
    return put;
  };

  // A 307 keeps the method and the body, so the next request still has its reader and HopSink
  // refuses to go on.
  auto resent = client.Fetch(Context::Background(), streamed("/keep"));
  ASSERT_FALSE(resent);
  EXPECT_TRUE(resent.error().Is(kErrStreamedBodyResent)) << resent.error().Text();

  // A 303 turns into a GET without a body, which is fine.
  auto other = client.Fetch(Context::Background(), streamed("/see-other"));
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(server.Requests().back().method, "GET");
  EXPECT_EQ(server.Requests().back().body, "");

  // A rule that stops at the redirect hands it over as the answer.
  HttpClient stopping(
      net->PolicyTransport(),
      [](const Context&, HttpRequest&, const std::vector<HttpRequest>&) {
        return Fail(kErrUseLastResponse);
      },
      std::chrono::seconds(10));
  // The same redirect that failed above succeeds here, because the rule is asked before the check
  // for a streamed body.
  auto last = stopping.Fetch(Context::Background(), streamed("/keep"));
  ASSERT_TRUE(last) << last.error().Text();
  EXPECT_EQ(last->head.status, 307);
}

TEST(ClientTest, DialOrderAlternatesFamilies) {
  auto ip = [](const char* s) { return *IpAddress::Parse(s); };
  std::vector<IpAddress> in = {ip("2001:db8::a1"), ip("192.0.2.1"), ip("2001:db8::a2"),
                               ip("192.0.2.2")};
  // The first address stays first and the other family comes next, so if IPv6 does not work, an
  // IPv4 address is tried second. Of the remaining two, the IPv4 address is expected ahead of the
  // IPv6 one.
  EXPECT_EQ(OrderDialAddresses(in), (std::vector<IpAddress>{ip("2001:db8::a1"), ip("192.0.2.1"),
                                                            ip("192.0.2.2"), ip("2001:db8::a2")}));
  std::vector<IpAddress> mapped = {ip("::ffff:192.0.2.1"), ip("2001:db8::1"), ip("192.0.2.2")};
  // The mapped address counts as IPv4. If it counted as IPv6, the plain IPv4 address would have to
  // come second, as the first of the other family.
  EXPECT_EQ(OrderDialAddresses(mapped),
            (std::vector<IpAddress>{ip("::ffff:192.0.2.1"), ip("2001:db8::1"), ip("192.0.2.2")}));
  EXPECT_TRUE(OrderDialAddresses({}).empty());
}

TEST(ClientTest, ConnectionInterruptions) {
  // The reset is wrapped in another error, so the check has to look through the chain and not just
  // at the outermost one.
  EXPECT_TRUE(IsConnectionInterrupted(Error::Wrap("read", Error::FromErrno(ECONNRESET))));
  EXPECT_TRUE(IsConnectionInterrupted(Error::FromErrno(EPIPE)));
  EXPECT_TRUE(IsConnectionInterrupted(Error::FromErrno(ECONNABORTED)));
  // A refused connection was never established, so it is not an interruption. An answer that
  // simply ends too early, tested next, does not count as one either.
  EXPECT_FALSE(IsConnectionInterrupted(Error::FromErrno(ECONNREFUSED)));
  EXPECT_FALSE(IsConnectionInterrupted(kErrUnexpectedEOF));
  // A Windows socket error travels as a detail with its numeric code, and 10054 is that platform's
  // connection reset. It must be recognised through a wrapper as well, even on a system where
  // errno uses other numbers.
  Error relayed = Error::WithDetail(WindowsErrorCode{10054}, "wsarecv: connection reset");
  EXPECT_TRUE(IsConnectionInterrupted(Error::Wrap("read", relayed)));
}

}  // namespace
}  // namespace zolvex::outbound
