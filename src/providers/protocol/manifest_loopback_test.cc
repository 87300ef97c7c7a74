// Declared providers end to end: requests built from a manifest are joined
// to a channel address, sent through the outbound client to a fake provider
// on loopback, and the provider's replies are read back by the adapter.
#include <gtest/gtest.h>

#include "base/kernel/env.h"
#include "base/testing/fake_http_server.h"
#include "providers/protocol/manifest_adapter.h"
#include "providers/protocol/manifest_loader.h"
#include "system/channelurl/join.h"
#include "system/outbound/client.h"

namespace zolvex::protocol {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

// Builds the network the tests send through, giving the target policy and the proxy settings an
// empty environment so that variables set on the host do not steer a test. Each test keeps the
// result in a local declared before its client, so the client is destroyed first.
std::unique_ptr<outbound::Network> LoopbackNetwork() {
  // Static because the options take its address: an ordinary local would be gone on return while
  // the network could still hold the pointer. All networks made here share this one object.
  static outbound::OwnPorts no_ports;
  outbound::NetworkOptions o;
  // Only address literals are sent here; no name reaches a resolver.
  outbound::HostLookup no_names =
      [](const Context&,
         std::string_view host) -> zolvex::Result<std::vector<outbound::IpAddress>> {
    // Failing here turns an accidental use of a host name into an error that names the host,
    // instead of a real lookup.
    return Fail("no resolver in this test: " + std::string(host));
  };
  o.policy = std::make_shared<const outbound::TargetPolicy>(FixedEnv({}), no_names);
  o.proxy.env = FixedEnv({});
  o.own_ports = &no_ports;
  return std::make_unique<outbound::Network>(std::move(o));
}

// What Send keeps of a reply. The content type travels with the body because ParseCreateResponse
// needs both to tell a stream from plain JSON. Both fields are empty when the fetch failed.
struct Reply {
  std::string content_type;
  std::string body;
};

// Sends a built request the way the executor does: the path joined to the
// channel's base address with the default prefix, the query appended, the
// body written as canonical JSON.
Reply Send(const outbound::HttpClient& client, const std::string& base, const RequestSpec& spec) {
  // A spec without a prefix of its own gets "/v1", so the path "/videos" reaches the server as
  // "/v1/videos".
  std::string prefix = spec.default_path_prefix.empty() ? "/v1" : spec.default_path_prefix;
  outbound::HttpRequest req;
  req.method = spec.method;
  req.url = channelurl::Join(base, spec.path, prefix);
  // The joined URL may already hold a query, so the first separator depends on it: "variant=hd" is
  // added after "?" on a bare path and after "&" otherwise.
  char sep = req.url.find('?') == std::string::npos ? '?' : '&';
  // Names and values are appended as given, without escaping, so the spec must bring them ready
  // for a URL. A name with several values is repeated: k with a and b becomes "k=a&k=b".
  for (const auto& [name, values] : spec.query) {
    for (const std::string& v : values) {
      req.url += sep + name + "=" + v;
      sep = '&';
    }
  }
  for (const auto& [name, value] : spec.headers) req.headers.Add(name, value);
  if (!spec.body.IsNothing()) {
    req.body = ValueJsonText(spec.body);
    req.headers.Add("Content-Type", spec.content_type);
  }
  auto fetched = client.Fetch(Context::Background(), req);
  // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void. A failed
  // fetch is recorded and an empty Reply goes back, so the caller's parse then runs on an empty
  // body.
  EXPECT_TRUE(fetched) << (fetched ? "" : fetched.error().Text());
  if (!fetched) return {};
  return {fetched->head.headers.Get("Content-Type"), fetched->body};
}

FakeResponse Typed(std::string content_type, std::string body) {
  FakeResponse r = FakeResponse::Text(200, std::move(body));
  // Assigning the list replaces any headers that Text had set, so this content type is the only
  // header left in it.
  r.headers = {{"Content-Type", std::move(content_type)}};
  return r;
}

FakeResponse JsonReply(std::string body) { return Typed("application/json", std::move(body)); }

// The task rules of the compiled-in adapters stand outside this package;
// here they record that they ran.
struct RecordedRules {
  int task_options = 0;
  int body_fields = 0;
  int last_frame = 0;
  // The hooks capture this object by pointer, so it must stay in place and outlive every holder of
  // the returned rules. The test declares it before the loaded adapter, which is therefore
  // destroyed first.
  ManifestRules Rules() {
    ManifestRules r;
    // This hook alone has to hand a request back. It returns g untouched, so counting is its only
    // effect.
    r.task_options = [this](std::string_view, GenerationRequest g) {
      ++task_options;
      return g;
    };
    r.body_fields = [this](std::string_view, RequestSpec&, const GenerationRequest&) {
      ++body_fields;
    };
    r.last_frame = [this](std::vector<MediaReference>&, const Value&) { ++last_frame; };
    return r;
  }
};

// The paths leave out the version prefix, which Send supplies. The result call keeps its query
// apart from its path, which exercises the query loop in Send, and the prompt is used in both the
// body and a header so that each kind of substitution can be checked on arrival.
const char* kVideoManifest = R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme",
  "version":"1.0.0","contributes":{"providers":[{"id":"acme-video","label":"Acme video",
   "capabilities":["video"],"scopes":["creation"],
   "create":{"method":"POST","path":"/videos",
     "body":{"model":"${request.model}","prompt":"${request.prompt}"},
     "headers":{"X-Trace":"${request.prompt}"}},
   "poll":{"method":"GET","path":"/videos/{{taskId}}"},
   "result":{"method":"GET","path":"/videos/{{taskId}}/content","query":{"variant":"hd"}},
   "response":{"taskIdPaths":["id"],"statusPaths":["status"],"messagePaths":["error.message"],
     "resultUrlPaths":["video_url"],"resultKind":"video"}}]}})";

