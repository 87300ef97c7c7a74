/*
 * Drives a Host through real child processes and checks what callers see: readiness, identity,
 * environment, errors, and that a stop leaves no process. HostTest runs a fake child script whose
 * first argument picks its behaviour; ShippedHostTest runs the shipped script against a fake model
 * server and follows one session across a restart. The remaining tests need no child and cover the
 * provider choice and the digests. Each test has its own temporary folder, which holds the stored
 * configuration and the socket folder and has to outlive the host.
 */
#include "agents/assistantruntime/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/assistantruntime/host_error.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"

namespace zolvex::assistantruntime {
namespace {

namespace fs = std::filesystem;

assistant::Provider TestProvider() {
  assistant::Provider p;
  p.channel_id = "ch";
  p.model = "m1";
  p.protocol = "claude-api";
  p.base_url = "https://api.example/v1/";
  p.api_key = "sk-test";
  return p;
}

// An exited process keeps its /proc entry until it is reaped, so a missing entry proves that it
// ended and was also waited for.
bool ProcessGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class HostTest : public ::testing::Test {
 protected:
  // Stores a launch command of the form "node script mode extra...", so each test selects the
  // child's behaviour through arguments alone. With socket false the endpoint folder variable
  // stays unset, which makes the host take the loopback way.
  std::unique_ptr<Host> MakeHost(std::string mode, std::vector<std::string> extra = {},
                                 bool socket = true, std::string script = ZOLVEX_FAKE_AGENT_HOST) {
    Options o;
    o.data_dir = tmp_.path().string();
    std::map<std::string, std::string, std::less<>> vars;
    if (socket) vars[kEnvZolvexAgentIPCDir] = (tmp_ / "ipc").string();
    o.env = FixedEnv(vars);
    // Two inherited secrets, one with a lower-case name, that must not reach the child, and one
    // setting that must.
    std::vector<std::string> environ = {"PATH=/usr/bin:/bin", "openai_api_key=sk-leak",
                                        "GITHUB_TOKEN=ghp-leak",
                                        "ZOLVEX_AGENT_TURN_TIMEOUT_MS=5000"};
    o.environ = [environ] { return environ; };
    o.host_token = [] { return std::string("host-token-1"); };
    // Nothing is created at this path; the command stored below is what gets started.
    o.executable = [this]() -> Result<std::string> { return (tmp_ / "bin/zolvex").string(); };
    // Long enough for the slow child's 800 ms, short enough that the children that never become
    // ready fail quickly.
    o.ready_timeout = std::chrono::milliseconds(3000);
    if (socket) fs::create_directories(tmp_ / "ipc");
    auto host = std::make_unique<Host>(std::move(o));
    std::vector<std::string> args = {script, mode};
    args.insert(args.end(), extra.begin(), extra.end());
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_TRUE(host->WriteConfig("", "/usr/bin/node", args, ""));
    return host;
  }
  // A fixture member, so it is destroyed after the host, which is local to the test body; the
  // folder and the path lambda stay valid until the host is gone.
  testing::TempDir tmp_;
};

TEST_F(HostTest, ChildEnvironmentCarriesTheContractAndNoInheritedSecrets) {
  const std::string dump = (tmp_ / "env.json").string();
  auto host = MakeHost("ok", {"dump=" + dump});
  ASSERT_TRUE(host->Launch("http://127.0.0.1:4567/api", "desk-1", TestProvider()));
  EXPECT_TRUE(host->Running());
  auto text = ReadFile(dump);
  ASSERT_TRUE(text);
  auto env = ParseJsonObject(*text);
  ASSERT_TRUE(env);
  auto get = [&](std::string_view k) { return JsonString(*env, k); };
  // A missing key yields an empty optional, which is not equal to "". These two variables must
  // therefore be present and blank, while the two secrets below must be absent altogether.
  EXPECT_EQ(get("ZOLVEX_OWNER_TOKEN"), "");
  EXPECT_EQ(get("ZOLVEX_AGENT_HOST_URL"), "");
  EXPECT_FALSE(get("openai_api_key"));
  EXPECT_FALSE(get("GITHUB_TOKEN"));
  EXPECT_EQ(get("ZOLVEX_AGENT_TURN_TIMEOUT_MS"), "5000");
  EXPECT_EQ(get("ZOLVEX_OPS_URL"), "http://127.0.0.1:4567/api");
  // The provider's protocol "claude-api" reaches the child under this other name.
  EXPECT_EQ(get("ZOLVEX_AGENT_API"), "anthropic-messages");
  EXPECT_EQ(get("ZOLVEX_AGENT_BASE_URL"), "https://api.example");
  EXPECT_EQ(get("ZOLVEX_AGENT_HOST_TOKEN"), "host-token-1");
  EXPECT_EQ(get("ZOLVEX_AGENT_DESKTOP_TOKEN"), "desk-1");

  HostHealth h = host->Probe(Context::Background());
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.model, "m1");
  State st = host->GetState();
  EXPECT_TRUE(st.running);
  // The state carries the fingerprint of the provider started, by which a later call can tell
  // whether the provider changed.
  EXPECT_EQ(st.fingerprint, assistant::Fingerprint(TestProvider()));
  EXPECT_TRUE(st.endpoint.starts_with("http://pipe-")) << st.endpoint;
  // Read before the stop, because PID() no longer has a child to report afterwards.
  const pid_t pid = host->PID();
  ASSERT_TRUE(host->Stop());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_FALSE(host->Running());
  auto unreachable = host->NewChildRequest("GET", "/active", "");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(HostErrorReason(unreachable.error()), kHostUnreachable);
}

TEST_F(HostTest, ClientsReachOnlyTheRunningChildAndNeverTcpInSocketMode) {
  auto host = MakeHost("ok", {});
  ASSERT_TRUE(host->Launch("", "", TestProvider()));
  auto req = host->NewChildRequest("GET", "/health", "");
  ASSERT_TRUE(req) << req.error().Text();
  auto whole = host->HTTPClient(std::chrono::seconds(5)).Do(Context::Background(), *req);
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->status, 200);
  // The same request object serves both clients, as each takes it by const reference. This one
  // returns once the headers are in, and the body is read separately below.
  auto streamed = host->StreamHTTPClient(std::chrono::seconds(5)).Open(Context::Background(), *req);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  EXPECT_EQ((*streamed)->status(), 200);
  auto body = (*streamed)->ReadAll(1 << 16);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find("\"instance\""), std::string::npos) << *body;

  // Stopped: the transport built for a socket-mode host refuses TCP.
  auto transport = host->Transport({});
  // The transport was made while the child ran, but it looks up the child at each dial. After the
  // stop there is no socket path left, yet the host still counts as socket mode, so the plain
  // loopback address below must be refused and not dialled.
  ASSERT_TRUE(host->Stop());
  localipc::EndpointRequest tcp;
  tcp.url = "http://127.0.0.1:9/health";
  auto refused = transport.RoundTrip(Context::Background(), tcp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(localipc::kErrEndpointUnavailable)) << refused.error().Text();
}

