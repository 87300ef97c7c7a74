// The chat, steer and cancel routes of the built-in assistant over real
// loopback connections: a real workspace database with the canvas store
// and the turn ledger, a real background worker, and a real agent host
// supervising the scripted stand-in host, whose chat answers stream.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "agents/agentops/credentials.h"
#include "agents/assistantruntime/host.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/store.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "agents/ops/registry.h"
#include "agents/skills/agent_skill_checks.h"
#include "app/handler/agent_access.h"
#include "app/handler/agent_proxy_routes.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/app_error.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/platform/worker.h"
#include "media/mediaread/records.h"
#include "store/database/open.h"
#include "store/model/assistant_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/test_store_database.h"
#include "store/sqldb/record.h"
#include "system/http/server.h"
#include "system/http/test_client.h"
#include "system/localipc/agent_endpoint.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler::assistant_chat_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUser[] = "ws-1";
constexpr char kSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";
// What a detached page gets in place of the stream. The test compares the whole body with it, line
// feed included.
constexpr char kObserverLine[] =
    "{\"type\":\"observer_error\",\"reason\":\"buffered_transport\"}\n";

// A turn's life over the real ledger, with a refusal the test may set in
// place of the ledger's and the holds on relayed turns kept; each turn
// begun is handed to `on_begin`.
class ChatLifecycle final : public assistantturns::TurnLifecyclePort {
 public:
  // The ledger is borrowed. The fixture declares it before the lifecycle, so it is destroyed after
  // it.
  explicit ChatLifecycle(const assistantturns::Service* ledger) : ledger_(ledger) {}
  Result<int64_t> BeginAssistantTurn(const std::string& user, const std::string& zadavu,
                                     const std::string& turn,
                                     const assistantturns::Input& input) const override {
    // A refusal set by the test returns before the ledger is reached, so no turn row is written
    // and `on_begin` does not run.
    if (begin_refusal) return assistantturns::Fail(*begin_refusal);
    auto begun = ledger_->Begin(user, zadavu, turn, input);
    // The callback runs before the caller learns of the turn, so the rows it writes are in the
    // database before the route can go on to the host.
    if (begun && on_begin) on_begin(turn);
    return begun;
  }
  Result<std::optional<int64_t>> BeginAssistantTurnAfterStop(
      const std::string& user, const std::string& zadavu, const std::string& session,
      const std::string& turn, const assistantturns::Input& input,
      std::vector<assistantturns::ContinuationView>* stopping, bool* stop_failed) const override {
    if (begin_refusal) return assistantturns::Fail(*begin_refusal);
    auto begun = ledger_->BeginAfterStop(user, zadavu, session, turn, input, stopping, stop_failed);
    // Two checks are needed: the call may succeed and still hold no value, and then no turn was
    // begun and the callback must not run.
    if (begun && *begun && on_begin) on_begin(turn);
    return begun;
  }
  Status FinalizeAssistantTurn(const std::string& turn) const override {
    return ledger_->Finalize(turn);
  }
  // Holds are counted, not flagged: a turn held twice appears twice and needs two releases. Routes
  // and worker jobs call this off the test's thread, hence the lock.
  void HoldRelayedAssistantTurn(const std::string& turn) override {
    std::lock_guard lock(mu);
    held.insert(turn);
  }
  void ReleaseRelayedAssistantTurn(const std::string& turn) override {
    std::lock_guard lock(mu);
    // Erasing through the iterator takes out one hold, where erasing by value would drop all holds
    // of the turn at once. A release must follow a hold of the same turn, since `find` has to
    // yield an element.
    held.erase(held.find(turn));
  }

  // Set and reset by a test between its requests, with no lock; it must not change while a chat is
  // being answered.
  std::optional<assistantturns::Error> begin_refusal;
  std::function<void(const std::string&)> on_begin;
  std::mutex mu;
  // Guarded by `mu`. Empty means that no stream is being read any more, which several tests take
  // as the sign that a reader has ended.
  std::multiset<std::string> held;

 private:
  const assistantturns::Service* ledger_;
};

// The media checks stood in for: a document attachment is refused with
// the user's message, every other passes, and sources pass as they came.
class ChatMedia final : public assistantturns::TurnMediaPort {
 public:
  Status ValidateAssistantAttachments(
      const std::string&, const std::string&,
      const std::vector<assistantturns::Attachment>& attachments) const override {
    for (const assistantturns::Attachment& a : attachments) {
      // The first document ends the check, so one refused attachment refuses the whole message.
      if (a.kind == "document") return Fail(Error::New("不支持的素材类型: document"));
    }
    return Ok();
  }
  Result<mediaread::MediaResult> RevalidateAssistantNativeSource(
      const Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, const mediaread::MediaSource& source) const override {
    mediaread::MediaResult out;
    out.source = source;
    return out;
  }
  Status RegisterAssistantNativeSource(const Context&, const std::string&, const std::string&,
                                       const std::string&, const std::string&,
                                       const mediaread::MediaSource&) const override {
    return Ok();
  }
};