// Runs one video task through three calls, each depending on the one before: the id read from the
// create reply goes into the poll context, and that context builds both the poll and the result
// request. The id holds a space and a slash, so the later calls find their handlers only if it is
// escaped as a single segment.
TEST(ManifestLoopbackTest, CreatePollAndResultReachTheProvider) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  server.Handle("/v1/videos", [](const FakeRequest&) {
    return JsonReply(R"({"id":"task 1/a","status":"queued"})");
  });
  // Registered under the escaped form: "task 1/a" becomes "task%201%2Fa". A bare slash would make
  // a further segment and miss this handler.
  server.Handle("/v1/videos/task%201%2Fa", [](const FakeRequest&) {
    return JsonReply(R"({"id":"task 1/a","status":"completed"})");
  });
  server.Handle("/v1/videos/task%201%2Fa/content", [](const FakeRequest&) {
    return JsonReply(R"({"video_url":"https://cdn.example/v.mp4"})");
  });
  auto net = LoopbackNetwork();
  outbound::HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  RecordedRules rules;
  auto loaded = LoadManifest(kVideoManifest, rules.Rules());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto adapter = std::dynamic_pointer_cast<const ManifestAdapter>(*loaded);
  const std::string base = "http://" + server.HostPort();

  RequestContext create;
  create.request.capability = "video";
  // The part up to "::" is not sent to the provider; the body checked below carries just
  // "acme-v1".
  create.request.model = "chan::acme-v1";
  create.request.prompt = "a cat";
  auto spec = adapter->BuildCreate(Context::Background(), create);
  ASSERT_TRUE(spec) << spec.error().Text();
  Reply created = Send(client, base, *spec);
  auto task = adapter->ParseCreate(Context::Background(), created.body);
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->task_id, "task 1/a");
  // The provider said "queued". The manifest maps no status words, so the translation to "pending"
  // here, and from "completed" to "succeeded" below, is the adapter's own.
  EXPECT_EQ(task->status, "pending");

  PollContext poll;
  poll.task_id = task->task_id;
  poll.model = create.request.model;
  poll.request = create.request;
  auto poll_spec = adapter->BuildPoll(Context::Background(), poll);
  ASSERT_TRUE(poll_spec) << poll_spec.error().Text();
  auto polled =
      adapter->ParsePoll(Context::Background(), poll, Send(client, base, *poll_spec).body);
  ASSERT_TRUE(polled) << polled.error().Text();
  EXPECT_EQ(polled->status, "succeeded");

  auto result_spec = adapter->BuildResult(Context::Background(), poll);
  ASSERT_TRUE(result_spec) << result_spec.error().Text();
  // The result reply is read by ParsePoll too. Its body holds only video_url, with no id or
  // status, so the task id expected below cannot come from the reply and has to be carried over
  // from the poll context.
  auto result =
      adapter->ParsePoll(Context::Background(), poll, Send(client, base, *result_spec).body);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->status, "succeeded");
  ASSERT_TRUE(result->result);
  ASSERT_EQ(result->result->videos.size(), 1u);
  EXPECT_EQ(result->result->videos[0].url, "https://cdn.example/v.mp4");
  EXPECT_EQ(result->task_id, "task 1/a");

  std::vector<FakeRequest> seen = server.Requests();
  // Stops here on a wrong count, since the checks below index the list. Entries follow the calls:
  // 0 is the create, 1 the poll, 2 the result.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"model":"acme-v1","prompt":"a cat"})");
  EXPECT_EQ(seen[0].Header("X-Trace"), "a cat");
  EXPECT_EQ(seen[2].query, "variant=hd");
  // Each counter stands at 1 after three builds and three parses, so a rule that began to run
  // again for the poll or the result would show up here.
  EXPECT_EQ(rules.task_options, 1);
  EXPECT_EQ(rules.body_fields, 1);
  EXPECT_EQ(rules.last_frame, 1);
}

