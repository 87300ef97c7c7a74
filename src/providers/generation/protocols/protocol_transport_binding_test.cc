/*
 * Runs the three provider ports against a loopback HTTP server and checks both ends of each
 * exchange: what the server received and what the caller got back. The fixture builds a network
 * whose resolver knows only the loopback address, and Call() places it in a context together with
 * the receipts that record each reported status. Every test therefore has to pass Call() to the
 * port, since the network and the receipts travel in the context. The successful paths come first,
 * then one table sends a refusal through each port.
 */
#include "providers/generation/protocols/protocol_transport_binding.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"
#include "providers/modelcatalog/catalogues/channel_catalog.h"
#include "system/outbound/client.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;
using zolvex::testing::FakeHttpServer;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;

// The provider network resolves every name to the loopback fake; the
// default network could not resolve "provider.test", so a reply proves the
// call used the provider transport's network.
class ProviderBindingTest : public ::testing::Test {
 protected:
  // The server is a member, so it is already constructed when the body runs and Base() can read
  // its port.
  ProviderBindingTest() : receipts_(std::make_shared<KeepingReceipts>()) {
    policy_ = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({}),
        [](const Context&, std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
          // The answer ignores the name asked for. The port still comes from the URL, so any host
          // name with the server's port reaches the fake.
          return std::vector<outbound::IpAddress>{*outbound::IpAddress::Parse("127.0.0.1")};
        });
    outbound::NetworkOptions o;
    o.policy = policy_;
    // Both environments are fixed and empty, so proxy or policy variables set on the machine
    // running the test have no effect here.
    o.proxy.env = FixedEnv({});
    o.own_ports = &ports_;
    network_ = std::make_unique<outbound::Network>(std::move(o));
    // The base ends in /api while the handlers below sit under /api/v1: a declared path such as
    // /tasks is expected to arrive as /api/v1/tasks.
    config_.base_url = Base() + "/api";
    config_.api_key = "sk-bound";
    config_.api_format = "openai";
    config_.headers = {{"X-Channel", "own"}};
  }

  ~ProviderBindingTest() override { receipts_->Clear(); }

  // The status of every exchange the transport reported, in order.
  std::vector<int> Statuses() const {
    std::vector<int> out;
    for (const TransportObservation& seen : receipts_->seen()) out.push_back(seen.status_code);
    return out;
  }

  std::string Base() const { return "http://provider.test:" + std::to_string(server_.port()); }

  // Builds a new context for each request, but every one shares receipts_, so Statuses() sees all
  // exchanges of a test. The network is passed as a bare pointer and must outlive the call; the
  // fixture owns it.
  Context Call() {
    CallRuntime rt;
    rt.receipts = receipts_;
    rt.call.channel_id = "ch1";
    rt.call.task_id = "t1";
    rt.call.request_kind = "create";
    return WithProviderTransportEnv(WithRuntime(Context::Background(), rt),
                                    {.network = network_.get(), .clock = &RealClock()});
  }

  static FakeResponse Reply(int status, std::string body, std::string type) {
    FakeResponse r = FakeResponse::Text(status, std::move(body));
    // Replaces the whole header list that Text() made, so the content type given here is the one
    // sent.
    r.headers = {{"Content-Type", std::move(type)}};
    return r;
  }

  // Declared before network_, which keeps a pointer to it: members are destroyed in reverse order,
  // so the network goes first.
  outbound::OwnPorts ports_;
  FakeHttpServer server_;
  std::shared_ptr<const outbound::TargetPolicy> policy_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<KeepingReceipts> receipts_;
  Config config_;
};