// The skill checks stood in for: the skill "missing" has no usable
// version, every other pin is named after its id, and one skill is
// installed.
class ChatSkills final : public skills::AgentSkillsPort {
 public:
  // The order of the pins is kept, and one missing skill fails the whole list, so no partly
  // checked list is returned.
  Result<std::vector<skills::Pin>> ValidateAgentSkills(
      std::string_view, const std::vector<skills::Pin>& pins) const override {
    std::vector<skills::Pin> out;
    // Each pin is copied because its name is overwritten: the name comes from this check and not
    // from the caller, so an id of "s1" gives "技能-s1".
    for (skills::Pin pin : pins) {
      if (pin.skill_id == "missing") return Fail(NewAppError(409, "技能版本不可用"));
      pin.skill_name = "技能-" + pin.skill_id;
      out.push_back(std::move(pin));
    }
    return out;
  }
  Result<std::vector<skills::Pin>> InstalledAgentPins(std::string_view) const override {
    // The name and version here are what the relayed turn end must show for "s-installed",
    // whatever name the host's line gives it.
    return std::vector<skills::Pin>{{"s-installed", "v1", "h", "已安装技能", "1.0"}};
  }
  skills::ContextPinValidator ContextValidator(std::string) const override {
    return [](const repository::Repository&, const std::vector<skills::Pin>& pins) {
      return Result<std::vector<skills::Pin>>(pins);
    };
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Both sides of a comparison go through this, so layout does not matter. Text that does not parse
// gets a prefix, which keeps it from equalling any canonical JSON and shows the raw text in the
// failure.
std::string Canon(std::string_view json) {
  auto v = ParseJson(json);
  return v ? WriteCanonicalJson(*v) : "<not json> " + std::string(json);
}

// The lines of a stream, each with its line feed (the last one may lack
// it).
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    // "a\nb" gives "a\n" and "b", and empty text gives no lines. Without the `npos` case, `lf + 1`
    // would wrap to 0, nothing would be removed and the loop would not end.
    const size_t n = lf == std::string_view::npos ? text.size() : lf + 1;
    out.emplace_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// Polls on the calling thread in real time, not by the fixture's fake clock. The condition is
// tried before the deadline is looked at, so one that already holds returns without a sleep.
bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Members are destroyed in reverse order of declaration, so the server goes first, then the router
// and the service it calls into, and the database and directory go after all their users. Keep a
// new member below whatever it borrows.
class AssistantChatTest : public ::testing::Test {
 protected:
  // Everything the routes borrow is set up before the server starts listening. The agent host is
  // not started here: a test calls RunHost itself, and until then the routes find no host.
  void SetUp() override {
    ASSERT_TRUE(repository::CopyStoreDatabase(dir_.path()));
    auto db = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = repository::Repository::New(db_.get(), clock_);
    canvas_ = std::make_shared<const canvas::Service>(
        canvas::Service::New(repo_, nullptr, canvas::AssetLibraryChecks()));
    assistantturns::ServiceOptions lo;
    lo.store = std::shared_ptr<assistantturns::Store>(assistantturns::NewRepositoryStore(repo_));
    lo.clock = &clock_;
    lo.zadavu = canvas_;
    ledger_ = std::make_unique<assistantturns::Service>(std::move(lo));
    worker_.Start();
    lifecycle_ = std::make_unique<ChatLifecycle>(ledger_.get());
    // Each turn begun through the routes gets a finished render at once, so its turn end has an
    // output to report. Turns begun straight on the ledger get none.
    lifecycle_->on_begin = [this](const std::string& turn) { RenderOutput(turn); };
    // Canvas "z1" has the nodes "n1" and "n2". The tests select them and arm continuations on
    // them, and an id such as "ghost" is refused because it is not among them.
    auto saved = canvas_->UpsertUserZadavuProject(
        kUser, R"({"id":"z1","title":"T","revision":0,"nodes":[{"id":"n1","type":"image"},)"
               R"({"id":"n2","type":"image"}]})");
    ASSERT_TRUE(saved) << saved.error().Text();

    service_.data_dir_ = dir_.path().string();
    service_.canvas = canvas_.get();
    service_.turns = ledger_.get();
    service_.turn_lifecycle = lifecycle_.get();
    service_.turn_media = &media_;
    service_.agent_skills = &skills_;
    // False tells the route that no job was started, either because the worker gives no context or
    // because it takes no task. Only jobs that started are counted.
    service_.run_worker_job = [this](std::function<void(const Context&)> job) {
      auto ctx = worker_.GetContext();
      if (!ctx) return false;
      const bool started = worker_.GoTask([job = std::move(job), ctx = *ctx] { job(ctx); });
      if (started) ++stream_jobs_;
      return started;
    };
    service_.repo = &repo_;
    service_.clock = &clock_;
    agentops::EnsureAgentCredentials(dir_.path());

    sessions_ = std::make_shared<UISessionStore>(clock_);
    ui_ = sessions_->Issue(kUser).token;
    // Read anew at each call, so a host published after the server began listening is found, and
    // null means that none is running.
    service_.assistant_host = [this] { return published_.load(); };
    // The port is looked up when the address is asked for, because the server does not exist yet
    // when this function is set.
    service_.api_base_url = [this] {
      return "http://127.0.0.1:" + std::to_string(port()) + "/api";
    };
    router_.Use(RequestCorrelationMiddleware());
    router_.Use(WorkspaceMiddleware({kUser, dir_.path().string()}));
    http::Group& api = router_.NewGroup("/api");
    RegisterLocalApi(api, &service_, {.ui_sessions = sessions_, .assistant_forward_timeout = 10s});
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto server = http::Server::ListenTcp(router_, 0);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }
  // The order matters: open the gate so a held stream can run to its end, let the worker finish
  // its readers, withdraw the host from the routes, and only then stop it.
  void TearDown() override {
    Open(Gate());
    EXPECT_TRUE(worker_.Stop(Context::Background().WithTimeout(20s)));
    published_ = nullptr;
    if (host_) {
      EXPECT_TRUE(host_->Stop());
    }
  }
  // Gives 0 until the server is listening.
  uint16_t port() const { return server_ ? server_->port() : 0; }

  // An ASSERT that fails here leaves only this helper, not the test. The host is then not
  // published, and later chats are answered as if none were running.
  void RunHost() {
    fs::create_directories(dir_ / "ipc");
    assistantruntime::Options o;
    o.data_dir = dir_.path().string();
    o.env = FixedEnv({{kEnvZolvexAgentIPCDir, (dir_ / "ipc").string()}});
    o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    o.executable = [this]() -> Result<std::string> { return (dir_ / "bin/zolvex").string(); };
    o.ready_timeout = 10s;
    o.resolve_provider = [] { return std::make_pair(Provider(), std::string()); };
    host_ = std::make_unique<assistantruntime::Host>(std::move(o));
    // The scripted host reads its answers from script.json and logs what it receives to
    // requests.jsonl. These two files are the test's only channel to it.
    ASSERT_TRUE(host_->WriteConfig(
        "", "/usr/bin/node",
        std::vector<std::string>{ZOLVEX_FAKE_AGENT_HOST, "ok",
                                 "script=" + (dir_ / "script.json").string(),
                                 "requests=" + (dir_ / "requests.jsonl").string()},
        ""));
    ASSERT_TRUE(host_->Launch("", "", Provider()));
    // Published last, after the launch has succeeded, so a route never gets a host that is still
    // starting.
    published_ = host_.get();
  }
  static assistant::Provider Provider() {
    assistant::Provider p;
    p.channel_id = "ch";
    p.model = "m1";
    p.protocol = "chat-completion";
    p.base_url = "https://api.example/v1";
    p.api_key = "sk-test";
    return p;
  }
  // Each call replaces the whole script, so a route scripted earlier is gone unless it is named
  // again.
  void Script(const bj::object& script) {
    const fs::path tmp = dir_ / "script.json.tmp";
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename. Renaming within one directory swaps the file in one step, and the host never
    // reads half a script.
    std::ofstream(tmp) << WriteJson(script);
    fs::rename(tmp, dir_ / "script.json");
  }
  // The chat answered by these pieces of a stream.
  void StreamChat(bj::array chunks, int status = 200) {
    // A string chunk is sent as written, with "{{turnId}}" replaced by the id of the turn being
    // answered. An object chunk such as `waitFor` is an instruction to the host and sends nothing.
    Script({{"POST /chat", bj::object{{"status", status}, {"chunks", std::move(chunks)}}}});
  }
  std::string Gate() const { return (dir_ / "gate").string(); }
  // Creating the file is the signal. It is not removed again, so a gate once opened stays open for
  // the rest of the test.
  static void Open(const std::string& gate) { std::ofstream(gate) << "open"; }
  // A chunk that holds the stream until the gate file appears, so a test can look at the state of
  // a turn between two lines of its answer.
  bj::object WaitForGate() const { return {{"waitFor", Gate()}}; }

  // Reads the log from its start each time. A line caught half written does not parse and is
  // skipped, and a later call picks it up, so this can be polled.
  std::vector<bj::object> HostRequests() {
    std::vector<bj::object> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto o = ParseJsonObject(line)) out.push_back(*o);
    }
    return out;
  }
  std::vector<bj::object> HostRequestsTo(std::string_view url) {
    std::vector<bj::object> out;
    for (bj::object& r : HostRequests()) {
      // Matches by prefix, so "/active" also finds requests with a query string. Log entries that
      // are not requests have no `url` and match none of the paths asked for.
      if (JsonString(r, "url").value_or("").starts_with(url)) out.push_back(std::move(r));
    }
    return out;
  }
  // The body the host got for the last chat.
  bj::object LastChatBody() {
    auto chats = HostRequestsTo("/chat");
    if (chats.empty()) return {};
    // The log keeps the body as a string, hence the second parse. With no chat or an unreadable
    // body the result is an empty object, so a lookup with a default yields "" and the test fails
    // on its own check.
    return ParseJsonObject(JsonString(chats.back(), "body").value_or("")).value_or(bj::object());
  }
  // A turn counts as open while the ledger still gives the host a scope for it. A settled turn, an
  // unknown one and a failed lookup all give false.
  bool TurnOpen(const std::string& turn) {
    auto scope = ledger_->ScopeForHost(kUser, turn);
    return scope && scope->has_value();
  }
  std::string ContinuationState(const std::string& id) {
    auto v = db_->QueryValue("SELECT state FROM assistant_continuations WHERE id = ?", {id});
    return v && *v ? (*v)->AsText() : std::string("<none>");
  }
  // A settled turn of the session with a waiting continuation.
  std::string ArmWaitingContinuation() {
    // The steps build on each other: the turn must exist to be bound to the session, and it is
    // bound and settled before the continuation is armed. Going straight to the ledger skips
    // `on_begin`, so no render is recorded for "ab".
    EXPECT_TRUE(ledger_->Begin(kUser, "z1", "ab", {}));
    EXPECT_TRUE(ledger_->BindDurableSession(kUser, "ab", kSession, false));
    EXPECT_TRUE(ledger_->Finalize("ab"));
    auto armed = ledger_->ArmContinuation(kUser, {"z1", kSession, "ab", "gp-1", "image", {"n1"}});
    EXPECT_TRUE(armed) << armed.error().Text();
    return armed ? armed->row.id : std::string();
  }

