// Creation runs on a real workspace file: creation by client key, the
// execution lease on a fake clock, proposal approval with its baseline and
// revocations, the task policy and the submissions from quote to task,
// with the real storage quotas and the workspace's secret sealing.
#include "workbench/creation/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/random.h"
#include "base/kernel/time_text.h"
#include "base/localcrypto/task_codec.h"
#include "providers/capability/registry.h"
#include "store/model/catalogue_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/store_errors.h"
#include "store/repository/core/test_store.h"
#include "store/repository/creation/creation_store.h"
#include "store/repository/tasks/task_admission.h"
#include "store/repository/tasks/task_completion.h"
#include "workbench/creation/commit.h"

namespace zolvex::creation {
namespace {

namespace json = boost::json;
using std::chrono::seconds;

// The account under which the fixture inserts its canvases and resources and calls the service. A
// row stored under another user id must not count for it, which the delivery test relies on.
constexpr char kUser[] = "u1";

// Folds a Result into a pair that tests can compare. Success gives status 0 with no text, an
// AppError found in the error gives its status and user message, and an error without one gives -1
// with its raw text. Expectations name real statuses such as 400 or 409, so neither a success nor
// an internal failure can pass for an expected refusal.
template <class T>
std::pair<int, std::string> Refusal(const Result<T>& r) {
  if (r) return {0, ""};
  const AppError* e = FindAppError(r.error());
  if (e == nullptr) return {-1, r.error().Text()};
  return {e->status, e->message};
}

// Status and message must both match, because several refusals share a status and differ only in
// their words. The listener prints the pair received, so a failing test shows which refusal came
// instead. It works on a Status as well as on a Result.
MATCHER_P2(Refused, status, message, "") {
  auto [got_status, got_message] = Refusal(arg);
  *result_listener << "got " << got_status << " " << got_message;
  return got_status == status && got_message == message;
}

// Keeps the JSON body of an answer and drops the rest. The error is passed on unchanged, so
// Refused still finds the AppError inside it.
Result<std::string> JsonOf(Result<Answer> r) {
  if (!r) return Fail(r.error());
  return std::move(r->json);
}

// An answer need not carry a task. One without a task becomes a plain error, which Refusal reports
// as -1, and the empty optional is not dereferenced.
Result<model::Task> TaskOf(Result<Answer> r) {
  if (!r) return Fail(r.error());
  if (!r->task) return Fail("no task");
  return std::move(*r->task);
}

// A text that fails to parse records a test failure and yields an empty object, so the test runs
// on. Note that operator[] on a mutable object inserts null for a missing key; a wrong answer
// therefore surfaces at the following as_ call, which throws, and not at the lookup itself.
json::object Obj(std::string_view text) {
  auto v = ParseJsonObject(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::object{};
}

// Runs a Service over the test store, with small callbacks in place of the real host. The helpers
// follow the life of a run: Create, Claim, Approve for the plan, Prepare for a quote,
// ApproveItems, then Execute. Each guarded helper rereads the run just before sending, since many
// commands raise its revision. Run, AddCanvas and AddResource go to the store directly, so that a
// test can check or arrange state without trusting the service's own answers.
class CreationTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    model::ModelChannel ch;
    ch.id = "ch1";
    ch.scope = "system";
    ch.enabled = true;
    ch.created_at = ch.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, ch));
    // cm1 is the image model that ImageRequest names; one test rewrites its configuration after a
    // quote. cm2 allows two reference images, which is the limit the capacity check is tried
    // against with 2 and 3.
    for (auto [id, key, config] :
         {std::tuple{"cm1", "img-1", "{}"},
          std::tuple{"cm2", "txt-1", R"({"text":{"references":{"maxImages":2}}})"}}) {
      model::ChannelModel cm;
      cm.id = id;
      cm.channel_id = "ch1";
      cm.model_key = key;
      cm.capability = "image";
      cm.protocol = "openai";
      cm.enabled = true;
      cm.capability_config_json = config;
      cm.created_at = cm.updated_at = clock_.Now();
      ASSERT_TRUE(sqldb::Insert(*db_, cm));
    }
    // r1 can be used as reference material. r2 is still uploading, so naming it has to be refused
    // as not ready.
    AddResource("r1", "ready");
    AddResource("r2", "uploading");
    model::ZadavuProject canvas;
    canvas.id = "z1";
    canvas.user_id = kUser;
    canvas.title = "画布";
    // Node n1 already shows r1. Reference checks compare a request's image with what the node
    // shows, so a request naming n1 with r1 fits and one naming n1 with r9 does not.
    canvas.payload_json =
        R"({"nodes":[{"id":"n1","type":"image","title":"旧标题","metadata":{"status":"success","storageKey":"resource:r1","prompt":"old"}}],"edges":[]})";
    canvas.created_at = canvas.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, canvas));

    HostConfig config;
    // The host gets the address of the fixture's own mutex, so a test can hold the lock itself and
    // watch a command that needs it.
    config.storage_lock = &storage_mu_;
    // Builds a task from the request without storing it. The service gets its quote from this
    // callback; the row in the tasks table appears only when the submission is executed.
    config.prepare_task = [this](std::string_view user,
                                 const TaskRequest& r) -> Result<model::Task> {
      ++quotes_;
      // A quote must arrive with prepare_only set. Without this check a service that forgot the
      // flag would go unnoticed, because this callback stores nothing either way.
      if (!r.prepare_only) return Fail("a quote must not store");
      model::Task t;
      t.id = NewID();
      t.user_id = std::string(user);
      t.status = "queued";
      t.stage = "等待队列调度";
      t.progress = 5;
      t.project_id = r.project_id;
      t.type = r.type;
      t.prompt = r.prompt;
      t.operation = r.operation;
      t.provider = r.provider;
      t.model = r.model;
      json::object input = r.input ? *r.input : json::object{};
      // A missing or non-object config is taken as empty, so the members added below have an
      // object to go into.
      json::object resolved =
          input["config"].is_object() ? input["config"].get_object() : json::object{};
      // The model named in the config wins; the request's own model only fills the gap.
      if (!resolved.contains("model")) resolved["model"] = r.model;
      // Plants a key in the resolved config, as if the channel had supplied it. The execute test
      // then looks through the stored task input for this plain text and for the sealed form.
      resolved["apiKey"] = "sk-live-secret";
      input["config"] = std::move(resolved);
      t.input_json = WriteJson(input);
      return t;
    };
    // Reads policy_ at the time of the call and not once at setup, so a test can lower a quota
    // halfway and the next command already meets it.
    config.runtime_policy = [this](const repository::Repository&) { return policy_; };
    // Protect works on a json::value, so the object is copied in and moved back. When sealing
    // fails the macro returns before the move, and the caller's input keeps its old content.
    config.protect_secrets = [this](json::object& input) -> Status {
      json::value v = input;
      ZX_RETURN_IF_ERROR(codec_.Protect(v));
      input = std::move(v.get_object());
      return Ok();
    };
    // Only the boolean true asks for replay. A missing member, false, or a text such as "true"
    // does not.
    config.uses_text_replay = [](const json::object& input) {
      const json::value* replay = input.if_contains("replay");
      return replay != nullptr && replay->is_bool() && replay->get_bool();
    };
    config.format_task = [](const model::Task& t) { return t; };
    config.local_model_config = [] { return Result<std::string>(std::string()); };
    // A stored channel's keys open as the task road opens them.
    config.open_stored_channel = [this](std::string_view id) -> Status {
      ZX_ASSIGN_OR_RETURN(model::ModelChannel ch, repository::SystemChannel(repo_, id));
      ZX_RETURN_IF_ERROR(codec_.Decrypt(ch.api_key));
      return Ok();
    };
    // Tries whether the sealed members of the input can be opened and drops the opened text.
    config.open_task_input = [this](std::string_view input_json) -> Status {
      ZX_RETURN_IF_ERROR(codec_.DecryptInputJSON(input_json));
      return Ok();
    };
    // NewConfigHost fails when a needed callback is missing, so the assert has to stand before
    // *host is read.
    auto host = NewConfigHost(std::move(config));
    ASSERT_TRUE(host) << host.error().Text();
    service_ = std::make_unique<Service>(NewFromHost(repo_, *host));
  }

  // A canvas with the node n1 and the connection c1.
  void AddCanvas(const std::string& id) {
    model::ZadavuProject canvas;
    canvas.id = id;
    canvas.user_id = kUser;
    canvas.title = "画布";
    // Unlike z1, this payload has an id, a viewport and a connections list, which the commit tests
    // compare member by member. The connection c1 runs from n1 to itself, so there is an existing
    // connection to protect without a second node. n1 shows no resource yet.
    canvas.payload_json = R"({"id":")" + id +
                          R"(","title":"画布","viewport":{"x":0,"y":0,"k":1},)" +
                          R"("nodes":[{"id":"n1","type":"image","title":"旧标题","width":720,)" +
                          R"("metadata":{"status":"idle","prompt":"old"}}],)" +
                          R"("connections":[{"id":"c1","fromNodeId":"n1","toNodeId":"n1"}]})";
    canvas.created_at = canvas.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, canvas));
  }
  // The run's canvas and its snapshot hash.
  std::pair<json::object, std::string> Snapshot(const std::string& run_id) {
    // The document and the hash belong together: a commit sends back the hash that was current for
    // the document it edited. A failed read gives an empty pair after recording the failure, so
    // that as_object() is not called on an answer that is not there.
    auto snap = service_->ZadavuSnapshot(kUser, run_id);
    EXPECT_TRUE(snap) << snap.error().Text();
    if (!snap) return {};
    json::object o = Obj(*snap);
    return {o["document"].as_object(), std::string(o["snapshotHash"].as_string())};
  }
  // The lease fields are read afresh while the hash comes from the caller. A test can so send an
  // outdated hash under a valid lease and see the hash check alone.
  Result<std::string> Commit(const std::string& run_id, const json::object& document,
                             const std::string& hash) {
    Command cmd = Guarded(run_id);
    cmd.expected_snapshot_hash = hash;
    cmd.document = json::serialize(document);
    return JsonOf(service_->Dispatch(kUser, run_id, "commit", cmd));
  }
  // Returns a reference into the document, so callers edit the node in place. Appending to the
  // nodes array may move its elements, so a reference must not be kept across an append. When the
  // id is missing, a failure is recorded and a dummy object takes the edit in place of a crash.
  static json::object& NodeOf(json::object& doc, std::string_view id) {
    for (json::value& n : doc["nodes"].as_array()) {
      if (n.as_object()["id"].as_string() == id) return n.as_object();
    }
    static json::object none;
    ADD_FAILURE() << "no node " << id;
    return none;
  }

  // Resources differ only in id and status. The size of 2048 is what the policy test expects back
  // as the reference's byte count.
  void AddResource(const std::string& id, const std::string& status) {
    model::Resource res;
    res.id = id;
    res.user_id = kUser;
    res.kind = "image";
    res.mime_type = "image/png";
    res.status = status;
    res.size = 2048;
    res.duration_ms = 0;
    res.created_at = res.updated_at = clock_.Now();
    ASSERT_TRUE(sqldb::Insert(*db_, res));
  }

  // An empty state text leaves the command's state unset. Otherwise the text is parsed first, so
  // spacing in it does not reach the service. Without a third argument the run has no canvas.
  Result<std::string> Create(const std::string& key, std::string_view state,
                             const std::string& zadavu = "") {
    Command cmd;
    cmd.client_key = key;
    cmd.zadavu_id = zadavu;
    if (!state.empty()) {
      auto v = ParseJson(state);
      EXPECT_TRUE(v);
      cmd.state = *v;
    }
    return service_->CreateRun(kUser, cmd);
  }
  // A run on the canvas z1 whose lease A holds; its id.
  std::string RunHeldByA(const std::string& zadavu = "z1") {
    // The fresh key keeps two runs in one test apart; a repeated key would answer the first run
    // again. Creating gives revision 1 and epoch 0, and the claim raises them to revision 2 and
    // epoch 1, numbers that later tests count on.
    auto created = Create("key-" + NewID(), R"({"step":1})", zadavu);
    EXPECT_TRUE(created) << created.error().Text();
    std::string id(Obj(*created)["run"].get_object()["id"].get_string());
    EXPECT_TRUE(Claim(id, "A", 0));
    return id;
  }
  // The expected epoch is the one the caller last saw, and a successful claim raises it by one.
  // The answer has the run's fields at its top level, whereas Create nests them under "run".
  Result<std::string> Claim(const std::string& run, const std::string& owner, int64_t epoch) {
    Command cmd;
    cmd.owner = owner;
    cmd.expected_epoch = epoch;
    return service_->Change(kUser, run, "claim", cmd);
  }
  // Reads the stored row past the service. A failed read records a failure and gives a default
  // run, so the caller's following checks still execute.
  model::CreationRun Run(const std::string& id) {
    auto run = repository::CreationRun(repo_, kUser, id);
    EXPECT_TRUE(run) << run.error().Text();
    return run ? *run : model::CreationRun{};
  }
  // A command guarded by the run's current lease.
  Command Guarded(const std::string& run_id) {
    // Owner, epoch and revision fence a command together. The values are right only at this
    // moment: a command kept over a save carries an old revision and is refused. Release leaves
    // owner and epoch in the row, so a command built after it still names the old holder.
    model::CreationRun run = Run(run_id);
    Command cmd;
    cmd.owner = run.execution_owner;
    cmd.execution_epoch = run.execution_epoch;
    cmd.revision = run.revision;
    return cmd;
  }
  // Approves the plan itself, not the quoted submissions; that is ApproveItems. The proposal stays
  // the same by default, so repeated calls differ only in version and operations.
  Result<std::string> Approve(const std::string& run_id, int64_t version, std::vector<ZadavuOp> ops,
                              std::string_view proposal = R"({"p":1})") {
    Command cmd = Guarded(run_id);
    cmd.proposal_version = version;
    cmd.proposal = json::value(Obj(proposal));
    cmd.ops = std::move(ops);
    return JsonOf(service_->Dispatch(kUser, run_id, "proposal-approve", cmd));
  }
  // The metadata is more than decoration: prompt, model, size and quality given here are what
  // later requests for the node are held to. Position is left unset.
  static ZadavuOp AddImage(const std::string& id, std::string_view metadata) {
    ZadavuOp op;
    op.type = "add_node";
    op.id = id;
    op.node_type = "image";
    op.metadata = Obj(metadata);
    return op;
  }
  // An image request for the node of an AddImage op.
  static TaskRequest ImageRequest(const std::string& node, std::string_view config_extra = "",
                                  std::string_view input_extra = "") {
    // Project, type, prompt and model stand in the request, while mode, prompt and model come
    // again in its input below. The two sides have to agree, so a test that changes the prompt
    // must change it in both places.
    TaskRequest r;
    r.project_id = "z1";
    r.type = "zadavu_image";
    r.prompt = "a cat";
    r.model = "img-1";
    // The first extra text lands inside config and the second after it in the input. Each must
    // begin with a comma: ,"count":2 as config text gives
    // {"channelId":"ch1","model":"img-1","count":2}, while the same text without the comma would
    // not parse.
    r.input = Obj(std::string(R"({"mode":"image","prompt":"a cat","nodeId":")") + node +
                  R"(","config":{"channelId":"ch1","model":"img-1")" + std::string(config_extra) +
                  "}" + std::string(input_extra) + "}");
    return r;
  }
  // The item key makes this repeatable: the same key with the same request answers the submission
  // already stored, and the same key with another request is refused.
  Result<std::string> Prepare(const std::string& run_id, const std::string& item,
                              TaskRequest request, int64_t version = 1) {
    Command cmd = Guarded(run_id);
    cmd.item_key = item;
    cmd.proposal_version = version;
    cmd.task = std::move(request);
    return JsonOf(service_->Dispatch(kUser, run_id, "prepare", cmd));
  }
  // Gives an empty id when the quote was refused, after recording the failure; the steps that
  // follow then fail on an unknown submission.
  std::string PreparedID(const std::string& run_id, const std::string& item, TaskRequest request) {
    auto prepared = Prepare(run_id, item, std::move(request));
    EXPECT_TRUE(prepared) << prepared.error().Text();
    return prepared ? std::string(Obj(*prepared)["id"].get_string()) : std::string();
  }
  // Approves quoted submissions, up to 20 in one command. The operation is "approve", as opposed
  // to the "proposal-approve" that Approve sends.
  Result<std::string> ApproveItems(const std::string& run_id, std::vector<std::string> ids) {
    Command cmd = Guarded(run_id);
    cmd.submission_ids = std::move(ids);
    return JsonOf(service_->Dispatch(kUser, run_id, "approve", cmd));
  }
  // Turns an approved submission into a task. Repeating it answers the same task again.
  Result<model::Task> Execute(const std::string& run_id, const std::string& sid) {
    Command cmd = Guarded(run_id);
    cmd.submission_id = sid;
    return TaskOf(service_->Dispatch(kUser, run_id, "execute", cmd));
  }
  // A run holding an approved version 1 that adds the image node n2.
  std::string ApprovedRun(std::string_view metadata = R"({"prompt":"a cat","model":"img-1"})") {
    // The default metadata matches the prompt and model of ImageRequest, so a plain request for n2
    // passes the scope check. n2 stands only in the approved operations here; nothing has been
    // committed to the canvas.
    std::string id = RunHeldByA();
    auto approved = Approve(id, 1, {AddImage("n2", metadata)});
    EXPECT_TRUE(approved) << approved.error().Text();
    return id;
  }

  // The host callbacks use these members through this, and the host holds the mutex's address.
  // service_ is declared last and so is destroyed first, before anything it may still reach.
  // codec_ needs dir_ when it is built, which holds because base class members are constructed
  // earlier.
  OwnedMutex storage_mu_;
  platform::RuntimePolicySetting policy_ = platform::DefaultRuntimePolicy();
  localcrypto::TaskCodec codec_{dir_.path().string()};
  int quotes_ = 0;
  std::unique_ptr<Service> service_;
};

