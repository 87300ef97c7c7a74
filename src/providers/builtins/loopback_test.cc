// Built-in video protocols against a provider on loopback: the create spec
// is joined to the channel's address, sent through the outbound client, and
// the task is polled until it ends, each reply read back by the adapter.
#include <gtest/gtest.h>

#include <atomic>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "providers/builtins/test_requests.h"
#include "system/channelurl/join.h"
#include "system/outbound/client.h"

namespace zolvex::builtins {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

class LoopbackProviderTest : public ::testing::Test {
 protected:
  LoopbackProviderTest() {
    outbound::NetworkOptions o;
    // Loopback addresses need no name lookup; private upstreams are allowed
    // by the empty environment.
    o.policy = std::make_shared<const outbound::TargetPolicy>(
        FixedEnv({}),
        [](const Context&, std::string_view) -> zolvex::Result<std::vector<outbound::IpAddress>> {
          // Failing every lookup makes a test that uses a host name by mistake fail here instead
          // of depending on real name resolution.
          return Fail(Error::New("no names in this test"));
        });
    o.proxy.env = FixedEnv({});
    o.own_ports = &own_ports_;
    network_ = std::make_unique<outbound::Network>(std::move(o));
  }

  // Sends a spec the way a channel's sender does: the path under the
  // channel's address with "/v1" where neither names a version, the body as
  // JSON.
  std::string Send(const protocol::RequestSpec& spec) {
    // A prefix named by the spec takes precedence over "/v1".
    std::string prefix = spec.default_path_prefix.empty() ? "/v1" : spec.default_path_prefix;
    outbound::HttpRequest request;
    request.method = spec.method;
    request.url = channelurl::Join(server_.URL(""), spec.path, prefix);
    for (const auto& [name, value] : spec.headers) request.headers.Add(name, value);
    // A spec without a body, such as a generic poll, is sent with no Content-Type.
    if (!spec.body.IsNothing()) {
      request.headers.Set("Content-Type", spec.content_type);
      request.body = protocol::ValueJsonText(spec.body);
    }
    auto fetched = network_->OutboundHTTPClient(std::chrono::seconds(10))
                       .Fetch(Context::Background(), std::move(request));
    // EXPECT with an explicit return is used because GoogleTest's ASSERT macros work only in
    // functions returning void. Run does the same for that reason.
    EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error().Text());
    if (!fetched) return "";
    EXPECT_EQ(fetched->head.status, 200);
    return fetched->body;
  }

  // Creates the task and polls it until it ends (at most five polls).
  protocol::PollResult Run(std::string_view id, const protocol::GenerationRequest& request) {
    protocol::AdapterPtr adapter = test::Adapter(id);
    Context ctx = Context::Background();
    auto spec = test::Create(id, request);
    EXPECT_TRUE(spec) << (spec ? "" : spec.error().Text());
    if (!spec) return {};
    auto created = adapter->ParseCreate(ctx, Send(*spec));
    EXPECT_TRUE(created) << (created ? "" : created.error().Text());
    if (!created) return {};
    // The context carries the model and the original request besides the task id, so that a poll
    // step or parser can use them.
    protocol::PollContext poll;
    poll.model = request.model;
    poll.request = request;
    poll.task_id = created->task_id;
    protocol::PollResult last;
    // The loop relies on a default PollResult having a status that is not terminal. If five polls
    // do not end the task, or one fails, the last parsed result is returned and the caller's
    // status check fails.
    for (int i = 0; i < 5 && !protocol::IsTerminalStatus(last.status); ++i) {
      auto poll_spec = adapter->BuildPoll(ctx, poll);
      EXPECT_TRUE(poll_spec);
      if (!poll_spec) break;
      auto parsed = adapter->ParsePoll(ctx, poll, Send(*poll_spec));
      EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().Text());
      if (!parsed) break;
      last = std::move(*parsed);
    }
    return last;
  }

  // Answers `first` to the first poll and `done` to every later one.
  static testing::FakeHandler Polls(std::string first, std::string done) {
    // The counter is shared because the handler may be copied and an atomic cannot be; all copies
    // then count together. fetch_add returns the old value, so the first poll sees 0 and gets
    // `first`, later ones see 1 or more and get `done`.
    auto count = std::make_shared<std::atomic<int>>(0);
    return [=](const FakeRequest&) {
      return FakeResponse::Text(200, count->fetch_add(1) == 0 ? first : done);
    };
  }

  static std::vector<std::string> Videos(const protocol::PollResult& r) {
    std::vector<std::string> urls;
    // A poll without a result gives an empty list, so the comparison in the test fails cleanly
    // instead of reading an empty value.
    if (r.result) {
      for (const auto& v : r.result->videos) urls.push_back(v.url);
    }
    return urls;
  }

  outbound::OwnPorts own_ports_;
  std::unique_ptr<outbound::Network> network_;
  FakeHttpServer server_;
};