  // The video render the turn made, as the history's outputs read it.
  void RenderOutput(const std::string& turn) {
    // Two rows are linked by id. For turn "ab" the task is "task-of-ab", its operation is
    // "op-task-of-ab", and the operation's result names the task while `turn_id` names the turn.
    // The outputs of a turn end are found through this link.
    const std::string task_id = "task-of-" + turn;
    model::Task t;
    t.id = task_id;
    t.user_id = kUser;
    t.type = "timeline_render";
    t.provider = "local";
    t.status = "succeeded";
    t.project_id = "z1";
    t.client_operation_id = "assistant-render:op-" + task_id;
    t.created_at = t.updated_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, t));
    model::AgentOpRecord r;
    r.user_id = kUser;
    r.op_id = "op-" + task_id;
    r.op = "zadavu.timeline.render";
    r.status = "succeeded";
    r.result_json = R"({"taskId":")" + task_id + R"(","zadavuId":"z1"})";
    r.turn_id = turn;
    r.created_at = r.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, r));
  }

  // `Connection: close` asks for one exchange per connection. The length is counted in bytes, so
  // Chinese text in a body is framed correctly.
  static std::string Raw(const std::string& method, const std::string& target,
                         const HeaderList& headers, const std::string& body) {
    std::string raw = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    return raw + "\r\n" + body;
  }
  // Every call opens a new connection to the desktop, so any connection reuse seen in the host's
  // log is the desktop's own doing towards the host.
  http::test::RawResponse Post(const std::string& path, const std::string& body,
                               HeaderList headers = {}) {
    headers.emplace_back("X-Zolvex-Ui-Session", ui_);
    return http::test::Exchange(http::test::ConnectTcp(port()),
                                Raw("POST", "/api/assistant/" + path, headers, body));
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
  repository::Repository repo_;
  std::shared_ptr<const canvas::Service> canvas_;
  std::unique_ptr<assistantturns::Service> ledger_;
  platform::Worker worker_;
  std::unique_ptr<ChatLifecycle> lifecycle_;
  ChatMedia media_;
  ChatSkills skills_;
  // Atomic because jobs are started from the server's threads while the test reads the count.
  std::atomic<int> stream_jobs_{0};
  test::TestService service_{clock_};
  std::shared_ptr<UISessionStore> sessions_;
  std::string ui_;
  std::unique_ptr<assistantruntime::Host> host_;
  // Written by the test's thread and read by the server's. It does not own the host: `host_` does,
  // and this is cleared before that one is stopped.
  std::atomic<assistantruntime::Host*> published_{nullptr};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

std::string Field(const http::test::RawResponse& r, std::string_view key) {
  auto o = ParseJsonObject(r.body);
  return o ? JsonString(*o, key).value_or("<none>") : "<not json> " + r.body;
}

TEST_F(AssistantChatTest, ThePageGetsTheHostsLinesWithOnlyItsOwnTurnEndRewritten) {
  RunHost();
  const std::string delta = "{\"type\":\"delta\",\"text\":\"你好\"}\n";
  const std::string garbage = "not json {\n";
  // The odd spacing and the number 1.50 would not survive a parse and a rewrite, so this line
  // arrives equal only if it is relayed as raw bytes.
  const std::string spaced = "  { \"type\" : \"delta\" , \"n\" : 1.50 }\n";
  // No line feed at the end: the relay must also pass on what is left over when the stream stops
  // in mid-line.
  const std::string tail = "{\"type\":\"after\"}";
  StreamChat({delta, garbage,
              R"({"type":"turn_end","turnId":"other","proposalsInvalidated":true})"
              "\n",
              spaced,
              R"({"type":"turn_end","turnId":"{{turnId}}","proposalsInvalidated":true,)"
              R"("skills":[{"skillId":"s-installed","versionId":"v1","skillName":"伪造"}]})"
              "\n",
              tail});
  // The page sends a `continuationId` of its own and an empty `references` list. Neither may reach
  // the host, while a field the desktop does not know, such as `custom`, must.
  auto answer = Post("chat", R"({"zadavuId":"z1","message":"画一只猫","references":[],)"
                             R"("continuationId":"forged","custom":{"k":1}})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Header("x-zolvex-turn-admission"), "admitted");
  EXPECT_EQ(answer.Header("content-type"), "application/x-ndjson");

  const bj::object sent = LastChatBody();
  const std::string turn = JsonString(sent, "turnId").value_or("");
  // The page named no request id, so the desktop made the turn's id itself.
  EXPECT_EQ(turn.size(), 24u);
  EXPECT_EQ(JsonString(sent, "permissionMode"), "zadavu");
  EXPECT_TRUE(JsonInt(sent, "revisionBefore").has_value());
  EXPECT_FALSE(sent.contains("continuationId"));
  EXPECT_FALSE(sent.contains("references"));
  EXPECT_EQ(Canon(WriteJson(sent.at("custom"))), Canon(R"({"k":1})"));

  auto lines = Lines(answer.body);
  ASSERT_EQ(lines.size(), 6u) << answer.body;
  EXPECT_EQ(lines[0], delta);
  EXPECT_EQ(lines[1], garbage);
  EXPECT_EQ(lines[3], spaced);
  EXPECT_EQ(lines[5], tail);
  // The turn end of another turn is rewritten too: its `proposalsInvalidated` is dropped and its
  // outputs are empty, since nothing is recorded for "other".
  EXPECT_EQ(Canon(lines[2]), Canon(R"({"type":"turn_end","turnId":"other","outputs":[]})"));
  EXPECT_TRUE(lines[2].ends_with("}\n"));
  // For its own turn the flag sent as true comes back false, the output is the render written when
  // the turn began, and the skill's name "伪造" gives way to the installed one, with its version
  // added.
  EXPECT_EQ(Canon(lines[4]),
            Canon(R"({"type":"turn_end","turnId":")" + turn +
                  R"(","proposalsInvalidated":false,"outputs":[{"taskId":"task-of-)" + turn +
                  R"(","kind":"video"}],"skills":[{"skillId":"s-installed","versionId":"v1",)"
                  R"("skillName":"已安装技能","version":"1.0"}]})"));

  // The whole stream was read before the turn was settled.
  EXPECT_FALSE(TurnOpen(turn));
  // Settling and releasing the hold happen on another thread, so `held` is read under its lock.
  std::lock_guard lock(lifecycle_->mu);
  EXPECT_TRUE(lifecycle_->held.empty());
}

// The host's connection is kept from one chat to the next; one the host
// closed while it lay idle is left behind, and the chat after it reaches
// the host once, over a new connection.
TEST_F(AssistantChatTest, ChatsKeepTheHostsConnectionAndLeaveOneItClosed) {
  RunHost();
  const auto chat = [&](bool close_after) {
    bj::object entry{{"status", 200},
                     {"chunks", bj::array{R"({"type":"turn_end","turnId":"{{turnId}}"})"
                                          "\n"}}};
    // Makes the host close its connection after this answer, so the desktop is left keeping a dead
    // one.
    if (close_after) entry["closeAfter"] = true;
    Script({{"POST /chat", std::move(entry)}});
    auto answer = Post("chat", R"({"zadavuId":"z1","message":"hi"})");
    EXPECT_EQ(answer.status, 200) << answer.body;
  };
  chat(false);
  chat(true);
  // The host logs the close. Waiting for that entry makes sure the third chat meets a connection
  // that is already closed, rather than racing with the close.
  ASSERT_TRUE(WaitFor([&] {
    for (const bj::object& r : HostRequests()) {
      if (r.contains("closed")) return true;
    }
    return false;
  }));
  chat(false);
  auto chats = HostRequestsTo("/chat");
  // Exactly three: the third chat had to change connections, and a request delivered twice would
  // show up here as a fourth.
  ASSERT_EQ(chats.size(), 3u);
  std::set<std::string> turns;
  for (const bj::object& c : chats) {
    turns.insert(
        JsonString(ParseJsonObject(JsonString(c, "body").value_or("")).value_or(bj::object()),
                   "turnId")
            .value_or(""));
  }
  EXPECT_EQ(turns.size(), 3u);
  // The first two chats share a connection and the third has a new one.
  EXPECT_EQ(JsonInt(chats[1], "connection"), JsonInt(chats[0], "connection"));
  EXPECT_NE(JsonInt(chats[2], "connection"), JsonInt(chats[1], "connection"));
}

// A chat the host read off a kept connection and then dropped without an
// answer may have begun there: it is never sent again, and the page is
// told the host did not answer.
TEST_F(AssistantChatTest, AChatTheHostReadAndDroppedIsNotSentAgain) {
  RunHost();
  StreamChat({R"({"type":"turn_end","turnId":"{{turnId}}"})"
              "\n"});
  // This chat leaves a kept connection behind, which the next one is then sent over.
  ASSERT_EQ(Post("chat", R"({"zadavuId":"z1","message":"hi"})").status, 200);
  Script({{"POST /chat", bj::object{{"drop", true}}}});
  auto dropped = Post("chat", R"({"zadavuId":"z1","message":"again"})");
  EXPECT_EQ(dropped.status, 503) << dropped.body;
  EXPECT_EQ(Field(dropped, "reason"), "host_unreachable");
  auto chats = HostRequestsTo("/chat");
  ASSERT_EQ(chats.size(), 2u);
  // The same connection shows that the dropped chat did go over the kept one. With only two chats
  // in the log, it was not repeated on a fresh one.
  EXPECT_EQ(JsonInt(chats[1], "connection"), JsonInt(chats[0], "connection"));
  // The host may be running it: the turn stays open.
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  EXPECT_TRUE(TurnOpen(turn));
}

// The host reads the operations list only for a digest it has not seen,
// so the turn names the digest of its own mode's list, never the page's.
TEST_F(AssistantChatTest, TheTurnNamesTheDigestOfItsModesOperationsList) {
  RunHost();
  StreamChat({R"({"type":"turn_end","turnId":"{{turnId}}"})"
              "\n"});
  auto unlisted = Post("chat", R"({"zadavuId":"z1","message":"hi","opsDigest":"forged"})");
  // With no operations registered there is no digest to name, and the page's own value is removed
  // rather than passed on.
  ASSERT_EQ(unlisted.status, 200) << unlisted.body;
  EXPECT_FALSE(LastChatBody().contains("opsDigest"));

  ops::Registry registry(ops::Store(repo_), nullptr);
  auto add = [&](std::string id, bool read_only) {
    ops::Op op;
    op.id = std::move(id);
    op.read_only = read_only;
    op.scope = "zadavu";
    op.assistant_zadavu = true;
    op.handler = [](ops::OpContext&, std::string_view) -> Result<bj::value> {
      return bj::object();
    };
    registry.Register(std::move(op));
  };
  // One reading and one writing operation are the least that makes the read-only list differ from
  // the others.
  add("zadavu.get", true);
  add("zadavu.node.move", false);
  service_.operations = &registry;
  std::set<std::string> digests;
  for (const std::string mode : {"zadavu", "read-only", "full-access"}) {
    SCOPED_TRACE(mode);
    auto answer = Post("chat", R"({"zadavuId":"z1","message":"hi","opsDigest":"forged",)"
                               R"("permissionMode":")" +
                                   mode + R"("})");
    ASSERT_EQ(answer.status, 200) << answer.body;
    const std::string digest = JsonString(LastChatBody(), "opsDigest").value_or("");
    EXPECT_EQ(digest, AssistantOperationsDigest(service_, mode));
    digests.insert(digest);
  }
  // The registry is local to this test while the service lives on in the fixture, so the pointer
  // is cleared before the registry is destroyed.
  service_.operations = nullptr;
  // The read-only list lacks the write; the other two show both.
  EXPECT_EQ(digests.size(), 2u);
}