TEST_F(HostTest, LoopbackChildTakesOverTheProgramsListener) {
  auto host = MakeHost("ok", {}, /*socket=*/false);
  ASSERT_TRUE(host->Launch("", "", TestProvider()));
  // Without a socket the endpoint is the real loopback address with the port the program bound,
  // not a synthetic pipe name.
  EXPECT_TRUE(host->Endpoint().starts_with("http://127.0.0.1:")) << host->Endpoint();
  EXPECT_TRUE(host->Probe(Context::Background()).ok);
  ASSERT_TRUE(host->Stop());
}

TEST_F(HostTest, FaultyChildrenNeverBecomeReady) {
  // A child that answers wrongly is probed again until the limit runs out, so it ends as not ready
  // in time; a child that exits ends the wait at once with its own error.
  struct Case {
    std::string mode;
    Error want;
  } cases[] = {
      {"wrong-instance", kErrNotReadyInTime},
      {"not-ok", kErrNotReadyInTime},
      {"exit-early", kErrExitedBeforeReady},
  };
  for (const auto& c : cases) {
    auto host = MakeHost(c.mode);
    Status launched = host->Launch("", "", TestProvider());
    ASSERT_FALSE(launched) << c.mode;
    EXPECT_TRUE(launched.error().Is(c.want)) << c.mode << ": " << launched.error().Text();
    EXPECT_FALSE(host->Running()) << c.mode;
    State st = host->GetState();
    ASSERT_TRUE(st.last_error.has_value()) << c.mode;
    // The failure is filed under the provider's fingerprint, which is what the retry check below
    // depends on.
    EXPECT_EQ(st.failed_fingerprint, assistant::Fingerprint(TestProvider())) << c.mode;
    // The same provider is not retried within 15 s.
    auto again = host->EnsureAsync("", "", TestProvider());
    // The recorded failure comes back as the error, where a launch that began would have answered
    // true.
    ASSERT_FALSE(again) << c.mode;
    EXPECT_TRUE(again.error().Is(c.want)) << c.mode;
  }
  // A new Host has no failure on record, so it really launches again. The exact text shows that
  // the error arrives without any wrapping.
  auto h = MakeHost("wrong-instance");
  EXPECT_EQ(h->Launch("", "", TestProvider()).error().Text(), "宿主未在时限内就绪");
}

