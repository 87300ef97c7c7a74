/*
 * Exercises the market client from address checks up to file chunks. The first tests need no
 * server: they check how bases, routes and ids are accepted or refused. The rest share a fixture
 * whose client talks to a fake market over HTTP; each test registers its answers first, then makes
 * calls and compares results, refusals and the requests the server recorded. Refusal turns an
 * outcome into one line of text, so status, reason and message are checked together.
 */
#include "agents/skillhub/client.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>

#include "agents/skillhub/market_test_support.h"
#include "agents/skillhub/paths.h"
#include "base/kernel/app_error.h"
#include "base/kernel/base64.h"

namespace zolvex::skillhub {
namespace {

// The market's error as "status reason message", or the plain text.
template <class T>
std::string Refusal(const Result<T>& r) {
  // A call that should have failed then shows up as a readable text mismatch.
  if (r) return "accepted";
  // Asked first because a MarketError's own text leaves out its status and reason. Errors without
  // one, such as the archive size refusal, are compared by their plain text.
  if (const MarketError* m = FindMarketError(r.error())) {
    return std::to_string(m->status) + " " + m->reason + " " + m->message;
  }
  return r.error().Text();
}

TEST(MarketClientNew, AcceptsHttpsAndPlainHttpOnlyOnLoopback) {
  struct Case {
    std::string address;
    std::string base;  // "" when refused
  };
  // The refused rows each break one rule: plain HTTP off the loopback names, a neighbouring
  // loopback address, a name in capitals, user information, query, fragment, no scheme or host,
  // and another scheme. The first row also shows the trailing "/" being dropped.
  const std::vector<Case> cases = {
      {"https://market.example/api/v1/", "https://market.example/api/v1"},
      {"https://market.example", "https://market.example"},
      {"http://127.0.0.1/api", "http://127.0.0.1/api"},
      {"http://127.0.0.1:8080/api", "http://127.0.0.1:8080/api"},
      {"http://localhost:9/api", "http://localhost:9/api"},
      {"http://[::1]:9/api", "http://[::1]:9/api"},
      {"http://[::1]/api", "http://[::1]/api"},
      {"http://market.example/api", ""},
      {"http://127.0.0.2/api", ""},
      {"http://LOCALHOST/api", ""},
      {"https://user@market.example/api", ""},
      {"https://market.example/api?x=1", ""},
      {"https://market.example/api#top", ""},
      {"/api/zolvex/skillhub/v1", ""},
      {"ftp://market.example/api", ""},
  };
  for (const Case& c : cases) {
    auto client = Client::New(c.address);
    if (c.base.empty()) {
      ASSERT_FALSE(client) << c.address;
      EXPECT_EQ(client.error().Text(), "技能市场地址必须是可信 HTTPS 服务") << c.address;
    } else {
      ASSERT_TRUE(client) << c.address << ": " << client.error().Text();
      EXPECT_EQ(client->BaseURL(), c.base);
    }
  }
}

TEST(MarketClientURL, KeepsRoutesBelowTheBasePathOfTheMarket) {
  // URL only builds text, so the real default address can be used here without sending anything.
  auto client = Client::New(kDefaultMarketURL);
  ASSERT_TRUE(client);
  struct Case {
    std::string route;
    std::string want;  // the address, or the refusal
  };
  // The ".." rows show that the test is on the text and not on whole segments: "a..b" is refused
  // like "%2e%2e". The last two rows are on the right origin but outside the base path, or equal
  // to it with nothing below.
  const std::vector<Case> cases = {
      {"search", "https://zolvex.app/api/zolvex/skillhub/v1/search"},
      {"/search?q=a", "https://zolvex.app/api/zolvex/skillhub/v1/search?q=a"},
      {"/api/zolvex/skillhub/v1/catalog?page=2",
       "https://zolvex.app/api/zolvex/skillhub/v1/catalog?page=2"},
      {"skills/a/releases/b#frag", "https://zolvex.app/api/zolvex/skillhub/v1/skills/a/releases/b"},
      {"https://zolvex.app/api/zolvex/skillhub/v1/archives/x.zip?t=1",
       "https://zolvex.app/api/zolvex/skillhub/v1/archives/x.zip?t=1"},
      {"skills/a..b/releases/c", "技能市场路径无效"},
      {"skills/%2e%2e/secret", "技能市场路径无效"},
      {"skills\\a", "技能市场路径无效"},
      {"https://evil.example/api/zolvex/skillhub/v1/x.zip", "技能市场地址不受信任"},
      {"http://zolvex.app/api/zolvex/skillhub/v1/x.zip", "技能市场地址不受信任"},
      {"//evil.example/api/zolvex/skillhub/v1/x.zip", "技能市场地址不受信任"},
      {"https://zolvex.app/downloads/x.zip", "技能市场路径不受信任"},
      {"https://zolvex.app/api/zolvex/skillhub/v1", "技能市场路径不受信任"},
  };
  for (const Case& c : cases) {
    auto url = client->URL(c.route);
    // Address and refusal share one column, so a route that is wrongly accepted prints the address
    // it produced.
    EXPECT_EQ(url ? *url : url.error().Text(), c.want) << c.route;
  }
}

TEST(MarketResourceID, FollowsTheMarketPattern) {
  EXPECT_TRUE(ValidResourceID("a"));
  EXPECT_TRUE(ValidResourceID("Skill_1.2-x"));
  // Fits the pattern, yet it can't be fetched: Client::URL refuses the "..", as the identity test
  // below shows.
  EXPECT_TRUE(ValidResourceID("a..b"));
  // The longest accepted length, with the first refused one on the next line.
  EXPECT_TRUE(ValidResourceID(std::string(128, 'a')));
  EXPECT_FALSE(ValidResourceID(std::string(129, 'a')));
  EXPECT_FALSE(ValidResourceID(""));
  EXPECT_FALSE(ValidResourceID("-a"));
  EXPECT_FALSE(ValidResourceID("a/b"));
  // Letters outside ASCII are refused, since their UTF-8 bytes match none of the allowed ranges.
  EXPECT_FALSE(ValidResourceID("技能"));
}

// Member order matters, as C++ destroys members in reverse: `client_` goes first, then the network
// it uses, then the ports object that network was given. `client_` is optional because a Client
// can be made only through New, once the server is up.
class MarketClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops the set-up when the server could not start, before its address is used.
    ASSERT_TRUE(market_.server().ok());
    network_ = MarketTestNetwork(&own_ports_);
    client_ = NewClient();
  }