// After its turn_end the host only keeps the turn in its session (a
// synced write): the desktop settles its side of the turn meanwhile, not
// once the stream has ended.
TEST_F(AssistantChatTest, TheTurnIsSettledOnceItsEndIsRelayedWhileTheHostStillKeepsIt) {
  RunHost();
  StreamChat({R"({"type":"turn_end","turnId":"{{turnId}}","status":"completed"})"
              "\n",
              WaitForGate(), "{\"type\":\"kept\"}\n"});
  // Post returns only with a complete answer, and this stream cannot end before the gate opens.
  // The test therefore drives the socket itself and reads line by line.
  int fd = http::test::ConnectTcp(port());
  ASSERT_TRUE(
      http::test::SendText(fd, Raw("POST", "/api/assistant/chat", {{"X-Zolvex-Ui-Session", ui_}},
                                   R"({"zadavuId":"z1","message":"hi"})")));
  http::test::RawReader reader(fd);
  std::string seen;
  while (seen.find("turn_end") == std::string::npos) {
    auto line = reader.Line();
    ASSERT_TRUE(line) << seen;
    seen += *line;
  }
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  ASSERT_FALSE(turn.empty());
  // The gate is still shut here, so the turn can only have been settled by the relayed turn end
  // and not by the end of the stream.
  EXPECT_TRUE(WaitFor([&] { return !TurnOpen(turn); })) << "settled only after the stream";
  {
    // The stream is still being read.
    std::lock_guard lock(lifecycle_->mu);
    // Settling the turn and releasing its hold are separate events: the hold lasts as long as the
    // stream is read.
    EXPECT_EQ(lifecycle_->held.count(turn), 1u);
  }
  Open(Gate());
  std::string rest = reader.Rest();
  EXPECT_NE(rest.find("\"kept\""), std::string::npos) << rest;
  ::close(fd);
  // The hold may be released a moment after the page has read its last byte, so this is polled
  // rather than checked once.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(lifecycle_->mu);
    return lifecycle_->held.empty();
  }));
}

