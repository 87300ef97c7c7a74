// The assistant routes over real loopback connections through the real
// route tree: a real workspace database with the canvas store and the turn
// ledger, and a real agent host supervising the scripted stand-in host on a
// private socket.
#include "app/handler/agent_proxy_routes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agents/agentops/client_registry.h"
#include "agents/agentops/credentials.h"
#include "agents/assistantruntime/host.h"
#include "agents/assistantturns/error.h"
#include "agents/assistantturns/production.h"
#include "agents/assistantturns/store.h"
#include "agents/assistantturns/turn_lifecycle.h"
#include "agents/assistantturns/turn_media.h"
#include "agents/ops/generation_orders.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/package.h"
#include "agents/skills/script_run.h"
#include "agents/skills/service.h"
#include "app/handler/agent_access.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/ui_sessions.h"
#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "media/mediaread/records.h"
#include "store/database/open.h"
#include "store/model/assistant_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/test_store_database.h"
#include "store/sqldb/record.h"
#include "system/http/server.h"
#include "system/http/test_client.h"
#include "system/localipc/agent_endpoint.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler::assistant_routes_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The workspace under which most canvases are saved. WorkspaceMiddleware and the issued page
// session both name it, so a canvas saved for it is found by the routes, while one saved for
// "someone-else" or "u2" reads like a canvas that does not exist.
constexpr char kUser[] = "ws-1";
// A session id in the form the ledger binds: "durable:" and a UUID. SessionBindingsFollowTheLedger
// shows "not-durable" refused. Where a test needs a second conversation it uses the same id ending
// in 7777, which tells apart what belongs to one session and what to the whole canvas.
constexpr char kSession[] = "durable:0f8e2d3c-1111-4222-8333-944455556666";

// A turn's life over the real ledger; holds are not kept.
class TestLifecycle final : public assistantturns::TurnLifecyclePort {
 public:
  // The ledger is borrowed and must outlive this object. The fixture declares ledger_ before
  // lifecycle_, so the lifecycle is destroyed first.
  explicit TestLifecycle(const assistantturns::Service* ledger) : ledger_(ledger) {}
  Result<int64_t> BeginAssistantTurn(const std::string& user, const std::string& zadavu,
                                     const std::string& turn,
                                     const assistantturns::Input& input) const override {
    return ledger_->Begin(user, zadavu, turn, input);
  }
  // `stopping` and `stop_failed` are filled by the ledger and pass through untouched, so the route
  // sees exactly what the ledger reports about continuations it still has to stop.
  Result<std::optional<int64_t>> BeginAssistantTurnAfterStop(
      const std::string& user, const std::string& zadavu, const std::string& session,
      const std::string& turn, const assistantturns::Input& input,
      std::vector<assistantturns::ContinuationView>* stopping, bool* stop_failed) const override {
    return ledger_->BeginAfterStop(user, zadavu, session, turn, input, stopping, stop_failed);
  }
  Status FinalizeAssistantTurn(const std::string& turn) const override {
    return ledger_->Finalize(turn);
  }
  void HoldRelayedAssistantTurn(const std::string&) override {}
  void ReleaseRelayedAssistantTurn(const std::string&) override {}

 private:
  const assistantturns::Service* ledger_;
};

// The media checks of the application stood in for: attachments pass,
// sources are recorded and a revalidated one is answered as it came.
class TestMedia final : public assistantturns::TurnMediaPort {
 public:
  Status ValidateAssistantAttachments(
      const std::string&, const std::string&,
      const std::vector<assistantturns::Attachment>&) const override {
    return Ok();
  }
  // Sets nothing but the source and leaves the rest of the result at its defaults. The rehydrate
  // test relies on this: it builds a default MediaResult with the same three source fields and
  // compares the whole JSON.
  Result<mediaread::MediaResult> RevalidateAssistantNativeSource(
      const Context&, const std::string&, const std::string&, const std::string&,
      const std::string&, const mediaread::MediaSource& source) const override {
    mediaread::MediaResult out;
    out.source = source;
    return out;
  }
  Status RegisterAssistantNativeSource(const Context&, const std::string&, const std::string&,
                                       const std::string&, const std::string&,
                                       const mediaread::MediaSource& source) const override {
    // A registration comes in on a server thread while the test thread may read the list, so both
    // sides take this lock.
    std::lock_guard lock(mu);
    sources.push_back(source);
    return Ok();
  }

  // Guards `sources`. Both are public because the test locks the mutex itself before it looks at
  // the list, and mutable because the port's methods are const.
  mutable std::mutex mu;
  mutable std::vector<mediaread::MediaSource> sources;
};

// The skill checks stood in for: pins pass as they came, one skill is
// installed, and the reads of the installed pins are counted.
class TestSkills final : public skills::AgentSkillsPort {
 public:
  // Hands the pins back unchanged, so a refusal seen in a skill test comes from the route or the
  // ledger and not from this check.
  Result<std::vector<skills::Pin>> ValidateAgentSkills(
      std::string_view, const std::vector<skills::Pin>& pins) const override {
    return pins;
  }
  Result<std::vector<skills::Pin>> InstalledAgentPins(std::string_view) const override {
    // Counted so that the history test can show one request reads the catalogue once, however many
    // of its skills lack a pin in the ledger.
    ++catalogue_reads;
    return std::vector<skills::Pin>{{"s-installed", "v1", "h", "已安装技能", "1.0"}};
  }
  skills::ContextPinValidator ContextValidator(std::string) const override {
    // The validator captures nothing, neither this object nor the string it was asked for, so it
    // stays usable for as long as its holder keeps it.
    return [](const repository::Repository&, const std::vector<skills::Pin>& pins) {
      return Result<std::vector<skills::Pin>>(pins);
    };
  }
  mutable std::atomic<int> catalogue_reads{0};
};

// The owner's confirmations and approvals, answered with what they were
// asked; a confirmation of the turn "unbuilt" is not built.
class TestOrders final : public assistantturns::ProductionPort {
 public:
  // Echoes the arguments as JSON, which lets a test see what the route passed on, for example that
  // the proposal id of the path replaced the one in the body, or which approver name was derived
  // from the credential.
  Result<bj::value> ConfirmAssistantProduction(const std::string& user, const std::string& turn,
                                               const assistantturns::ProductionConfirmation& c,
                                               std::string_view approver) const override {
    // The route has to turn this failure into a 503 with the reason "not_available";
    // AgentsCannotApproveOrConfirm checks that with the turn id "unbuilt".
    if (turn == "unbuilt") return Fail(NotBuilt("助手生成确认"));
    bj::array nodes;
    for (const std::string& n : c.node_ids) nodes.emplace_back(n);
    return bj::object{{"user", user},
                      {"turn", turn},
                      {"approvedBy", approver},
                      {"confirmation", bj::object{{"zadavuId", c.zadavu_id},
                                                  {"proposalId", c.proposal_id},
                                                  {"nodeIds", std::move(nodes)}}}};
  }
  Result<bj::value> ApproveGenerationOrder(std::string_view user, std::string_view proposal,
                                           std::string_view approver) const override {
    return bj::object{{"user", user}, {"proposalId", proposal}, {"approvedBy", approver}};
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// JSON as the server writes it (keys sorted), for comparing whole answers.
std::string Canon(const bj::value& v) { return WriteCanonicalJson(v); }
// Text that does not parse comes back behind "<not json> ", which no canonical JSON can start
// with. A comparison with a JSON answer then fails and prints the offending text instead of
// throwing.
std::string Canon(std::string_view json) {
  auto v = ParseJson(json);
  return v ? Canon(*v) : "<not json> " + std::string(json);
}
// The overloads for a literal and for std::string keep the calls unambiguous: a literal alone
// would convert equally well to a string_view and to a bj::value.
std::string Canon(const char* json) { return Canon(std::string_view(json)); }
std::string Canon(const std::string& json) { return Canon(std::string_view(json)); }

// One HTTP answer. `body` stays an empty object when the response is not a JSON object, so checks
// on that case have to look at `raw`.
struct Answer {
  int status = 0;
  bj::object body;
  std::string raw;
  std::string Reason() const { return JsonString(body, "reason").value_or("<none> " + raw); }
  std::string Msg() const { return JsonString(body, "msg").value_or("<none> " + raw); }
  const bj::object& Data() const {
    // Static so that the returned reference outlives the call. A "data" that is absent, null, a
    // string or an array also yields this empty object, which is why the test that lists
    // continuations reads `body` directly.
    static const bj::object empty;
    const bj::value* d = body.if_contains("data");
    return d != nullptr && d->is_object() ? d->get_object() : empty;
  }
};

// A test drives the routes with Call(), sets the scripted host's answers with Script() and reads
// what reached that host with HostRequests(). The routes hold plain pointers to members of this
// fixture, so those members have to live as long as the server does.
class AssistantRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prepared database file has to be in the directory before Open() looks there. A failing
    // ASSERT ends SetUp at once, so the steps below never work on a database that did not open.
    ASSERT_TRUE(repository::CopyStoreDatabase(dir_.path()));
    auto db = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The repository works on the raw pointer and on the fake clock, so both db_ and clock_ have
    // to outlive it and the services made from it.
    repo_ = repository::Repository::New(db_.get(), clock_);
    canvas_ = std::make_shared<const canvas::Service>(
        canvas::Service::New(repo_, nullptr, canvas::AssetLibraryChecks()));
    assistantturns::ServiceOptions lo;
    lo.store = std::shared_ptr<assistantturns::Store>(assistantturns::NewRepositoryStore(repo_));
    lo.clock = &clock_;
    // The ledger gets the same canvas service as the routes, so turns, undo and the routes' own
    // canvas checks see one set of documents.
    lo.zadavu = canvas_;
    ledger_ = std::make_unique<assistantturns::Service>(std::move(lo));
    lifecycle_ = std::make_unique<TestLifecycle>(ledger_.get());
    // Most tests use this canvas "z1" with its single node "n1" without saving one of their own.
    // It needs canvas_, so it comes after the services are made.
    SaveCanvas(kUser, "z1");

    // RegisterLocalApi below is given the address of service_, and tests count on that:
    // ScriptLibrary() sets service_.skills after registration and the routes must still find it.
    service_.data_dir_ = dir_.path().string();
    service_.canvas = canvas_.get();
    service_.turns = ledger_.get();
    service_.turn_lifecycle = lifecycle_.get();
    service_.turn_media = &media_;
    service_.agent_skills = &skill_checks_;
    service_.production = &orders_;
    service_.repo = &repo_;
    service_.clock = &clock_;
    // Credentials are ensured before the tokens are read, since the host token is taken from a
    // file in the data directory.
    agentops::EnsureAgentCredentials(dir_.path());
    owner_ = *agentops::EnsureOwnerToken(dir_.path());
    host_token_ = *ReadFile(dir_ / agentops::kHostTokenFile);

    sessions_ = std::make_shared<UISessionStore>(clock_);
    // The session is issued for kUser, so a request with the headers of UI() acts as the page of
    // the same workspace that owns "z1".
    ui_ = sessions_->Issue(kUser).token;
    // Read anew at each call, so a test can register the routes first and publish a host later. As
    // long as nothing is published the routes get null and answer "host_unreachable".
    service_.assistant_host = [this] { return published_.load(); };
    // Worked out at call time because the port is unknown until the server listens. Tests compare
    // a child's ZOLVEX_OPS_URL with this address, whatever port the request named in its Host
    // header.
    service_.api_base_url = [this] {
      return "http://127.0.0.1:" + std::to_string(port()) + "/api";
    };
    router_.Use(RequestCorrelationMiddleware());
    router_.Use(WorkspaceMiddleware({kUser, dir_.path().string()}));
    http::Group& api = router_.NewGroup("/api");
    // Two seconds keep the "stall" case of the relay test short: the scripted host never answers
    // there, and the route has to give up with a 503 when this timeout ends.
    RegisterLocalApi(api, &service_, {.ui_sessions = sessions_, .assistant_forward_timeout = 2s});
    // Port 0 lets the system choose a free port, so tests running side by side do not compete for
    // one. port() tells which it became.
    auto server = http::Server::ListenTcp(router_, 0);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }
  // The host is withdrawn before it is stopped, so a request arriving meanwhile gets null from
  // assistant_host. Some tests have already stopped the child or never launched it, so Stop() must
  // also succeed with nothing running.
  void TearDown() override {
    published_ = nullptr;
    if (host_) {
      EXPECT_TRUE(host_->Stop());
    }
  }
  // Returns 0 until SetUp has the server listening.
  uint16_t port() const { return server_ ? server_->port() : 0; }