// ---- Runs.

TEST_F(CreationTest, CreateIsIdempotentPerClientKeyAndContent) {
  auto first = Create("job-1", R"({"a":[1,2]})", "z1");
  ASSERT_TRUE(first) << first.error().Text();
  json::object run = Obj(*first)["run"].get_object();
  EXPECT_EQ(run["revision"].as_int64(), 1);
  EXPECT_EQ(run["status"].as_string(), "idle");
  EXPECT_EQ(run["zadavuId"].as_string(), "z1");
  EXPECT_EQ(run["state"], Obj(R"({"a":[1,2]})"));
  EXPECT_TRUE(Obj(*first)["submissions"].as_array().empty());

  clock_.Advance(seconds(3));
  // Parsing in Create removes the extra spaces, so both commands carry equal values. Comparing
  // whole answers also covers the update time, which would have moved by three seconds had the row
  // been rewritten.
  auto again = Create("job-1", R"({ "a": [1, 2] })", "z1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *first);  // same id, nothing written: the update time stayed
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_runs"), 1);

  // Both the state and the canvas count as content: changing either one under a used key is a
  // conflict and not a second run. An unknown canvas is answered as not found, even though the key
  // is new.
  EXPECT_THAT(Create("job-1", R"({"a":[2]})", "z1"), Refused(409, "同一会话键的内容不同"));
  EXPECT_THAT(Create("job-1", R"({"a":[1,2]})"), Refused(409, "同一会话键的内容不同"));
  EXPECT_THAT(Create("job-2", "{}", "nope"), Refused(404, "创作记录不存在或无权访问"));
}

TEST_F(CreationTest, ClientKeyLengthAndBlankness) {
  // The limit lies between 120 and 121 characters. A key of spaces counts as missing, and so does
  // a blank user with a good key, in the same words.
  EXPECT_TRUE(Create(std::string(120, 'k'), "{}"));
  EXPECT_THAT(Create(std::string(121, 'k'), "{}"), Refused(400, "缺少稳定会话键"));
  EXPECT_THAT(Create("   ", "{}"), Refused(400, "缺少稳定会话键"));
  Command cmd;
  cmd.client_key = "k";
  EXPECT_THAT(service_->CreateRun(" ", cmd), Refused(400, "缺少稳定会话键"));
}

TEST_F(CreationTest, StateWithSecretsInlineMediaOrSignedLinksIsRefused) {
  constexpr char kSecret[] = "创作记录不能包含密钥、内嵌媒体或临时签名链接";
  int n = 0;
  // The walk has to look into arrays and nested objects, and it judges both member names and text
  // values. For names such as baseUrl or Set-Cookie the type does not matter: true or 1 is refused
  // as well as text.
  for (std::string_view state :
       {R"({"apiKey":"x"})", R"({"deep":[{"headers":{}}]})",
        R"({"img":"data:image/png;base64,AA"})", R"({"u":"https://b/x?X-Amz-Signature=1"})",
        R"({"refresh_token":"x"})",
        // Credential forms beyond the record list.
        R"({"api_key":"x"})", R"({"access_token":"x"})", R"({"refreshToken":"x"})",
        R"({"password":"x"})", R"({"client_secret":"x"})", R"({"x-api-key":"x"})",
        R"({"a":{"Set-Cookie":1}})", R"({"baseUrl":true})"}) {
    EXPECT_THAT(Create("s" + std::to_string(n++), state), Refused(400, kSecret)) << state;
  }
  // A token that is null or empty holds no credential, and a sentence that merely mentions data:
  // is not an inline file. The shared counter gives each attempt its own key, so no state runs
  // into another's run.
  for (std::string_view state : {R"({"token":null})", R"({"token":""})", R"({"idToken":"x"})",
                                 R"({"note":"see data: below"})"}) {
    EXPECT_TRUE(Create("ok" + std::to_string(n++), state)) << state;
  }
  // The four runs are the four accepted states; no refused one left a row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_runs"), 4);
}

TEST_F(CreationTest, DeepAndLargeStatesAreWalkedWithoutRecursion) {
  // The secret sits under 9000 arrays, so the check must reach the bottom to find it. A recursive
  // walk would spend a stack frame on each level.
  std::string deep(9000, '[');
  deep += R"({"apiKey":"x"})";
  deep += std::string(9000, ']');
  auto v = ParseJson(deep);
  ASSERT_TRUE(v);
  EXPECT_THAT(ValidateJSON(*v), Refused(400, "创作记录不能包含密钥、内嵌媒体或临时签名链接"));
  // The text alone has kMaxJSONBytes characters. The braces, the member name and the quotes add 11
  // more, so the serialized object lies just over the limit.
  json::value big = json::object{{"text", std::string(kMaxJSONBytes, 'x')}};
  EXPECT_THAT(ValidateJSON(big), Refused(400, "创作内容超过限制或格式无效"));
}

// ---- The execution lease.

TEST_F(CreationTest, LeaseFencesOtherOwnersUntilItExpires) {
  auto created = Create("lease", "{}");
  ASSERT_TRUE(created);
  std::string id(Obj(*created)["run"].get_object()["id"].get_string());

  auto a = Claim(id, "A", 0);
  ASSERT_TRUE(a) << a.error().Text();
  // Claiming raises both counters: the epoch from 0 to 1 and the revision from 1 to 2.
  EXPECT_EQ(Obj(*a)["executionEpoch"].as_int64(), 1);
  EXPECT_EQ(Obj(*a)["revision"].as_int64(), 2);
  // With the right epoch B is stopped by the running lease; with the old epoch 0 it is told that
  // the epoch has changed. An owner that is empty or longer than 120 characters gets the epoch
  // answer too, even though epoch 1 is right.
  EXPECT_THAT(Claim(id, "B", 1), Refused(409, "当前执行权仍由其他会话持有，过期或释放后才能接管"));
  EXPECT_THAT(Claim(id, "B", 0), Refused(409, "执行代次已变化"));
  EXPECT_THAT(Claim(id, std::string(121, 'o'), 1), Refused(409, "执行代次已变化"));
  EXPECT_THAT(Claim(id, "", 1), Refused(409, "执行代次已变化"));

  // The lease lasts 45 seconds. At second 44 A still holds it, and at second 45 B gets it, so the
  // instant of expiry already counts as expired. The refused claims in between do not extend it.
  clock_.Advance(seconds(44));
  EXPECT_THAT(Claim(id, "B", 1), Refused(409, "当前执行权仍由其他会话持有，过期或释放后才能接管"));
  clock_.Advance(seconds(1));
  auto b = Claim(id, "B", 1);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(Obj(*b)["executionEpoch"].as_int64(), 2);
  EXPECT_EQ(Obj(*b)["executionOwner"].as_string(), "B");

  // Revision 3 is the current one: 1 from creating, 2 from A's claim, 3 from B's. Only the owner
  // and the epoch are outdated, so the refusal shows that the lease fences A off even when it
  // knows the latest revision.
  Command save;
  save.owner = "A";
  save.execution_epoch = 1;
  save.revision = 3;
  save.status = "running";
  EXPECT_THAT(service_->Change(kUser, id, "save", save),
              Refused(409, "执行控制权已过期，请在当前页面重新接管"));
}

TEST_F(CreationTest, HeartbeatAndReleaseKeepTheRevisionClaimAndSaveRaiseIt) {
  std::string id = RunHeldByA("");
  EXPECT_EQ(Run(id).revision, 2);

  // The heartbeat comes at second 30 and the save at second 60, past the 45 seconds of the first
  // claim. One command serves for both, which works because a heartbeat leaves the revision at 2.
  clock_.Advance(seconds(30));
  Command cmd = Guarded(id);
  auto beat = service_->Dispatch(kUser, id, "heartbeat", cmd);
  ASSERT_TRUE(beat) << beat.error().Text();
  EXPECT_TRUE(Obj(beat->json).contains("leaseExpiresAt"));
  EXPECT_EQ(Run(id).revision, 2);
  clock_.Advance(seconds(30));  // past the first lease, inside the renewed one

  // The save raises the revision to 3, while cmd still says 2. Sending the same command again is
  // therefore refused as stale.
  cmd.status = "running";
  cmd.state = json::value(Obj(R"({"step":2})"));
  auto saved = service_->Dispatch(kUser, id, "save", cmd);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(Obj(saved->json)["revision"].as_int64(), 3);
  EXPECT_EQ(Run(id).state_json, R"({"step":2})");
  // A stale revision changes nothing.
  EXPECT_THAT(service_->Dispatch(kUser, id, "save", cmd),
              Refused(409, "创作状态已变化，请重新读取后继续"));

  auto released = service_->Dispatch(kUser, id, "release", Guarded(id));
  ASSERT_TRUE(released) << released.error().Text();
  EXPECT_EQ(released->json, R"({"released":true})");
  // Release clears only the expiry. Owner, epoch and revision stay, so the save below carries
  // matching values and is refused for the missing lease alone. B then claims with epoch 1,
  // without any waiting.
  model::CreationRun run = Run(id);
  EXPECT_EQ(run.revision, 3);
  EXPECT_FALSE(run.lease_expires_at);
  EXPECT_EQ(run.execution_owner, "A");
  Command after = Guarded(id);
  after.status = "running";
  EXPECT_THAT(service_->Dispatch(kUser, id, "save", after),
              Refused(409, "执行控制权已过期，请在当前页面重新接管"));
  // Released: anyone may claim with the current epoch.
  EXPECT_TRUE(Claim(id, "B", 1));
}

TEST_F(CreationTest, ACancelledRunStaysCancelled) {
  std::string id = RunHeldByA("");
  // Each save may raise the revision, so the guard is read anew on every call.
  auto save = [&](const std::string& status) {
    Command cmd = Guarded(id);
    cmd.status = status;
    return service_->Dispatch(kUser, id, "save", cmd);
  };
  // An unknown status is refused as bad input and changes nothing. Once cancelled, a run accepts
  // cancelled again but no way back to running.
  EXPECT_THAT(save("finished"), Refused(400, "创作状态无效"));
  ASSERT_TRUE(save("cancelled"));
  EXPECT_TRUE(save("cancelled"));
  EXPECT_THAT(save("running"), Refused(409, "已取消会话不能继续执行"));
  // An unknown operation is a bad request, whereas a known operation on an unknown run is not
  // found.
  EXPECT_THAT(service_->Dispatch(kUser, id, "rewind", Guarded(id)), Refused(400, "未知创作操作"));
  EXPECT_THAT(service_->Dispatch(kUser, "other", "claim", Guarded(id)),
              Refused(404, "创作记录不存在或无权访问"));
}

// ---- Proposal approval.

TEST_F(CreationTest, ApprovalIsRepeatableAndVersionsOnlyGrow) {
  std::string id = RunHeldByA();
  ZadavuOp update;
  update.type = "update_node";
  update.id = "n1";
  // The update spreads its metadata over two places: status inside the patch, prompt and style in
  // the operation's own metadata. The baseline has to cover both.
  update.patch = Obj(R"({"title":"新标题","metadata":{"status":"x"}})");
  update.metadata = Obj(R"({"prompt":"new","style":"ink"})");
  std::vector<ZadavuOp> ops = {AddImage("n2", R"({"prompt":"a cat"})"), update};

  auto first = Approve(id, 1, ops);
  ASSERT_TRUE(first) << first.error().Text();
  int64_t revision = Obj(*first)["revision"].as_int64();
  model::CreationRun run = Run(id);
  EXPECT_EQ(run.approved_proposal_version, 1);
  EXPECT_TRUE(run.approved_at);
  // The baseline keeps, for each field the update touches, the value on the canvas before it:
  // title, status, prompt and style. n1 has no style yet, so it is recorded as null. n2 is new and
  // has nothing to record. The commit later compares against these values to notice edits by hand.
  EXPECT_EQ(
      Obj(run.approved_zadavu_json),
      Obj(R"({"nodes":[{"id":"n1","title":"旧标题","metadata":{"status":"success","prompt":"old","style":null}}]})"));

  // Repeating an approval with the same content answers the same revision, so a client may resend
  // it after a lost answer. Other operations under version 1, or a version below it, are refused.
  auto again = Approve(id, 1, ops);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Obj(*again)["revision"].as_int64(), revision);
  EXPECT_THAT(Approve(id, 1, {AddImage("n3", "{}")}),
              Refused(409, "创作状态已变化，请重新读取后继续"));
  EXPECT_THAT(Approve(id, 0, ops), Refused(409, "创作状态已变化，请重新读取后继续"));

  // Invalidating clears the approval time and the operations but keeps the version number. Version
  // 1 is thereby used up: even the same operations need version 2 to be approved again.
  Command invalidate = Guarded(id);
  ASSERT_TRUE(service_->Dispatch(kUser, id, "proposal-invalidate", invalidate));
  run = Run(id);
  EXPECT_FALSE(run.approved_at);
  EXPECT_EQ(run.approved_proposal_version, 1);
  EXPECT_TRUE(run.approved_operations_json.empty());
  EXPECT_THAT(Approve(id, 1, ops), Refused(409, "创作状态已变化，请重新读取后继续"));
  EXPECT_TRUE(Approve(id, 2, ops));
}