// A session the host named in a turn_start of this canvas is bound to the
// next turn that names it as the turn opens, and the host is told so (it
// then makes no binding call). A session the host never named here, one
// the page claims bound, and one deleted since are left to the host.
TEST_F(AssistantChatTest, ATurnOpensBoundToASessionTheHostNamedForTheCanvas) {
  RunHost();
  constexpr char kOther[] = "durable:0f8e2d3c-1111-4222-8333-944455557777";
  // Each answer's turn_start names `kSession`, whichever session the page asked for. The result
  // pairs the session the host was told with the one in the turn's row.
  const auto chat = [&](const std::string& session, const std::string& extra = "") {
    StreamChat({R"({"type":"turn_start","turnId":"{{turnId}}","sessionId":")" +
                    std::string(kSession) + "\"}\n",
                R"({"type":"turn_end","turnId":"{{turnId}}","status":"completed"})"
                "\n"});
    auto answer = Post(
        "chat", R"({"zadavuId":"z1","message":"hi","sessionId":")" + session + "\"" + extra + "}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    const bj::object sent = LastChatBody();
    const std::string turn = JsonString(sent, "turnId").value_or("");
    auto bound = db_->QueryValue(
        "SELECT COALESCE(durable_session_id, '') FROM assistant_turns WHERE turn_id = ?", {turn});
    const std::string row = bound && *bound ? (*bound)->AsText() : std::string("<none>");
    return std::make_pair(JsonString(sent, "boundSessionId").value_or(""), row);
  };
  struct Case {
    const char* what;
    std::string session;
    std::string extra;
    std::string told;  // the boundSessionId the host is sent
  };
  // The cases depend on their order. The first chat is sent unbound, but its answer names the
  // session, and that is why the second is bound. Cases one and three also carry a
  // `boundSessionId` from the page, which must be ignored.
  const std::vector<Case> cases = {
      {"before the host named it", kSession,
       R"(,"boundSessionId":")" + std::string(kSession) + "\"", ""},
      {"after the host named it", kSession, "", kSession},
      {"another session the page names", kOther,
       R"(,"boundSessionId":")" + std::string(kOther) + "\"", ""},
      {"the named one again", kSession, "", kSession},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [told, row] = chat(c.session, c.extra);
    EXPECT_EQ(told, c.told);
    // The ledger's row must agree with what the host was told: told it is bound, the host makes no
    // binding call of its own, and nothing else would bind the turn.
    EXPECT_EQ(row, c.told);
  }

  // Deleted through the page, the session is the host's to bind again.
  auto deleted = http::test::Exchange(
      http::test::ConnectTcp(port()),
      Raw("DELETE", std::string("/api/assistant/sessions/") + kSession + "?zadavuId=z1",
          {{"X-Zolvex-Ui-Session", ui_}}, ""));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  auto [told, row] = chat(kSession);
  EXPECT_EQ(told, "");
  EXPECT_EQ(row, "");
}

TEST_F(AssistantChatTest, AStreamWithoutItsTurnEndLeavesTheTurnOpen) {
  RunHost();
  // A line above the parse limit is relayed unread, even one that would
  // end this turn.
  const std::string big = R"({"type":"turn_end","turnId":"{{turnId}}","pad":")" +
                          std::string(size_t{4} << 20, 'x') + "\"}\n";
  StreamChat({"{\"type\":\"delta\"}\n", big,
              R"({"type":"turn_end","turnId":"other"})"
              "\n"});
  // The mode is not the default, so the check of the scope below shows that the turn kept what the
  // message asked for.
  auto answer = Post("chat", R"({"zadavuId":"z1","message":"hi","permissionMode":"read-only"})");
  ASSERT_EQ(answer.status, 200);
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  auto lines = Lines(answer.body);
  ASSERT_EQ(lines.size(), 3u);
  std::string expected = big;
  // The placeholder is 10 characters long. The host fills in the id even in the oversized line, so
  // the expected text needs the same replacement.
  expected.replace(expected.find("{{turnId}}"), 10, turn);
  // Compared as a boolean so that a failure prints 80 characters and not two lines of 4 MiB each.
  EXPECT_TRUE(lines[1] == expected) << lines[1].substr(0, 80);
  // Neither line settles the turn: the oversized one is not parsed, and the other names a
  // different turn.
  EXPECT_TRUE(TurnOpen(turn));
  auto scope = ledger_->ScopeForHost(kUser, turn);
  ASSERT_TRUE(scope && *scope);
  EXPECT_EQ((*scope)->permission_mode, "read-only");
  std::lock_guard lock(lifecycle_->mu);
  EXPECT_TRUE(lifecycle_->held.empty());
}

TEST_F(AssistantChatTest, APageThatLeavesMidStreamDoesNotStopTheTurnsSettling) {
  RunHost();
  // The gate splits the answer: the page leaves after the delta, and the turn end is sent only
  // once it has gone.
  StreamChat({"{\"type\":\"delta\"}\n", WaitForGate(),
              R"({"type":"turn_end","turnId":"{{turnId}}"})"
              "\n"});
  int fd = http::test::ConnectTcp(port());
  ASSERT_TRUE(
      http::test::SendText(fd, Raw("POST", "/api/assistant/chat", {{"X-Zolvex-Ui-Session", ui_}},
                                   R"({"zadavuId":"z1","message":"hi"})")));
  http::test::RawReader reader(fd);
  std::string seen;
  while (seen.find("delta") == std::string::npos) {
    auto line = reader.Line();
    ASSERT_TRUE(line);
    seen += *line;
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  ASSERT_FALSE(turn.empty());
  EXPECT_TRUE(TurnOpen(turn));
  {
    // While its stream is read, the idle-turn reaper spares the turn.
    std::lock_guard lock(lifecycle_->mu);
    EXPECT_EQ(lifecycle_->held.count(turn), 1u);
  }
  Open(Gate());
  // No page is reading any more, so the turn can be settled only if the desktop goes on reading
  // the host's stream by itself.
  EXPECT_TRUE(WaitFor([&] { return !TurnOpen(turn); }));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(lifecycle_->mu);
    return lifecycle_->held.empty();
  }));
}