TEST_F(HostTest, SlowStartIsAwaitedAndAChildIgnoringEndOfInputIsKilledAndReaped) {
  // Ending standard input does not stop this child, so only the kill can. ProcessGone may be asked
  // right after Stop because a successful stop has waited for the child to be reaped.
  auto host = MakeHost("ignore-eof", {"delay=0"});
  ASSERT_TRUE(host->Launch("", "", TestProvider()));
  const pid_t pid = host->PID();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(host->Stop());
  EXPECT_TRUE(ProcessGone(pid));

  // The child needs 800 ms against a limit of 3000 ms, so early failed probes must be retried and
  // not taken as a failed start.
  auto slow = MakeHost("slow", {"delay=800"});
  ASSERT_TRUE(slow->Launch("", "", TestProvider()));
  EXPECT_TRUE(slow->Running());
}

TEST_F(HostTest, AnotherProcessOnTheSocketNeverHearsTheToken) {
  const std::string record = (tmp_ / "heard.txt").string();
  auto host = MakeHost("impostor", {"record=" + record});
  Status launched = host->Launch("", "", TestProvider());
  ASSERT_FALSE(launched);
  // A refused peer looks like any failed probe: the host keeps trying and reports the time limit,
  // not a special error.
  EXPECT_TRUE(launched.error().Is(kErrNotReadyInTime)) << launched.error().Text();
  // The record exists only if something was heard, so a missing file passes as well; what matters
  // is that the token is not in it.
  auto heard = ReadFile(record);
  if (heard) {
    EXPECT_EQ(heard->find("host-token-1"), std::string::npos) << *heard;
  }
}