TEST_F(CreationTest, OperationsAreChecked) {
  std::string id = RunHeldByA();
  // The ids are made distinct, so that only the number of operations can be the reason for the
  // refusal: 100 is the limit and this list has 101.
  std::vector<ZadavuOp> many(101, AddImage("x", "{}"));
  for (size_t i = 0; i < many.size(); ++i) many[i].id = "x" + std::to_string(i);
  EXPECT_THAT(Approve(id, 1, many), Refused(400, "方案必须包含 1 到 100 项明确画布操作"));
  EXPECT_THAT(Approve(id, 1, {}), Refused(400, "方案必须包含 1 到 100 项明确画布操作"));
  EXPECT_THAT(Approve(id, 1, {AddImage("a", "{}"), AddImage("a", "{}")}),
              Refused(400, "新增节点必须使用不重复的稳定 ID"));
  // Each of the following plans has one thing wrong: a node type out of range, a patch field that
  // may not change, an operation that is not allowed, a resource still uploading, and a link in
  // place of a stored resource.
  ZadavuOp plugin = AddImage("p", "{}");
  plugin.node_type = "vendor.unknown";
  EXPECT_THAT(Approve(id, 1, {plugin}), Refused(400, "该节点类型不在本期创作范围"));
  ZadavuOp bad_patch;
  bad_patch.type = "update_node";
  bad_patch.id = "n1";
  bad_patch.patch = Obj(R"({"type":"video"})");
  EXPECT_THAT(Approve(id, 1, {bad_patch}), Refused(400, "方案包含不支持的节点更新字段"));
  ZadavuOp other;
  other.type = "delete_node";
  EXPECT_THAT(Approve(id, 1, {other}), Refused(400, "创作方案仅允许新增、连线、更新和选择节点"));
  EXPECT_THAT(Approve(id, 1, {AddImage("m", R"({"storageKey":"resource:r2"})")}),
              Refused(400, "已有素材尚未就绪"));
  EXPECT_THAT(Approve(id, 1, {AddImage("m", R"({"storageKey":"https://x/a.png"})")}),
              Refused(400, "已有素材必须来自当前账号资源库"));

  // The operation itself is well formed, but z1 has no n9. That makes it a conflict with the
  // canvas, 409, and not a malformed plan, 400.
  ZadavuOp missing;
  missing.type = "update_node";
  missing.id = "n9";
  missing.patch = Obj(R"({"title":"t"})");
  EXPECT_THAT(Approve(id, 1, {missing}), Refused(409, "待修改节点不存在"));
  // Without a canvas there is no baseline to take.
  std::string bare = RunHeldByA("");
  // The same operation passes on a run without a canvas, since there is nothing to look the node
  // up in.
  EXPECT_TRUE(Approve(bare, 1, {missing}));
  EXPECT_EQ(Run(id).revision, 2);  // every refusal rolled back
}

// ---- Task policy.

TEST_F(CreationTest, ThePolicyShapesAndRefusesRequests) {
  // ConstrainTask edits the request in place. The lambda takes a copy and returns it shaped, so a
  // test can look at the result while its own request stays as it was.
  auto constrain = [&](TaskRequest r) -> Result<TaskRequest> {
    ZX_RETURN_IF_ERROR(service_->ConstrainTask(kUser, repo_, r));
    return r;
  };
  TaskRequest plain = ImageRequest(
      "n2", R"(,"seed":7,"apiKey":"x","systemPrompt":"s")",
      R"(,"referenceImages":[{"id":"n1","storageKey":"resource:r1","url":"https://x"}])");
  // The request's own apiKey member is dropped before the secret check.
  auto shaped = constrain(plain);
  ASSERT_TRUE(shaped) << shaped.error().Text();
  json::object& config = (*shaped->input)["config"].as_object();
  // The config is filtered by member: seed and apiKey go, systemPrompt stays.
  EXPECT_FALSE(config.contains("seed"));
  EXPECT_FALSE(config.contains("apiKey"));
  EXPECT_TRUE(config.contains("systemPrompt"));
  json::object& ref = (*shaped->input)["referenceImages"].as_array()[0].as_object();
  // A reference keeps its stored resource and loses the address the client sent. Its byte count is
  // filled in from the row of r1, so the client does not decide it.
  EXPECT_FALSE(ref.contains("url"));
  EXPECT_EQ(ref["bytes"].to_number<int64_t>(), 2048);

  struct Case {
    std::string config, input, message;
  };
  // For the mask it is presence that counts, not truth: false is refused, and only null passes as
  // absent, as checked below. An empty agentRequests list is refused in the same way. A count must
  // be one, and the text "01" does not pass for it.
  const Case cases[] = {
      {R"(,"count":2)", "", "每个获批执行项只能生成一个产物"},
      {R"(,"count":"01")", "", "每个获批执行项只能生成一个产物"},
      {"", R"(,"mask":false)", "本期智能创作暂不支持蒙版任务"},
      {"", R"(,"agentRequests":[])", "媒体任务不允许携带独立模型协议请求"},
      {"", R"(,"replay":true)", "智能创作不支持本机或文本回放任务"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(constrain(ImageRequest("n2", c.config, c.input)), Refused(400, c.message))
        << c.config << c.input;
  }
  EXPECT_TRUE(constrain(ImageRequest("n2", R"(,"count":1)", R"(,"mask":null)")));
  // The node shows another stored image, or none yet.
  EXPECT_THAT(constrain(ImageRequest(
                  "n2", "", R"(,"referenceImages":[{"id":"n1","storageKey":"resource:r9"}])")),
              Refused(409, "参考素材已变化或尚未就绪"));
  // The canvas has no node n5, so the reference cannot be settled.
  EXPECT_THAT(constrain(ImageRequest("n2", "", R"(,"referenceImages":[{"id":"n5"}])")),
              Refused(409, "参考素材已变化或尚未就绪"));

  // The type now says video while the input's mode still says image.
  TaskRequest video = ImageRequest("n2");
  video.type = "zadavu_video";
  EXPECT_THAT(constrain(video), Refused(400, "任务类型、模式和实际提示词必须一致"));
  // A managed model is named either by a channel id or by a logical model id. Without both the
  // request is refused; adding the logical id alone is enough.
  TaskRequest unmanaged = ImageRequest("n2");
  (*unmanaged.input)["config"].as_object().erase("channelId");
  EXPECT_THAT(constrain(unmanaged),
              Refused(400, "智能创作目前仅支持后端受管模型，请在原入口使用其他渠道"));
  unmanaged.logical_model_id = "lm1";
  EXPECT_TRUE(constrain(unmanaged));

  // This reference names a resource without a node, so it is the resource's own status that is
  // judged: r2 is still uploading.
  TaskRequest text = ImageRequest("n2", "", R"(,"referenceImages":[{"storageKey":"resource:r2"}])");
  text.type = "text";
  (*text.input)["mode"] = "text";
  EXPECT_THAT(constrain(text), Refused(400, "参考素材尚未就绪"));
}

TEST_F(CreationTest, QuoteChecksAgainstTheResolvedTask) {
  // With no wish and no resolved config there is nothing to differ.
  EXPECT_TRUE(MatchResolvedSpec(nullptr, nullptr));
  // The size matches although one side writes X in upper case. The empty quality states no wish,
  // so the resolved "high" is no deviation.
  json::object want = Obj(R"({"size":"1024x1024","quality":""})");
  json::object got = Obj(R"({"size":"1024X1024","quality":"high"})");
  EXPECT_TRUE(MatchResolvedSpec(&want, &got));
  json::object other = Obj(R"({"size":"512x512"})");
  EXPECT_THAT(MatchResolvedSpec(&want, &other),
              Refused(409, "模型解析后的生成规格与请求不同，请调整方案后重新确认"));
  // Letters around the ß are compared without regard to case and the ß itself matches as it
  // stands, so text beyond ASCII comes through the comparison.
  json::object sharp_s = Obj(R"({"vquality":"Straße"})");
  json::object folded = Obj(R"({"vquality":"STRAßE"})");
  EXPECT_TRUE(MatchResolvedSpec(&sharp_s, &folded));

  // A model key that is not found passes when no image is sent. txt-1 allows two images through
  // the configuration of cm2, so 2 fits and 3 is refused.
  EXPECT_TRUE(AssertTextReferenceCapacity(repo_, "ch1", "missing", 0));
  EXPECT_TRUE(AssertTextReferenceCapacity(repo_, "ch1", "txt-1", 2));
  EXPECT_THAT(AssertTextReferenceCapacity(repo_, "ch1", "txt-1", 3),
              Refused(400, "当前文本模型未配置足够的图片理解能力"));
  // Counts the list entries without judging their form. An input that cannot be read counts as no
  // images.
  EXPECT_EQ(PreparedImageCount(R"({"referenceImages":[1,2,3]})"), 3);
  EXPECT_EQ(PreparedImageCount("not json"), 0);

  // Resources used inside agentRequests must be among the request's reference images. r1 is listed
  // and passes; r2 is not listed and is refused, even under an arbitrary member name such as x.
  EXPECT_TRUE(ValidatePreparedProtocol(R"({"referenceImages":[],"agentRequests":null})"));
  EXPECT_TRUE(ValidatePreparedProtocol(
      R"({"referenceImages":[{"storageKey":"resource:r1"}],"agentRequests":[{"content":[{"type":"image_url","image_url":"resource:r1"}]}]})"));
  EXPECT_THAT(
      ValidatePreparedProtocol(
          R"({"referenceImages":[{"storageKey":"resource:r1"}],"agentRequests":[{"x":"resource:r2"}]})"),
      Refused(400, "模型协议引用了未获准的图片"));

  // The hash has to tell apart a size set to null and no size at all. It also depends on the
  // signature passed in and on other config members such as maxTokens. A later check can so notice
  // that a quote no longer fits.
  model::Task task;
  task.model = "img-1";
  task.input_json = R"({"config":{"size":null}})";
  Execution with_null = ExecutionFor(task, "sig");
  task.input_json = R"({"config":{}})";
  Execution empty = ExecutionFor(task, "sig");
  EXPECT_NE(with_null.config_hash, empty.config_hash);
  EXPECT_NE(ExecutionFor(task, "sig2").config_hash, empty.config_hash);
  task.input_json = R"({"config":{"maxTokens":5}})";
  EXPECT_NE(ExecutionFor(task, "sig").config_hash, empty.config_hash);
}

// ---- Submissions.

TEST_F(CreationTest, PrepareApproveAndExecuteOneTaskPerSubmission) {
  std::string run = ApprovedRun();
  auto prepared = Prepare(run, "item-1", ImageRequest("n2"));
  ASSERT_TRUE(prepared) << prepared.error().Text();
  std::string sid(Obj(*prepared)["id"].get_string());
  // The second quote under item-1 answers the stored submission. Once the size is added, the same
  // key stands for another request and is refused, so a key cannot change its meaning.
  auto repeat = Prepare(run, "item-1", ImageRequest("n2"));
  ASSERT_TRUE(repeat) << repeat.error().Text();
  EXPECT_EQ(Obj(*repeat)["id"].as_string(), sid);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions"), 1);
  TaskRequest changed = ImageRequest("n2", R"(,"size":"2K")");
  EXPECT_THAT(Prepare(run, "item-1", changed), Refused(409, "创作状态已变化，请重新读取后继续"));

  EXPECT_THAT(Execute(run, sid), Refused(409, "任务尚未批准或执行项已撤销"));
  // An id given twice is listed twice in the answer, both with the same approval time. Repeats are
  // allowed within a batch.
  auto approved = ApproveItems(run, {sid, sid});
  ASSERT_TRUE(approved) << approved.error().Text();
  json::array listed = Obj(*approved)["submissions"].as_array();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].as_object()["approvedAt"], listed[1].as_object()["approvedAt"]);

  auto task = Execute(run, sid);
  ASSERT_TRUE(task) << task.error().Text();
  // Executing again answers the first task, so a client that lost the answer can retry without
  // starting a second generation.
  auto again = Execute(run, sid);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->id, task->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
  auto stored = repository::TaskForUser(repo_, kUser, task->id);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->creation_submission_id, sid);
  EXPECT_EQ(stored->status, "queued");
  // The quote put a plain key into the config. By the time the task is stored it must have passed
  // through protect_secrets, so the plain text is gone and a sealed value stands in the row.
  EXPECT_EQ(stored->input_json.find("sk-live-secret"), std::string::npos);
  EXPECT_NE(stored->input_json.find("enc:v1:"), std::string::npos);
  // The link runs both ways: the task names its submission, and the submission names its task.
  EXPECT_EQ(repository::CreationSubmission(repo_, kUser, run, sid)->task_id, task->id);
}

TEST_F(CreationTest, ApprovalBatchesAreWholeOrNothing) {
  std::string run = ApprovedRun();
  std::vector<std::string> ids = {PreparedID(run, "a", ImageRequest("n2")),
                                  PreparedID(run, "b", ImageRequest("n2")),
                                  PreparedID(run, "c", ImageRequest("n2"))};
  auto detail = service_->Get(kUser, run);
  ASSERT_TRUE(detail) << detail.error().Text();
  json::array listed = Obj(*detail)["submissions"].as_array();
  ASSERT_EQ(listed.size(), 3u);
  // The run lists its submissions in the order in which they were prepared.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(listed[i].as_object()["id"].as_string(), ids[i]);
  // The limit counts entries and not different ids: 21 copies of one id are too many, although
  // they name a single submission.
  std::vector<std::string> many(21, ids[0]);
  EXPECT_THAT(ApproveItems(run, many), Refused(400, "请选择 1 到 20 项生成任务"));
  EXPECT_THAT(ApproveItems(run, {}), Refused(400, "请选择 1 到 20 项生成任务"));
  // The last id of the batch is revoked directly in the table. The first two are in order and
  // could have been approved before the refusal, so the count of zero shows that the whole batch
  // was rolled back.
  Exec("UPDATE creation_submissions SET revoked_at = '2026-01-01 00:00:00+00:00' WHERE id = ?",
       {ids[2]});
  EXPECT_THAT(ApproveItems(run, ids), Refused(409, "执行项已撤销"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions WHERE approved_at IS NOT NULL"), 0);
}

TEST_F(CreationTest, AHigherVersionRevokesOnlyUnexecutedSubmissions) {
  std::string run = ApprovedRun();
  std::string executed = PreparedID(run, "a", ImageRequest("n2"));
  std::string waiting = PreparedID(run, "b", ImageRequest("n2"));
  ASSERT_TRUE(ApproveItems(run, {executed, waiting}));
  ASSERT_TRUE(Execute(run, executed));
  // Version 2 repeats the operations of version 1, so the waiting submission would still fit by
  // content. It is revoked all the same, because it was quoted under the older version; the one
  // that already has a task keeps standing.
  ASSERT_TRUE(Approve(run, 2, {AddImage("n2", R"({"prompt":"a cat","model":"img-1"})")}));
  EXPECT_FALSE(repository::CreationSubmission(repo_, kUser, run, executed)->revoked_at);
  EXPECT_TRUE(repository::CreationSubmission(repo_, kUser, run, waiting)->revoked_at);
  EXPECT_THAT(Execute(run, waiting), Refused(409, "请先确认当前方案"));
  // The executed one answers its task with only the guard checked.
  EXPECT_TRUE(Execute(run, executed));
}

TEST_F(CreationTest, AChangedModelConfigurationNeedsANewQuote) {
  std::string run = ApprovedRun();
  std::string first = PreparedID(run, "a", ImageRequest("n2"));
  std::string second = PreparedID(run, "b", ImageRequest("n2"));
  // Only the second item is approved before the configuration changes. The first then meets the
  // change at approval and the second at execution, so both checks are covered, each with its own
  // words.
  ASSERT_TRUE(ApproveItems(run, {second}));

  // The clock moves on first, so the changed row also gets a newer update time.
  clock_.Advance(seconds(1));
  Exec(
      "UPDATE channel_models SET capability_config_json = '{\"version\":2}', updated_at = ?"
      " WHERE id = 'cm1'",
      {sqldb::Value(clock_.Now())});
  EXPECT_THAT(ApproveItems(run, {first}), Refused(409, "执行配置已变化，请重新准备并确认"));
  EXPECT_THAT(Execute(run, second), Refused(409, "执行配置已变化，请重新确认"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);
}

TEST_F(CreationTest, RequestsMustStayInsideTheApproval) {
  std::string run =
      ApprovedRun(R"({"prompt":"a cat","model":"img-1","size":"1K","quality":"Auto"})");
  // The size is compared exactly at this step: "1k" does not match the approved "1K", unlike the
  // check of the resolved task, which ignores case.
  EXPECT_THAT(Prepare(run, "a", ImageRequest("n2", R"(,"size":"1k")")),
              Refused(409, "生成规格与已批准方案不同"));
  // The plan's quality is Auto and the request names none, which fits. Naming "high" goes beyond
  // the plan and is refused.
  EXPECT_TRUE(Prepare(run, "b", ImageRequest("n2", R"(,"size":"1K")")));
  EXPECT_THAT(Prepare(run, "c", ImageRequest("n2", R"(,"size":"1K","quality":"high")")),
              Refused(409, "生成规格与已批准方案不同"));
  EXPECT_THAT(Prepare(run, "d", ImageRequest("n2", R"(,"size":"1K")", R"(,"mask":false)")),
              Refused(400, "本期智能创作暂不支持蒙版任务"));
  EXPECT_THAT(Prepare(run, "e", ImageRequest("n2", R"(,"size":"1K","count":2)")),
              Refused(400, "每个获批执行项只能生成一个产物"));
  // The node n7 appears in no approved operation.
  EXPECT_THAT(Prepare(run, "f", ImageRequest("n7", R"(,"size":"1K")")),
              Refused(409, "任务节点不在已批准方案范围内"));
  TaskRequest other_prompt = ImageRequest("n2", R"(,"size":"1K")");
  other_prompt.prompt = "a dog";
  (*other_prompt.input)["prompt"] = "a dog";
  // The prompt was changed in the request and in its input, so the two agree and only the
  // comparison with the plan can refuse it.
  EXPECT_THAT(Prepare(run, "g", other_prompt), Refused(409, "任务提示词已超出获批方案"));
  EXPECT_THAT(Prepare(run, "h", ImageRequest("n2", R"(,"size":"1K")"), 2),
              Refused(409, "请先确认当前方案"));
  EXPECT_THAT(Prepare(run, "i",
                      ImageRequest("n2", R"(,"size":"1K")", R"(,"referenceVideos":[{"id":"v"}])")),
              Refused(409, "本期方案尚未授权视频或音频参考输入"));
  // The approved node names no references, so even one image, and a ready one at that, is too
  // many.
  EXPECT_THAT(Prepare(run, "j",
                      ImageRequest("n2", R"(,"size":"1K")", R"(,"referenceImages":[{"id":"n1"}])")),
              Refused(409, "参考素材数量与已批准方案不同"));
  EXPECT_THAT(Prepare(run, "", ImageRequest("n2")), Refused(400, "缺少稳定执行项键"));
  EXPECT_THAT(Prepare(run, std::string(161, 'k'), ImageRequest("n2")),
              Refused(400, "缺少稳定执行项键"));
  // Of all these requests only "b" was stored; a refused quote leaves no row.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions"), 1);

  // The plan must name the model. When it names none, a request for img-1 differs from it and is
  // refused.
  std::string bare = ApprovedRun(R"({"prompt":"a cat"})");
  EXPECT_THAT(Prepare(bare, "a", ImageRequest("n2")), Refused(409, "模型与已批准方案不同"));
}

TEST_F(CreationTest, ValidateSubmissionScopeRules) {
  model::CreationRun run;
  run.status = "running";
  run.zadavu_id = "z1";
  run.approved_at = clock_.Now();
  run.approved_proposal_version = 1;
  run.approved_proposal_hash = "h";
  // A connection with the id n2 stands before the update of node n2. The scope check must not
  // mistake it for the node's own operation.
  ZadavuOp connect;
  connect.type = "connect_nodes";
  connect.id = "n2";
  ZadavuOp update;
  update.type = "update_node";
  update.id = "n2";
  // The model is given twice: "other" in the patch and "img-1" in the operation's metadata. The
  // request for img-1 passes below, so the operation's own metadata wins, while prompt and
  // reference nodes still come from the patch.
  update.patch =
      Obj(R"({"metadata":{"prompt":"a cat","model":"other","referenceNodeIds":["n1"]}})");
  update.metadata = Obj(R"({"model":"img-1"})");
  run.approved_operations_json = CanvasOpsJSON({connect, update});

  TaskRequest r =
      ImageRequest("n2", "", R"(,"referenceImages":[{"id":"n1"}],"referenceVideos":[])");
  EXPECT_TRUE(Service::ValidateSubmissionScope(run, 1, r));
  // The number of references is right but the node is not: n3 in place of n1. This has its own
  // words, apart from those for a wrong number.
  TaskRequest wrong_ref = ImageRequest("n2", "", R"(,"referenceImages":[{"id":"n3"}])");
  EXPECT_THAT(Service::ValidateSubmissionScope(run, 1, wrong_ref),
              Refused(409, "参考素材与已批准方案不同"));
  // A text task for planning is not tied to the approved plan: it passes with version 7 and the
  // unplanned node n9. It may leave the canvas out, but if it names one, that must be the run's.
  TaskRequest planning = ImageRequest("n9");
  planning.type = "text";
  planning.project_id = "";
  EXPECT_TRUE(Service::ValidateSubmissionScope(run, 7, planning));
  planning.project_id = "z2";
  EXPECT_THAT(Service::ValidateSubmissionScope(run, 7, planning),
              Refused(409, "规划任务的画布关联不匹配"));
  // A paused run refuses the request that passed before; back at running and without a canvas,
  // media tasks have nowhere to go and are refused as well.
  run.status = "paused";
  EXPECT_THAT(Service::ValidateSubmissionScope(run, 1, r), Refused(409, "请先恢复创作任务"));
  run.status = "running";
  run.zadavu_id.clear();
  EXPECT_THAT(Service::ValidateSubmissionScope(run, 1, r),
              Refused(409, "媒体任务必须提交到当前创作画布"));
}

TEST_F(CreationTest, ARouteBodyDecodesIntoOneCommand) {
  // Whole numbers written as 2.0 are accepted for the revision. Unknown members such as other, or
  // x inside the request, are passed over.
  auto cmd = DecodeCommand(
      R"({"executionEpoch":3,"owner":"A","revision":2.0,"state":{"s":1},"status":"running",)"
      R"("proposalVersion":1,"proposal":[1],"ops":[{"type":"add_node","id":"n","x":0}],)"
      R"("itemKey":"i","request":{"type":"zadavu_image","input":{"mode":"image"},"x":1},)"
      R"("submissionIds":["a","b"],"submissionId":"s","document":{"nodes":[]},"other":1})");
  ASSERT_TRUE(cmd) << cmd.error().Text();
  EXPECT_EQ(cmd->execution_epoch, 3);
  EXPECT_EQ(cmd->owner, "A");
  EXPECT_EQ(cmd->revision, 2);
  EXPECT_EQ(*cmd->state, json::value(Obj(R"({"s":1})")));
  ASSERT_EQ(cmd->ops.size(), 1u);
  // The operation's x is written out again although it is 0, so a given zero is kept apart from a
  // position that was not given.
  EXPECT_EQ(CanvasOpJSON(cmd->ops[0]), R"({"type":"add_node","id":"n","x":0})");
  EXPECT_EQ(cmd->task.type, "zadavu_image");
  EXPECT_EQ(cmd->submission_ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cmd->document, R"({"nodes":[]})");
  // Each body has one value of the wrong kind: a list for the whole body, a number for the owner,
  // a fraction for the revision, a list for the state, a text for x, a number among the ids. All
  // are refused in the same words.
  for (std::string_view body : {"[]", R"({"owner":1})", R"({"revision":1.5})", R"({"state":[1]})",
                                R"({"ops":[{"x":"1"}]})", R"({"submissionIds":[1]})"}) {
    EXPECT_THAT(DecodeCommand(body), Refused(400, "创作请求格式无效")) << body;
  }
}

TEST_F(CreationTest, ConcurrentExecutesAdmitOneTask) {
  std::string run = ApprovedRun();
  std::string sid = PreparedID(run, "a", ImageRequest("n2"));
  ASSERT_TRUE(ApproveItems(run, {sid}));
  // The command is built once, so all threads send the same lease, revision and submission, and
  // none has an advantage through a fresher guard.
  Command cmd = Guarded(run);
  cmd.submission_id = sid;
  std::vector<std::string> ids(4);
  {
    // The threads join when the vector leaves this block, so the ids are complete before they are
    // read. Each thread writes only its own slot, which needs no lock. A refused call would leave
    // its slot empty and fail the comparison below.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i) {
      threads.emplace_back([&, i] {
        auto task = service_->Dispatch(kUser, run, "execute", cmd);
        if (task && task->task) ids[i] = task->task->id;
      });
    }
  }
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

TEST_F(CreationTest, AnApprovalPastTheQuotaKeepsThePreviousOne) {
  std::string run = ApprovedRun();
  std::string sid = PreparedID(run, "a", ImageRequest("n2"));
  // Lowered only now, so that the plan and the quote above were stored under the default quota.
  policy_.resource.structured_data_mb = 1;
  // Another run's state takes half the account's structured data.
  ASSERT_TRUE(Create("half", R"({"text":")" + std::string(500000, 'x') + R"("})"));
  std::string big =
      R"({"prompt":"a cat","model":"img-1","note":")" + std::string(600000, 'x') + R"("})";
  // The 500000 characters of the other run and the 600000 of this plan come to 1.1 million, over
  // the 1 MB allowed. The refusal must undo everything the approval began: version 1 stays in
  // force and its submission is not revoked.
  auto refused = Approve(run, 2, {AddImage("n2", big)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindAppError(refused.error())->status, 403);
  model::CreationRun kept = Run(run);
  EXPECT_EQ(kept.approved_proposal_version, 1);
  EXPECT_FALSE(repository::CreationSubmission(repo_, kUser, run, sid)->revoked_at);
}

TEST(CreationMapErrorTest, StoreErrorsBecomeTheUsersInOrder) {
  struct Case {
    Error in;
    int status;
    std::string message;
  };
  // A store error is recognised under the context wrapped around it. In the joined case both
  // errors are present and not found comes first, yet the answer is the changed state: the
  // mapping's own order decides and not the order of the join.
  const Case cases[] = {
      {Error::Wrap("admit", repository::kErrActiveTaskLimitReached), 400,
       "同时排队或运行的任务已达到上限"},
      {Error::Wrap("admit", repository::kErrLogicalModelUnavailable), 409,
       "模型已更新或停用，请重新准备执行项"},
      {repository::kErrCreationStateChanged, 409, "创作状态已变化，请重新读取后继续"},
      {Error::Wrap("load", repository::kErrNotFound), 404, "创作记录不存在或无权访问"},
      {Error::Join({repository::kErrNotFound, repository::kErrCreationStateChanged}), 409,
       "创作状态已变化，请重新读取后继续"},
  };
  for (const Case& c : cases) {
    Status mapped = MapError(Status(Fail(c.in)));
    EXPECT_THAT(mapped, Refused(c.status, c.message)) << c.in.Text();
  }
  // An error the mapping does not know comes back as it was, and success stays success.
  Error plain = Error::New("disk");
  EXPECT_TRUE(MapError(plain).SameAs(plain));
  EXPECT_TRUE(MapError(Ok()));
}

TEST(CreationProtocolTest, DeepAgentRequestsAreCheckedWithoutRecursion) {
  std::string deep = R"({"referenceImages":[{"storageKey":"resource:r1"}],"agentRequests":)";
  // The only resource named in the requests lies under 9000 arrays, and it is not the approved r1.
  // Checking just the upper levels would miss it.
  deep += std::string(9000, '[') + R"("resource:r2")" + std::string(9000, ']') + "}";
  EXPECT_THAT(ValidatePreparedProtocol(deep), Refused(400, "模型协议引用了未获准的图片"));
}

TEST_F(CreationTest, LockedCommandOnTheThreadHoldingTheStorageLockIsRefused) {
  std::string run = RunHeldByA();
  // The test thread now holds the same lock that a save needs. Waiting for it would never end,
  // because the holder is the one waiting, so the service must notice the owner and answer with an
  // error.
  std::lock_guard held(storage_mu_);
  auto r = service_->Dispatch(kUser, run, "save", Guarded(run));
  EXPECT_THAT(r, Refused(500, "存储锁已由当前线程持有，不能再次获取"));
  // Commands that take no lock still run.
  EXPECT_TRUE(service_->Dispatch(kUser, run, "heartbeat", Guarded(run)));
}

// The user's own channel as the configuration holds it: found by id and
// model, refused in the lookup's words, and signed by what a request on it
// depends on, never by its key or its name.
TEST(ConfiguredChannelModelTest, FindsRefusesAndSignsTheUsersChannel) {
  // Builds a configuration with three channels: "mine" offers m1 and takes the four arguments,
  // "off" offers m1 but is disabled, and "bare" is enabled without models. The arguments are the
  // parts whose effect on the signature is tried below.
  auto document = [](std::string_view base_url, std::string_view key, std::string_view name,
                     std::string_view sizes) {
    return std::string(R"({"channels":[{"id":"mine","name":")") + std::string(name) +
           R"(","baseUrl":")" + std::string(base_url) + R"(","apiKey":")" + std::string(key) +
           R"(","apiFormat":"openai","models":["m1"],"modelProfiles":[{"model":"m1",)"
           R"("capability":"image","capabilityConfig":{"version":1,"image":{"size":{"values":)" +
           std::string(sizes) +
           R"(}}}}]},{"id":"off","enabled":false,"models":["m1"]},{"id":"bare","models":[]}]})";
  };
  const std::string doc = document("http://127.0.0.1:9/v1", "sk-one", "我的", R"(["1:1"])");
  struct Case {
    std::string_view document, channel, model, words;
  };
  // No such channel: the caller decides whether that is a refusal.
  for (std::string_view none : {std::string_view(doc), std::string_view()}) {
    auto missing = ConfiguredChannelModel(none, "nobody", "m1");
    ASSERT_TRUE(missing) << missing.error().Text();
    EXPECT_FALSE(missing->has_value());
  }
  // A disabled channel is refused although it lists the model. A usable channel without the model
  // is refused for the model, whether it lists others or none.
  for (const Case& c : std::vector<Case>{{doc, "off", "m1", "指定的渠道不可用"},
                                         {doc, "mine", "m2", "指定的模型不存在"},
                                         {doc, "bare", "m1", "指定的模型不存在"}}) {
    EXPECT_THAT(ConfiguredChannelModel(c.document, c.channel, c.model), Refused(400, c.words))
        << c.channel << " " << c.model;
  }
  // A configuration that cannot be read is an error, unlike an unknown channel, which is success
  // without a value.
  EXPECT_FALSE(ConfiguredChannelModel("{", "mine", "m1"));
  auto read = ConfiguredChannelModel(doc, "mine", "m1");
  ASSERT_TRUE(read && *read) << (read ? "no channel" : read.error().Text());
  const ConfiguredModel* found = &**read;
  // The signature may be stored and compared, so the channel's key must not appear in it.
  EXPECT_EQ(found->signature.find("sk-one"), std::string::npos) << found->signature;
  EXPECT_EQ(Obj(found->capability_config)["image"].as_object()["size"],
            Obj(R"({"values":["1:1"]})"));
  // Signs the same channel and model out of another document. An absent channel gives an empty
  // signature after recording the failure.
  auto signature = [&](const std::string& d) {
    auto f = ConfiguredChannelModel(d, "mine", "m1");
    EXPECT_TRUE(f && *f);
    return f && *f ? (*f)->signature : std::string();
  };
  // A new key and a new name leave the signature as it is, so changing them does not make earlier
  // quotes invalid. A different size list or another port in the address does change it.
  EXPECT_EQ(signature(document("http://127.0.0.1:9/v1", "sk-two", "改名", R"(["1:1"])")),
            found->signature);
  EXPECT_NE(signature(document("http://127.0.0.1:9/v1", "sk-one", "我的", R"(["16:9"])")),
            found->signature);
  EXPECT_NE(signature(document("http://127.0.0.1:8/v1", "sk-one", "我的", R"(["1:1"])")),
            found->signature);
}

TEST_F(CreationTest, ConfigHostNamesAMissingField) {
  // Only the lock is set, so the first callback is missing. The error must name the field, so that
  // whoever wires the host knows what to add.
  HostConfig config;
  config.storage_lock = &storage_mu_;
  auto host = NewConfigHost(config);
  ASSERT_FALSE(host);
  EXPECT_NE(host.error().Text().find("PrepareTask"), std::string::npos);
}

TEST_F(CreationTest, RunsCountAgainstTheStructuredDataQuota) {
  policy_.resource.structured_data_mb = 1;
  // One state of 700000 characters fits into 1 MB and two do not. The second run is refused with
  // 403 and leaves no row.
  std::string big = R"({"text":")" + std::string(700000, 'x') + R"("})";
  ASSERT_TRUE(Create("q1", big));
  auto second = Create("q2", big);
  ASSERT_FALSE(second);
  const AppError* e = FindAppError(second.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 403);
  EXPECT_EQ(e->code, 40301);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_runs"), 1);
}

// ---- The run's canvas.

ZadavuOp UpdateTitle(const std::string& id, std::string_view title) {
  // The patch holds nothing but the title, so with this operation any other change to the node
  // lies outside the plan.
  ZadavuOp op;
  op.type = "update_node";
  op.id = id;
  op.patch = json::object{{"title", title}};
  return op;
}

// Here id names the connection and not a node; the two ends are given separately. An end may be a
// node that the same plan adds.
ZadavuOp Connect(const std::string& id, const std::string& from, const std::string& to) {
  ZadavuOp op;
  op.type = "connect_nodes";
  op.id = id;
  op.from_node_id = from;
  op.to_node_id = to;
  return op;
}

// Sets neither position nor metadata, so whatever AddedNode puts there comes from the type's
// defaults.
ZadavuOp AddBare(const std::string& id, const std::string& type) {
  ZadavuOp op;
  op.type = "add_node";
  op.id = id;
  op.node_type = type;
  return op;
}

TEST_F(CreationTest, AddedNodeTakesTheBuiltinTypeDefaults) {
  // AddedNode builds the node exactly as the commit expects it, so its defaults are part of the
  // comparison there: a client that leaves out the width is refused.
  json::object image = AddedNode(AddBare("n2", "image"));
  auto [descriptor, known] = capability::BuiltinRegistry().Resolve("image");
  ASSERT_TRUE(known);
  EXPECT_EQ(image["title"], json::value(descriptor.label));
  EXPECT_TRUE(JsonDeepEqual(image["position"], Obj(R"({"x":0,"y":0})")));
  EXPECT_DOUBLE_EQ(image["width"].to_number<double>(), descriptor.default_width);
  EXPECT_DOUBLE_EQ(image["height"].to_number<double>(), descriptor.default_height);
  EXPECT_EQ(image["metadata"], json::value(descriptor.Metadata("")));
  // The exact number of members matters, because an added node with one member more is refused at
  // the commit.
  EXPECT_EQ(image.size(), 7u);

  // An unknown type falls back to a note of 340 by 240 with empty content. The operation's
  // metadata is laid over that default, and a position with only x given gets 0 for y.
  ZadavuOp unknown = AddBare("n3", "no-such-type");
  unknown.x = 5;
  unknown.metadata = Obj(R"({"status":"x","extra":1})");
  json::object note = AddedNode(unknown);
  EXPECT_EQ(note["title"], json::value("Note"));
  EXPECT_TRUE(JsonDeepEqual(note["position"], Obj(R"({"x":5,"y":0})")));
  EXPECT_EQ(note["width"].to_number<double>(), 340);
  EXPECT_EQ(note["height"].to_number<double>(), 240);
  EXPECT_EQ(note["metadata"], Obj(R"({"content":"","status":"x","extra":1})"));
}

TEST_F(CreationTest, CanvasCommandNeedsAnApprovedProposalAndMakesOneCanvas) {
  std::string run = RunHeldByA("");
  // The canvas is made for an approved plan only; before the approval the command is refused.
  EXPECT_THAT(JsonOf(service_->Dispatch(kUser, run, "zadavu", Guarded(run))),
              Refused(409, "请先确认方案"));
  ASSERT_TRUE(Approve(run, 1, {AddBare("n2", "image")}));
  auto made = JsonOf(service_->Dispatch(kUser, run, "zadavu", Guarded(run)));
  ASSERT_TRUE(made) << made.error().Text();
  std::string zadavu(Obj(*made)["zadavuId"].as_string());
  model::CreationRun after = Run(run);
  EXPECT_EQ(after.zadavu_id, zadavu);
  EXPECT_EQ(after.status, "waiting_zadavu");
  auto canvas = repository::ZadavuProjectForUser(repo_, kUser, zadavu);
  ASSERT_TRUE(canvas);
  EXPECT_EQ(canvas->revision, 1);
  json::object doc = Obj(canvas->payload_json);
  EXPECT_EQ(doc["title"], json::value("智能创作"));
  EXPECT_EQ(doc["viewport"], Obj(R"({"x":0,"y":0,"k":1})"));
  EXPECT_EQ(doc["createdAt"], doc["updatedAt"]);
  EXPECT_TRUE(ParseRfc3339(doc["createdAt"].as_string()));

  // Repeating the command finds the canvas already linked and answers it again. The run's revision
  // does not move, so nothing was written to the run.
  auto again = JsonOf(service_->Dispatch(kUser, run, "zadavu", Guarded(run)));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(Obj(*again)["zadavuId"].as_string(), zadavu);
  EXPECT_EQ(Run(run).revision, after.revision);

  // A run approved before it had a canvas has no baseline: the commit of its
  // added node passes without hand-edit checks.
  auto [document, hash] = Snapshot(run);
  // The node is made by the same function that the check goes by, so it matches the approved
  // operation including the defaults.
  document["nodes"].as_array().emplace_back(AddedNode(AddBare("n2", "image")));
  auto committed = Commit(run, document, hash);
  ASSERT_TRUE(committed) << committed.error().Text();

  // When the linked canvas is gone, the command does not quietly make another one; it asks the
  // user to check. The snapshot answers not found.
  Exec("DELETE FROM zadavu_projects WHERE id = ?", {zadavu});
  EXPECT_THAT(JsonOf(service_->Dispatch(kUser, run, "zadavu", Guarded(run))),
              Refused(409, "已关联画布失效，请核对后继续"));
  EXPECT_THAT(service_->ZadavuSnapshot(kUser, run), Refused(404, "创作记录不存在或无权访问"));
}

TEST_F(CreationTest, CommitAcceptsOnlyTheApprovedDifference) {
  using Edit = std::function<void(json::object&)>;
  // edit is what the commit changes in the document it read. hand_edit changes the stored canvas
  // after the approval and before that reading, as a user working on the canvas would. An empty
  // message means the commit must pass.
  struct Case {
    std::string name;
    Edit edit;
    std::string message;  // empty: accepted
    Edit hand_edit = nullptr;
  };
  // Built once and captured by value, so a case may alter its copy without touching the others.
  const json::object added = AddedNode(AddBare("n2", "image"));
  auto add_n2 = [added](json::object& d) { d["nodes"].as_array().emplace_back(added); };
  auto edge = [](std::string id, std::string to) {
    return json::object{{"id", id}, {"fromNodeId", "n1"}, {"toNodeId", to}};
  };
  // Each refused case departs from the plan in one respect, so its message shows which rule
  // stopped it. The document's update time may change freely; its title, viewport and member list
  // may not. The loop below also looks at two of the names, so renaming a case can change what it
  // tests.
  const std::vector<Case> cases = {
      {"unchanged", [](json::object&) {}, ""},
      {"update time", [](json::object& d) { d["updatedAt"] = "2026-12-16T10:00:00Z"; }, ""},
      {"title", [](json::object& d) { d["title"] = "别的"; }, "画布提交修改了方案外内容"},
      {"viewport", [](json::object& d) { d["viewport"].as_object()["k"] = 2; },
       "画布提交修改了方案外内容"},
      {"new member", [](json::object& d) { d["extra"] = 1; }, "画布提交包含方案外字段"},
      {"removed node", [](json::object& d) { d["nodes"].as_array().clear(); },
       "不允许删除已有节点"},
      {"approved title", [this](json::object& d) { NodeOf(d, "n1")["title"] = "新标题"; }, ""},
      {"unapproved field", [this](json::object& d) { NodeOf(d, "n1")["width"] = 1; },
       "节点字段超出批准范围"},
      {"hand edited title", [this](json::object& d) { NodeOf(d, "n1")["title"] = "新标题"; },
       "节点已被手工编辑，请重新确认修改范围",
       [this](json::object& d) { NodeOf(d, "n1")["title"] = "手改"; }},
      {"hand edit to the approved title", [](json::object&) {}, "",
       [this](json::object& d) { NodeOf(d, "n1")["title"] = "新标题"; }},
      {"added node", add_n2, ""},
      {"added node with an extra member",
       [added](json::object& d) {
         json::object n = added;
         n["extra"] = true;
         d["nodes"].as_array().emplace_back(std::move(n));
       },
       "新增节点参数与批准方案不同"},
      {"added node without its default size",
       [added](json::object& d) {
         json::object n = added;
         n.erase("width");
         d["nodes"].as_array().emplace_back(std::move(n));
       },
       "新增节点参数与批准方案不同"},
      {"unapproved node",
       [added](json::object& d) {
         json::object n = added;
         n["id"] = "n9";
         d["nodes"].as_array().emplace_back(std::move(n));
       },
       "节点未获方案批准"},
      {"removed connection", [](json::object& d) { d["connections"].as_array().clear(); },
       "不允许修改或删除已有连线"},
      {"changed connection",
       [](json::object& d) { d["connections"].as_array()[0].as_object()["toNodeId"] = "n2"; },
       "不允许修改或删除已有连线"},
      {"approved connection",
       [&](json::object& d) {
         add_n2(d);
         d["connections"].as_array().emplace_back(edge("c2", "n2"));
       },
       ""},
      {"connection to a missing node",
       [&](json::object& d) { d["connections"].as_array().emplace_back(edge("c2", "n2")); },
       "连线参数与批准范围不同"},
      {"unapproved connection",
       [&](json::object& d) { d["connections"].as_array().emplace_back(edge("c9", "n1")); },
       "连线未获批准"},
      {"result on a node outside the plan",
       [this](json::object& d) { NodeOf(d, "n1")["metadata"].as_object()["taskId"] = "t"; },
       "不能修改方案外节点"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own canvas and run, so a commit in one case does not alter the starting
    // point of the next.
    const std::string zadavu = "zc" + std::to_string(n++);
    AddCanvas(zadavu);
    std::string run = RunHeldByA(zadavu);
    std::vector<ZadavuOp> ops = {AddBare("n2", "image"), Connect("c2", "n1", "n2")};
    // Leaving out the title update puts n1 wholly outside the plan for that one case. With the
    // update, the node would be inside and another rule would answer.
    if (c.name != "result on a node outside the plan") {
      ops.push_back(UpdateTitle("n1", "新标题"));
    }
    ASSERT_TRUE(Approve(run, 1, ops));
    // Example with the baseline 旧标题: if the user wrote 手改, a commit of 新标题 is refused, because it
    // would overwrite that edit. If the user wrote 新标题 already, the unchanged document passes,
    // since the canvas holds what was approved.
    if (c.hand_edit) {
      auto stored = repository::ZadavuProjectForUser(repo_, kUser, zadavu);
      json::object doc = Obj(stored->payload_json);
      c.hand_edit(doc);
      Exec("UPDATE zadavu_projects SET payload_json = ? WHERE id = ?",
           {json::serialize(doc), zadavu});
    }
    // Read after the hand edit, so the hash is current and a refusal can only come from comparing
    // the contents.
    auto [document, hash] = Snapshot(run);
    json::object next = document;
    c.edit(next);
    const int64_t revision = repository::ZadavuProjectForUser(repo_, kUser, zadavu)->revision;
    auto committed = Commit(run, next, hash);
    if (c.message.empty()) {
      ASSERT_TRUE(committed) << committed.error().Text();
      // An accepted document is stored just as sent, and the answered hash is that of a fresh
      // read, so the client can go on without reading again. The canvas revision rises by one even
      // for an unchanged document, while its hash stays the same.
      auto [stored, stored_hash] = Snapshot(run);
      EXPECT_EQ(Obj(*committed)["snapshotHash"].as_string(), stored_hash);
      EXPECT_EQ(stored, next);
      EXPECT_EQ(repository::ZadavuProjectForUser(repo_, kUser, zadavu)->revision, revision + 1);
      if (c.name == "unchanged") {
        EXPECT_EQ(stored_hash, hash);
      }
      continue;
    }
    // A refused commit must leave no trace: the canvas keeps its revision and no snapshot row is
    // written.
    EXPECT_THAT(committed, Refused(409, c.message));
    EXPECT_EQ(repository::ZadavuProjectForUser(repo_, kUser, zadavu)->revision, revision);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshots WHERE zadavu_id = ?", {zadavu}), 0);
  }
}

TEST_F(CreationTest, CommitNeedsTheCurrentHashTheLeaseAndAFitDocument) {
  AddCanvas("zs");
  std::string run = RunHeldByA("zs");
  auto [document, hash] = Snapshot(run);
  // The hash and the lease are good, so only the missing approval stands in the way.
  EXPECT_THAT(Commit(run, document, hash), Refused(409, "当前方案尚未批准"));
  ASSERT_TRUE(Approve(run, 1, {UpdateTitle("n1", "新标题")}));
  json::object next = document;
  NodeOf(next, "n1")["title"] = "新标题";
  ASSERT_TRUE(Commit(run, next, hash));
  // An accepted commit adds one snapshot row for the canvas. It also moves the hash, so sending
  // the same document with the old hash is refused as a changed canvas.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_snapshots WHERE zadavu_id = 'zs'"), 1);
  EXPECT_THAT(Commit(run, next, hash), Refused(409, "画布已变化，请重新读取后核对"));

  // The hash is read anew for these attempts; with the used one they would be stopped at the hash
  // check and would not show whether the content is examined.
  json::object inline_media = next;
  NodeOf(inline_media, "n1")["metadata"].as_object()["content"] = "data:image/png;base64,AA";
  EXPECT_THAT(Commit(run, inline_media, Snapshot(run).second),
              Refused(400, "画布数据包含内嵌媒体，请先上传到资源存储"));
  json::object big = next;
  big["updatedAt"] = std::string(kMaxJSONBytes, 'x');
  EXPECT_THAT(Commit(run, big, Snapshot(run).second), Refused(400, "创作内容超过限制或格式无效"));

  // Everything but the owner is current here, including epoch, revision and hash.
  Command stale = Guarded(run);
  stale.owner = "B";
  stale.expected_snapshot_hash = Snapshot(run).second;
  stale.document = json::serialize(next);
  EXPECT_THAT(JsonOf(service_->Dispatch(kUser, run, "commit", stale)),
              Refused(409, "执行控制权已过期，请在当前页面重新接管"));
}

// ---- Result proof.

class CreationResultTest : public CreationTest {
 protected:
  // A run on a canvas holding the added nodes n2 and n3, with one task
  // executed for each; n2's task succeeded with the resource r1.
  void SetUp() override {
    // The steps keep the order the service asks for: plan approved, nodes committed, then quote,
    // approval and execution for each node. Results can only be written back afterwards, since the
    // proof needs both the node on the canvas and its task.
    CreationTest::SetUp();
    AddCanvas("zr");
    run_ = RunHeldByA("zr");
    constexpr char kMeta[] = R"({"prompt":"a cat","model":"img-1"})";
    ASSERT_TRUE(Approve(run_, 1, {AddImage("n2", kMeta), AddImage("n3", kMeta)}));
    // Both nodes go into one commit, so a single snapshot and hash are enough.
    auto [document, hash] = Snapshot(run_);
    for (const char* id : {"n2", "n3"}) {
      document["nodes"].as_array().emplace_back(AddedNode(AddImage(id, kMeta)));
    }
    ASSERT_TRUE(Commit(run_, document, hash));
    for (const char* id : {"n2", "n3"}) {
      TaskRequest request = ImageRequest(id);
      // ImageRequest names z1, but this run works on zr. Without the change the scope check would
      // refuse the request.
      request.project_id = "zr";
      std::string sid = PreparedID(run_, std::string("item-") + id, request);
      ASSERT_TRUE(ApproveItems(run_, {sid}));
      auto task = Execute(run_, sid);
      ASSERT_TRUE(task) << task.error().Text();
      tasks_[id] = task->id;
    }
    // Gives r1 a width, so that the naturalWidth of 1024 in the written result has something true
    // to be compared with.
    Exec("UPDATE resources SET width = 1024 WHERE id = 'r1'");
    // The result names the resource and the provider's address. Either address form of the picture
    // may then be written as the node's content.
    Exec(R"(UPDATE tasks SET status = 'succeeded', result_json = ? WHERE id = ?)",
         {std::string(
              R"({"images":[{"storageKey":"resource:r1","url":"https://cdn.example/a.png"}]})"),
          tasks_["n2"]});
    // n3's task has the same resource as its result. A write to n2 that names this task can
    // therefore be refused only because the task belongs to another node, not because of the
    // picture.
    Exec(R"(UPDATE tasks SET status = 'succeeded', result_json = ? WHERE id = ?)",
         {std::string(R"({"storageKey":"resource:r1"})"), tasks_["n3"]});
  }
  // The node n2 as the accepted result write makes it.
  json::object Written(const std::string& task_id) {
    // Starts from the metadata now stored, since a result write may add fields but not remove or
    // change the ones already there.
    auto [document, hash] = Snapshot(run_);
    json::object meta = NodeOf(document, "n2")["metadata"].as_object();
    meta["taskId"] = task_id;
    meta["status"] = "success";
    meta["storageKey"] = "resource:r1";
    meta["content"] = "/api/resources/r1/file";
    meta["naturalWidth"] = 1024;
    return meta;
  }
  // Reads a new snapshot on each call, so that neither an accepted nor a refused commit before it
  // leaves an outdated hash behind.
  Result<std::string> CommitMeta(const json::object& meta) {
    auto [document, hash] = Snapshot(run_);
    NodeOf(document, "n2")["metadata"] = meta;
    return Commit(run_, document, hash);
  }

  std::string run_;
  // Maps the node id to the id of the task executed for it.
  std::map<std::string, std::string> tasks_;
};

TEST_F(CreationResultTest, ResultIsProvenAgainstTheRunsTaskForTheNode) {
  using Edit = std::function<void(json::object&)>;
  // Each edit spoils one part of a write that would otherwise pass: the task reference, a field
  // from before, or a resource field. The value's type counts as well, so a width of "1024" as
  // text does not match the number. If both task references are present they must agree.
  const std::vector<std::tuple<std::string, Edit, std::string>> refusals = {
      {"no task", [](json::object& m) { m.erase("taskId"); }, "结果回写缺少真实任务"},
      {"another node's task", [this](json::object& m) { m["taskId"] = tasks_["n3"]; },
       "任务不属于当前创作节点"},
      {"removed prompt", [](json::object& m) { m.erase("prompt"); }, "结果回写不能移除已有字段"},
      {"changed prompt", [](json::object& m) { m["prompt"] = "a dog"; },
       "结果回写试图修改手工字段"},
      {"foreign key", [](json::object& m) { m["storageKey"] = "resource:r2"; },
       "回写素材不是任务生成资源"},
      {"foreign address", [](json::object& m) { m["content"] = "https://elsewhere/a.png"; },
       "回写资源字段不属于真实任务结果"},
      {"width as text", [](json::object& m) { m["naturalWidth"] = "1024"; },
       "回写资源字段不属于真实任务结果"},
      {"other status", [](json::object& m) { m["status"] = "done"; }, "结果状态不匹配"},
      {"mismatched second reference", [](json::object& m) { m["generationTaskId"] = "x"; },
       "任务引用不匹配"},
      {"history entry without key or content",
       [](json::object& m) { m["imageHistory"] = json::array{json::object{}}; },
       "回写历史记录包含未授权资源"},
      {"history of another address",
       [](json::object& m) {
         m["imageHistory"] = json::array{json::object{{"content", "/api/resources/r2/file"}}};
       },
       "回写历史记录包含未授权资源"},
      {"asset of nobody", [](json::object& m) { m["assetId"] = "a9"; },
       "素材记录不属于任务结果资源"},
  };
  for (const auto& [name, edit, message] : refusals) {
    SCOPED_TRACE(name);
    json::object meta = Written(tasks_["n2"]);
    edit(meta);
    EXPECT_THAT(CommitMeta(meta), Refused(409, message));
  }

  // The result is still in the row while the status is running, so it is the status alone that
  // blocks the write. It is set back for the accepted cases below.
  Exec("UPDATE tasks SET status = 'running' WHERE id = ?", {tasks_["n2"]});
  EXPECT_THAT(CommitMeta(Written(tasks_["n2"])), Refused(409, "生成任务尚未成功"));
  Exec("UPDATE tasks SET status = 'succeeded' WHERE id = ?", {tasks_["n2"]});

  // Each accepted write is the approved state of the next one.
  const std::vector<std::pair<std::string, Edit>> accepted = {
      {"generation id in place of the task id",
       [this](json::object& m) {
         // The generation id proves the result without a taskId next to it. Later rounds put
         // taskId back beside the stored generation id, and they pass because both name the same
         // task.
         m.erase("taskId");
         m["generationTaskId"] = tasks_["n2"];
       }},
      {"provider address", [](json::object& m) { m["content"] = "https://cdn.example/a.png"; }},
      {"null key added", [](json::object& m) { m["note"] = nullptr; }},
      {"history of the new result",
       [](json::object& m) {
         m["imageHistory"] = json::array{json::object{{"content", "/api/resources/r1/file"}}};
       }},
      {"the result itself", [](json::object&) {}},
  };
  for (const auto& [name, edit] : accepted) {
    SCOPED_TRACE(name);
    // Written builds on the stored metadata, so the null note and the history of earlier rounds
    // are still in the last one, which adds nothing of its own.
    json::object meta = Written(tasks_["n2"]);
    edit(meta);
    auto committed = CommitMeta(meta);
    EXPECT_TRUE(committed) << committed.error().Text();
    auto [document, hash] = Snapshot(run_);
    EXPECT_EQ(NodeOf(document, "n2")["metadata"], json::value(meta));
  }
}

// A picture answered with a link keeps the provider's answer as its result;
// its delivered output names the resource the delivery stored.
TEST_F(CreationResultTest, ADeliveredOutputProvesAResultFetchedAfterTheTaskFinished) {
  // The task's result now holds only the provider's link and no resource, so on its own it cannot
  // prove that r1 came from this task.
  Exec(R"(UPDATE tasks SET result_json = ? WHERE id = ?)",
       {std::string(R"({"images":[{"dataUrl":"https://cdn.example/a.png"}]})"), tasks_["n2"]});
  EXPECT_THAT(CommitMeta(Written(tasks_["n2"])), Refused(409, "回写素材不是任务生成资源"));

  // Stores a delivered output whose address names the resource. User, task and resource vary from
  // call to call, because all three must match before the row counts as proof.
  auto deliver = [this](const std::string& id, const std::string& user, const std::string& task,
                        const std::string& resource) {
    Exec(
        "INSERT INTO results (id, user_id, task_id, kind, url, payload, created_at) "
        "VALUES (?, ?, ?, 'generation_output', ?, '{}', '2026-01-01 00:00:00+00:00')",
        {id, user, task, "/api/resources/" + resource + "/file"});
  };
  // Neither another resource of the task, another task's delivery of it,
  // nor another user's row proves it.
  deliver("o1", kUser, tasks_["n2"], "r2");
  deliver("o2", kUser, tasks_["n3"], "r1");
  deliver("o3", "someone-else", tasks_["n2"], "r1");
  EXPECT_THAT(CommitMeta(Written(tasks_["n2"])), Refused(409, "回写素材不是任务生成资源"));

  // The first row with the right user, the right task and the right resource together; the same
  // write that was refused twice now passes.
  deliver("o4", kUser, tasks_["n2"], "r1");
  auto committed = CommitMeta(Written(tasks_["n2"]));
  EXPECT_TRUE(committed) << committed.error().Text();
}

TEST(CreationResultContainsTest, FindsAValueAtAnyDepthUnderItsKey) {
  json::value result = Obj(R"({"a":[{"b":{"url":"x","width":3}}],"url":"y"})");
  // The value is found inside a list and a nested object. Any of the given keys will do, and
  // numbers are compared by value, so 3.0 finds the stored 3.
  EXPECT_TRUE(ResultContains(result, {"url"}, json::value("x")));
  EXPECT_TRUE(ResultContains(result, {"height", "width"}, json::value(3.0)));
  EXPECT_FALSE(ResultContains(result, {"url"}, json::value("z")));
  // The x lies somewhere below b, but not directly under it: b holds an object. Only the member
  // that holds the value itself counts.
  EXPECT_FALSE(ResultContains(result, {"b"}, json::value("x")));
  // Nested 20000 deep, beyond what a recursive search could be relied on to bear. The parser's
  // depth limit is raised to 30000 first, so that the text can be read at all.
  std::string deep = std::string(20000, '[') + R"({"url":"x"})" + std::string(20000, ']');
  JsonParseOptions o;
  o.max_depth = 30000;
  auto v = ParseJson(deep, o);
  ASSERT_TRUE(v);
  EXPECT_TRUE(ResultContains(*v, {"url"}, json::value("x")));
}

}  // namespace
}  // namespace zolvex::creation