  // The id is pasted into the JSON text as it stands, so it may hold spaces, slashes or accents,
  // as "z 1/é" does, but no quote or backslash. A failed ASSERT here ends this helper, not the
  // calling test.
  void SaveCanvas(const std::string& user, const std::string& id) {
    auto saved = canvas_->UpsertUserZadavuProject(
        user, R"({"id":")" + id + R"(","title":"T","revision":0,"nodes":[{"id":"n1"}]})");
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  // One write of the open turn as the operation journal makes it: the turn
  // guard, the canvas save and the receipt in one transaction.
  void WriteAsTurn(const std::string& turn, const std::string& title) {
    Status written = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      // Runs before the canvas is touched: if the turn is closed or belongs to another canvas, the
      // lambda leaves with that error and nothing below is saved.
      ZX_RETURN_IF_ERROR(ledger_->VerifyOpenTurnInTx(&tx, kUser, turn, "z1"));
      // Rebinds the canvas service to the transaction's repository. Saving through canvas_ itself
      // would not take part in this transaction.
      const canvas::Service c = canvas_->WithRepository(tx);
      ZX_ASSIGN_OR_RETURN(std::string text, c.UserZadavuProject(kUser, "z1"));
      ZX_ASSIGN_OR_RETURN(bj::object doc, ParseJsonObject(text));
      // Changes the title of the first node in the document just read, so the save carries the
      // current revision and the canvas needs at least one node.
      doc["nodes"].as_array()[0].as_object()["title"] = title;
      ZX_ASSIGN_OR_RETURN(canvas::UserDataSummary saved,
                          c.UpsertUserZadavuProject(kUser, WriteJson(doc)));
      // The receipt names the turn, the node and the revision that this save produced. It is
      // inserted on the transaction's connection, so receipt and canvas change are kept or dropped
      // together.
      model::AgentOpRecord r;
      r.user_id = kUser;
      r.op_id = "op-" + title;
      r.op = "zadavu.node.update";
      r.payload_hash = "h";
      r.status = std::string(model::kAgentOpSucceeded);
      r.result_json =
          WriteJson(bj::object{{"zadavuId", "z1"}, {"revision", saved.revision}, {"nodeId", "n1"}});
      r.turn_id = turn;
      r.caller_kind = std::string(model::kCallerAssistant);
      r.created_at = r.updated_at = clock_.Now();
      return sqldb::Insert(tx.conn(), r);
    });
    ASSERT_TRUE(written) << written.error().Text();
  }

  // A host over the scripted stand-in; not yet published to the routes.
  assistantruntime::Host& MakeHost(std::vector<std::string> extra = {}) {
    fs::create_directories(dir_ / "ipc");
    assistantruntime::Options o;
    o.data_dir = dir_.path().string();
    // Directs the private socket into the test's own directory, created just above, so hosts of
    // parallel tests do not meet.
    o.env = FixedEnv({{kEnvZolvexAgentIPCDir, (dir_ / "ipc").string()}});
    // A fixed environment with nothing but PATH, so the variables of the process running the tests
    // do not reach the child through it.
    o.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    o.executable = [this]() -> Result<std::string> { return (dir_ / "bin/zolvex").string(); };
    o.ready_timeout = 10s;
    // Asked each time the host wants the provider, possibly from a server thread, hence the lock.
    // SetProvider() therefore takes effect on a host that already exists, which the restart tests
    // build on.
    o.resolve_provider = [this] {
      std::lock_guard lock(provider_mu_);
      return std::make_pair(provider_, provider_reason_);
    };
    host_ = std::make_unique<assistantruntime::Host>(std::move(o));
    // Three files tie the test to the child: it takes its answers from script.json, appends the
    // requests it gets to requests.jsonl, and writes its environment to env.json.
    std::vector<std::string> args = {
        ZOLVEX_FAKE_AGENT_HOST, "ok", "script=" + (dir_ / "script.json").string(),
        "requests=" + (dir_ / "requests.jsonl").string(), "dump=" + (dir_ / "env.json").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(host_->WriteConfig("", "/usr/bin/node", args, ""));
    return *host_;
  }
  // Kept apart from MakeHost() so that a test can configure or launch a host while the routes
  // still see none.
  void Publish() { published_ = host_.get(); }
  // A published host with a running child.
  void RunHost() {
    // The child is launched before the host is published, so a route finds it running and has no
    // cause to start one itself. Without an earlier SetProvider() the child is launched with an
    // empty provider, which is enough for tests that merely forward.
    MakeHost();
    ASSERT_TRUE(host_->Launch("", "", Provider()));
    Publish();
  }
  // Returns a copy taken under the lock, so the caller can pass it to Launch() or Fingerprint()
  // while another thread resolves the provider.
  assistant::Provider Provider() {
    std::lock_guard lock(provider_mu_);
    return provider_;
  }
  // An empty `reason` means the provider is ready; any other text is what the status route
  // reports. The protocol goes back to "chat-completion" each time, so SetProtocol() has to be
  // called after this.
  void SetProvider(std::string model, std::string reason = "") {
    std::lock_guard lock(provider_mu_);
    provider_.channel_id = "ch";
    provider_.channel_name = "渠道";
    provider_.model = std::move(model);
    provider_.protocol = "chat-completion";
    provider_.base_url = "https://api.example/v1";
    provider_.api_key = "sk-test";
    provider_reason_ = std::move(reason);
  }
  void SetProtocol(std::string protocol) {
    std::lock_guard lock(provider_mu_);
    provider_.protocol = std::move(protocol);
  }
  // Sets the answers by key: "GET /sessions" is a method and path, "health" the probe. An entry
  // may hold "json", "raw", "status", "stall" or "bigString". An empty object returns the host to
  // its default answers.
  void Script(const bj::object& script) {
    const fs::path tmp = dir_ / "script.json.tmp";
    // The temporary stream is closed at the end of this statement, so the text is complete before
    // the rename. The rename swaps the file in one step, and a child reading it meets either the
    // old script or the new one, never half of one.
    std::ofstream(tmp) << WriteJson(script);
    fs::rename(tmp, dir_ / "script.json");
  }
  // Returns the whole log since the test began, oldest first, so a later check has to count the
  // earlier requests too. When no child has written the file the result is empty, and a line that
  // does not parse is left out.
  std::vector<bj::object> HostRequests() {
    std::vector<bj::object> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto o = ParseJsonObject(line)) out.push_back(*o);
    }
    return out;
  }

  // Makes one request on a connection of its own and waits for the answer. `host` fills the Host
  // header only; the connection goes to this server in any case, which is how "evil.example" plays
  // a foreign origin.
  Answer Call(std::string method, std::string target, HeaderList headers = {},
              std::string body = "", std::string host = "127.0.0.1") {
    std::string raw =
        method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
    // A POST or PUT states its length even when it is 0, so an empty body is a real case for the
    // routes. PATCH and DELETE get the header only with a body.
    if (!body.empty() || method == "POST" || method == "PUT") {
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    raw += "\r\n" + body;
    auto res = http::test::Exchange(http::test::ConnectTcp(port()), raw);
    Answer a;
    a.status = res.status;
    a.raw = res.body;
    // An answer that is not a JSON object leaves `body` empty. It is still visible in `raw` and in
    // what Reason() and Msg() return.
    if (auto parsed = ParseJsonObject(res.body)) a.body = *parsed;
    return a;
  }
  // A timeline render the turn started, as its receipt and task record it.
  void RenderOutput(const std::string& turn, const std::string& task_id) {
    model::Task t;
    t.id = task_id;
    t.user_id = kUser;
    t.type = "timeline_render";
    t.provider = "local";
    t.status = "succeeded";
    t.project_id = "z1";
    t.client_operation_id = "assistant-render:op-" + task_id;
    t.created_at = t.updated_at = clock_.Now();
    // If the task cannot be stored, no receipt is written for it.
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

  // A script run of the real skills library that waits until it is
  // cancelled (at most a minute), on the canvas, session and turn given.
  struct BlockingRun {
    std::string marker;
    // This atomic also publishes `cancelled`, which is a plain bool: whoever reads true here may
    // read the outcome, and nobody may read it earlier.
    std::atomic<bool> ended{false};
    bool cancelled = false;  // set before `ended`
    std::jthread thread;
  };
  // The workspace's skills library, with one skill whose script waits;
  // made on first use.
  const skills::Service& ScriptLibrary() {
    if (!script_library_) {
      // SetUp saves no workspace record, so it is added here for the library. ScriptRunRouteTest
      // creates the same record in its own SetUp, and its tests start no blocking runs.
      model::Workspace w;
      w.id = kUser;
      w.name = "main";
      EXPECT_TRUE(repository::Create(repo_, w));
      script_library_.emplace(skills::Service::New(repo_, dir_.path()).WithScriptSandbox(false));
      // The script first writes "up" to the file named by its argument, which tells the test that
      // it is running, and then sleeps for 60 seconds. Unless it is cancelled it outlasts the
      // waits of the tests.
      skills::FileMap files = {
          {"SKILL.md", "---\nname: waits\ndescription: Waits\n---\n# Waits\n"},
          {"scripts/wait.py",
           "import pathlib, sys, time\npathlib.Path(sys.argv[1]).write_text('up')\n"
           "time.sleep(60)\n"},
      };
      auto archive =
          skills::FinalizeSkillArchive(files, skills::ParseSkillPackageMetadata(files["SKILL.md"]));
      EXPECT_TRUE(archive);
      skills::SkillVersionInput input{.archive = std::move(*archive)};
      auto skill = script_library_->CreateSkillFromArchive(kUser, "zip", "", "", input);
      EXPECT_TRUE(skill) << skill.error().Text();
      // The pin names exactly the version created above by skill id, version id and content hash.
      // StartBlockingRun() copies it into each request.
      waiting_pin_ = {skill->id, skill->current_version_id, skill->content_hash};
      service_.skills = &*script_library_;
    }
    return *script_library_;
  }
  // Starts the run and returns once its script runs.
  std::unique_ptr<BlockingRun> StartBlockingRun(std::string zadavu, std::string session,
                                                std::string turn) {
    // Resolved before the thread starts, because the first call fills script_library_ and
    // waiting_pin_, which the request below copies.
    const skills::Service& library = ScriptLibrary();
    auto run = std::make_unique<BlockingRun>();
    // The counter gives each run a marker file of its own, "run-1", "run-2" and so on, so the
    // marker of an earlier run cannot make a later one look started.
    run->marker = (dir_.path() / ("run-" + std::to_string(++runs_started_))).string();
    skills::ScriptRunRequest request;
    request.zadavu_id = std::move(zadavu);
    request.session_id = std::move(session);
    request.turn_id = std::move(turn);
    request.pin = waiting_pin_;
    request.script_path = "scripts/wait.py";
    request.args = {run->marker};
    request.timeout_sec = 60;
    // The unique_ptr is returned to the caller while the thread runs, so the thread gets the
    // address of the object, which stays the same. The request is captured by copy.
    BlockingRun* r = run.get();
    run->thread = std::jthread([&library, r, request] {
      auto result = library.ExecuteSkillScript(Context::Background(), kUser, "", request);
      // Written before `ended` is set, the order EndedCancelled() depends on. A run that failed
      // outright counts as not cancelled.
      r->cancelled = result && result->cancelled;
      r->ended = true;
    });
    // Waits up to 20 seconds for the marker but stops early when the run has already ended, so a
    // script that cannot start is noticed without the full wait.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(run->marker) && !run->ended &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    // An EXPECT rather than an ASSERT, as the function has to return the run in any case: the
    // caller still needs it to join the thread.
    EXPECT_TRUE(std::filesystem::exists(run->marker)) << "the script did not start";
    return run;
  }
  // Whether the run ended cancelled within a few seconds.
  static bool EndedCancelled(BlockingRun& run) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!run.ended && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return run.ended && run.cancelled;
  }
  // Stops every run still waiting, then joins them.
  void StopRuns(std::vector<std::unique_ptr<BlockingRun>>& runs) {
    if (script_library_) script_library_->CancelScriptRuns("", "", "");
    for (auto& run : runs) run->thread.join();
  }

  // The page's session header. With Owner() and HostToken() below it covers the three credentials
  // the tests present; an empty list is an anonymous caller. Each returns a fresh list, so a test
  // may add another's headers to it.
  HeaderList UI() const { return {{"X-Zolvex-Ui-Session", ui_}}; }
  HeaderList Owner() const { return {{"X-Zolvex-Owner", owner_}}; }
  HeaderList HostToken() const { return {{"X-Zolvex-Agent-Token", host_token_}}; }

  // The order of the members matters, as they are destroyed from the last to the first: the server
  // goes before the router, the host and the services its routes point to, and the directory with
  // the database goes last.
  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
  repository::Repository repo_;
  std::shared_ptr<const canvas::Service> canvas_;
  std::unique_ptr<assistantturns::Service> ledger_;
  std::unique_ptr<TestLifecycle> lifecycle_;
  std::optional<skills::Service> script_library_;
  skills::Pin waiting_pin_;
  int runs_started_ = 0;
  TestMedia media_;
  TestSkills skill_checks_;
  TestOrders orders_;
  test::TestService service_{clock_};
  std::shared_ptr<UISessionStore> sessions_;
  std::string ui_;
  std::string owner_;
  std::string host_token_;
  // Guards provider_ and provider_reason_, which the test thread sets and the host's resolver
  // reads.
  std::mutex provider_mu_;
  assistant::Provider provider_;
  // Until SetProvider() is called the host is told that no model is configured, which is the
  // starting point of the tests for a missing model.
  std::string provider_reason_ = "model_not_configured";
  std::unique_ptr<assistantruntime::Host> host_;
  // What the routes see, as opposed to host_, which the test owns. Atomic because server threads
  // load it while the test thread publishes or withdraws the host.
  std::atomic<assistantruntime::Host*> published_{nullptr};
  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

// ---- Status

TEST_F(AssistantRoutesTest, StatusNamesWhyTheAssistantIsUnavailableOrItsModel) {
  // An unavailable assistant is still a 200: the reason stands in the data and not in the HTTP
  // status, so the page can show it.
  Answer none = Call("GET", "/api/assistant/status");
  EXPECT_EQ(none.status, 200) << none.raw;
  EXPECT_EQ(Canon(none.Data()), R"({"available":false,"reason":"host_unreachable"})");

  MakeHost();
  Publish();
  // Asked under "health" instead of "status", which must give the same kind of answer.
  Answer no_model = Call("GET", "/api/assistant/health");
  EXPECT_EQ(Canon(no_model.Data()),
            Canon(R"({"available":false,"reason":"model_not_configured"})"));

  SetProvider("m1");
  // The test launches the child itself, because the status calls here carry no credential and
  // would not start one.
  ASSERT_TRUE(host_->Launch("", "", Provider()));
  Answer healthy = Call("GET", "/api/assistant/status");
  EXPECT_EQ(
      Canon(healthy.Data()),
      Canon(R"({"available":true,"model":{"id":"m1","channelId":"ch","channelName":"渠道"}})"));
  // The Claude, Responses and Gemini kinds serve the assistant as the
  // chat kind does.
  for (const char* protocol : {"claude-api", "responses", "gemini-generate-content"}) {
    SCOPED_TRACE(protocol);
    SetProvider("m1");
    SetProtocol(protocol);
    ASSERT_TRUE(host_->Restart("", "", Provider()));
    // `auto` makes a copy. Data() refers into the Answer returned by Call(), which is gone at the
    // end of this statement, so a reference would dangle.
    auto said = Call("GET", "/api/assistant/status").Data();
    EXPECT_EQ(Canon(said.at("model")),
              Canon(R"({"id":"m1","channelId":"ch","channelName":"渠道"})"))
        << Canon(said);
  }

  // A foreign Host header is refused before anything is said about the assistant, and this refusal
  // carries no "msg".
  Answer foreign = Call("GET", "/api/assistant/status", {}, "", "evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(Canon(foreign.raw), Canon(R"({"code":403,"reason":"forbidden"})"));
}

TEST_F(AssistantRoutesTest, StatusStartsAChildOnlyForACredentialedCaller) {
  SetProvider("m1");
  MakeHost();
  Publish();
  Answer anonymous = Call("GET", "/api/assistant/status");
  EXPECT_EQ(JsonString(anonymous.Data(), "reason"), "host_unreachable") << anonymous.raw;
  // The first call must leave no trace: neither a running child nor a launch under way, even
  // though model and host are both ready to be used.
  EXPECT_FALSE(host_->Running());
  EXPECT_FALSE(host_->GetState().starting);

  // The page's session may start it; the host is given this server's own
  // address, whatever port the request's Host header names.
  Answer page = Call("GET", "/api/assistant/status", UI(), "", "127.0.0.1:1");
  const std::string reason = JsonString(page.Data(), "reason").value_or("");
  // Either outcome is right, since the child may or may not be up by the time the route answers:
  // "host_starting", or no reason at all once it is available.
  EXPECT_TRUE(reason == "host_starting" || reason.empty()) << page.raw;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // The launch goes on in the background, so the test polls. Its 15 seconds exceed the host's
  // ready_timeout of 10, so a launch that fails for good is over before the deadline.
  while (!host_->Probe(Context::Background()).ok && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(host_->Probe(Context::Background()).ok);
  auto env = ParseJsonObject(ReadFile(dir_ / "env.json").value_or(""));
  ASSERT_TRUE(env);
  EXPECT_EQ(JsonString(*env, "ZOLVEX_OPS_URL"),
            "http://127.0.0.1:" + std::to_string(port()) + "/api");
  // Reading needs no credential: the anonymous caller that could not start the child is told that
  // it runs.
  EXPECT_EQ(JsonBool(Call("GET", "/api/assistant/status").Data(), "available"), true);
}

TEST_F(AssistantRoutesTest, AChildLaunchedForAnotherProviderIsRestartedOnceIdle) {
  SetProvider("m1");
  RunHost();
  const pid_t first = host_->PID();
  // The running child was launched for "m1". From here on the resolved provider differs from it,
  // which is what the status route has to notice.
  SetProvider("m2");
  // A busy child still has work for its old model, so it must be kept: the answer names "m1", the
  // model it is serving, and the process id stays the same.
  Script({{"health", bj::object{{"busy", true}, {"model", "m1"}}}});
  Answer busy = Call("GET", "/api/assistant/status", UI());
  EXPECT_EQ(Canon(busy.Data()),
            Canon(R"({"available":false,"reason":"host_busy","model":{"id":"m1"}})"));
  EXPECT_EQ(host_->PID(), first);

  Script({});
  Answer restarting = Call("GET", "/api/assistant/status", UI());
  EXPECT_EQ(JsonString(restarting.Data(), "reason"), "host_starting") << restarting.raw;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Both conditions are needed: a new process id appears before the new child can answer, and a
  // good probe alone might still come from the old one.
  while ((host_->PID() == first || !host_->Probe(Context::Background()).ok) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(host_->PID(), first);
  // The fingerprint shows that the new child was launched for "m2"; a new process id alone would
  // also fit a restart with the old provider.
  EXPECT_EQ(host_->GetState().fingerprint, assistant::Fingerprint(Provider()));
}

// The model the child served is removed: the child stops instead of
// staying behind on a provider the user took away.
TEST_F(AssistantRoutesTest, AChildWhoseModelIsRemovedStops) {
  SetProvider("m1");
  RunHost();
  const pid_t child = host_->PID();
  // Checked before the id is used with kill(), where 0 or a negative number would address a group
  // of processes instead of the child.
  ASSERT_GT(child, 0);
  ASSERT_TRUE(host_->Running());
  SetProvider("", "model_not_configured");
  Answer removed = Call("GET", "/api/assistant/status", UI());
  EXPECT_EQ(Canon(removed.Data()), Canon(R"({"available":false,"reason":"model_not_configured"})"));
  EXPECT_FALSE(host_->Running());
  // Signal 0 sends nothing and merely asks whether the process exists. A child that has ended but
  // has not been waited for would still be found, so this also shows that the host collected it.
  EXPECT_NE(::kill(child, 0), 0) << "the child " << child << " is still there";
}

TEST_F(AssistantRoutesTest, AChildFailingItsProbeIsStartingFor20SecondsAfterItsLaunch) {
  SetProvider("m1");
  RunHost();
  // The child keeps running but fails its probe, so only the time since its launch decides between
  // the two reasons.
  Script({{"health", bj::object{{"ok", false}}}});
  // The host is given no clock here, so the fake clock of the routes is set relative to the launch
  // time the host recorded. The limit is exclusive: 19 seconds still count as starting, exactly 20
  // do not.
  const TimePoint launched = host_->GetState().launched_at;
  clock_.Set(launched + 19s);
  EXPECT_EQ(JsonString(Call("GET", "/api/assistant/status", UI()).Data(), "reason"),
            "host_starting");
  clock_.Set(launched + 20s);
  EXPECT_EQ(JsonString(Call("GET", "/api/assistant/status", UI()).Data(), "reason"),
            "host_unreachable");
  // Being unreachable is a report and no reason to stop the child.
  EXPECT_TRUE(host_->Running());
}

TEST_F(AssistantRoutesTest, RestartNeedsAWritingCallerAndAModel) {
  // The refusals come in a fixed order: first the missing credential, then the missing host, and
  // once a host is published the missing model. Each call here meets one condition more than the
  // one before.
  EXPECT_EQ(Call("POST", "/api/assistant/host/restart").Reason(), "unauthenticated");
  EXPECT_EQ(Call("POST", "/api/assistant/host/restart", UI()).Reason(), "host_unreachable");
  MakeHost();
  Publish();
  Answer no_model = Call("POST", "/api/assistant/host/restart", UI());
  EXPECT_EQ(no_model.status, 503);
  EXPECT_EQ(
      Canon(no_model.raw),
      Canon(R"({"code":503,"reason":"model_not_configured","msg":"助手模型或凭据还没准备好"})"));
  SetProvider("m1");
  // No child was launched before this, so a restart also serves as a first start.
  Answer restarted = Call("POST", "/api/assistant/host/restart", UI());
  EXPECT_EQ(Canon(restarted.Data()), Canon(R"({"restarted":true})")) << restarted.raw;
  EXPECT_TRUE(host_->Running());
}

// ---- The frame

TEST_F(AssistantRoutesTest, ForwardedCallsCarryTheHostProofAndTheEscapedCanvas) {
  // The canvas has to exist, as the route checks it before it forwards. Its id has a space, a
  // slash and a two-byte letter, which all need escaping in a URL.
  SaveCanvas(kUser, "z 1/é");
  SetProvider("m1");
  RunHost();
  Script({{"GET /sessions", bj::object{{"json", bj::object{{"sessions", bj::array{"a"}}}}}}});
  Answer a = Call("GET", "/api/assistant/sessions?zadavuId=z%201%2F%C3%A9", UI());
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(Canon(a.Data()), Canon(R"({"sessions":["a"]})"));
  auto seen = HostRequests();
  ASSERT_EQ(seen.size(), 1u);
  // The id is decoded and then encoded anew: the space arrives as %20 and leaves as "+", while the
  // slash and the accented letter stay percent-encoded.
  EXPECT_EQ(JsonString(seen[0], "url"), "/sessions?zadavuId=z+1%2F%C3%A9");
  const bj::object& headers = seen[0].at("headers").as_object();
  EXPECT_EQ(JsonString(headers, "x-zolvex-agent-token"), host_token_);
  EXPECT_EQ(JsonString(headers, "content-type"), "application/json");
  // The nonce is not known to the test, so it is only required to be present and not empty.
  EXPECT_EQ(JsonString(headers, "x-zolvex-instance-nonce").value_or("").size() > 0, true);
}

TEST_F(AssistantRoutesTest, HostAnswersAreRelayedOrRefusedByTheirShape) {
  SetProvider("m1");
  RunHost();
  // `entry` is the scripted answer to GET /sessions; `status` and `body` are what the route has to
  // make of it. An empty `body` means that the text is not compared as a whole.
  struct Case {
    const char* name;
    bj::object entry;
    int status;
    std::string body;
  };
  // A refusal keeps its status and its own reason, a blank reason becomes "host_unreachable", and
  // text that is not JSON is a 502 even under status 500. For the cap, (4 << 20) - 2 characters
  // and two quotes make exactly 4194304 bytes and pass; one character more does not.
  const std::vector<Case> cases = {
      {"not json", {{"raw", "<html>"}}, 502, ""},
      {"empty", {{"raw", ""}}, 502, ""},
      {"blank reason",
       {{"status", 409}, {"json", bj::object{{"reason", ""}}}},
       409,
       R"({"code":409,"reason":"host_unreachable","msg":"内置创作助手宿主拒绝了该请求"})"},
      {"own reason",
       {{"status", 413}, {"json", bj::object{{"reason", "body_too_large"}}}},
       413,
       R"({"code":413,"reason":"body_too_large","msg":"内置创作助手宿主拒绝了该请求"})"},
      {"refusal not json", {{"status", 500}, {"raw", "oops"}}, 502, ""},
      {"stall",
       {{"stall", true}},
       503,
       R"({"code":503,"reason":"host_unreachable","msg":"内置创作助手宿主未运行"})"},
      {"at the cap", {{"bigString", (4 << 20) - 2}}, 200, ""},
      {"over the cap", {{"bigString", (4 << 20) - 1}}, 502, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({{"GET /sessions", c.entry}});
    Answer a = Call("GET", "/api/assistant/sessions?zadavuId=z1", UI());
    EXPECT_EQ(a.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(Canon(a.raw), Canon(c.body));
    }
    if (c.status == 502) {
      EXPECT_EQ(a.Reason(), "bad_gateway");
      EXPECT_EQ(a.Msg(), "宿主返回的不是合法 JSON");
    }
    // The case at the cap is the only one answered with 200. Its whole string must arrive, without
    // the two quotes that counted towards the limit.
    if (c.status == 200) {
      EXPECT_EQ(a.body.at("data").as_string().size(), size_t(4 << 20) - 2);
    }
  }
}

TEST_F(AssistantRoutesTest, CallersAndCanvasesAreCheckedBeforeTheHost) {
  SetProvider("m1");
  RunHost();
  // The checks are met from the outside in: caller, origin, right to write, then the canvas. Each
  // has its own message, so a refusal tells which check made it.
  Answer nobody = Call("GET", "/api/assistant/sessions?zadavuId=z1");
  EXPECT_EQ(
      Canon(nobody.raw),
      Canon(
          R"({"code":403,"reason":"unauthenticated","msg":"缺少内置 UI 会话凭据或已登记客户端凭据"})"));
  Answer foreign = Call("GET", "/api/assistant/sessions?zadavuId=z1", UI(), "", "evil.example");
  EXPECT_EQ(foreign.Reason(), "forbidden");
  EXPECT_EQ(foreign.Msg(), "内置助手入口只接受本机同源请求");
  // A registered client reads; a read-only one never writes, a client
  // whose token does not match is not one.
  agentops::ClientRegistry clients(dir_ / agentops::kClientRegistryFile);
  auto reader = clients.Register("reader", "read-only");
  ASSERT_TRUE(reader) << reader.error().Text();
  const HeaderList as_reader = {{"X-Zolvex-Client", reader->registration.id},
                                {"Authorization", "Bearer " + reader->token}};
  EXPECT_EQ(Call("GET", "/api/assistant/sessions?zadavuId=z1", as_reader).status, 200);
  // The same credentials that could read a moment ago are refused here because the request would
  // change something.
  Answer write = Call("POST", "/api/assistant/sessions", as_reader, R"({"zadavuId":"z1"})");
  EXPECT_EQ(
      Canon(write.raw),
      Canon(
          R"({"code":403,"reason":"read_only_client","msg":"只读客户端不能通过内置助手发起写操作"})"));
  // A known client id with a wrong token. The id alone gives no access, and the message differs
  // from that of a caller with no credentials.
  Answer forged =
      Call("GET", "/api/assistant/sessions?zadavuId=z1",
           {{"X-Zolvex-Client", reader->registration.id}, {"Authorization", "Bearer x"}});
  EXPECT_EQ(forged.Reason(), "unauthenticated");
  EXPECT_EQ(forged.Msg(), "未登记或凭据无效的 Agent 客户端");
  // Taken after the reader's permitted call. The count must be the same at the end, which shows
  // that none of the canvas refusals below reached the host.
  const size_t before_canvas_checks = HostRequests().size();

  // %20 decodes to a single space, and an id of spaces counts as missing: a 400 and not the 404 of
  // an unknown canvas.
  Answer blank = Call("GET", "/api/assistant/sessions?zadavuId=%20", UI());
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.Msg(), "zadavuId 必填");
  // Another workspace's canvas answers 404 with the message for one that does not exist, so the
  // answer does not reveal that "z9" is there.
  SaveCanvas("someone-else", "z9");
  Answer other = Call("GET", "/api/assistant/history?zadavuId=z9", UI());
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.Msg(), "画布不存在或不属于当前工作区");
  // An empty body reads as {} and lacks the canvas.
  Answer empty = Call("POST", "/api/assistant/sessions", UI());
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Msg(), "zadavuId 必填");
  // A number where a string belongs is reported as a bad body, in contrast to the absent id just
  // above.
  Answer typed = Call("POST", "/api/assistant/sessions", UI(), R"({"zadavuId":5})");
  EXPECT_EQ(typed.Msg(), "请求体不是合法 JSON");
  EXPECT_EQ(HostRequests().size(), before_canvas_checks);
}

TEST_F(AssistantRoutesTest, BodiesUpTo64KiBPassAndLongerOnesAre413) {
  SetProvider("m1");
  RunHost();
  // Builds a body of exactly `size` bytes: the head has 24, the closing quote and brace 2, so for
  // 65536 the pad is 65510 letters long. The size must be at least 26, or the unsigned subtraction
  // would wrap.
  auto body_of = [](size_t size) {
    std::string head = R"({"zadavuId":"z1","pad":")";
    return head + std::string(size - head.size() - 2, 'a') + "\"}";
  };
  Answer fits = Call("POST", "/api/assistant/sessions", UI(), body_of(65536));
  EXPECT_EQ(fits.status, 200) << fits.raw.substr(0, 200);
  Answer over = Call("POST", "/api/assistant/sessions", UI(), body_of(65537));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.Reason(), "invalid_argument");
  EXPECT_EQ(over.Msg(), "请求体超过限制");
  auto seen = HostRequests();
  // Only the body that fits was forwarded, and at its full length; the one of 65537 bytes was
  // refused before the host saw it.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(JsonString(seen[0], "body").value_or("").size(), 65536u);
}