TEST_F(AssistantChatTest, DetachedObserversGetOneLineWhileTheWorkerSettlesTheTurn) {
  RunHost();
  StreamChat({"{\"type\":\"delta\"}\n", WaitForGate(),
              R"({"type":"turn_end","turnId":"{{turnId}}"})"
              "\n"},
             202);
  // The header value has spaces around it and a capital letter, so this also shows that it is
  // trimmed and matched without regard to case.
  auto answer =
      Post("chat", R"({"zadavuId":"z1","message":"hi"})", {{"X-Zolvex-Observer-Mode", " Detach "}});
  EXPECT_EQ(answer.status, 202);
  EXPECT_EQ(answer.body, kObserverLine);
  EXPECT_EQ(answer.Header("content-type"), "application/x-ndjson; charset=utf-8");
  EXPECT_EQ(answer.Header("x-zolvex-turn-admission"), "admitted");
  // The stream was handed to the worker exactly once. The page already has its whole answer here
  // although the gate is shut.
  EXPECT_EQ(stream_jobs_.load(), 1);
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  EXPECT_TRUE(TurnOpen(turn));
  Open(Gate());
  EXPECT_TRUE(WaitFor([&] { return !TurnOpen(turn); }));
}

TEST_F(AssistantChatTest, ADrainingWorkerEndsTheDetachedReader) {
  RunHost();
  // This file is never created, so the stream cannot end by itself and only the worker's stop can
  // end its reader.
  StreamChat({"{\"type\":\"delta\"}\n", bj::object{{"waitFor", (dir_ / "never").string()}},
              R"({"type":"turn_end","turnId":"{{turnId}}"})"
              "\n"});
  auto answer =
      Post("chat", R"({"zadavuId":"z1","message":"hi"})", {{"X-Zolvex-Observer-Mode", "detach"}});
  ASSERT_EQ(answer.body, kObserverLine);
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  // The stop succeeds within its time only if the reader gives up when its context ends. TearDown
  // stops the worker a second time and expects that to succeed too.
  EXPECT_TRUE(worker_.Stop(Context::Background().WithTimeout(15s)));
  // The turn end was never read, so the turn stays open; its hold is released all the same.
  EXPECT_TRUE(TurnOpen(turn));
  std::lock_guard lock(lifecycle_->mu);
  EXPECT_TRUE(lifecycle_->held.empty());
}

TEST_F(AssistantChatTest, RefusedMessagesChangeNothing) {
  RunHost();
  // Most refused messages below name this continuation's session, so one that got too far would
  // stop it and be seen in its state afterwards.
  const std::string waiting = ArmWaitingContinuation();
  StreamChat({"{\"type\":\"delta\"}\n"});
  // One reference more than the limit of 16. All 17 name the same canvas, so the count is taken
  // before duplicates are merged.
  std::string refs17 = "[";
  for (int i = 0; i < 17; ++i)
    refs17 += std::string(i ? "," : "") + R"({"kind":"zadavu","id":"z1"})";
  refs17 += "]";
  // Left without its closing bracket, which the case that uses it adds.
  std::string ten_assets = "[";
  for (int i = 0; i < 10; ++i) {
    ten_assets +=
        std::string(i ? "," : "") + R"({"kind":"image","assetId":"a)" + std::to_string(i) + "\"}";
  }
  // Ten attachments and seven references are each within 16, but together they make 17, so the
  // limit is on their sum.
  std::string seven = "[";
  for (int i = 0; i < 7; ++i)
    seven += std::string(i ? "," : "") + R"({"kind":"asset","id":"b)" + std::to_string(i) + "\"}";
  seven += "]";
  const std::string sid = std::string(R"("sessionId":")") + kSession + "\"";
  std::string fits = "{" + sid + R"(,"zadavuId":"z1","message":"x","pad":")";
  // The padding fills what is left after the text so far and the two closing characters. With a
  // prefix of n bytes it is 65536 - n - 2 long, which brings the body to exactly 65536.
  fits += std::string(65536 - fits.size() - 2, 'p') + "\"}";
  ASSERT_EQ(fits.size(), 65536u);
  std::string over = fits;
  // The extra byte goes in before the closing quote. The body is 65537 bytes and still valid JSON,
  // so it is refused for its size alone.
  over.insert(over.size() - 2, "p");
  struct Case {
    std::string body;
    int status;
    std::string msg;
  };
  const std::vector<Case> cases = {
      {over, 413, "请求体超过限制"},
      {"not json", 400, "zadavuId 与 message 必填"},
      {R"({"zadavuId":"z1","message":"  "})", 400, "zadavuId 与 message 必填"},
      {R"({"zadavuId":" ","message":"x"})", 400, "zadavuId 与 message 必填"},
      {R"({"zadavuId":"z1","message":"x","requestId":"a:b"})", 400, "requestId 无效"},
      {R"({"zadavuId":"gone","message":"x"})", 404, "画布不存在或不属于当前工作区"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","permissionMode":"admin"})", 400,
       "助手权限无效"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","selectedNodeIds":["n1","ghost"]})", 400,
       "选中的对象不属于当前画布: ghost"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","references":)" + refs17 + "}", 400,
       "一次对话最多引用 16 个资源"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"","attachments":)" + ten_assets +
           R"(],"references":)" + seven + "}",
       400, "一次对话最多引用 16 个资源"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","references":[{"kind":"Asset","id":"a"}]})",
       400, "不支持的引用类型: Asset"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","references":[{"kind":"zadavu","id":"zz"}]})",
       400, "引用的画布不存在或不属于当前工作区"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","attachments":[{"kind":"document"}]})", 400,
       "不支持的素材类型: document"},
      {"{" + sid + R"(,"zadavuId":"z1","message":"x","skills":[{"skillId":"missing"}]})", 409,
       "技能版本不可用"},
  };
  for (const Case& c : cases) {
    auto a = Post("chat", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 120) << " " << a.body;
    EXPECT_EQ(Field(a, "msg"), c.msg) << c.body.substr(0, 120);
    EXPECT_EQ(a.Header("x-zolvex-turn-admission"), "rejected") << c.body.substr(0, 120);
  }
  EXPECT_EQ(ContinuationState(waiting), "waiting");
  // None of the refused messages was sent on: each was stopped before the host was asked.
  EXPECT_TRUE(HostRequestsTo("/chat").empty());

  // Exactly 64 KiB is read, checked and admitted; the waiting
  // continuation stops only now.
  auto admitted = Post("chat", fits);
  EXPECT_EQ(admitted.status, 200) << admitted.body;
  EXPECT_EQ(admitted.Header("x-zolvex-turn-admission"), "admitted");
  EXPECT_EQ(ContinuationState(waiting), "cancelled");
  // A blank message is refused on its own, as above, but is accepted when an attachment comes with
  // it.
  auto attached =
      Post("chat",
           R"({"zadavuId":"z1","message":" ","attachments":[{"kind":"image","resourceId":"r1"}]})");
  EXPECT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(attached.Header("x-zolvex-turn-admission"), "admitted");

  // A ledger refusal keeps its reason and message.
  lifecycle_->begin_refusal = assistantturns::Error{"turn_id_conflict", "这一轮已经存在"};
  auto refused = Post("chat", R"({"zadavuId":"z1","message":"x"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Canon(refused.body),
            Canon(R"({"code":400,"reason":"turn_id_conflict","msg":"这一轮已经存在"})"));
  EXPECT_EQ(refused.Header("x-zolvex-turn-admission"), "rejected");
  lifecycle_->begin_refusal.reset();
}