  // The fixed empty environment keeps the signature settings of the machine running the tests out
  // of the results. The timeout can be shortened for tests that wait for it.
  Client NewClient(std::chrono::nanoseconds timeout = std::chrono::seconds(45)) {
    auto c = Client::New(market_.BaseURL(),
                         {.network = network_.get(), .timeout = timeout, .env = FixedEnv({})});
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  // Digest and size are taken from the content itself, so the manifest matches as long as the test
  // serves that same content as SKILL.md.
  Release SampleRelease(const std::string& content) {
    Release r;
    r.skill_id = "s1";
    r.release_id = "r1";
    r.name = "Sample";
    r.files = std::vector<ReleaseFile>{
        {"SKILL.md", Digest(content), static_cast<int64_t>(content.size()), "text/markdown"}};
    return r;
  }

  FakeMarket market_;
  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  std::optional<Client> client_;
};

TEST_F(MarketClientTest, MapsEnvelopesAndRefusals) {
  market_.server().Handle(
      std::string(FakeMarket::kBasePath) + "/limited", [](const testing::FakeRequest&) {
        testing::FakeResponse r;
        r.status = 429;
        // There is no top-level reason or message, so both have to come from the nested error
        // object.
        r.body = R"({"success":false,"error":{"code":"slow_down","message":"稍后"}})";
        r.headers.emplace_back("Retry-After", "30");
        return r;
      });
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/soft-fail",
                          [](const testing::FakeRequest&) {
                            return testing::FakeResponse::Text(200, R"({"success":false})");
                          });
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/no-data",
                          [](const testing::FakeRequest&) {
                            return testing::FakeResponse::Text(200, R"({"success":true})");
                          });
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/html",
                          [](const testing::FakeRequest&) {
                            return testing::FakeResponse::Text(200, "<html>oops</html>");
                          });
  // The text around the 2 MiB of "x" pushes the body past the envelope limit. It is valid JSON, so
  // only the cut can make it unreadable.
  market_.server().Handle(
      std::string(FakeMarket::kBasePath) + "/huge", [](const testing::FakeRequest&) {
        return testing::FakeResponse::Text(
            200, R"({"success":true,"data":")" + std::string(kEnvelopeLimit, 'x') + "\"}");
      });
  // An envelope whose data is present but null, as opposed to "no-data" above, where the member is
  // absent.
  market_.PutEnvelope("null-data", nullptr);

  auto limited = client_->JSON(Context::Background(), "GET", "limited", "", "", nullptr, nullptr);
  ASSERT_FALSE(limited);
  const MarketError* m = FindMarketError(limited.error());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->status, 429);
  EXPECT_EQ(m->reason, "slow_down");
  EXPECT_EQ(m->message, "稍后");
  EXPECT_EQ(m->retry_after, "30");
  // The same error also has to be found as an AppError with the market's status.
  ASSERT_NE(FindAppError(limited.error()), nullptr);
  EXPECT_EQ(FindAppError(limited.error())->status, 429);

  // The trailing space is expected: the envelope gives no message, and Refusal puts a space before
  // the empty text.
  EXPECT_EQ(
      Refusal(client_->JSON(Context::Background(), "GET", "soft-fail", "", "", nullptr, nullptr)),
      "200 market_request_failed ");
  boost::json::value data;
  // The same answer fails when data is asked for and passes on the next line, where the null
  // pointer says that none is needed.
  EXPECT_FALSE(client_->JSON(Context::Background(), "GET", "no-data", "", "", nullptr, &data));
  EXPECT_TRUE(client_->JSON(Context::Background(), "GET", "no-data", "", "", nullptr, nullptr));
  EXPECT_TRUE(client_->JSON(Context::Background(), "GET", "null-data", "", "", nullptr, &data));
  EXPECT_TRUE(data.is_null());
  // One body is not JSON and the other is cut at the limit; both must give the same 502.
  for (const char* route : {"html", "huge"}) {
    EXPECT_EQ(Refusal(client_->JSON(Context::Background(), "GET", route, "", "", nullptr, &data)),
              "502 market_unreadable 技能市场返回内容无法读取")
        << route;
  }
}