TEST_F(AssistantRoutesTest, SessionDeletionChecksTheIdBeforeTheCanvas) {
  SetProvider("m1");
  RunHost();
  // The session's script run stops with it; another session's runs on.
  std::vector<std::unique_ptr<BlockingRun>> runs;
  // Two runs on one canvas that differ in session and turn, so the deletion can be seen to reach
  // no further than its own session.
  runs.push_back(StartBlockingRun("z1", kSession, "t1"));
  runs.push_back(StartBlockingRun("z1", "durable:0f8e2d3c-1111-4222-8333-944455557777", "t2"));
  // One id holds a dot, the other is 129 characters long. The canvas "missing" does not exist, so
  // a 404 here would mean that the canvas had been checked first.
  for (const std::string& id : {std::string("a.b"), std::string(129, 'a')}) {
    Answer a = Call("DELETE", "/api/assistant/sessions/" + id + "?zadavuId=missing", UI());
    EXPECT_EQ(a.status, 400) << id;
    EXPECT_EQ(a.Msg(), "sessionId 无效");
  }
  // The query wins over the body, which is not read.
  Answer ok = Call("DELETE", std::string("/api/assistant/sessions/") + kSession + "?zadavuId=z1",
                   UI(), R"({"zadavuId":"other"})");
  EXPECT_EQ(ok.status, 200) << ok.raw;
  // Without a query the canvas comes from the body, and the spaces around " z1 " are trimmed off.
  Answer by_body = Call("DELETE", std::string("/api/assistant/sessions/") + kSession, UI(),
                        R"({"zadavuId":" z1 "})");
  EXPECT_EQ(by_body.status, 200) << by_body.raw;
  auto seen = HostRequests();
  // The two bad ids never got to the host. The logged body is composed by the route from the
  // canvas and the session of the path, not copied from the caller's "other".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(JsonString(seen[0], "method"), "DELETE");
  EXPECT_EQ(JsonString(seen[0], "body"),
            std::string(R"({"zadavuId":"z1","sessionId":")") + kSession + "\"}");
  EXPECT_TRUE(EndedCancelled(*runs[0]));
  // Looked at before StopRuns(), which cancels whatever is left and would make this check
  // meaningless.
  EXPECT_FALSE(runs[1]->ended);
  StopRuns(runs);
}