TEST_F(HostTest, LifecycleStartsOneChildAndNothingAfterClose) {
  auto host = MakeHost("ok");
  // Both calls must succeed although one child is started: the lifecycle lock lets one through at
  // a time, and the supervisor answers Ok when a child already runs.
  Status a, b;
  std::thread t1([&] { a = host->Launch("", "", TestProvider()); });
  std::thread t2([&] { b = host->Launch("", "", TestProvider()); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().Text();
  ASSERT_TRUE(b) << b.error().Text();
  const pid_t pid = host->PID();
  EXPECT_GT(pid, 0);
  // The provider is unchanged, so even with restart_on_change set nothing is started: the result
  // is false and the process id stays the same.
  auto ensured = host->Ensure("", "", true, TestProvider());
  ASSERT_TRUE(ensured);
  EXPECT_FALSE(*ensured);
  EXPECT_EQ(host->PID(), pid);

  // StopContext closes the host for good. Each of the four starting calls after it, direct or
  // asynchronous, must be refused with host_stopping.
  ASSERT_TRUE(host->StopContext(Context::Background().WithTimeout(std::chrono::seconds(5))));
  EXPECT_TRUE(ProcessGone(pid));
  auto launched = host->Launch("", "", TestProvider());
  ASSERT_FALSE(launched);
  EXPECT_EQ(HostErrorReason(launched.error()), kHostStopping);
  EXPECT_EQ(launched.error().Text(),
            "invalid_argument: 应用正在退出，不能启动助手宿主 (host_stopping)");
  EXPECT_EQ(HostErrorReason(host->Restart("", "", TestProvider()).error()), kHostStopping);
  EXPECT_EQ(HostErrorReason(host->EnsureAsync("", "", TestProvider()).error()), kHostStopping);
  EXPECT_EQ(HostErrorReason(host->RestartAsync("", "", TestProvider()).error()), kHostStopping);
}

TEST_F(HostTest, StopOvertakesAnAsyncLaunchWaitingForReadiness) {
  // The child would need 60 s and the limit is 3 s, so the launch is still waiting for readiness
  // when Stop arrives.
  auto host = MakeHost("slow", {"delay=60000"});
  auto first = host->EnsureAsync("", "", TestProvider());
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // A call that finds a launch under way also answers true and is not an error.
  auto second = host->EnsureAsync("", "", TestProvider());
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second);
  EXPECT_TRUE(host->GetState().starting);
  ASSERT_TRUE(host->Stop());
  // Once Stop returns, the overtaken launch must have left neither a running child nor the
  // starting flag behind.
  EXPECT_FALSE(host->Running());
  EXPECT_FALSE(host->GetState().starting);
}

// A chat-completions model on loopback that answers each request with the
// next text of `answers`; the requests stay recorded on the server.
void ServeChatModel(testing::FakeHttpServer& model, std::vector<std::string> answers) {
  // Shared ownership, because the handler keeps using the queue after this function has returned;
  // the mutex covers requests handled at the same time.
  auto queue = std::make_shared<std::vector<std::string>>(std::move(answers));
  auto mu = std::make_shared<std::mutex>();
  model.Handle("/v1/chat/completions", [queue, mu](const testing::FakeRequest&) {
    std::string text;
    {
      std::lock_guard lock(*mu);
      // When the answers run out the reply is a valid stream with empty text, so an unexpected
      // extra call shows up in the request count and does not hang.
      if (!queue->empty()) {
        text = queue->front();
        queue->erase(queue->begin());
      }
    }
    boost::json::object delta{{"content", text}};
    boost::json::object chunk{
        {"choices", boost::json::array{boost::json::object{{"index", 0}, {"delta", delta}}}}};
    // One event with the whole text and then the end marker, the shape of a streamed chat
    // completion.
    testing::FakeResponse r =
        testing::FakeResponse::Text(200, "data: " + WriteJson(chunk) + "\n\ndata: [DONE]\n\n");
    r.headers = {{"Content-Type", "text/event-stream"}};
    return r;
  });
}

// The user and assistant messages (no system prompt) of a recorded model
// request, each as "role: content".
std::vector<std::string> Conversation(const testing::FakeRequest& request) {
  std::vector<std::string> out;
  auto body = ParseJsonObject(request.body);
  // Returned as an entry, so that a failing comparison prints the body that could not be parsed.
  if (!body) return {"unparsed: " + request.body};
  // at() and the as_ accessors throw when a field is missing or of another kind, so a request of
  // an unexpected shape fails the test.
  for (const boost::json::value& m : body->at("messages").as_array()) {
    const boost::json::object& o = m.as_object();
    if (o.at("role").as_string() == "system") continue;
    out.push_back(std::string(o.at("role").as_string()) + ": " +
                  std::string(o.at("content").as_string()));
  }
  return out;
}

// One chat through the running child; its stream's lines.
std::vector<boost::json::object> Chat(Host& host, const boost::json::object& body) {
  // Failures are noted with EXPECT and followed by an explicit return, because the function
  // returns a value; callers then check for an empty list.
  auto req = host.NewChildRequest("POST", "/chat", WriteJson(body));
  EXPECT_TRUE(req) << req.error().Text();
  if (!req) return {};
  req->headers.emplace_back("Content-Type", "application/json");
  auto stream = host.StreamHTTPClient(std::chrono::seconds(20)).Open(Context::Background(), *req);
  EXPECT_TRUE(stream) << stream.error().Text();
  if (!stream) return {};
  EXPECT_EQ((*stream)->status(), 200);
  auto text = (*stream)->ReadAll(1 << 20);
  EXPECT_TRUE(text);
  std::vector<boost::json::object> lines;
  // Splits at line feeds and accepts a last line without one. For "a\nb" the first pass takes "a"
  // and leaves "b"; the second finds no line feed, takes "b" and empties rest.
  for (std::string_view rest = text ? std::string_view(*text) : ""; !rest.empty();) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    // Blank lines and anything else that is not a JSON object are left out.
    if (auto o = ParseJsonObject(line)) lines.push_back(std::move(*o));
  }
  return lines;
}