// Both templates let the prompt decide where the request goes. The build itself has to refuse such
// a path, before there is a spec to send.
TEST(ManifestLoopbackTest, RefusedRequestsSendNothing) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  // Every path gets an answer, so a request that did go out would be counted whatever its address.
  server.SetDefault([](const FakeRequest&) { return JsonReply("{}"); });
  auto loaded = LoadManifest(R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme",
    "version":"1","contributes":{"providers":[{"id":"p","label":"P","capabilities":["image"],
     "scopes":["creation"],"create":{"method":"POST","path":"/v1/{{request.prompt}}",
     "headers":{"X-Prompt":"${request.prompt}"}},
     "poll":{"method":"GET","path":"/x","pathTemplate":"{{request.prompt}}"}}]}})");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto net = LoopbackNetwork();
  outbound::HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  const std::string base = "http://" + server.HostPort();
  struct C {
    bool poll;
    const char* prompt;
    const char* want;
  };
  // A reference starting with "//" names a host, and "/v1/.." climbs out of the prefix. The error
  // quotes the evaluated path: in the first case the prompt is the whole pathTemplate, in the
  // second it follows "/v1/".
  const C cases[] = {
      {true, "//h.example/x", R"(evaluated request path must be relative: "//h.example/x")"},
      {false, "..", R"(evaluated request path must be relative: "/v1/..")"},
  };
  for (const C& c : cases) {
    GenerationRequest g;
    g.capability = "image";
    g.prompt = c.prompt;
    zolvex::Result<RequestSpec> spec;
    if (c.poll) {
      PollContext p;
      p.request = g;
      spec = (*loaded)->BuildPoll(Context::Background(), p);
    } else {
      spec = (*loaded)->BuildCreate(Context::Background(), RequestContext{base, g});
    }
    if (spec) Send(client, base, *spec);
    ASSERT_FALSE(spec) << c.prompt;
    EXPECT_EQ(spec.error().Text(), c.want);
  }
  // Reached only after both cases were refused, so it shows that building a request does not
  // contact the provider by itself.
  EXPECT_EQ(server.RequestCount(), 0u);
}