TEST_F(AssistantRoutesTest, HistoryGainsTheLedgerDataAndTrustedSkillNames) {
  SetProvider("m1");
  RunHost();
  assistantturns::Input input;
  input.permission_mode = "read-only";
  // The names and versions in this pin are the ones the page should see for "s-pinned", whatever
  // the host's history says.
  input.skill_pins = {{"s-pinned", "v2", std::string(64, 'b'), "钉住技能", "2.0"}};
  ASSERT_TRUE(ledger_->Begin(kUser, "z1", "abc1", input));
  RenderOutput("abc1", "task-of-abc1");
  // The host's account disagrees with the ledger on purpose: it calls the proposals invalidated,
  // gives the pinned skill another name and claims a version for a skill nobody knows. The entry
  // that is no object checks that odd data passes through.
  bj::object history = {
      {"turns",
       bj::array{
           bj::object{
               {"turnId", "abc1"},
               {"proposalsInvalidated", true},
               {"skills",
                bj::array{
                    bj::object{{"skillId", "s-pinned"}, {"versionId", "v2"}, {"skillName", "编造"}},
                    bj::object{{"skillId", "s-installed"}, {"versionId", "v1"}},
                    bj::object{{"skillId", "s-unknown"}, {"versionId", "v1"}, {"version", "9"}}}}},
           "not an object"}},
      {"active", bj::object{{"turnId", "abc1"},
                            {"skills", bj::array{bj::object{{"skillId", "s-pinned"},
                                                            {"versionId", "v2"}}}}}}};
  Script({{"GET /history", bj::object{{"json", history}}}});
  Answer a = Call("GET", "/api/assistant/history?zadavuId=z1&sessionId=s%201", UI());
  ASSERT_EQ(a.status, 200) << a.raw;
  const bj::object& turn = a.Data().at("turns").as_array()[0].as_object();
  // The ledger's value replaces the host's `true`.
  EXPECT_EQ(turn.at("proposalsInvalidated"), bj::value(false));
  EXPECT_EQ(turn.at("undone"), bj::value(false));
  EXPECT_EQ(turn.at("permissionMode"), bj::value("read-only"));
  EXPECT_TRUE(turn.at("change").is_null());
  EXPECT_EQ(Canon(turn.at("outputs")), Canon(R"([{"taskId":"task-of-abc1","kind":"video"}])"));
  // Three sources in turn: a pinned skill is named by the ledger, an unpinned one by the installed
  // catalogue, and one found in neither keeps its ids and loses the version "9" that only the host
  // had claimed.
  EXPECT_EQ(
      Canon(turn.at("skills")),
      Canon(
          R"([{"skillId":"s-pinned","versionId":"v2","skillName":"钉住技能","version":"2.0"},)"
          R"({"skillId":"s-installed","versionId":"v1","skillName":"已安装技能","version":"1.0"},)"
          R"({"skillId":"s-unknown","versionId":"v1"}])"));
  // No script was proposed in this turn, so the key is left out and not sent as an empty list.
  EXPECT_FALSE(turn.contains("scriptProposals"));
  EXPECT_EQ(a.Data().at("turns").as_array()[1], bj::value("not an object"));
  EXPECT_EQ(
      Canon(a.Data().at("active").at("skills")),
      Canon(R"([{"skillId":"s-pinned","versionId":"v2","skillName":"钉住技能","version":"2.0"}])"));
  // Two skills of the turn are not among its pins, yet the catalogue is read once for the whole
  // request.
  EXPECT_EQ(skill_checks_.catalogue_reads.load(), 1);
  EXPECT_EQ(JsonString(HostRequests().back(), "url"), "/history?zadavuId=z1&sessionId=s+1");

  // A "turns" that is no list stays as it is.
  Script({{"GET /history", bj::object{{"json", bj::object{{"turns", "x"}}}}}});
  EXPECT_EQ(Canon(Call("GET", "/api/assistant/history?zadavuId=z1", UI()).Data()),
            Canon(R"({"turns":"x"})"));
}