// What a message costs the store before the host has it: the stop of the
// session's continuations and the turn's row are one commit, and the
// canvas document is read once, by the turn's opening, whatever its size.
TEST_F(AssistantChatTest, AMessageOpensItsTurnInOneCommitReadingTheCanvasOnce) {
  RunHost();
  const std::string waiting = ArmWaitingContinuation();
  // The render rows would be commits of their own and would spoil the count.
  lifecycle_->on_begin = nullptr;
  // No turn end: nothing is settled while the store is watched.
  StreamChat({R"({"type":"turn_start","turnId":"{{turnId}}"})"
              "\n"});
  // Atomic because the hooks run on whichever thread uses the connection, which for the chat is
  // the server's.
  struct Seen {
    std::atomic<int> commits{0};
    std::atomic<int> documents{0};
  } seen;
  {
    // The block ends the test's hold on the session before the chat is sent, while the hooks stay
    // in place on the SQLite connection itself.
    auto session = db_->Acquire();
    ASSERT_TRUE(session);
    sqlite3_commit_hook(
        session->native(),
        [](void* out) {
          ++static_cast<Seen*>(out)->commits;
          // Zero lets the commit go ahead; any other value would make SQLite turn it into a
          // rollback.
          return 0;
        },
        &seen);
    sqlite3_trace_v2(
        session->native(), SQLITE_TRACE_STMT,
        [](unsigned, void* out, void* stmt, void*) {
          const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          const std::string_view text = sql != nullptr ? sql : "";
          // Counts a statement only if it is a SELECT that names both the table and the document's
          // column, so lookups that do not touch the document are left out.
          if (text.starts_with("SELECT") &&
              text.find("zadavu_projects") != std::string_view::npos &&
              text.find("payload_json") != std::string_view::npos) {
            ++static_cast<Seen*>(out)->documents;
          }
          return 0;
        },
        &seen);
  }
  auto answer = Post(
      "chat", std::string(R"({"zadavuId":"z1","message":"x","sessionId":")") + kSession + "\"}");
  {
    auto session = db_->Acquire();
    ASSERT_TRUE(session);
    // Both hooks point at `seen`, which is local to this test. They are taken off before it goes
    // out of scope, since the connection outlives it.
    sqlite3_commit_hook(session->native(), nullptr, nullptr);
    sqlite3_trace_v2(session->native(), 0, nullptr, nullptr);
  }
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string turn = JsonString(LastChatBody(), "turnId").value_or("");
  EXPECT_TRUE(TurnOpen(turn));
  EXPECT_EQ(ContinuationState(waiting), "cancelled");
  EXPECT_EQ(seen.commits.load(), 1);
  EXPECT_EQ(seen.documents.load(), 1);
}

TEST_F(AssistantChatTest, ACanvasWhoseStoredDocumentDoesNotReadIsRefusedAndStopsNothing) {
  RunHost();
  const std::string waiting = ArmWaitingContinuation();
  {
    auto session = db_->Acquire();
    ASSERT_TRUE(session);
    // Written behind the canvas service's back with plain SQL, straight into the stored column.
    ASSERT_EQ(sqlite3_exec(session->native(),
                           "UPDATE zadavu_projects SET payload_json = '{not json' WHERE id = 'z1'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  auto answer = Post(
      "chat", std::string(R"({"zadavuId":"z1","message":"x","sessionId":")") + kSession + "\"}");
  EXPECT_EQ(answer.status, 400) << answer.body;
  EXPECT_NE(answer.body.find("画布数据格式错误"), std::string::npos) << answer.body;
  // Reading the canvas fails before or together with the stop, so a chat that cannot open its turn
  // leaves the session's continuation as it was.
  EXPECT_EQ(ContinuationState(waiting), "waiting");
}

TEST_F(AssistantChatTest, TheTurnHoldsWhatTheMessageNamesAndTheHostsRefusalSettlesIt) {
  RunHost();
  // The reason has spaces around it; the page must get it trimmed.
  Script({{"POST /chat", bj::object{{"status", 413}, {"json", {{"reason", " body_too_large "}}}}}});
  // " z1 " and "z1" name the same canvas once trimmed, so the host is sent a single reference.
  auto too_large =
      Post("chat", R"({"zadavuId":"z1","message":"x","selectedNodeIds":["n2"],)"
                   R"("references":[{"kind":"zadavu","id":" z1 "},{"kind":"zadavu","id":"z1"}],)"
                   R"("skills":[{"skillId":"s1","versionId":"v1","contentHash":")" +
                       std::string(64, 'a') + R"("}]})");
  EXPECT_EQ(too_large.status, 413);
  EXPECT_EQ(
      Canon(too_large.body),
      Canon(R"({"code":413,"reason":"body_too_large","msg":"内置创作助手宿主拒绝了这次对话"})"));
  EXPECT_EQ(too_large.Header("x-zolvex-turn-admission"), "rejected");
  const bj::object sent = LastChatBody();
  EXPECT_EQ(Canon(WriteJson(sent.at("references"))), Canon(R"([{"kind":"zadavu","id":"z1"}])"));
  const std::string turn = JsonString(sent, "turnId").value_or("");
  EXPECT_FALSE(TurnOpen(turn));
  // A settled turn no longer has a scope, but its history can still be read, and that is where the
  // pinned skill is found.
  auto state = ledger_->History(kUser, "z1", turn);
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->skill_pins.size(), 1u);

  // An error whose body is not JSON carries no reason, so the page is told "host_unreachable".
  // Unlike the 413 this counts as admitted, yet the turn is settled as well.
  Script({{"POST /chat", bj::object{{"status", 500}, {"raw", "oops"}}}});
  auto failed = Post("chat", R"({"zadavuId":"z1","message":"x"})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Field(failed, "reason"), "host_unreachable");
  EXPECT_EQ(failed.Header("x-zolvex-turn-admission"), "admitted");
  EXPECT_FALSE(TurnOpen(JsonString(LastChatBody(), "turnId").value_or("")));
}