TEST_F(ProviderBindingTest, DeclaredRequestReachesTheProviderWithItsHeaders) {
  server_.Handle("/api/v1/tasks", [](const FakeRequest&) {
    return Reply(200, R"({"id":"task-1"})", "application/json");
  });
  protocol::RequestSpec spec;
  spec.method = "POST";
  spec.path = "/tasks";
  spec.headers = {{"x-declared", "yes"}};
  // A text value is sent as JSON, not as raw bytes, so the five letters arrive as a quoted string
  // of seven characters.
  spec.body = protocol::Value::Text("hello");
  ProtocolTransport transport = ProviderProtocolTransport();
  auto body = ExecuteProtocolRequest(Call(), transport, config_, spec);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, R"({"id":"task-1"})");
  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.Header("X-Declared"), "yes");
  // The request carries headers from three sources at once: the spec's own, the channel's
  // configured ones and the key, which becomes a bearer token.
  EXPECT_EQ(got.Header("X-Channel"), "own");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-bound");
  EXPECT_EQ(got.body, "\"hello\"");
  EXPECT_EQ(Statuses(), std::vector<int>{200});
}

TEST_F(ProviderBindingTest, DeclaredStreamAndMediaGoThroughTheTransport) {
  server_.Handle("/api/v1/stream", [](const FakeRequest&) {
    return Reply(200, "data: a\n\ndata: b\n\n", "text/event-stream");
  });
  server_.Handle("/files/pic.png",
                 [](const FakeRequest&) { return Reply(200, "PNGBYTES", "image/png"); });
  ProtocolTransport transport = ProviderProtocolTransport();
  protocol::RequestSpec spec;
  spec.method = "GET";
  spec.path = "/stream";
  std::string streamed;
  // The consumer appends what it is given, so the result does not depend on how the network splits
  // the stream. The full body must still come back in the reply, equal to the pieces joined.
  StreamChunkConsumer consumer = [&streamed](std::string_view, std::string_view chunk) {
    streamed.append(chunk);
  };
  auto reply =
      ExecuteProtocolBinaryRequestWithConsumer(Call(), transport, &consumer, config_, spec);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->body, "data: a\n\ndata: b\n\n");
  EXPECT_EQ(streamed, reply->body);
  // The spec sets no Accept header; passing a consumer is what makes the request ask for an event
  // stream.
  EXPECT_EQ(server_.Requests().back().Header("Accept"), "text/event-stream");

  // A root-relative media address resolves against the channel's origin
  // and carries its credentials there.
  auto media = transport.sender->GetBinary(Call(), config_, "/files/pic.png");
  ASSERT_TRUE(media) << media.error().Text();
  EXPECT_EQ(media->body, "PNGBYTES");
  EXPECT_EQ(media->content_type, "image/png");
  EXPECT_EQ(server_.Requests().back().Header("Authorization"), "Bearer sk-bound");
  EXPECT_EQ(Statuses(), (std::vector<int>{200, 200}));
}

TEST_F(ProviderBindingTest, StreamedTextThroughThePoster) {
  server_.Handle("/api/v1/chat/completions", [](const FakeRequest&) {
    return Reply(200,
                 "data: {\"choices\":[{\"delta\":{\"content\":\"一\"}}]}\n\n"
                 "data: {\"choices\":[{\"delta\":{\"content\":\"二\"}}]}\n\n"
                 "data: [DONE]\n\n",
                 "text/event-stream");
  });
  std::vector<std::string> pieces;
  // The request object names only the model. The stream flag checked below is added on the way,
  // since without it the provider would not know to answer in events.
  auto text = PostStreamingTextResult(
      Call(), &ProviderStreamingPoster(), "/chat/completions", json::object{{"model", "m"}},
      "chat-completion", [&pieces](std::string_view p) { pieces.emplace_back(p); }, config_);
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(text->text, "一二");
  // Each event gives one piece, in order, and the closing [DONE] event gives none: two pieces,
  // joined to the full text.
  EXPECT_EQ(pieces, (std::vector<std::string>{"一", "二"}));
  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests()[0];
  EXPECT_EQ(got.Header("Accept"), "text/event-stream");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-bound");
  EXPECT_EQ(got.Header("X-Channel"), "own");
  auto sent = json::parse(got.body).as_object();
  EXPECT_EQ(sent.at("model"), "m");
  EXPECT_EQ(sent.at("stream"), true);
  EXPECT_EQ(Statuses(), std::vector<int>{200});
}