TEST_F(AssistantRoutesTest, ANewSessionIntentStopsTheCanvasContinuations) {
  SetProvider("m1");
  RunHost();
  auto saved = canvas_->UpsertUserZadavuProject(
      kUser, R"({"id":"zc","title":"T","revision":0,"nodes":[{"id":"s1","type":"image"},)"
             R"({"id":"s2","type":"image"}]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  // A settled turn of the session that continuations may follow.
  auto source_turn = [&](const std::string& turn) {
    ASSERT_TRUE(ledger_->Begin(kUser, "zc", turn, {}));
    ASSERT_TRUE(ledger_->BindDurableSession(kUser, turn, kSession, false));
    ASSERT_TRUE(ledger_->Finalize(turn));
  };
  // Returns the id of the new continuation. An ASSERT needs a void function, so this lambda uses
  // EXPECT and gives an empty id on failure, for which state_of() finds no row.
  auto arm = [&](std::string turn, std::string proposal, std::string node) {
    auto armed = ledger_->ArmContinuation(
        kUser, {"zc", kSession, std::move(turn), std::move(proposal), "image", {std::move(node)}});
    EXPECT_TRUE(armed) << armed.error().Text();
    return armed ? armed->row.id : std::string();
  };
  // Reads the table directly, so the check does not depend on how a route would present the state.
  auto state_of = [&](const std::string& id) {
    auto v = db_->QueryValue("SELECT state FROM assistant_continuations WHERE id = ?", {id});
    return v && *v ? (*v)->AsText() : std::string("<none>");
  };
  // Nothing in this test submits continuations, so the running state is written by hand to reach
  // the case where the host has to be asked.
  auto set_running = [&](const std::string& id) {
    ASSERT_TRUE(
        db_->Exec("UPDATE assistant_continuations SET state = 'running' WHERE id = ?", {id}));
  };
  // Names another session than the one the continuations belong to: a new intent stops them for
  // the canvas as a whole.
  const std::string body = std::string(R"({"zadavuId":"zc","sessionId":"durable:other"})");

  // A waiting one is cancelled without asking the host.
  source_turn("ab");
  const std::string waiting = arm("ab", "gp-1", "s1");
  ASSERT_EQ(Call("POST", "/api/assistant/sessions/activate", UI(), body).status, 200);
  EXPECT_EQ(state_of(waiting), "cancelled");
  // The one request is the activation itself. A waiting continuation has no turn in the host, so
  // no cancel was sent before it.
  EXPECT_EQ(HostRequests().size(), 1u);

  // A running one is stopped by the host, which must confirm it.
  source_turn("cd");
  const std::string running = arm("cd", "gp-2", "s2");
  set_running(running);
  // The host accepts the cancel but reports the turn as still running. That is no confirmation,
  // and the activation must fail and not go ahead beside the old turn.
  Script({{"POST /cancel",
           bj::object{{"json", bj::object{{"accepted", true}, {"state", "running"}}}}}});
  Answer unconfirmed = Call("POST", "/api/assistant/sessions/activate", UI(), body);
  EXPECT_EQ(
      Canon(unconfirmed.raw),
      Canon(
          R"({"code":503,"reason":"continuation_stop_unconfirmed","msg":"未能确认已停止自动继续，请重试。"})"));
  // The stop stays on record as "stopping", so a later attempt can take it up again.
  EXPECT_EQ(state_of(running), "stopping");
  auto cancels = HostRequests();
  // The first activation and now the cancel. The second activation is not among them, since it was
  // refused before being forwarded.
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(JsonString(cancels[1], "url"), "/cancel");
  auto stop = ParseJsonObject(JsonString(cancels[1], "body").value_or(""));
  ASSERT_TRUE(stop);
  EXPECT_EQ(JsonString(*stop, "zadavuId"), "zc");
  EXPECT_EQ(JsonString(*stop, "sessionId"), kSession);

  // With "stopped" the host confirms. This time a new session is created instead of one being
  // activated, which shows that both routes stop continuations first.
  Script({{"POST /cancel",
           bj::object{{"json", bj::object{{"accepted", true}, {"state", "stopped"}}}}}});
  ASSERT_EQ(Call("POST", "/api/assistant/sessions", UI(), R"({"zadavuId":"zc"})").status, 200);
  EXPECT_EQ(state_of(running), "cancelled");
}

// The ids are made one right after the other on the real clock, so the time alone cannot be
// counted on to tell them apart.
TEST(NewTurnIDTest, TwentyFourHexCharactersThatDiffer) {
  const std::string a = NewTurnID(RealClock());
  const std::string b = NewTurnID(RealClock());
  EXPECT_EQ(a.size(), 24u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

// ---- Runtime routes

TEST_F(AssistantRoutesTest, TheHostOpensReadsAndClosesTurns) {
  // Opening turns is reserved to the host token. The second call has the right token but a foreign
  // Host header, and is refused as well.
  Answer stranger =
      Call("POST", "/api/assistant/runtime/turns", {}, R"({"turnId":"ab","zadavuId":"z1"})");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.Msg(), "仅内置助手宿主可以开启任务");
  Answer remote = Call("POST", "/api/assistant/runtime/turns", HostToken(),
                       R"({"turnId":"ab","zadavuId":"z1"})", "evil.example");
  EXPECT_EQ(remote.status, 403);

  // An unknown key, a missing canvas, a canvas of the wrong type, a cut body and an empty one all
  // get the same answer.
  for (const char* bad :
       {R"({"turnId":"ab","zadavuId":"c","selectedNodeIds":[]})", R"({"turnId":"ab"})",
        R"({"turnId":"ab","zadavuId":5})", R"({"turnId":)", ""}) {
    Answer a = Call("POST", "/api/assistant/runtime/turns", HostToken(), bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.Msg(), "任务启动参数无效");
  }

  // Text after the object is ignored here, unlike in the skill-context route, which refuses a
  // second value after the first.
  Answer opened = Call("POST", "/api/assistant/runtime/turns", HostToken(),
                       R"({"turnId":"ab","zadavuId":"z1"} trailing bytes)");
  ASSERT_EQ(opened.status, 200) << opened.raw;
  // The request named no permission mode; "zadavu" is the one a turn gets then.
  EXPECT_EQ(
      Canon(opened.Data()),
      Canon(
          R"({"permissionMode":"zadavu","turnId":"ab","zadavuId":"z1","open":true,"revision":0})"));

  // Another user's turn reads like a missing one.
  SaveCanvas("u2", "z2");
  ASSERT_TRUE(ledger_->Begin("u2", "z2", "cd", {}));
  // "cd" exists for another user and "ef" does not exist at all. Both give the same status and
  // message, so the host cannot tell them apart.
  for (const char* turn : {"cd", "ef"}) {
    Answer a = Call("GET", std::string("/api/assistant/runtime/turns/") + turn, HostToken());
    EXPECT_EQ(a.status, 403) << turn;
    EXPECT_EQ(a.Msg(), "任务不可恢复");
  }
  // Completing closes the turn but does not remove it: it can still be read, now with `open`
  // false.
  Answer done = Call("POST", "/api/assistant/runtime/turns/ab/complete", HostToken());
  EXPECT_EQ(JsonBool(done.Data(), "open"), false) << done.raw;
  EXPECT_EQ(JsonBool(Call("GET", "/api/assistant/runtime/turns/ab", HostToken()).Data(), "open"),
            false);
}

TEST_F(AssistantRoutesTest, OpeningATurnOnACanvasThatIsNotThereIsNotFound) {
  SaveCanvas("u2", "z2");
  // A canvas that never existed and another user's read alike.
  for (const char* canvas : {"no-such-canvas", "z2"}) {
    SCOPED_TRACE(canvas);
    Answer a = Call("POST", "/api/assistant/runtime/turns", HostToken(),
                    std::string(R"({"turnId":"ab","zadavuId":")") + canvas + R"("})");
    EXPECT_EQ(a.status, 404) << a.raw;
    EXPECT_EQ(a.Reason(), "not_found");
    EXPECT_EQ(a.Msg(), "画布不存在或无权访问");
    // Nothing was opened.
    EXPECT_EQ(Call("GET", "/api/assistant/runtime/turns/ab", HostToken()).status, 403);
  }
}

TEST_F(AssistantRoutesTest, SessionBindingsFollowTheLedger) {
  // A session id the ledger refuses answers its refusal; the turn stays
  // open without a session.
  Answer refused = Call("POST", "/api/assistant/runtime/turns", HostToken(),
                        R"({"turnId":"ab","zadavuId":"z1","sessionId":"not-durable"})");
  // Whether the ledger says 400 or 404 is left to it. What counts is that its own refusal is
  // passed on, not an internal error.
  EXPECT_TRUE(refused.status == 400 || refused.status == 404) << refused.raw;
  EXPECT_FALSE(refused.body.contains("data"));
  EXPECT_NE(refused.Reason(), "internal");
  EXPECT_EQ(JsonBool(Call("GET", "/api/assistant/runtime/turns/ab", HostToken()).Data(), "open"),
            true);

  // The source is read strictly: an unknown key inside it spoils the whole binding, and the turn
  // stays unbound for the next call.
  Answer bad = Call("POST", "/api/assistant/runtime/turns/ab/bind-session", HostToken(),
                    std::string(R"({"sessionId":")") + kSession + R"(","source":{"extra":1}})");
  EXPECT_EQ(bad.Msg(), "会话绑定参数无效");
  Answer bound = Call("POST", "/api/assistant/runtime/turns/ab/bind-session", HostToken(),
                      std::string(R"({"sessionId":")") + kSession + R"(","source":null})");
  EXPECT_EQ(Canon(bound.Data()), Canon(R"({"bound":true})")) << bound.raw;
  {
    std::lock_guard lock(media_.mu);
    // "source":null counts as no source, so the binding succeeds and nothing is registered with
    // the media port.
    EXPECT_TRUE(media_.sources.empty());
  }
  // Once bound, a turn stays with its session. Another valid id is a conflict, answered with 400.
  Answer conflict = Call("POST", "/api/assistant/runtime/turns/ab/bind-session", HostToken(),
                         R"({"sessionId":"durable:0f8e2d3c-1111-4222-8333-944455557777"})");
  EXPECT_EQ(conflict.status, 400) << conflict.raw;
  EXPECT_EQ(conflict.Reason(), "session_binding_conflict");
  EXPECT_EQ(conflict.Msg(), "对话不能转移到其他会话");

  // A source needs a version beside its resource id.
  Answer no_version = Call("POST", "/api/assistant/runtime/turns/ab/native-rehydrate", HostToken(),
                           R"({"source":{"resourceId":"r1"}})");
  EXPECT_EQ(no_version.Msg(), "历史素材参数无效");
  Answer rehydrated = Call(
      "POST", "/api/assistant/runtime/turns/ab/native-rehydrate", HostToken(),
      R"({"sessionId":"s","originTurnId":"o","source":{"resourceId":"r1","version":"v","startMs":5}})");
  // The checked source is answered as the media read's result.
  mediaread::MediaResult expected;
  expected.source.resource_id = "r1";
  expected.source.version = "v";
  expected.source.start_ms = 5;
  EXPECT_EQ(Canon(rehydrated.Data()), Canon(bj::value(mediaread::ToJson(expected))))
      << rehydrated.raw;
}

// ---- Turn actions and generation orders

TEST_F(AssistantRoutesTest, AgentsCannotApproveOrConfirm) {
  const std::string refusal =
      R"({"code":403,"reason":"agent_token_cannot_approve","msg":"Agent 自身的凭据不能批准生成单，请使用工作区 owner 凭据或在 Zolvex 界面确认"})";
  // Both marks of an agent are tried. "c1" is not a registered client, so the mere presence of the
  // client header is enough for the refusal.
  for (const HeaderList& agent : {HeaderList{{"X-Zolvex-Client", "c1"}}, HostToken()}) {
    Answer approve = Call("POST", "/api/assistant/generation-orders/p1/approve", agent);
    EXPECT_EQ(approve.status, 403);
    EXPECT_EQ(Canon(approve.raw), Canon(refusal));
    Answer confirm = Call("POST", "/api/assistant/turns/ab/proposals/p1/production", agent,
                          R"({"zadavuId":"z1"})");
    EXPECT_EQ(Canon(confirm.raw), Canon(refusal));
  }
  // The limit for a proposal id lies between the two calls: 81 characters are refused, 80 pass.
  EXPECT_EQ(
      Call("POST", "/api/assistant/generation-orders/" + std::string(81, 'p') + "/approve", UI())
          .Msg(),
      "生成单标识无效");
  Answer approved =
      Call("POST", "/api/assistant/generation-orders/" + std::string(80, 'p') + "/approve", UI());
  EXPECT_EQ(JsonString(approved.Data(), "approvedBy"), "ui") << approved.raw;

  // The body names a proposal of its own. The path decides, as TestOrders shows by echoing
  // "p-path".
  Answer confirmed = Call("POST", "/api/assistant/turns/ab/proposals/p-path/production", UI(),
                          R"({"zadavuId":"z1","proposalId":"p-body","nodeIds":["n1"]})");
  ASSERT_EQ(confirmed.status, 200) << confirmed.raw;
  EXPECT_EQ(JsonString(confirmed.Data().at("confirmation").as_object(), "proposalId"), "p-path");
  EXPECT_EQ(JsonString(confirmed.Data(), "turn"), "ab");

  // A confirmation the application cannot make yet says so.
  Answer unbuilt = Call("POST", "/api/assistant/turns/unbuilt/proposals/p1/production", UI(),
                        R"({"zadavuId":"z1"})");
  EXPECT_EQ(unbuilt.status, 503) << unbuilt.raw;
  EXPECT_EQ(unbuilt.Reason(), "not_available");

  // The orders are the journal's, of the canvas asked for.
  ops::GenerationOrder order;
  order.order_id = "o1";
  order.proposal_id = "gp-1";
  order.zadavu_id = "z1";
  order.status = "pending";
  order.kind = "image";
  order.pricing = "unknown";
  ASSERT_TRUE(repo_.ImmediateTransaction([&](const repository::Repository& tx) {
    return ops::UpsertGenerationOrderInTx(tx, kUser, order);
  }));
  Answer orders = Call("GET", "/api/assistant/generation-orders?zadavuId=z1", UI());
  ASSERT_EQ(orders.status, 200) << orders.raw;
  ASSERT_EQ(orders.Data().at("orders").as_array().size(), 1u);
  EXPECT_EQ(JsonString(orders.Data().at("orders").at(0).as_object(), "orderId"), "o1");
  EXPECT_EQ(JsonString(orders.Data().at("orders").at(0).as_object(), "zadavuId"), "z1");
  EXPECT_EQ(Call("GET", "/api/assistant/generation-orders?zadavuId=nope", UI()).status, 404);
}

TEST_F(AssistantRoutesTest, UndoAndRunChecksAnswerTheLedgersRefusals) {
  Answer missing = Call("POST", "/api/assistant/turns/ab/undo", UI(), R"({"zadavuId":"z1"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Reason(), "turn_not_found");
  EXPECT_FALSE(missing.body.contains("data"));

  // From here the turn is open and nothing has been undone, so its proposal may be run.
  ASSERT_TRUE(ledger_->Begin(kUser, "z1", "ab", {}));
  EXPECT_EQ(
      Canon(Call("POST", "/api/assistant/turns/ab/proposals/p1/run", UI(), R"({"zadavuId":"z1"})")
                .Data()),
      Canon(R"({"runnable":true})"));
  EXPECT_EQ(
      Call("POST", "/api/assistant/turns/ab/proposals/p.1/run", UI(), R"({"zadavuId":"z1"})").Msg(),
      "生成建议标识无效");
  // The write has to come before Finalize(), since its guard accepts an open turn only. It also
  // gives the undo something to take back.
  WriteAsTurn("ab", "changed");
  ASSERT_TRUE(ledger_->Finalize("ab"));
  // The undone turn's script run stops; another turn's runs on.
  std::vector<std::unique_ptr<BlockingRun>> runs;
  // Both runs share the canvas and the session and differ only in the turn, so the undo is seen to
  // stop runs by turn.
  runs.push_back(StartBlockingRun("z1", kSession, "ab"));
  runs.push_back(StartBlockingRun("z1", kSession, "cd"));
  Answer undone = Call("POST", "/api/assistant/turns/ab/undo", UI(), R"({"zadavuId":"z1"})");
  ASSERT_EQ(undone.status, 200) << undone.raw;
  EXPECT_TRUE(undone.Data().at("revision").is_int64());
  EXPECT_TRUE(EndedCancelled(*runs[0]));
  EXPECT_FALSE(runs[1]->ended);
  StopRuns(runs);
  Answer again = Call("POST", "/api/assistant/turns/ab/undo", UI(), R"({"zadavuId":"z1"})");
  EXPECT_EQ(again.status, 409) << again.raw;
  // The second undo gets the ledger's specific reason, not the general "conflict".
  EXPECT_NE(again.Reason(), "conflict");
  // The same request was runnable while the turn stood; after the undo its proposals are void.
  Answer run =
      Call("POST", "/api/assistant/turns/ab/proposals/p1/run", UI(), R"({"zadavuId":"z1"})");
  EXPECT_EQ(run.status, 409);
  EXPECT_EQ(run.Reason(), "turn_undone");
}

// ---- Lifecycle

TEST_F(AssistantRoutesTest, OnlyTheOwnerConfiguresStartsAndStopsTheHost) {
  // A page session may use and restart the assistant but not start or stop the host; that takes
  // the owner's token.
  for (const char* path : {"/api/assistant/host/start", "/api/assistant/host/stop"}) {
    EXPECT_EQ(Call("POST", path, UI()).status, 403) << path;
  }
  EXPECT_EQ(Call("GET", "/api/assistant/host/config").status, 403);
  // The owner passes the credential check and then meets the missing host, so the status turns
  // from 403 to 503.
  Answer absent = Call("GET", "/api/assistant/host/config", Owner());
  EXPECT_EQ(Canon(absent.raw),
            Canon(R"({"code":503,"reason":"host_unreachable","msg":"内置创作助手宿主未运行"})"));

  MakeHost();
  Publish();
  // The config text as MakeHost() wrote it, compared after the refused changes to show that none
  // of them touched the file.
  const std::string stored = ReadFile(dir_ / "agent_config.json").value_or("");
  // A command must be a full path to something executable. "node" is no full path, /etc/passwd is
  // one but cannot be executed, and the third body is cut JSON.
  Answer relative = Call("PUT", "/api/assistant/host/config", Owner(), R"({"hostCommand":"node"})");
  EXPECT_EQ(relative.status, 400);
  EXPECT_EQ(relative.Msg(), "请求体无效");
  EXPECT_EQ(
      Call("PUT", "/api/assistant/host/config", Owner(), R"({"hostCommand":"/etc/passwd"})").status,
      400);
  EXPECT_EQ(Call("PUT", "/api/assistant/host/config", Owner(), "{").status, 400);
  EXPECT_EQ(ReadFile(dir_ / "agent_config.json").value_or(""), stored);

  Answer config = Call("GET", "/api/assistant/host/config", Owner());
  EXPECT_EQ(JsonBool(config.Data(), "configured"), true) << config.raw;
  EXPECT_EQ(JsonBool(config.Data(), "supervisorRunning"), false);
  // The config can be read with no child running, and it tells why one could not be started.
  EXPECT_EQ(JsonString(config.Data().at("provider").as_object(), "reason"), "model_not_configured");

  Answer not_ready = Call("POST", "/api/assistant/host/start", Owner());
  EXPECT_EQ(
      Canon(not_ready.raw),
      Canon(R"({"code":503,"reason":"model_not_configured","msg":"助手模型或凭据还没准备好"})"));
  SetProvider("m1");
  Answer started = Call("POST", "/api/assistant/host/start", Owner(), "", "127.0.0.1:1");
  ASSERT_EQ(started.status, 200) << started.raw;
  // The process id is sent as a string, hence the conversion before the comparison.
  EXPECT_EQ(JsonString(started.Data(), "pid"), std::to_string(host_->PID()));
  EXPECT_NE(host_->PID(), 0);
  auto env = ParseJsonObject(ReadFile(dir_ / "env.json").value_or(""));
  ASSERT_TRUE(env);
  EXPECT_EQ(JsonString(*env, "ZOLVEX_OPS_URL"),
            "http://127.0.0.1:" + std::to_string(port()) + "/api");
  Answer provider = Call("GET", "/api/assistant/host/config", Owner());
  // The answer says that a key is set and does not contain the key itself.
  EXPECT_EQ(Canon(provider.Data().at("provider")),
            Canon(R"({"model":"m1","channelId":"ch","protocol":"chat-completion",)"
                  R"("baseUrl":"https://api.example/v1","hasKey":true,"reason":""})"));
  EXPECT_EQ(JsonBool(provider.Data(), "supervisorRunning"), true);

  EXPECT_EQ(Canon(Call("POST", "/api/assistant/host/stop", Owner()).Data()),
            Canon(R"({"stopped":true})"));
  EXPECT_FALSE(host_->Running());

  // An executable named by its full path is taken as it is; {} falls back
  // to no command.
  const fs::path script = dir_ / "host.sh";
  // The stream is closed at the end of this statement, and the mode then makes the file
  // executable, which the route demands of a command. The script is never run here; only its path
  // is stored.
  std::ofstream(script) << "#!/bin/sh\n";
  ::chmod(script.c_str(), 0700);
  Answer put = Call("PUT", "/api/assistant/host/config", Owner(),
                    R"({"model":"m","hostCommand":")" + script.string() + R"(","hostArgs":["a"]})");
  EXPECT_EQ(Canon(put.Data()), Canon(R"({"config":{"model":"m","hostCommand":")" + script.string() +
                                     R"(","hostArgs":["a"]}})"));
  ASSERT_EQ(Call("PUT", "/api/assistant/host/config", Owner(), "{}").status, 200);
  // With "{}" stored there is no command left, so the start fails although the model is ready.
  Answer missing = Call("POST", "/api/assistant/host/start", Owner());
  EXPECT_EQ(missing.Reason(), "host_command_missing");
  EXPECT_EQ(missing.status, 503);
}

// ---- Skill context, script runs and settings

TEST_F(AssistantRoutesTest, TheHostReadsAndChangesASessionsSkills) {
  const std::string base = "/api/assistant/runtime/canvases/z1/skill-context";
  const std::string query = std::string("?sessionId=") + kSession;
  Answer stranger = Call("GET", base + query);
  // A call without credentials and one with the page's session are refused alike: this address
  // belongs to the host, and the page has one of its own.
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.Msg(), "仅内置助手宿主可以管理技能状态");
  EXPECT_EQ(Call("POST", base, UI(), "{}").Msg(), "仅内置助手宿主可以管理技能状态");

  Answer first = Call("GET", base + query, HostToken());
  ASSERT_EQ(first.status, 200) << first.raw;
  // A session without any skill state reads as revision 0, so the first change can state an
  // expected revision like each later one.
  EXPECT_EQ(JsonInt(first.Data(), "revision"), 0);
  EXPECT_EQ(JsonString(first.Data(), "lifecycle"), "active");

  const std::string pin = R"({"skillId":"s1","versionId":"v1","contentHash":")" +
                          std::string(64, 'a') + R"(","skillName":"分镜","version":"1.0"})";
  // The change carries the revision it was based on and a request id. The first guards against
  // overwriting newer state, the second lets a repeat be recognised.
  const std::string activate = std::string(R"({"sessionId":")") + kSession +
                               R"(","action":"activate","expectedRevision":0,"requestId":"r1",)" +
                               R"("pins":[)" + pin + "]}";
  // Blanks and a line break after the object are accepted; further JSON is not, as the refused
  // bodies below show.
  Answer changed = Call("POST", base, HostToken(), activate + "  \n");
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(JsonInt(changed.Data(), "revision"), 1);
  EXPECT_EQ(changed.Data().at("activePins").as_array().size(), 1u);

  // The same request again answers the same context; a stale revision
  // under a new request id is the ledger's conflict.
  EXPECT_EQ(Canon(Call("POST", base, HostToken(), activate).Data()), Canon(changed.Data()));
  std::string stale = activate;
  // The quotes belong to the search text, so exactly the request id is replaced. The copy still
  // expects revision 0 while the context is at 1.
  stale.replace(stale.find("\"r1\""), 4, "\"r2\"");
  Answer conflict = Call("POST", base, HostToken(), stale);
  EXPECT_EQ(conflict.status, 409) << conflict.raw;
  EXPECT_EQ(conflict.Reason(), "skill_context_revision_conflict");

  // Bodies the strict reading refuses: nothing changes.
  std::string big = std::string(R"({"sessionId":")") + kSession + R"(","requestId":")";
  big += std::string(16385 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 16385u);
  // In turn: an unknown key, a second object after the first, an unknown key inside a pin, a pin
  // that is no object, a number sent as text, a cut body and one that is too long.
  for (const std::string& bad :
       {std::string(R"({"zadavuId":"z1"})"), activate + R"({"action":"clear"})",
        std::string(R"({"pins":[{"skillId":"s1","extra":1}]})"), std::string(R"({"pins":["s1"]})"),
        std::string(R"({"expectedRevision":"1"})"), std::string(R"({"sessionId":)"), big}) {
    Answer a = Call("POST", base, HostToken(), bad);
    EXPECT_EQ(a.status, 400) << bad.substr(0, 80);
    EXPECT_EQ(a.Reason(), "invalid_argument") << bad.substr(0, 80);
    EXPECT_EQ(a.Msg(), "技能状态参数无效") << bad.substr(0, 80);
  }
  // An activation from loading a skill has to name its turn, must have the action "activate" and
  // knows no other origin. Each body breaks one of these and gets the message for loading.
  for (const char* bad : {R"({"origin":"skill_load","turnId":"ab","action":"refresh"})",
                          R"({"origin":"skill_load","action":"activate"})",
                          R"({"origin":"other","turnId":"ab","action":"activate"})"}) {
    EXPECT_EQ(Call("POST", base, HostToken(), bad).Msg(), "技能加载参数无效") << bad;
  }
  // After all the refusals the context is still at the revision of the one accepted change.
  EXPECT_EQ(JsonInt(Call("GET", base + query, HostToken()).Data(), "revision"), 1);

  // A turn names the canvas it works on.
  SaveCanvas(kUser, "z2");
  // This turn is bound to the same session but works on "z2", while the requests below address
  // "z1". The session alone must not let it through, neither for reading nor for a change.
  ASSERT_TRUE(ledger_->Begin(kUser, "z2", "cd", {}));
  ASSERT_TRUE(ledger_->BindDurableSession(kUser, "cd", kSession, false));
  Answer elsewhere = Call("GET", base + query + "&turnId=cd", HostToken());
  EXPECT_EQ(elsewhere.status, 403) << elsewhere.raw;
  EXPECT_EQ(elsewhere.Msg(), "画布不匹配");
  Answer moved =
      Call("POST", base, HostToken(),
           std::string(R"({"sessionId":")") + kSession +
               R"(","action":"refresh","expectedRevision":1,"requestId":"r3","turnId":"cd"})");
  EXPECT_EQ(moved.Msg(), "画布不匹配");
  Answer unknown = Call("GET", base + query + "&turnId=zz", HostToken());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Reason(), "turn_not_found");

  // The skill-loading activation of the session's own open turn.
  ASSERT_TRUE(ledger_->Begin(kUser, "z1", "ab", {}));
  ASSERT_TRUE(ledger_->BindDurableSession(kUser, "ab", kSession, false));
  Answer bound = Call("GET", base + query + "&turnId=ab", HostToken());
  EXPECT_EQ(JsonInt(bound.Data(), "revision"), 1) << bound.raw;
  // The same pin is already active, yet the change is accepted under a new request id and raises
  // the revision from 1 to 2.
  Answer loaded = Call("POST", base, HostToken(),
                       std::string(R"({"sessionId":")") + kSession +
                           R"(","action":"activate","expectedRevision":1,"requestId":"r4",)" +
                           R"("turnId":"ab","origin":"skill_load","pins":[)" + pin + "]}");
  ASSERT_EQ(loaded.status, 200) << loaded.raw;
  EXPECT_EQ(JsonInt(loaded.Data(), "revision"), 2);
}