// The shipped agent host beside the program, run by the system's node with
// no launch file, started for the chosen model: the second turn of a
// session reaches the model with the first, and after a restart of the
// host the session and its turns are still there.
TEST(ShippedHostTest, ASessionsSecondTurnCarriesTheFirstAndOutlivesARestart) {
  // Declared before the host, so the folder and the model server are still there when the host is
  // destroyed.
  testing::TempDir tmp;
  testing::FakeHttpServer model;
  // One answer for each of the three turns, handed out in order.
  ServeChatModel(model, {"记住了，暗号是橙子。", "暗号是橙子。", "还记得：橙子。"});
  fs::create_directories(tmp / "bin");
  // An empty file is enough, since only its location counts: the agent host is looked for beside
  // it.
  std::ofstream(tmp / "bin/Zolvex") << "";
  // The link covers the script's whole folder, so files next to the script are reachable as well.
  fs::create_directory_symlink(fs::path(ZOLVEX_AGENT_HOST_SCRIPT).parent_path(),
                               tmp / "bin/agent-host");
  assistant::Provider chosen;
  chosen.channel_id = "fake-channel";
  chosen.model = "fake-chat";
  chosen.protocol = "chat-completion";
  // With "/v1" as the base, the child's calls arrive at the "/v1/chat/completions" route served
  // above.
  chosen.base_url = model.URL("/v1");
  chosen.api_key = "sk-fake";
  Options o;
  o.data_dir = (tmp / "data").string();
  fs::create_directories(o.data_dir);
  o.env = FixedEnv({{kEnvZolvexAgentIPCDir, (tmp / "ipc").string()}});
  fs::create_directories(tmp / "ipc");
  o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
  o.host_token = [] { return std::string("host-token-2"); };
  o.executable = [&]() -> Result<std::string> { return (tmp / "bin/Zolvex").string(); };
  o.resolve_provider = [chosen] { return std::pair{chosen, std::string()}; };
  o.ready_timeout = std::chrono::seconds(20);
  Host host(std::move(o));
  // Nothing is stored, so the configuration has to come from the shipped runtime beside the
  // program, and it must be usable for a start.
  ASSERT_FALSE(fs::exists(tmp / "data/agent_config.json"));
  ASSERT_TRUE(host.EffectiveConfig().second);
  // The workspace's own address is the model server's: every call back
  // finds no such route there, and the turn goes on in text.
  const std::string ops = model.URL("/api");
  ASSERT_TRUE(host.StartContext(Context::Background(), ops, ""));
  ASSERT_TRUE(host.Running());

  auto first =
      Chat(host, {{"turnId", "aa01"}, {"zadavuId", "z1"}, {"message", "暗号是橙子，记住它"}});
  ASSERT_FALSE(first.empty());
  // The first line of the stream opens the turn and names the session, which the second turn sends
  // back.
  EXPECT_EQ(first.front().at("type").as_string(), "turn_start");
  const std::string session(first.front().at("sessionId").as_string());
  EXPECT_TRUE(session.starts_with("durable:")) << session;
  auto second = Chat(host, {{"turnId", "aa02"},
                            {"zadavuId", "z1"},
                            {"sessionId", session},
                            {"message", "暗号是什么？"}});
  ASSERT_FALSE(second.empty());
  // The last line of the stream carries the complete answer text.
  EXPECT_EQ(second.back().at("text").as_string(), "暗号是橙子。");

  // The calls back to the workspace reach this same server, so only the model route is counted.
  auto asked = [&] {
    std::vector<testing::FakeRequest> out;
    for (const testing::FakeRequest& r : model.Requests()) {
      if (r.path == "/v1/chat/completions") out.push_back(r);
    }
    return out;
  };
  ASSERT_EQ(asked().size(), 2u);
  EXPECT_EQ(asked()[1].Header("Authorization"), "Bearer sk-fake");
  // The first question and its answer precede the new question, which proves that the child sends
  // the session's history and not just the latest message.
  EXPECT_EQ(Conversation(asked()[1]),
            (std::vector<std::string>{"user: 暗号是橙子，记住它", "assistant: 记住了，暗号是橙子。",
                                      "user: 暗号是什么？"}));

  // A new process takes over here, so whatever it knows of the session must have been kept outside
  // the old one's memory.
  ASSERT_TRUE(host.Restart(ops, "", chosen));
  auto history =
      host.Do(Context::Background(), "GET", "/history?zadavuId=z1", "", std::chrono::seconds(5));
  ASSERT_TRUE(history) << history.error().Text();
  auto answer = ParseJsonObject(history->body);
  ASSERT_TRUE(answer) << history->body;
  EXPECT_EQ(answer->at("sessionId").as_string(), session);
  std::vector<std::string> turns;
  for (const boost::json::value& t : answer->at("turns").as_array()) {
    turns.emplace_back(t.at("turnId").as_string());
  }
  EXPECT_EQ(turns, (std::vector<std::string>{"aa01", "aa02"}));
  // No sessionId is sent this time; the zadavuId alone must lead to the stored session.
  Chat(host, {{"turnId", "aa03"}, {"zadavuId", "z1"}, {"message", "还记得吗？"}});
  ASSERT_EQ(asked().size(), 3u);
  // Two finished turns give four messages, and the new question makes five.
  EXPECT_EQ(Conversation(asked()[2]).size(), 5u);
  ASSERT_TRUE(host.StopContext(Context::Background().WithTimeout(std::chrono::seconds(5))));
}