TEST_F(ProviderBindingTest, CatalogueFetchThroughTheSender) {
  server_.Handle("/v1/models", [](const FakeRequest&) {
    return Reply(200, R"({"data":[{"id":"m-2"},{"id":"m-1"}]})", "application/json");
  });
  modelcatalog::CatalogFetcher fetch =
      ChannelCatalogBytesFetcher(ProviderCatalogSender(), policy_.get());
  // The address and key are passed as arguments, and the key differs from the one in config_, so
  // the header check proves that the argument is the one used. Base() has no /api here, hence the
  // handler at /v1/models.
  auto body = fetch(Call(), Base(), "openai", "sk-cat", {{"X-Channel", "own"}});
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(*body, R"({"data":[{"id":"m-2"},{"id":"m-1"}]})");
  ASSERT_EQ(server_.RequestCount(), 1u);
  FakeRequest got = server_.Requests()[0];
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.Header("Authorization"), "Bearer sk-cat");
  EXPECT_EQ(got.Header("X-Channel"), "own");
  EXPECT_EQ(Statuses(), std::vector<int>{200});
}

// Reduces results of different value types to an optional error, so that ports returning a string,
// a protocol reply or a streamed reply fit in one table of cases. A success gives nullopt.
template <typename T>
std::optional<Error> FailureOf(const zolvex::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Each port turns a reply outside 2xx into the transport's typed error,
// with the status and the body the provider sent.
TEST_F(ProviderBindingTest, FailedRepliesAreTypedHTTPErrors) {
  // The default handler answers whatever path is asked for, so each port meets the same 429
  // without a handler of its own.
  server_.SetDefault([](const FakeRequest&) {
    return Reply(429, R"({"error":{"message":"slow down"}})", "application/json");
  });
  ProtocolTransport transport = ProviderProtocolTransport();
  protocol::RequestSpec spec;
  spec.method = "POST";
  spec.path = "/tasks";
  spec.body = protocol::Value::Text("x");
  std::string streamed;
  // Shared by the declared stream and the poster, so the single check after the loop covers both.
  StreamChunkConsumer consumer = [&streamed](std::string_view, std::string_view chunk) {
    streamed.append(chunk);
  };
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> call;
  };
  const std::vector<Case> cases = {
      {"declared",
       [&] { return FailureOf(ExecuteProtocolRequest(Call(), transport, config_, spec)); }},
      {"declared stream",
       [&] {
         return FailureOf(
             ExecuteProtocolBinaryRequestWithConsumer(Call(), transport, &consumer, config_, spec));
       }},
      {"media",
       [&] { return FailureOf(transport.sender->GetBinary(Call(), config_, "/media/x.png")); }},
      {"poster",
       [&] {
         return FailureOf(ProviderStreamingPoster().PostStreaming(
             Call(), config_, "/chat/completions", "{}", "text/event-stream", consumer));
       }},
      {"catalogue",
       [&] {
         outbound::HttpRequest request;
         request.method = "GET";
         request.url = Base() + "/v1/models";
         return FailureOf(ProviderCatalogSender()(Call(), std::move(request)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Error> error = c.call();
    ASSERT_TRUE(error.has_value());
    const auto* http = error->As<failure::HTTPError>();
    // Stops the test here, because the next checks read through the pointer.
    ASSERT_NE(http, nullptr) << error->Text();
    EXPECT_EQ(http->status_code, 429);
    EXPECT_NE(http->body.find("slow down"), std::string::npos);
  }
  // The error page never reaches a stream consumer.
  EXPECT_EQ(streamed, "");
  // Five cases must give exactly five reported statuses: each port sends its request once, and a
  // 429 is reported without being tried again.
  EXPECT_EQ(Statuses(), std::vector<int>(cases.size(), 429));
}

}  // namespace
}  // namespace zolvex::generation