TEST_F(AssistantRoutesTest, ThePagesSkillContextGoesToTheHost) {
  const std::string base = "/api/assistant/canvases/z1/skill-context";
  // The canvas passes its check here, and then there is no host to forward to.
  EXPECT_EQ(Call("GET", base + "?sessionId=s", UI()).Reason(), "host_unreachable");
  // No provider is set: forwarding needs a running child, not a configured model.
  RunHost();
  EXPECT_EQ(Call("GET", "/api/assistant/canvases/nope/skill-context?sessionId=s", UI()).status,
            404);
  EXPECT_EQ(Call("GET", base + "?sessionId=s").Reason(), "unauthenticated");

  Answer read = Call("GET", base + "?sessionId=a%20b%26c", UI());
  EXPECT_EQ(read.status, 200) << read.raw;
  // Unknown keys are dropped here without a refusal, unlike in the host's own route, which is
  // strict about them.
  Answer changed =
      Call("POST", base, UI(),
           R"({"sessionId":"s","action":"clear","requestId":"r","extra":1,"expectedRevision":3})");
  EXPECT_EQ(changed.status, 200) << changed.raw;
  // Only part of the fields is given. The forwarded body must fill in the rest with an empty
  // string or 0, in the object and in the pin.
  Answer with_pins =
      Call("POST", base, UI(),
           R"({"sessionId":"s","pins":[{"skillId":"s1","versionId":"v1","other":2}]})");
  EXPECT_EQ(with_pins.status, 200) << with_pins.raw;
  EXPECT_EQ(Call("POST", base, UI(), R"({"pins":"s1"})").status, 400);

  std::vector<bj::object> seen = HostRequests();
  // Three of the calls went through. Those with an unknown canvas, without credentials or with
  // malformed pins are not in the log.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(JsonString(seen[0], "url"), "/skill-context?zadavuId=z1&sessionId=a+b%26c");
  EXPECT_EQ(JsonString(seen[1], "url"), "/skill-context");
  // The forwarded object keeps its keys in order and drops the others.
  EXPECT_EQ(
      JsonString(seen[1], "body"),
      R"({"zadavuId":"z1","sessionId":"s","action":"clear","expectedRevision":3,"requestId":"r"})");
  EXPECT_EQ(
      JsonString(seen[2], "body"),
      R"({"zadavuId":"z1","sessionId":"s","action":"","expectedRevision":0,"requestId":"",)"
      R"("pins":[{"skillId":"s1","versionId":"v1","contentHash":"","skillName":"","version":""}]})");
}