TEST_F(AssistantChatTest, AnUnconfirmedContinuationStopRefusesTheChat) {
  // RunHost has not been called yet, so the routes find no host.
  auto none = Post("chat", R"({"zadavuId":"z1","message":"x"})");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(Canon(none.body),
            Canon(R"({"code":503,"reason":"host_unreachable","msg":"内置创作助手宿主未运行"})"));

  RunHost();
  const std::string running = ArmWaitingContinuation();
  // The state is set by hand, because a waiting continuation is stopped in the store alone while a
  // running one has to be stopped by the host.
  ASSERT_TRUE(
      db_->Exec("UPDATE assistant_continuations SET state = 'running' WHERE id = ?", {running}));
  // The host accepts the request but reports the continuation as still running, which does not
  // confirm a stop.
  Script({{"POST /cancel",
           bj::object{{"json", bj::object{{"accepted", true}, {"state", "running"}}}}}});
  auto a = Post("chat",
                std::string(R"({"zadavuId":"z1","message":"x","sessionId":")") + kSession + "\"}");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(
      Canon(a.body),
      Canon(
          R"({"code":503,"reason":"continuation_stop_unconfirmed","msg":"未能确认已停止自动继续，请重试。"})"));
  EXPECT_EQ(a.Header("x-zolvex-turn-admission"), "rejected");
  // The attempt leaves its mark even though the chat is refused: the continuation stays in
  // "stopping" and does not fall back to "running".
  EXPECT_EQ(ContinuationState(running), "stopping");
  EXPECT_TRUE(HostRequestsTo("/chat").empty());
}

TEST_F(AssistantChatTest, SteerWidensOnlyTheSessionsBusyTurn) {
  RunHost();
  const std::string session = std::string(R"("sessionId":")") + kSession + "\"";
  struct Case {
    std::string body;
    std::string msg;
  };
  // A steer may not carry a permission mode, a blank session counts as none, and 20001 bytes is
  // one over the limit.
  const std::vector<Case> refused = {
      {"{" + session + R"(,"zadavuId":"z1","message":"x","permissionMode":"zadavu"})",
       "补充消息包含不支持的信息"},
      {R"({"zadavuId":"z1","message":"x","sessionId":"  "})",
       "sessionId 与 message 必填，补充消息不能超过 20000 字节"},
      {"{" + session + R"(,"zadavuId":"z1","message":")" + std::string(20001, 'm') + "\"}",
       "sessionId 与 message 必填，补充消息不能超过 20000 字节"},
      {"{" + session +
           R"(,"zadavuId":"z1","message":"x","references":[{"kind":"Asset","id":"a"}]})",
       "不支持的引用类型: Asset"},
  };
  for (const Case& c : refused) {
    auto a = Post("steer", c.body);
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 100);
    EXPECT_EQ(Field(a, "msg"), c.msg);
  }

  // Nothing to widen: forwarded as read, without asking for the turn.
  const std::string plain = "{" + session + R"(, "zadavuId":"z1","message":"再亮一点"})";
  auto forwarded = Post("steer", plain);
  EXPECT_EQ(forwarded.status, 200) << forwarded.body;
  EXPECT_TRUE(HostRequestsTo("/active").empty());
  ASSERT_EQ(HostRequestsTo("/steer").size(), 1u);
  EXPECT_EQ(JsonString(HostRequestsTo("/steer")[0], "body"), plain);

  ASSERT_TRUE(ledger_->Begin(kUser, "z1", "cd", {}));
  const std::string widen =
      "{" + session +
      R"(,"zadavuId":"z1","message":"x","references":[{"kind":"zadavu","id":"z1"}]})";
  // Each answer fails one condition: the turn is not busy, the session is another one, or no turn
  // id is given. Any one of them is enough for a 409.
  for (const bj::object& active :
       {bj::object{{"sessionId", kSession}, {"turnId", "cd"}, {"busy", false}},
        bj::object{{"sessionId", "durable:other"}, {"turnId", "cd"}, {"busy", true}},
        bj::object{{"sessionId", kSession}, {"turnId", ""}, {"busy", true}}}) {
    Script({{"GET /active", bj::object{{"json", active}}}});
    auto a = Post("steer", widen);
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(Field(a, "msg"), "这一轮已经结束，请发送新消息");
  }
  // Still only the plain steer from before: none of the three refusals was forwarded.
  EXPECT_EQ(HostRequestsTo("/steer").size(), 1u);
  // The session's colon is escaped as %3A in the query.
  EXPECT_EQ(JsonString(HostRequestsTo("/active").back(), "url"),
            "/active?zadavuId=z1&sessionId=durable%3A0f8e2d3c-1111-4222-8333-944455556666");

  Script({{"GET /active",
           bj::object{
               {"json", bj::object{{"sessionId", kSession}, {"turnId", "cd"}, {"busy", true}}}}}});
  auto widened = Post("steer", widen);
  EXPECT_EQ(widened.status, 200) << widened.body;
  auto scope = ledger_->ScopeForHost(kUser, "cd");
  ASSERT_TRUE(scope && *scope);
  // The turn began with no canvases named, so "z1" in its scope comes from the steer.
  EXPECT_EQ((*scope)->zadavu_ids, std::vector<std::string>{"z1"});
  EXPECT_EQ(HostRequestsTo("/steer").size(), 2u);

  // The ledger's refusal to widen keeps its reason; the host hears nothing.
  Script({{"GET /active",
           bj::object{
               {"json", bj::object{{"sessionId", kSession}, {"turnId", "ee"}, {"busy", true}}}}}});
  // Turn "ee" was never begun in the ledger. The host reports it as busy, but the ledger has the
  // last word.
  auto unknown = Post("steer", widen);
  EXPECT_EQ(unknown.status, 400) << unknown.body;
  EXPECT_EQ(Canon(unknown.body),
            Canon(R"({"code":400,"reason":"turn_not_open","msg":"这一轮不存在或已结束"})"));
  EXPECT_EQ(HostRequestsTo("/steer").size(), 2u);
}

TEST_F(AssistantChatTest, CancelNeedsBothIdsOrNeither) {
  RunHost();
  // A session with no request id is refused before the host is asked.
  auto a = Post("cancel", std::string(R"({"zadavuId":"z1","sessionId":")") + kSession + "\"}");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(Field(a, "msg"), "sessionId 与 requestId 无效");
  EXPECT_TRUE(HostRequestsTo("/cancel").empty());
}

TEST_F(AssistantChatTest, OutputsLineKeepsEveryOtherLineByteForByte) {
  // Near misses: a turn end that is cut off, a type that merely starts with the same letters, JSON
  // that is not an object, and an empty line. All must come back unchanged, without a line feed
  // being added.
  for (const std::string line :
       {"{\"type\":\"delta\"}\n", "{\"type\":\"delta\"}", "garbage\n", "[1,2]\n",
        "{\"type\":\"turn_end\"", "{\"type\":\"turn_ends\",\"turnId\":\"t\"}\n", "\n", ""}) {
    EXPECT_EQ(AssistantOutputsLine(line, service_, kUser, "z1", "t"), line);
  }
  // An escaped type is still a turn end; its line gains one line feed.
  const std::string escaped =
      AssistantOutputsLine(R"({"type":"turn\u005fend","turnId":"x","proposalsInvalidated":1})",
                           service_, kUser, "z1", "t");
  EXPECT_EQ(Canon(escaped), Canon(R"({"type":"turn_end","turnId":"x","outputs":[]})"));
  EXPECT_TRUE(escaped.ends_with("}\n"));
  EXPECT_FALSE(escaped.ends_with("\n\n"));
}

}  // namespace
}  // namespace zolvex::handler::assistant_chat_test
