// The creation service the application builds: the command a request
// becomes, the storage mutex rule of each command, and a refused second
// lock on the thread that holds it.
#include "app/app/creation_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "app/app/application.h"
#include "app/app/creation_request.h"
#include "app/app/service_test_support.h"
#include "app/app/workspace_platform.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/model/resource_records.h"
#include "store/model/workspace_records.h"
#include "store/repository/tasks/task_completion.h"
#include "store/sqldb/db.h"
#include "workbench/creation/service.h"

namespace zolvex::app {
namespace {

using std::chrono::milliseconds;

// Drives the creation service over an application built for each test, from the plain request
// conversion to a stored task. The fixture wires the service to the same storage mutex that the
// tests lock themselves, which is how they can make a command wait or be refused. The dispatch
// helpers turn a request into a command, and the tests then check the answer, the progress of
// threads or the task table. The service keeps pointers into the application, so each test
// declares the application first and it is destroyed last.
class CreationBridgeTest : public testsupport::AppServiceTest {
 protected:
  // The run service as the composition root builds it over the service's
  // task service, storage mutex and policy.
  creation::Service Runs(Application& svc) {
    CreationRunDeps deps;
    deps.repo = repo_;
    deps.tasks = &svc.TaskService();
    deps.storage_lock = &runtime().StorageMutex();
    // The policy is worked out at each call from the repository handed in, with the application's
    // mode read at that moment.
    deps.runtime_policy = [&svc](const repository::Repository& repo) {
      return WorkspaceRuntimePolicy(repo, svc.IsLocalMode());
    };
    deps.data_dir = dir_.path();
    auto runs = NewCreationRuns(deps);
    // ASSERT macros need a function that returns void, so the error text is reported with EXPECT.
    EXPECT_TRUE(runs) << runs.error().Text();
    return std::move(*runs);
  }
};

// One command of a run through the workspace's creation service, as the
// creation routes send it.
Result<creation::Answer> Dispatch(const creation::Service& runs, std::string_view user_id,
                                  std::string_view run_id, std::string_view command,
                                  const CreationRequest& request) {
  // Converting here puts ToCreationCommand on the path of the service tests too.
  return runs.Dispatch(user_id, run_id, command, ToCreationCommand(request));
}

// The same for a command that answers text.
Result<std::string> DispatchText(const creation::Service& runs, std::string_view user_id,
                                 std::string_view run_id, std::string_view command,
                                 const CreationRequest& request) {
  // Keeps the JSON text and drops the rest of the answer; a test that needs the task record calls
  // Dispatch itself.
  ZX_ASSIGN_OR_RETURN(creation::Answer answer, Dispatch(runs, user_id, run_id, command, request));
  return answer.json;
}

// Sets a sample of the fields, among them two inherited from the guard, owner and execution_epoch.
// A new field is not covered until it gets its own line here.
TEST_F(CreationBridgeTest, RequestBecomesTheCommandWithItsCorrelationIds) {
  CreationRequest r;
  r.owner = "tab-1";
  r.execution_epoch = 3;
  r.item_key = "item";
  r.request.project_id = "z1";
  r.request.model = "img-1";
  r.request.input = generation::JsonMap(boost::json::object{{"nodeId", "n2"}});
  r.request.trace_id = "trace-1";
  r.request.request_id = "req-1";
  r.submission_ids = {"s1", "s2"};
  r.expected_snapshot_hash = "h";
  r.document = R"({"nodes":[]})";
  creation::Command c = ToCreationCommand(r);
  EXPECT_EQ(c.owner, "tab-1");
  EXPECT_EQ(c.execution_epoch, 3);
  EXPECT_EQ(c.task.trace_id, "trace-1");
  EXPECT_EQ(c.task.request_id, "req-1");
  EXPECT_FALSE(c.task.prepare_only);
  EXPECT_TRUE(c.task.admission_id.empty());
  // Stops the test before the optional is dereferenced on the next line.
  ASSERT_TRUE(c.task.input);
  EXPECT_EQ((*c.task.input)["nodeId"], boost::json::value("n2"));
  EXPECT_EQ(c.submission_ids.size(), 2u);
  EXPECT_EQ(c.document, r.document);
  CreationRequest back = CreationRequestFromCommand(c);
  EXPECT_EQ(back.request.trace_id, "trace-1");
  EXPECT_EQ(back.item_key, "item");
}

TEST_F(CreationBridgeTest, RunsAreCreatedAndListedThroughTheBridges) {
  auto svc = Make(WithoutDispatcher);
  CreationRequest r;
  r.client_key = "job-1";
  r.state = boost::json::object{{"step", 1}};
  const creation::Service runs = Runs(*svc);
  auto created = DispatchText(runs, "u1", "", "create", r);
  ASSERT_TRUE(created) << created.error().Text();
  auto listed = runs.List("u1");
  ASSERT_TRUE(listed);
  // The create answer nests the id, as in {"run":{"id":"..."}}. The list is then searched as plain
  // text for that id.
  const std::string id(
      boost::json::parse(*created).as_object()["run"].as_object()["id"].as_string());
  EXPECT_NE(listed->find(id), std::string::npos);
  // A repeat with the same key and state answers the same run.
  auto again = DispatchText(runs, "u1", "", "create", r);
  ASSERT_TRUE(again);
  // Compares the whole text, so a repeated create that changed any value shown in the answer would
  // fail here, not just one that made a second run.
  EXPECT_EQ(*again, *created);
}

// The run "no-run" is never created and both results are thrown away: what counts is whether each
// command returns while this thread holds the mutex.
TEST_F(CreationBridgeTest, PreparesWaitForTheStorageMutexApprovalsDoNot) {
  auto svc = Make(WithoutDispatcher);
  const creation::Service runs = Runs(*svc);
  std::atomic<bool> prepared{false};
  // Locked before the prepare thread starts; otherwise prepare could finish before the mutex is
  // held.
  std::unique_lock held(runtime().StorageMutex());
  std::thread prepare([&] {
    (void)DispatchText(runs, "u1", "no-run", "prepare", CreationRequest{});
    prepared = true;
  });
  // An approval on another thread finishes while the mutex is held.
  std::atomic<bool> approved{false};
  std::thread approve([&] {
    (void)DispatchText(runs, "u1", "no-run", "approve", CreationRequest{});
    approved = true;
  });
  EXPECT_TRUE(testsupport::Eventually([&] { return approved.load(); }));
  approve.join();
  // Gives prepare time to finish if it did not wait. A slow machine cannot make the next check
  // fail wrongly, since a waiting prepare cannot finish before the unlock below.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(prepared.load());
  // Must come before the join: prepare needs this mutex to end, so joining first would wait
  // forever.
  held.unlock();
  prepare.join();
  EXPECT_TRUE(prepared.load());
}

TEST_F(CreationBridgeTest, SecondStorageLockOnTheSameThreadIsAnError) {
  auto svc = Make(WithoutDispatcher);
  const creation::Service runs = Runs(*svc);
  std::lock_guard held(runtime().StorageMutex());
  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types and could not share one initializer list.
  for (auto call : {+[](const creation::Service& s) {
                      return DispatchText(s, "u1", "r", "prepare", {}).error();
                    },
                    +[](const creation::Service& s) {
                      return DispatchText(s, "u1", "r", "commit", {}).error();
                    }}) {
    Error e = call(runs);
    const AppError* app = FindAppError(e);
    // Shows the error's text if it is no application error, and stops before the pointer is used.
    ASSERT_NE(app, nullptr) << e.Text();
    EXPECT_EQ(app->status, 500);
    EXPECT_EQ(app->message, "存储锁已由当前线程持有，不能再次获取");
  }
  // The dispatch of a locked command refuses the same way.
  auto save = Dispatch(runs, "u1", "r", "save", CreationRequest{});
  ASSERT_FALSE(save);
  EXPECT_EQ(FindAppError(save.error())->message, "存储锁已由当前线程持有，不能再次获取");
}

// A run through the real bindings: the quote is the task service's
// prepare-only admission on a stored channel, execution stores the task
// with its credentials sealed and the correlation ids of the request.
TEST_F(CreationBridgeTest, ApprovedSubmissionBecomesAStoredTaskThroughTheBindings) {
  auto svc = Make(WithoutDispatcher);
  // The ids and keys of these rows have to agree: the channel ch1 lists img-1, the channel model
  // joins ch1 with img-1, and the prepare request below names both in its config.
  model::ModelChannel ch;
  ch.id = "ch1";
  ch.scope = "system";
  ch.enabled = true;
  ch.name = "渠道";
  ch.base_url = "http://127.0.0.1:9";
  ch.api_format = "openai";
  ch.models_json = R"(["img-1"])";
  ch.created_at = ch.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, ch));
  model::ChannelModel cm;
  cm.id = "cm1";
  cm.channel_id = "ch1";
  cm.model_key = "img-1";
  cm.capability = "image";
  cm.protocol = "openai";
  cm.enabled = true;
  // The two raw strings join into one JSON text. It allows a single size, 16:9, which is also the
  // default, and one output.
  cm.capability_config_json =
      R"({"version":1,"image":{"size":{"parameter":"aspect_ratio","values":["16:9"],)"
      R"("default":"16:9"},"maxOutputs":1}})";
  cm.created_at = cm.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, cm));
  // The canvas starts without nodes; n2, which the prepare request refers to, comes from the
  // approved proposal.
  model::ZadavuProject canvas;
  canvas.id = "z1";
  canvas.user_id = "u1";
  canvas.title = "画布";
  canvas.payload_json = R"({"id":"z1","nodes":[],"connections":[]})";
  canvas.created_at = canvas.updated_at = clock_.Now();
  ASSERT_TRUE(sqldb::Insert(*db_, canvas));

  CreationRequest r;
  r.client_key = "job";
  r.zadavu_id = "z1";
  const creation::Service runs = Runs(*svc);
  auto created = DispatchText(runs, "u1", "", "create", r);
  ASSERT_TRUE(created) << created.error().Text();
  const std::string run(
      boost::json::parse(*created).as_object()["run"].as_object()["id"].as_string());
  CreationRequest claim;
  claim.owner = "A";
  ASSERT_TRUE(Dispatch(runs, "u1", run, "claim", claim));
  // Shared by the later commands: the owner that made the claim, and epoch 1 after this first
  // claim.
  CreationRequest guard;
  guard.owner = "A";
  guard.execution_epoch = 1;
  CreationRequest approve = guard;
  // The run is expected at revision 2 after the create and the claim. Proposal version 1 is named
  // again by the prepare below.
  approve.revision = 2;
  approve.proposal_version = 1;
  creation::ZadavuOp add;
  add.type = "add_node";
  add.id = "n2";
  add.node_type = "image";
  // Prompt and model are the same as in the prepare request for this node.
  add.metadata = boost::json::object{{"prompt", "a cat"}, {"model", "img-1"}};
  approve.ops = {add};
  auto approved = Dispatch(runs, "u1", run, "proposal-approve", approve);
  ASSERT_TRUE(approved) << approved.error().Text();

  CreationRequest prepare = guard;
  prepare.item_key = "item-1";
  prepare.proposal_version = 1;
  prepare.request.project_id = "z1";
  prepare.request.type = "zadavu_image";
  prepare.request.prompt = "a cat";
  prepare.request.model = "img-1";
  prepare.request.input = generation::JsonMap(boost::json::object{
      {"mode", "image"},
      {"prompt", "a cat"},
      {"nodeId", "n2"},
      {"config", boost::json::object{{"channelId", "ch1"}, {"model", "img-1"}}}});
  prepare.request.trace_id = "trace-1";
  prepare.request.request_id = "req-1";
  auto prepared = DispatchText(runs, "u1", run, "prepare", prepare);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  // Here the id sits at the top level of the answer, unlike the run id of a create.
  const std::string sid(boost::json::parse(*prepared).as_object()["id"].as_string());
  // The quote goes through CreateTask and still leaves no task row; the row checked at the end
  // comes from execute.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 0);

  CreationRequest items = guard;
  // Approval takes a list of submissions, while execute below names exactly one.
  items.submission_ids = {sid};
  auto listed = DispatchText(runs, "u1", run, "approve", items);
  ASSERT_TRUE(listed) << listed.error().Text();
  CreationRequest exec = guard;
  exec.submission_id = sid;
  // Differs from the trace-1 and req-1 of the prepare on purpose, so the checks at the end can
  // tell which call's ids were stored.
  exec.request.trace_id = "trace-2";
  exec.request.request_id = "req-2";
  auto task = Dispatch(runs, "u1", run, "execute", exec);
  ASSERT_TRUE(task) << task.error().Text();
  ASSERT_TRUE(task->task);
  // Reads the row back from the repository, so the checks cover what was stored and not just what
  // the answer said.
  auto stored = repository::TaskForUser(repo_, "u1", task->task->id);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->status, "queued");
  // Ties the task to its submission: the id returned by prepare is found again on the stored row.
  EXPECT_EQ(stored->creation_submission_id, sid);
  EXPECT_EQ(stored->type, "zadavu_image");
  // The stored request carries no correlation: the task takes the ids of
  // the execute call that admitted it.
  EXPECT_EQ(stored->trace_id, "trace-2");
  EXPECT_EQ(stored->request_id, "req-2");
}

}  // namespace
}  // namespace zolvex::app