TEST_F(MarketClientTest, SendsOnlyItsOwnHeadersAndTheSearchQueryInKeyOrder) {
  SearchResult page;
  page.items = std::vector<SearchItem>{};
  page.total = 0;
  market_.PutEnvelope("search", ToJson(page));
  auto got = client_->Search(Context::Background(), "a b&c", "zolvex",
                             {"zolvex.zadavu", "model.video"}, 2, 30);
  ASSERT_TRUE(got) << got.error().Text();
  // Proves that the search took one exchange and makes index 0 below the right request.
  ASSERT_EQ(market_.server().Requests().size(), 1u);
  const testing::FakeRequest req = market_.server().Requests()[0];
  // The full string is compared because order is part of the check: both capabilities come first
  // as given, and target comes last. The space and "&" in the search text are escaped so that they
  // can't start a new parameter.
  EXPECT_EQ(req.query,
            "capability=zolvex.zadavu&capability=model.video&page=2&pageSize=30&q=a+b%26c&"
            "target=zolvex");
  // An empty token must leave the header out altogether, not send an empty one.
  EXPECT_FALSE(req.HasHeader("Authorization"));
  // JSON sets the content type even on a GET without a body.
  EXPECT_EQ(req.Header("Content-Type"), "application/json");

  auto posted = client_->Request(Context::Background(), "POST", "search", "tok", "text/plain",
                                 "idem-1", "body");
  ASSERT_TRUE(posted);
  // Index 1, because the search above was request 0 on the same server.
  const testing::FakeRequest sent = market_.server().Requests()[1];
  EXPECT_EQ(sent.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(sent.Header("Idempotency-Key"), "idem-1");
  EXPECT_EQ(sent.Header("Content-Type"), "text/plain");
  EXPECT_EQ(sent.body, "body");
}

TEST_F(MarketClientTest, FollowsRedirectsOnlyWithinTheMarketAndAtMostThree) {
  const std::string base = FakeMarket::kBasePath;
  market_.PutRaw("archives/final.zip", "PK-final");
  // Builds a chain in which hopN leads to hop(N-1) and hop1 to the archive, so starting at hopN
  // takes exactly N redirects.
  for (int i = 1; i <= 4; ++i) {
    const std::string next =
        i == 1 ? base + "/archives/final.zip" : base + "/hop" + std::to_string(i - 1);
    market_.server().Handle(base + "/hop" + std::to_string(i), [next](const testing::FakeRequest&) {
      return testing::FakeResponse::Redirect(302, next);
    });
  }
  // A second server that shares the base path but not the port, so only the comparison of host
  // with port can refuse it. It answers anything with 200, so a request that got through would
  // succeed and be counted.
  testing::FakeHttpServer other;
  other.SetDefault(
      [](const testing::FakeRequest&) { return testing::FakeResponse::Text(200, "x"); });
  market_.server().Handle(base + "/away", [&other](const testing::FakeRequest&) {
    return testing::FakeResponse::Redirect(302, other.URL(FakeMarket::kBasePath) + "/x.zip");
  });
  // The right origin but a path outside the base, so this one is left to the base path test of the
  // redirect rule.
  market_.server().Handle(base + "/outside", [](const testing::FakeRequest&) {
    return testing::FakeResponse::Redirect(302, "/elsewhere/x.zip");
  });

  // Three redirects are the most allowed; hop4 below needs a fourth.
  auto three = client_->ArchiveWithToken(Context::Background(), "hop3", "");
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(*three, "PK-final");
  for (const char* route : {"hop4", "away", "outside"}) {
    EXPECT_EQ(Refusal(client_->ArchiveWithToken(Context::Background(), route, "")),
              "503 market_unavailable 技能市场暂时无法连接，请稍后重试")
        << route;
  }
  // The redirect has to be refused before the other server is contacted, not after its answer.
  EXPECT_EQ(other.RequestCount(), 0u);
  // Here the foreign address is the route itself, so URL refuses it before any request is made,
  // and the count below stays at zero.
  EXPECT_EQ(Refusal(client_->ArchiveWithToken(Context::Background(),
                                              other.URL(FakeMarket::kBasePath) + "/x.zip", "")),
            "503 market_unavailable 技能市场暂时无法连接，请稍后重试");
  EXPECT_EQ(other.RequestCount(), 0u);

  // Through Request the refusal's own words stay in the transport error.
  auto hop4 = client_->Request(Context::Background(), "GET", "hop4", "", "", "", "");
  ASSERT_FALSE(hop4);
  // Searches for the words instead of comparing the whole text, which leaves room for what the
  // transport adds around them.
  EXPECT_NE(hop4.error().Text().find("技能市场跳转过多"), std::string::npos) << hop4.error().Text();
  auto away = client_->Request(Context::Background(), "GET", "away", "", "", "", "");
  ASSERT_FALSE(away);
  EXPECT_NE(away.error().Text().find("技能市场下载跳转到未信任地址"), std::string::npos);
}

TEST_F(MarketClientTest, ArchivesKeepTheirLimitAndAnEmptySuccessIsNoError) {
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/accepted",
                          [](const testing::FakeRequest&) {
                            return testing::FakeResponse::Text(202, R"({"success":true})");
                          });
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/too-big",
                          [](const testing::FakeRequest&) {
                            testing::FakeResponse r;
                            // The smallest body that is too large. It just fits the read limit of
                            // kArchiveLimit + 1, so it is not cut, and the size comparison has to
                            // refuse it.
                            r.content_length = kArchiveLimit + 1;
                            r.stream = [](testing::ResponseWriter& w) {
                              const std::string block(1 << 20, 'z');
                              int64_t left = kArchiveLimit + 1;
                              // Sends 100 blocks of 1 MiB and then 1 byte. The stop token and the
                              // failed Write end the loop early when the server shuts down or the
                              // client has gone.
                              while (left > 0 && !w.stop_token().stop_requested()) {
                                const auto n = std::min<int64_t>(left, int64_t(block.size()));
                                if (!w.Write(std::string_view(block).substr(0, size_t(n)))) return;
                                left -= n;
                              }
                            };
                            return r;
                          });
  auto accepted = client_->ArchiveWithToken(Context::Background(), "accepted", "t");
  ASSERT_TRUE(accepted) << accepted.error().Text();
  // A 202 success envelope holds no archive, and the result is an empty string rather than an
  // error.
  EXPECT_TRUE(accepted->empty());
  EXPECT_EQ(market_.server().Requests()[0].Header("Authorization"), "Bearer t");
  EXPECT_EQ(Refusal(client_->ArchiveWithToken(Context::Background(), "too-big", "")),
            "技能下载包超过100MiB");
}