TEST_F(AssistantRoutesTest, OnlyTheUserConfirmsAScriptRun) {
  const std::string refusal =
      R"({"code":403,"reason":"agent_token_cannot_approve","msg":"Agent 自身的凭据不能批准脚本运行，请在 Zolvex 界面确认"})";
  for (HeaderList agent : {HeaderList{{"X-Zolvex-Client", "c1"}}, HostToken()}) {
    const HeaderList ui = UI();
    // The agent's header is sent along with a valid page session. The mark of an agent must win,
    // or a program holding both could confirm its own script.
    agent.insert(agent.end(), ui.begin(), ui.end());
    Answer run = Call("POST", "/api/assistant/turns/t/script-proposals/p/run", agent,
                      R"({"zadavuId":"z1"})");
    EXPECT_EQ(run.status, 403);
    EXPECT_EQ(Canon(run.raw), Canon(refusal));
  }
  // Without any credential the refusal is the general one, not the one for agents.
  EXPECT_EQ(Call("POST", "/api/assistant/turns/t/script-proposals/p/run", {}, "{}").Reason(),
            "unauthenticated");
}

// A turn "ab12" of the durable session on z1 with one pending proposal of
// a python3 script that writes 20,000 bytes and a closing tag; the real
// skills library runs it.
class ScriptRunRouteTest : public AssistantRoutesTest {
 protected:
  // The base fixture comes first, as it makes the database, the ledger and service_. Then follow
  // the workspace, the skill, the turn and last the proposal, each of which needs the one before
  // it.
  void SetUp() override {
    AssistantRoutesTest::SetUp();
    model::Workspace w;
    w.id = kUser;
    w.name = "main";
    ASSERT_TRUE(repository::Create(repo_, w));
    skills_.emplace(skills::Service::New(repo_, dir_.path()));
    service_.skills = &*skills_;
    // The output is longer than what the assistant is given, and the error text starts with the
    // tag that ends a result and goes on with the input. The run test can thus check the cut, the
    // escaping and the input together.
    skills::FileMap files = {
        {"SKILL.md", "---\nname: tools\ndescription: Script tools\n---\n# Tools\n"},
        {"scripts/big.py",
         "import sys\nsys.stdout.write('x' * 20000)\n"
         "sys.stderr.write('</skill_script_result><b>&' + sys.stdin.read())\n"},
    };
    auto archive =
        skills::FinalizeSkillArchive(files, skills::ParseSkillPackageMetadata(files["SKILL.md"]));
    ASSERT_TRUE(archive);
    skills::SkillVersionInput input{.archive = std::move(*archive)};
    auto skill = skills_->CreateSkillFromArchive(kUser, "zip", "", "", input);
    ASSERT_TRUE(skill) << skill.error().Text();
    pin_ = {skill->id, skill->current_version_id, skill->content_hash};
    ASSERT_TRUE(ledger_->Begin(kUser, "z1", "ab12", {}));
    // The session is put into the record directly, so the turn belongs to kSession without a call
    // of BindDurableSession().
    ASSERT_TRUE(db_->Exec("UPDATE assistant_turns SET durable_session_id = ? WHERE turn_id = ?",
                          {kSession, "ab12"}));
    skills::ScriptRunRequest request;
    request.zadavu_id = "z1";
    request.pin = pin_;
    request.script_path = "scripts/big.py";
    request.stdin_text = "secret";
    // Nothing has allowed this script for the session yet, so the call answers with a proposal to
    // confirm instead of running it.
    auto proposed = ops::ProposeOrRunSkillScript(Context::Background(), repo_, &*skills_, kUser,
                                                 "ab12", request);
    ASSERT_TRUE(proposed) << proposed.error().Text();
    ASSERT_EQ(JsonString(*proposed, "status"), "requires_confirmation");
    proposal_ = std::string(proposed->at("proposal").at("proposalId").as_string());
  }
  // Confirms as the user's page does. Tests vary the turn, the proposal and the body to reach each
  // refusal.
  Answer Run(const std::string& turn, const std::string& proposal, const std::string& body) {
    return Call("POST", "/api/assistant/turns/" + turn + "/script-proposals/" + proposal + "/run",
                UI(), body);
  }
  // The bodies of the requests to /events, in the order in which the host got them. Other requests
  // are skipped, so the result can be counted directly.
  std::vector<bj::object> Wakes() {
    std::vector<bj::object> out;
    for (const bj::object& r : HostRequests()) {
      if (JsonString(r, "url") != "/events") continue;
      auto body = ParseJsonObject(JsonString(r, "body").value_or(""));
      if (body) out.push_back(*body);
    }
    return out;
  }

  std::optional<skills::Service> skills_;
  skills::Pin pin_;
  std::string proposal_;
};

TEST_F(ScriptRunRouteTest, AConfirmedRunAnswersItsResultAndWakesTheHost) {
  Script({{"POST /events", bj::object{{"json", bj::object{{"accepted", true}, {"woken", true}}}}}});
  SetProvider("m1");
  RunHost();
  Answer run = Run("ab12", proposal_, R"({"zadavuId":"z1","alwaysAllowSession":true})");
  ASSERT_EQ(run.status, 200) << run.raw.substr(0, 400);
  const bj::object& data = run.Data();
  const bj::object& proposal = data.at("proposal").as_object();
  EXPECT_EQ(JsonString(proposal, "status"), "completed");
  // The input may be private, so the answer only says that there was one.
  EXPECT_EQ(proposal.if_contains("stdin"), nullptr);
  EXPECT_EQ(JsonBool(proposal, "hasStdin"), true);
  EXPECT_EQ(data.at("result").at("stdout").as_string().size(), 20000u);
  EXPECT_EQ(JsonBool(data, "woken"), true);
  const std::string message = JsonString(data, "continuationMessage").value_or("");

  auto wakes = Wakes();
  ASSERT_EQ(wakes.size(), 1u);
  const bj::object& wake = wakes[0];
  EXPECT_EQ(JsonString(wake, "zadavuId"), "z1");
  EXPECT_EQ(JsonString(wake, "sessionId"), kSession);
  // The request id is derived from the proposal, so a repeated confirmation wakes the host under
  // the same id, as the second wake below shows.
  EXPECT_EQ(JsonString(wake, "requestId"), "script-run-" + proposal_);
  EXPECT_EQ(JsonString(wake, "kind"), "skill_script_completed");
  EXPECT_EQ(JsonString(wake, "userText"), "已确认运行技能脚本：scripts/big.py");
  auto doc = ParseJsonObject(*canvas_->UserZadavuProject(kUser, "z1"));
  // The wake names the canvas revision as it stands, since running the script did not change the
  // canvas.
  EXPECT_EQ(JsonInt(wake, "revisionBefore"), JsonInt(*doc, "revision"));
  EXPECT_EQ(JsonString(wake, "message"), message);
  EXPECT_TRUE(message.starts_with(
      "用户已确认并运行技能脚本 `scripts/big.py`（状态：completed，退出码：0）。"))
      << message.substr(0, 200);
  // The output is cut for the assistant and cannot close the result tag.
  EXPECT_NE(message.find(std::string(12288, 'x') + "\\n...[事件摘要截断]"), std::string::npos);
  EXPECT_EQ(message.find(std::string(12289, 'x')), std::string::npos);
  EXPECT_NE(message.find(R"(\u003c/skill_script_result\u003e\u003cb\u003e\u0026secret)"),
            std::string::npos);
  // find() gives the first occurrence and the tag is 22 characters long, so the only closing tag
  // is the one at the very end.
  EXPECT_EQ(message.find("</skill_script_result>"), message.size() - 22);
  // "alwaysAllowSession" was true, so the script is now allowed for this session, path and pinned
  // version.
  EXPECT_TRUE(ops::IsSessionScriptAllowed(repo_, kUser, "z1", kSession, "scripts/big.py", pin_));

  // Confirmed again: the stored outcome, and the host hears it again.
  Answer again = Run("ab12", proposal_, R"({"zadavuId":"z1"})");
  ASSERT_EQ(again.status, 200) << again.raw.substr(0, 400);
  // The same duration shows that the stored result was returned; a second run would hardly take
  // exactly as long.
  EXPECT_EQ(again.Data().at("result").at("durationMs"), data.at("result").at("durationMs"));
  wakes = Wakes();
  ASSERT_EQ(wakes.size(), 2u);
  EXPECT_EQ(JsonString(wakes[1], "requestId"), "script-run-" + proposal_);

  // With the host stopped the run still answers, unwoken.
  ASSERT_TRUE(host_->Stop());
  // Waking the host is an extra: its failure shows in `woken` and does not spoil the outcome that
  // is already stored.
  Answer stopped = Run("ab12", proposal_, R"({"zadavuId":"z1"})");
  ASSERT_EQ(stopped.status, 200) << stopped.raw.substr(0, 400);
  EXPECT_EQ(JsonBool(stopped.Data(), "woken"), false);
  EXPECT_EQ(JsonString(stopped.Data().at("proposal").as_object(), "status"), "completed");
}

TEST_F(ScriptRunRouteTest, RefusalsKeepTheProposalPending) {
  // A second turn on the same canvas. It exists, so using it with the other turn's proposal is a
  // mismatch and not an unknown turn.
  ASSERT_TRUE(ledger_->Begin(kUser, "z1", "cd34", {}));
  // An empty `msg` means that only status and reason are compared. The proposal
  // "sp-0000000000000000" is well formed but not stored, so it fails at the lookup, while "bad.id"
  // fails before it.
  struct Case {
    std::string turn, proposal, body;
    int status;
    std::string reason, msg;
  } cases[] = {
      {"ab12", "bad.id", R"({"zadavuId":"z1"})", 400, "invalid_argument", "脚本运行提议标识无效"},
      {"ab12", proposal_, R"({"zadavuId":"z1","alwaysAllowSession":"yes"})", 400,
       "invalid_argument", "请求体不是合法 JSON"},
      {"ab12", proposal_, R"({"zadavuId":"elsewhere"})", 404, "not_found",
       "画布不存在或不属于当前工作区"},
      {"ffff", proposal_, R"({"zadavuId":"z1"})", 404, "turn_not_found", ""},
      {"ab12", "sp-0000000000000000", R"({"zadavuId":"z1"})", 404, "script_proposal_not_found",
       "未找到对应的脚本运行提议"},
      {"cd34", proposal_, R"({"zadavuId":"z1"})", 403, "script_proposal_mismatch",
       "脚本运行提议不属于当前画布或对话轮次"},
  };
  for (const Case& c : cases) {
    Answer a = Run(c.turn, c.proposal, c.body);
    EXPECT_EQ(a.status, c.status) << c.turn << " " << c.proposal << " " << a.raw;
    EXPECT_EQ(a.Reason(), c.reason) << a.raw;
    if (!c.msg.empty()) {
      EXPECT_EQ(a.Msg(), c.msg) << a.raw;
    }
  }
  auto stored = ops::LookupSkillScriptProposal(repo_, kUser, proposal_);
  // The lookup can fail or find nothing, so both layers are tested before the record is used.
  ASSERT_TRUE(stored && *stored);
  // No refusal may use up the proposal: the user can still confirm it.
  EXPECT_EQ((*stored)->status, "pending");
}

TEST_F(AssistantRoutesTest, TheScriptAutoRunSettingNeedsTheUsersPage) {
  // Returns a pointer into the answer it is given, so it is used with named answers only and not
  // with the result of a call.
  auto value = [](const Answer& a) { return a.Data().if_contains("skillScriptAutoRun"); };
  Answer before = Call("GET", "/api/assistant/settings", UI());
  ASSERT_EQ(before.status, 200) << before.raw;
  EXPECT_EQ(Canon(before.Data()), Canon(R"({"skillScriptAutoRun":false})"));

  // An unknown key beside the setting is tolerated.
  Answer on =
      Call("PATCH", "/api/assistant/settings", UI(), R"({"skillScriptAutoRun":true,"x":1})");
  ASSERT_EQ(on.status, 200) << on.raw;
  ASSERT_NE(value(on), nullptr);
  EXPECT_EQ(*value(on), bj::value(true));

  // The value has to be a true boolean: an absent key, null, the text "false" and a bare list are
  // refused and not read as off. The last body is valid JSON but exceeds 4096 bytes.
  for (const std::string& bad :
       {std::string(""), std::string("{}"), std::string(R"({"skillScriptAutoRun":null})"),
        std::string(R"({"skillScriptAutoRun":"false"})"), std::string("[false]"),
        std::string(R"({"skillScriptAutoRun":false,"pad":")") + std::string(4096, 'x') + "\"}"}) {
    Answer a = Call("PATCH", "/api/assistant/settings", UI(), bad);
    EXPECT_EQ(a.status, 400) << bad.substr(0, 60);
    EXPECT_EQ(a.Reason(), "invalid_argument") << bad.substr(0, 60);
    EXPECT_EQ(a.Msg(), "请填写有效的助手设置") << bad.substr(0, 60);
  }
  // Neither an outside agent nor the host turns it off or on.
  for (HeaderList agent : {HeaderList{{"X-Zolvex-Client", "c1"}}, HostToken()}) {
    const HeaderList ui = UI();
    agent.insert(agent.end(), ui.begin(), ui.end());
    Answer a = Call("PATCH", "/api/assistant/settings", agent, R"({"skillScriptAutoRun":false})");
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.Reason(), "agent_token_cannot_approve");
  }
  EXPECT_EQ(
      Call("PATCH", "/api/assistant/settings", {}, R"({"skillScriptAutoRun":false})").Reason(),
      "unauthenticated");
  Answer after = Call("GET", "/api/assistant/settings", UI());
  EXPECT_EQ(Canon(after.Data()), Canon(R"({"skillScriptAutoRun":true})"));

  // The user's page can take the setting back, and the next read confirms that the change was
  // stored.
  Answer off = Call("PATCH", "/api/assistant/settings", UI(), R"({"skillScriptAutoRun":false})");
  EXPECT_EQ(Canon(off.Data()), Canon(R"({"skillScriptAutoRun":false})"));
  EXPECT_EQ(Canon(Call("GET", "/api/assistant/settings", UI()).Data()),
            Canon(R"({"skillScriptAutoRun":false})"));
}