// A value put into a path placeholder stays inside its segment (or its query
// component): it can neither start a query or fragment nor add segments.
TEST(ManifestLoopbackTest, PlaceholderValuesStayInTheirSegment) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  // One reply serves every path, because the checks look at what the server received and not at
  // what it answered.
  server.SetDefault(
      [](const FakeRequest&) { return JsonReply(R"({"id":"t","status":"queued"})"); });
  auto loaded = LoadManifest(R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme",
    "version":"1","contributes":{"providers":[{"id":"p","label":"P","capabilities":["image"],
     "scopes":["creation"],"create":{"method":"POST","path":"/v1/{{request.prompt}}"},
     "poll":{"method":"GET","path":"/tasks/{{taskId}}/{{ taskId }}?q={{request.prompt}}"}}]}})");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto net = LoopbackNetwork();
  outbound::HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  const std::string base = "http://" + server.HostPort();
  struct C {
    const char* prompt;
    const char* path;
  };
  const C cases[] = {
      {"a?x=1#f", "/v1/a%3Fx=1%23f"},
      {"a/../../admin", "/v1/a%2F..%2F..%2Fadmin"},
      {"%2e%2e", "/v1/%252e%252e"},
      {"a b\\c", "/v1/a%20b%5Cc"},
  };
  for (const C& c : cases) {
    GenerationRequest g;
    g.capability = "image";
    g.prompt = c.prompt;
    auto spec = (*loaded)->BuildCreate(Context::Background(), RequestContext{base, g});
    ASSERT_TRUE(spec) << c.prompt << ": " << spec.error().Text();
    Send(client, base, *spec);
    FakeRequest got = server.Requests().back();
    EXPECT_EQ(got.target, c.path) << c.prompt;
    EXPECT_EQ(got.query, "") << c.prompt;
  }

  PollContext poll;
  // The id fills two placeholders, one written with inner spaces, and must come out the same in
  // both. In the query "=" is escaped too, unlike in the path, so "a&admin=1#f" remains the single
  // value of q.
  poll.task_id = "x?y#z/..";
  poll.request.prompt = "a&admin=1#f";
  auto spec = (*loaded)->BuildPoll(Context::Background(), poll);
  ASSERT_TRUE(spec) << spec.error().Text();
  Send(client, base, *spec);
  FakeRequest got = server.Requests().back();
  // The poll path "/tasks/..." gains the "/v1" prefix, whereas the create path above already began
  // with "/v1" and did not get a second one.
  EXPECT_EQ(got.path, "/v1/tasks/x%3Fy%23z%2F../x%3Fy%23z%2F..");
  EXPECT_EQ(got.query, "q=a%26admin%3D1%23f");
}