TEST(HostLifecycleTest, NothingConfiguredStartsNothing) {
  testing::TempDir tmp;
  Options o;
  o.data_dir = tmp.path().string();
  o.env = FixedEnv({});
  o.executable = [&]() -> Result<std::string> { return (tmp / "bin/zolvex").string(); };
  Host host(std::move(o));
  // With no command to run, StartContext succeeds quietly, whereas the explicit Launch below
  // reports the missing command.
  EXPECT_TRUE(host.StartContext(Context::Background(), "", ""));
  EXPECT_FALSE(host.Running());
  auto launched = host.Launch("", "", TestProvider());
  ASSERT_FALSE(launched);
  EXPECT_EQ(HostErrorReason(launched.error()), kHostCommandMissing);
}

TEST(ResolveProviderTest, EnvironmentNeedsAllThreeElseTheResolverDecides) {
  // The spaces around the address are deliberate: the result is expected to be trimmed.
  auto env = FixedEnv({{"ZOLVEX_AGENT_BASE_URL", " https://x.example "},
                       {"ZOLVEX_AGENT_API_KEY", "k"},
                       {"ZOLVEX_AGENT_MODEL", "m"}});
  auto [p, reason] = ResolveProvider(env, nullptr);
  EXPECT_EQ(reason, "");
  EXPECT_EQ(p.channel_id, "env");
  EXPECT_EQ(p.channel_name, "环境变量");
  EXPECT_EQ(p.protocol, "chat-completion");
  EXPECT_EQ(p.base_url, "https://x.example");
  EXPECT_EQ(p.model_key, "m");

  // The key is missing, so the two values that are set must be ignored and not mixed with the
  // resolver's provider.
  auto partial = FixedEnv({{"ZOLVEX_AGENT_BASE_URL", "https://x"}, {"ZOLVEX_AGENT_MODEL", "m"}});
  EXPECT_EQ(ResolveProvider(partial, nullptr).second, "model_not_configured");
  auto from_workspace = ResolveProvider(partial, [] {
    assistant::Provider w;
    w.channel_id = "ws";
    return Result<assistant::Provider>(w);
  });
  EXPECT_EQ(from_workspace.first.channel_id, "ws");
  // The reason inside this kind of error is passed on, while an arbitrary error, as in the next
  // case, becomes model_not_configured.
  auto unavailable = ResolveProvider(partial, []() -> Result<assistant::Provider> {
    return Fail(modelcatalog::AssistantUnavailable("credential_missing").ToError());
  });
  EXPECT_EQ(unavailable.second, "credential_missing");
  auto other = ResolveProvider(
      partial, []() -> Result<assistant::Provider> { return Fail("disk on fire"); });
  EXPECT_EQ(other.second, "model_not_configured");
}