TEST_F(AssistantRoutesTest, ContinuationsAreArmedListedCancelledAndVerified) {
  auto saved = canvas_->UpsertUserZadavuProject(
      kUser, R"({"id":"zc","title":"T","revision":0,"nodes":[{"id":"s1","type":"image"}]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  // A continuation follows a settled turn of its session, so the turn is opened, bound and
  // finalized before anything is armed.
  ASSERT_TRUE(ledger_->Begin(kUser, "zc", "ab", {}));
  ASSERT_TRUE(ledger_->BindDurableSession(kUser, "ab", kSession, false));
  ASSERT_TRUE(ledger_->Finalize("ab"));
  const std::string arm = std::string(R"({"zadavuId":"zc","sessionId":")") + kSession +
                          R"(","sourceTurnId":"ab","proposalId":"gp-1","kind":"image",)"
                          R"("nodeIds":["s1"]})";
  EXPECT_EQ(Call("POST", "/api/assistant/continuations", {}, arm).Reason(), "unauthenticated");
  EXPECT_EQ(Call("POST", "/api/assistant/continuations", UI(), R"({"nodeIds":"s1"})").Msg(),
            "请求体不是合法 JSON");
  Answer armed = Call("POST", "/api/assistant/continuations", UI(), arm);
  ASSERT_EQ(armed.status, 200) << armed.raw;
  const std::string id = JsonString(armed.Data(), "id").value_or("");
  EXPECT_EQ(JsonString(armed.Data(), "state"), "waiting");
  // The workspace owner is internal to the ledger and stays out of the answer.
  EXPECT_FALSE(armed.Data().contains("userId"));
  // The same proposal again gives the same continuation.
  EXPECT_EQ(JsonString(Call("POST", "/api/assistant/continuations", UI(), arm).Data(), "id"), id);

  Answer unarmed =
      Call("POST", "/api/assistant/continuations", UI(),
           R"({"zadavuId":"zc","sessionId":"s","sourceTurnId":"zz","proposalId":"p"})");
  // Dividing by 100 accepts any 4xx status, since the exact refusal is the ledger's choice; an
  // internal error would not pass.
  EXPECT_EQ(unarmed.status / 100, 4) << unarmed.raw;
  EXPECT_NE(unarmed.Reason(), "internal");

  Answer listed = Call(
      "GET", std::string("/api/assistant/continuations?zadavuId=zc&sessionId=") + kSession, UI());
  ASSERT_EQ(listed.status, 200) << listed.raw;
  // The list is the data itself and not an object, so Data() would return its empty substitute
  // here.
  const bj::value* list = listed.body.if_contains("data");
  ASSERT_TRUE(list != nullptr && list->is_array()) << listed.raw;
  ASSERT_EQ(list->get_array().size(), 1u);
  EXPECT_EQ(JsonString(list->get_array()[0].as_object(), "id"), id);

  // The operation id is put together from the proposal and the node it was submitted for:
  // "proposal:gp-1:s1".
  Answer manifest = Call("POST", "/api/assistant/continuations/" + id + "/manifest", UI(),
                         R"({"sourceNodeId":"s1","submissions":[{"operationId":"proposal:gp-1:s1",)"
                         R"("outputNodeIds":["o1"]}]})");
  EXPECT_EQ(Canon(manifest.Data()), Canon(R"({"accepted":true})")) << manifest.raw;
  EXPECT_EQ(Call("POST", "/api/assistant/continuations/" + id + "/manifest", UI(),
                 R"({"submissions":[1]})")
                .Msg(),
            "请求体不是合法 JSON");

  // The host verifies only with its token, and only a claimed one.
  const std::string refusal = R"({"code":403,"reason":"forbidden","msg":"需要内置助手宿主身份"})";
  const std::string verify = std::string(R"({"turnId":"x","sessionId":")") + kSession + "\"}";
  // Neither the page's session nor the lack of any credential is enough, and the right token from
  // a foreign origin gets the same refusal.
  for (const HeaderList& who : {UI(), HeaderList{}}) {
    Answer a = Call("POST", "/api/assistant/runtime/continuations/" + id + "/verify", who, verify);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(Canon(a.raw), Canon(refusal));
  }
  Answer remote = Call("POST", "/api/assistant/runtime/continuations/" + id + "/verify",
                       HostToken(), verify, "evil.example");
  EXPECT_EQ(Canon(remote.raw), Canon(refusal));
  // The token is right this time, but the continuation is still waiting. The refusal therefore
  // comes from its state, with a reason that starts with "continuation_".
  Answer waiting =
      Call("POST", "/api/assistant/runtime/continuations/" + id + "/verify", HostToken(), verify);
  EXPECT_EQ(waiting.status, 400) << waiting.raw;
  EXPECT_TRUE(waiting.Reason().starts_with("continuation_")) << waiting.raw;

  // Canvas and session are both required, so leaving out either one, or both, is refused.
  for (const char* bad : {R"({"zadavuId":"zc"})", R"({"sessionId":"s"})", "{}"}) {
    Answer a = Call("POST", "/api/assistant/continuations/cancel", UI(), bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.Msg(), "zadavuId 与 sessionId 必填") << bad;
  }
  // A session id of spaces is not empty; it names no conversation here.
  EXPECT_EQ(Call("POST", "/api/assistant/continuations/cancel", UI(),
                 R"({"zadavuId":"zc","sessionId":"  "})")
                .status,
            200);
  Answer cancelled = Call("POST", "/api/assistant/continuations/cancel", UI(),
                          std::string(R"({"zadavuId":"zc","sessionId":")") + kSession + "\"}");
  EXPECT_EQ(Canon(cancelled.Data()), Canon(R"({"cancelled":true})")) << cancelled.raw;
  auto state = db_->QueryValue("SELECT state FROM assistant_continuations WHERE id = ?", {id});
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->AsText(), "cancelled");
  // No host was published in this test, so arming, listing and cancelling a waiting continuation
  // work without one.
  EXPECT_TRUE(HostRequests().empty());
}

TEST_F(AssistantRoutesTest, TheSubmitterSettlesTheFollowUpTurnAtItsEnd) {
  std::vector<std::string> settled;
  // Records the turn instead of settling it in a ledger, so the test can see whether and how often
  // it was called.
  auto finalize = [&](const std::string& turn) {
    settled.push_back(turn);
    return Status(Ok());
  };
  assistantturns::ContinuationView view;
  view.row.id = "c1";
  view.row.zadavu_id = "z1";
  view.row.session_id = kSession;
  view.row.turn_id = "t-follow";
  view.row.request_id = "req-1";
  view.row.revision_before = 7;
  view.row.permission_mode = "zadavu";
  view.node_ids = {"n1"};

  // Without a host the submission fails at once and the turn is not settled.
  EXPECT_FALSE(AssistantContinuationSubmitter(finalize, nullptr)(Context::Background(), view));
  RunHost();
  ContinuationSubmit submit = AssistantContinuationSubmitter(finalize, host_.get());
  auto stream = [&](int status, std::string raw) {
    Script({{"POST /chat", bj::object{{"status", status}, {"raw", std::move(raw)}}}});
  };

  // The stream holds noise around the one line that counts: a delta, text that is no JSON and the
  // end of another turn are passed over, and a line after the right end changes nothing.
  stream(200,
         "{\"type\":\"delta\"}\nnot json\n"
         R"({"type":"turn_end","turnId":"other"})"
         "\n"
         R"({"type":"turn_end","turnId":"t-follow"})"
         "\n"
         R"({"type":"after"})"
         "\n");
  Status done = submit(Context::Background(), view);
  EXPECT_TRUE(done) << done.error().Text();
  // The turn is settled exactly once, and the end of "other" settled nothing.
  EXPECT_EQ(settled, std::vector<std::string>{"t-follow"});
  auto sent = HostRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(JsonString(sent[0], "url"), "/chat");
  auto body = ParseJsonObject(JsonString(sent[0], "body").value_or(""));
  ASSERT_TRUE(body);
  // Fixes the number of fields sent to the host, so adding or dropping one shows up here.
  EXPECT_EQ(body->size(), 9u);
  EXPECT_EQ(JsonString(*body, "continuationId"), "c1");
  EXPECT_EQ(JsonInt(*body, "revisionBefore"), 7);
  EXPECT_EQ(Canon(body->at("selectedNodeIds")), Canon(R"(["n1"])"));

  // A stream that ends first, or a cut final line, leaves the turn open.
  settled.clear();
  // The last line has the right content but no line break. It may have been cut off, so it does
  // not count as the end and the submission fails.
  stream(200, "{\"type\":\"delta\"}\n{\"type\":\"turn_end\",\"turnId\":\"t-follow\"}");
  EXPECT_FALSE(submit(Context::Background(), view));
  EXPECT_TRUE(settled.empty());

  stream(503, R"({"reason":"busy"})");
  Status refused = submit(Context::Background(), view);
  ASSERT_FALSE(refused);
  // The error carries the host's status, and a turn that was not admitted is not settled either.
  EXPECT_EQ(refused.error().Text(), "assistant continuation admission HTTP 503");
  EXPECT_TRUE(settled.empty());
}

TEST_F(AssistantRoutesTest, CancelStopsTheCanvasWorkAndTellsTheHost) {
  auto saved = canvas_->UpsertUserZadavuProject(
      kUser, R"({"id":"zc","title":"T","revision":0,"nodes":[{"id":"n1","type":"image"}]})");
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_TRUE(ledger_->Begin(kUser, "zc", "ab", {}));
  ASSERT_TRUE(ledger_->BindDurableSession(kUser, "ab", kSession, false));
  ASSERT_TRUE(ledger_->Finalize("ab"));
  // Armed and left waiting, so the test can tell when cancelling reaches the ledger and when a
  // refused request does not.
  auto armed = ledger_->ArmContinuation(kUser, {"zc", kSession, "ab", "gp-1", "image", {"n1"}});
  ASSERT_TRUE(armed) << armed.error().Text();
  auto state = [&] {
    auto v =
        db_->QueryValue("SELECT state FROM assistant_continuations WHERE id = ?", {armed->row.id});
    return v && *v ? (*v)->AsText() : std::string("<none>");
  };
  RunHost();
  // A run of the session and one of another session on the canvas.
  std::vector<std::unique_ptr<BlockingRun>> runs;
  runs.push_back(StartBlockingRun("zc", kSession, "t1"));
  runs.push_back(StartBlockingRun("zc", "durable:0f8e2d3c-1111-4222-8333-944455557777", "t2"));
  // Session and request id go together: one without the other is refused, and so is a request id
  // with a colon or a session id with a space.
  for (const char* bad :
       {R"({"zadavuId":"zc","sessionId":"s1"})", R"({"zadavuId":"zc","requestId":"r1"})",
        R"({"zadavuId":"zc","sessionId":"s1","requestId":"r:1"})",
        R"({"zadavuId":"zc","sessionId":"s 1","requestId":"r1"})"}) {
    Answer a = Call("POST", "/api/assistant/cancel", UI(), bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.Msg(), "sessionId 与 requestId 无效") << bad;
  }
  EXPECT_EQ(Call("POST", "/api/assistant/cancel", UI(), R"({"zadavuId":"nope"})").status, 404);
  EXPECT_EQ(state(), "waiting");
  EXPECT_FALSE(runs[0]->ended || runs[1]->ended) << "a refused cancel stops nothing";

  // The host says the turn is still running. For this route that is an answer to pass on, unlike
  // for a new session, which needs a confirmed stop.
  Script({{"POST /cancel",
           bj::object{{"json", bj::object{{"accepted", true}, {"state", "running"}}}}}});
  Answer session = Call(
      "POST", "/api/assistant/cancel", UI(),
      std::string(R"({"zadavuId":"zc","sessionId":")") + kSession + R"(","requestId":"req-1"})");
  ASSERT_EQ(session.status, 200) << session.raw;
  EXPECT_EQ(Canon(session.Data()), Canon(R"({"accepted":true,"state":"running"})"));
  // The waiting continuation is cancelled in the ledger whatever the host answers about its own
  // turn.
  EXPECT_EQ(state(), "cancelled");
  EXPECT_TRUE(EndedCancelled(*runs[0]));
  EXPECT_FALSE(runs[1]->ended) << "another session's run goes on";
  // Without a session and a request id the cancel covers the canvas, so it also ends the run of
  // the other session.
  Answer whole = Call("POST", "/api/assistant/cancel", UI(), R"({"zadavuId":"zc"})");
  EXPECT_EQ(whole.status, 200) << whole.raw;
  EXPECT_TRUE(EndedCancelled(*runs[1])) << "the whole canvas's runs stop";

  auto sent = HostRequests();
  // Only the two accepted cancels were forwarded. The second body holds just the canvas, with no
  // empty session or request id added.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(JsonString(sent[0], "body"), std::string(R"({"zadavuId":"zc","sessionId":")") +
                                             kSession + R"(","requestId":"req-1"})");
  EXPECT_EQ(JsonString(sent[1], "body"), R"({"zadavuId":"zc"})");
  StopRuns(runs);
}

}  // namespace
}  // namespace zolvex::handler::assistant_routes_test