TEST_F(LoopbackProviderTest, NewAPIVideoGenerations) {
  // The slash in the id is deliberate: the poll handler below is registered under "task%2F1", so
  // an unescaped id would miss it.
  server_.Handle("/v1/video/generations", [](const FakeRequest&) {
    return FakeResponse::Text(200, R"({"id":"task/1","status":"queued"})");
  });
  server_.Handle(
      "/v1/video/generations/task%2F1",
      Polls(R"({"status":"processing"})",
            R"({"status":"succeeded","data":{"video_url":"https://cdn.example/n.mp4"}})"));
  protocol::GenerationRequest r;
  r.capability = protocol::kCapabilityVideo;
  r.model = "veo3";
  r.prompt = "a cat";
  protocol::PollResult done = Run("newapi-channel-2", r);
  EXPECT_EQ(done.status, "succeeded");
  // Neither poll reply contains an id, so this one has to come from the poll context.
  EXPECT_EQ(done.task_id, "task/1");
  EXPECT_EQ(Videos(done), std::vector<std::string>{"https://cdn.example/n.mp4"});

  std::vector<FakeRequest> seen = server_.Requests();
  // One create and two polls, the first answered "processing".
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  // The request sets no duration or aspect ratio, so "6" and "16:9" are defaults filled in by the
  // adapter. The text is compared exactly, so key order and the string form of seconds count too.
  EXPECT_EQ(seen[0].body,
            R"({"aspect_ratio":"16:9","model":"veo3","prompt":"a cat","seconds":"6"})");
  EXPECT_EQ(seen[2].method, "GET");
}

TEST_F(LoopbackProviderTest, JimengPollsByPost) {
  // One handler serves both calls and matches the end of the path, which leaves the prefix in
  // front of it unchecked.
  server_.SetDefault([](const FakeRequest& req) {
    if (req.path.ends_with("/CVSync2AsyncSubmitTask")) {
      return FakeResponse::Text(200, R"({"code":10000,"data":{"task_id":"j1"}})");
    }
    if (req.path.ends_with("/CVSync2AsyncGetResult")) {
      // A wrong poll body is answered with status 200 and an error object, so it passes the status
      // check in Send and shows up in what the adapter makes of the reply.
      return FakeResponse::Text(
          200,
          req.body == R"({"req_key":"jimeng_vgfm","task_id":"j1"})"
              ? R"({"code":10000,"data":{"status":"done","video_url":"https://cdn.example/j.mp4"}})"
              : R"({"error":{"message":"wrong poll body"}})");
    }
    return FakeResponse::Text(404, "{}");
  });
  protocol::GenerationRequest r;
  r.capability = protocol::kCapabilityVideo;
  r.model = "jimeng_vgfm";
  r.prompt = "rain";
  protocol::PollResult done = Run("volcengine-jimeng-video", r);
  EXPECT_EQ(done.status, "succeeded") << done.message;
  EXPECT_EQ(Videos(done), std::vector<std::string>{"https://cdn.example/j.mp4"});
  std::vector<FakeRequest> seen = server_.Requests();
  // The first poll already reports "done", so there is one create and one poll.
  ASSERT_EQ(seen.size(), 2u);
  // Unlike the generic poll step, which is a GET, this protocol sends the task id in a JSON body.
  EXPECT_EQ(seen[1].method, "POST");
}

TEST_F(LoopbackProviderTest, GeminiVeoOperation) {
  server_.Handle("/v1beta/models/veo-3:predictLongRunning", [](const FakeRequest&) {
    return FakeResponse::Text(200, R"({"name":"operations/op1"})");
  });
  // Here the slash in the task id "operations/op1" separates path segments and must reach the
  // provider unescaped, in contrast to "task/1" above.
  server_.Handle(
      "/v1beta/operations/op1",
      Polls(R"({"name":"operations/op1","done":false})",
            R"({"name":"operations/op1","done":true,"response":{"generateVideoResponse":)"
            R"({"generatedSamples":[{"video":{"uri":"https://cdn.example/g.mp4"}}]}}})"));
  protocol::GenerationRequest r;
  r.capability = protocol::kCapabilityVideo;
  r.model = "veo-3";
  r.prompt = "sea";
  r.duration = 8;
  protocol::PollResult done = Run("gemini-veo", r);
  EXPECT_EQ(done.status, "succeeded");
  EXPECT_EQ(done.task_id, "operations/op1");
  EXPECT_EQ(Videos(done), std::vector<std::string>{"https://cdn.example/g.mp4"});
  std::vector<FakeRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  // The duration must appear as the integer 8, neither quoted nor as 8.0, and generateAudio is
  // sent as false although the test does not set it.
  EXPECT_EQ(seen[0].body, R"({"instances":[{"prompt":"sea"}],"parameters":{"durationSeconds":8,)"
                          R"("generateAudio":false}})");
}

}  // namespace
}  // namespace zolvex::builtins