TEST_F(MarketClientTest, AStalledBodyEndsWithTheExchangeLimit) {
  struct Gate {
    std::mutex mu;
    // The _any variant is needed because only it has a wait that takes a stop token.
    std::condition_variable_any cv;
  };
  // Shared with the handler, which stays registered in the fixture's server after the test body
  // has returned.
  auto gate = std::make_shared<Gate>();
  market_.server().Handle(std::string(FakeMarket::kBasePath) + "/stalled",
                          [gate](const testing::FakeRequest&) {
                            testing::FakeResponse r;
                            // Promises 100 bytes but sends 13, so the client has its head and then
                            // waits for a rest that never comes.
                            r.content_length = 100;
                            r.stream = [gate](testing::ResponseWriter& w) {
                              w.Write(R"({"success":tr)");
                              std::unique_lock lock(gate->mu);
                              // The predicate is never true, so only the stop token ends this
                              // wait. That keeps the connection open until the server stops.
                              gate->cv.wait(lock, w.stop_token(), [] { return false; });
                            };
                            return r;
                          });
  // Short enough for a quick test; with the fixture's own client each stalled call would take 45
  // seconds.
  Client quick = NewClient(std::chrono::milliseconds(300));
  // 502 and not 503: the head arrived before the time ran out, so Send returned a response with
  // `body_error`, and Decode refused it.
  EXPECT_EQ(Refusal(quick.JSON(Context::Background(), "GET", "stalled", "", "", nullptr, nullptr)),
            "502 market_unreadable 技能市场返回内容无法读取");
  auto archive = quick.ArchiveWithToken(Context::Background(), "stalled", "");
  ASSERT_FALSE(archive);
  // An archive passes its transfer error on unchanged, so there must be no MarketError in it.
  EXPECT_EQ(FindMarketError(archive.error()), nullptr) << archive.error().Text();

  // A caller that has given up sends nothing.
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_EQ(Refusal(client_->JSON(cancelled, "GET", "search", "", "", nullptr, nullptr)),
            "503 market_unavailable 技能市场暂时无法连接，请稍后重试");
}