// Covers the replies that are more than one plain JSON task: an event stream of images, a stream
// that ends without an image, and an agent turn with tool calls. A single adapter reads all three.
TEST(ManifestLoopbackTest, ImageStreamAndAgentReplies) {
  FakeHttpServer server;
  ASSERT_TRUE(server.ok());
  // The stream holds a comment, a partial event that is not among the manifest's itemEvents, an
  // item whose JSON is split over two data lines, and a closing [DONE]. Index 1 arrives before
  // index 0, so arrival order and index order differ.
  const std::string events =
      ": keep-alive\r\n\r\n"
      "event: image_generation.partial_image\r\n"
      "data: {\"type\":\"image_generation.partial_image\",\"index\":0}\r\n\r\n"
      "data: {\"type\":\"image_generation.completed\",\"index\":1,\r\n"
      "data: \"b64_json\":\"iVBORw0KGgo=\"}\r\n\r\n"
      "data: "
      "{\"type\":\"image_generation.completed\",\"index\":0,\"b64_json\":\"/9j/4AAQ\"}\r\n\r\n"
      "data: [DONE]\r\n\r\n";
  server.Handle("/v1/images/generations", [&](const FakeRequest&) {
    return Typed("text/event-stream; charset=utf-8", events);
  });
  // Differs from the first stream in the letter case of its content type and in its bare "\n" line
  // ends; both must still be read as an event stream.
  server.Handle("/v1/progress", [](const FakeRequest&) {
    return Typed("Text/Event-Stream", ": only progress\n\ndata: {\"type\":\"partial\"}\n\n");
  });
  // Three shapes of tool call: arguments as JSON text, arguments as an object, and a call without
  // an id.
  server.Handle("/v1/chat/completions", [](const FakeRequest&) {
    return JsonReply(R"({"choices":[{"message":{"content":"ok","tool_calls":[
      {"id":"a","function":{"name":"one","arguments":"{\"x\":1}"}},
      {"id":"b","function":{"name":"two","arguments":{}}},
      {"function":{"name":"search","arguments":{"q":"cats"}}}]}}]})");
  });
  // The create entry has both a path and a pathTemplate. The template wins, which lets the test
  // pick the handler through request.extra.endpoint; its slashes are kept.
  const char* manifest = R"({"apiVersion":"zolvex.plugin/v3","id":"acme","name":"Acme",
    "version":"1","contributes":{"providers":[{"id":"p","label":"P","capabilities":["image","text"],
     "scopes":["creation","agent"],
     "create":{"method":"POST","path":"/images","pathTemplate":"${request.extra.endpoint}","body":{"prompt":"${request.prompt}"}},
     "agent":{"method":"POST","path":"/chat/completions","body":"${request.extra.agent.chatCompletion}"},
     "agentResponse":{"textPaths":["choices.0.message.content"],
       "toolCallsPath":"choices.0.message.tool_calls","toolCallIdPaths":["id"],
       "toolCallNamePaths":["function.name"],"toolCallArgumentsPaths":["function.arguments"]},
     "response":{"detectImageMime":true,"stream":{"typePath":"type",
       "itemEvents":["image_generation.completed"],"indexPath":"index",
       "images":{"b64_json":"${response.b64_json}"}}}}]}})";
  auto loaded = LoadManifest(manifest);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  auto adapter = std::dynamic_pointer_cast<const ManifestAdapter>(*loaded);
  auto net = LoopbackNetwork();
  outbound::HttpClient client = net->OutboundHTTPClient(std::chrono::seconds(10));
  const std::string base = "http://" + server.HostPort();

  RequestContext create;
  create.request.capability = "image";
  create.request.extra["endpoint"] = "/images/generations";
  auto spec = adapter->BuildCreate(Context::Background(), create);
  ASSERT_TRUE(spec) << spec.error().Text();
  Reply streamed = Send(client, base, *spec);
  auto images =
      adapter->ParseCreateResponse(Context::Background(), streamed.body, streamed.content_type);
  ASSERT_TRUE(images) << images.error().Text();
  EXPECT_EQ(images->status, "succeeded");
  ASSERT_EQ(images->result->images.size(), 2u);
  // Ordered by index and not by arrival: the JPEG came last but carries index 0. No event names a
  // type, so both types come from the image bytes.
  EXPECT_EQ(images->result->images[0].mime_type, "image/jpeg");
  EXPECT_EQ(images->result->images[1].mime_type, "image/png");

  create.request.extra["endpoint"] = "/progress";
  spec = adapter->BuildCreate(Context::Background(), create);
  ASSERT_TRUE(spec);
  Reply progress = Send(client, base, *spec);
  auto none =
      adapter->ParseCreateResponse(Context::Background(), progress.body, progress.content_type);
  // A well-formed stream without a completed item is an error, not an empty success.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "image stream returned no images");

  AgentRequestContext agent;
  agent.model = "m";
  // Given here as agent.request, this object is what the manifest reads as
  // request.extra.agent.chatCompletion, and it becomes the whole body.
  agent.request["chatCompletion"] = json::object{{"model", "m"}, {"messages", json::array()}};
  auto agent_spec = adapter->BuildAgent(Context::Background(), agent);
  ASSERT_TRUE(agent_spec) << agent_spec.error().Text();
  Reply chat = Send(client, base, *agent_spec);
  auto turn = adapter->ParseAgent(Context::Background(), chat.body);
  // The same body is parsed twice to check that the id made up for the third call is stable
  // between parses.
  auto again = adapter->ParseAgent(Context::Background(), chat.body);
  ASSERT_TRUE(turn) << turn.error().Text();
  ASSERT_EQ(turn->tool_calls.size(), 3u);
  EXPECT_EQ(turn->tool_calls[0].arguments, R"({"x":1})");
  EXPECT_EQ(turn->tool_calls[1].arguments, "{}");
  const std::string& id = turn->tool_calls[2].id;
  // 21 characters are the 5 of "call_" and 16 lowercase hex digits.
  ASSERT_EQ(id.size(), 21u);
  EXPECT_EQ(id.substr(0, 5), "call_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(id, again->tool_calls[2].id);
  // The keys arrive sorted although "model" was set first, since Send writes canonical JSON.
  EXPECT_EQ(server.Requests().back().body, R"({"messages":[],"model":"m"})");
}

}  // namespace
}  // namespace zolvex::protocol