// The workspace's provider can change while the host lives (a new model
// configuration), so each resolve asks the workspace again.
TEST(ResolveProviderTest, WorkspaceOptionsAskTheWorkspaceAtEachResolve) {
  EXPECT_FALSE(OptionsForWorkspace("/data", nullptr).resolve_provider);
  int asked = 0;
  Options o = OptionsForWorkspace("/data", [&asked] {
    assistant::Provider w;
    w.channel_id = "ws-" + std::to_string(++asked);
    return Result<assistant::Provider>(w);
  });
  EXPECT_EQ(o.data_dir, "/data");
  ASSERT_TRUE(o.resolve_provider);
  // Building the options must not ask the workspace yet; the counter moves only when the provider
  // is resolved.
  EXPECT_EQ(asked, 0);
  // These options read the real process environment, which could override the workspace and spoil
  // the counts below.
  if (!ProcessEnv()("ZOLVEX_AGENT_BASE_URL").empty()) GTEST_SKIP() << "the environment decides";
  EXPECT_EQ(o.resolve_provider().first.channel_id, "ws-1");
  EXPECT_EQ(o.resolve_provider().first.channel_id, "ws-2");
}

TEST(InstanceProofTest, ShortDigestOfTheNonce) {
  EXPECT_EQ(InstanceProof(""), "");
  // For "abc" this is ba7816bf8f01cfea, the first 16 hex digits of its SHA-256.
  EXPECT_EQ(InstanceProof("abc"), assistant::DigestHex("abc").substr(0, 16));
  EXPECT_EQ(PipeSyntheticBaseURL("/p.sock"),
            "http://pipe-" + assistant::DigestHex("/p.sock").substr(0, 16) + ".invalid");
}

}  // namespace
}  // namespace zolvex::assistantruntime