TEST_F(MarketClientTest, ReleaseIsCheckedForItsIdentity) {
  Release r = SampleRelease("x");
  market_.PutRelease(r);
  // Serves the record of r1 under the address of r2, which the comparison of ids has to notice.
  market_.PutReleaseAs("s1", "r2", ToJson(r));
  auto good = client_->Release(Context::Background(), "s1", "r1");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->name, "Sample");
  EXPECT_EQ(Refusal(client_->Release(Context::Background(), "s1", "r2")),
            "技能市场返回了其他发布版本");
  // "/" is outside the id pattern, so this is refused before anything is sent.
  EXPECT_EQ(Refusal(client_->Release(Context::Background(), "s1", "r/1")),
            "必须指定有效的技能 ID 和发布版本 ID");
  // The id passes the pattern, then URL refuses its "..", and JSON reports any failed request as
  // unavailable.
  EXPECT_EQ(Refusal(client_->Release(Context::Background(), "s1", "a..b")),
            "503 market_unavailable 技能市场暂时无法连接，请稍后重试");
}

TEST_F(MarketClientTest, FilesAreCheckedWholeAndCutOnCharacterBoundaries) {
  // 32,767 ASCII bytes, then a three-byte character across byte 32,768.
  const std::string text = std::string(32767, 'a') + "中" + "tail";
  // The first byte, 0x89, can't start a UTF-8 character, so the whole file is treated as binary.
  std::string png = "\x89PNG\r\n\x1a\n";
  // The length is given because the bytes start with a zero, where a plain C string would end.
  png += std::string("\x00\xff\xfe", 3);
  Release r = SampleRelease(text);
  r.files->push_back({"assets/p.png", Digest(png), static_cast<int64_t>(png.size()), "image/png"});
  // The digest is right but the size says 4 for 3 bytes, so only the size comparison can refuse
  // this file.
  r.files->push_back({"off.txt", Digest("abc"), 4, "text/plain"});
  market_.PutRelease(r);
  market_.PutFile("s1", "r1", "SKILL.md", text);
  market_.PutFile("s1", "r1", "assets/p.png", png);
  market_.PutFile("s1", "r1", "off.txt", "abc");

  auto first = client_->File(Context::Background(), "s1", "r1", "SKILL.md", 0, 0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->encoding, "utf-8");
  // The default chunk would end at 32768, inside the character that starts at 32767, so it stops
  // one byte short.
  EXPECT_EQ(first->content.size(), 32767u);
  EXPECT_EQ(first->next_offset, 32767);
  EXPECT_FALSE(first->eof);
  // Continues from `next_offset` of the first chunk; 32767 + 3 + 4 = 32774 bytes in all, so this
  // chunk reaches the end.
  auto rest = client_->File(Context::Background(), "s1", "r1", "SKILL.md", 32767, 0);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->content, "中tail");
  EXPECT_TRUE(rest->eof);
  // Reading exactly at the end is no error: it gives an empty chunk with `eof` set.
  auto end = client_->File(Context::Background(), "s1", "r1", "SKILL.md",
                           static_cast<int64_t>(text.size()), 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->content, "");
  EXPECT_TRUE(end->eof);
  // 32768 is the second byte of the three-byte character, so a text chunk can't start there.
  EXPECT_EQ(Refusal(client_->File(Context::Background(), "s1", "r1", "SKILL.md", 32768, 0)),
            "400 invalid_file_range 文件读取起点无效");
  EXPECT_EQ(Refusal(client_->File(Context::Background(), "s1", "r1", "SKILL.md",
                                  static_cast<int64_t>(text.size()) + 1, 0)),
            "400 invalid_file_range 文件读取起点无效");

  // Binary content has no character boundaries: offset 3 and limit 4 give bytes 3 to 6, and the
  // next offset is 7.
  auto img = client_->File(Context::Background(), "s1", "r1", "assets/p.png", 3, 4);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->encoding, "base64");
  // Four bytes don't fill whole groups of three, so this also checks the padding added after
  // encoding.
  EXPECT_EQ(Base64DecodePadded(img->content).value(), png.substr(3, 4));
  EXPECT_EQ(img->next_offset, 7);

  // Values just outside the range on both sides; 0 is left out because it asks for the default.
  for (int64_t limit : {1, 2, 3, 65537}) {
    EXPECT_EQ(Refusal(client_->File(Context::Background(), "s1", "r1", "SKILL.md", 0, limit)),
              "400 invalid_file_range 文件路径或读取范围无效");
  }
  EXPECT_EQ(Refusal(client_->File(Context::Background(), "s1", "r1", "../x", 0, 0)),
            "400 invalid_file_range 文件路径或读取范围无效");
  EXPECT_EQ(Refusal(client_->File(Context::Background(), "s1", "r1", "missing.md", 0, 0)),
            "404 not_found 文件不在此发布版本清单中");
  EXPECT_EQ(Refusal(client_->File(Context::Background(), "s1", "r1", "off.txt", 0, 0)),
            "502 file_integrity 文件内容与发布版本不符");
  // 4 is the smallest limit accepted besides 0.
  EXPECT_TRUE(client_->File(Context::Background(), "s1", "r1", "SKILL.md", 0, 4));
}

}  // namespace
}  // namespace zolvex::skillhub
