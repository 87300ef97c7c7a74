/*
 * Checks how a finished task's result gets into the place that asked for it, either a canvas node
 * or a conversation message, exactly once. Tasks are inserted as rows that have already ended,
 * then delivered, and then bound directly, by the recovery pass or by the worker. The tests read
 * the outcome from four places: the canvas revision, the node's metadata, the task_effects rows
 * that say what is settled, refused or owed, and the operation journal that answers repeated
 * binds. Most cases repeat a step and expect the revision to stay put.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "app/app/application.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "providers/generation/image/local_mask.h"
#include "store/repository/tasks/task_rows.h"
#include "tasks/taskbinding/output_binder.h"
#include "tasks/taskbinding/task_output_delivery.h"
#include "tasks/taskdelivery/deliverer.h"
#include "workbench/conversation/service.h"

namespace zolvex::app {
namespace {

namespace json = boost::json;

// The helpers share one cast: user "u1", canvas "c1" and node "n1". Rows live in the fixture's
// database, so they outlast an application that a test closes and opens again.
class OutputBindingTest : public testsupport::AppServiceTest {
 protected:
  void SetUp() override {
    testsupport::AppServiceTest::SetUp();
    Open();
  }
  // A service over the workspace whose dispatcher claims nothing: the
  // tasks here are written as a run left them.
  void Open() { svc_ = Make(WithoutDispatcher); }
  static std::string PngDataURL() {
    // Two by two pixels with four channels make 16 bytes, all 120: a small but real image that
    // delivery can store.
    generation::RgbaImage img{2, 2, std::vector<uint8_t>(2 * 2 * 4, 120)};
    auto url = generation::LocalMaskPNG(img);
    EXPECT_TRUE(url) << url.error().Text();
    return url ? *url : "";
  }
  // A canvas image task of u1 on c1 for node n1 that has just succeeded.
  model::Task Succeeded(const std::string& id,
                        std::string input = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})") {
    // Writes the row directly, so nothing has been delivered or bound when this returns. The
    // input's metadata names the node the result belongs to, and the result carries the image
    // inline as a data URL.
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.project_id = "c1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.progress = 100;
    t.input_json = std::move(input);
    t.result_json = R"({"images":[{"url":")" + PngDataURL() + R"("}]})";
    auto created = repository::Create(repo_, t);
    EXPECT_TRUE(created) << created.error().Text();
    return t;
  }
  // Saves canvas c1 with the given nodes at its current revision.
  void SaveCanvas(const json::array& nodes) {
    // The save is made against the revision just read. A canvas that does not exist yet has none,
    // and 0 is sent for it.
    auto revision = canvas().UserZadavuProjectRevision("u1", "c1");
    json::object doc{{"id", "c1"},
                     {"title", "镜头"},
                     {"revision", revision ? *revision : 0},
                     {"nodes", nodes},
                     {"connections", json::array{}}};
    auto saved = canvas().UpsertUserZadavuProject("u1", WriteJson(doc));
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  // The taskId in the metadata links the node to its task. The status starts as "generating", so a
  // later "success" or "error" must have been written by the binding.
  static json::object LinkedNode(const std::string& id, const std::string& task) {
    return json::object{{"id", id},
                        {"type", "image"},
                        {"metadata", json::object{{"taskId", task}, {"status", "generating"}}}};
  }
  // Gives -1 on failure, which no saved canvas has as its revision, besides failing the test.
  int64_t Revision() {
    auto r = canvas().UserZadavuProjectRevision("u1", "c1");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : -1;
  }
  // A missing node and a node without metadata both give an empty object, so a lookup on the
  // result yields null.
  json::object NodeMetadata(const std::string& node_id) {
    auto doc = canvas().LoadZadavuDoc("u1", "c1");
    EXPECT_TRUE(doc) << doc.error().Text();
    if (!doc) return {};
    for (const json::value& n : doc->at("nodes").as_array()) {
      if (n.as_object().at("id") == json::value(node_id)) {
        const json::value* m = n.as_object().if_contains("metadata");
        return m && m->is_object() ? m->as_object() : json::object{};
      }
    }
    return {};
  }
  // Joins status, reason and refused revision with colons. "settled::0" is a settled effect with
  // no reason and no refused revision, "refused:node_deleted:3" a refusal seen at revision 3, and
  // an empty string means that no such row was found.
  std::string Effect(const std::string& task, const std::string& kind) {
    return Text(
        "SELECT status || ':' || reason || ':' || refused_revision FROM task_effects "
        "WHERE task_id = ? AND kind = ?",
        {task, kind});
  }
  // Reads a single value as text. A failing query and a query without a value both give an empty
  // string.
  std::string Text(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    auto v = db_->QueryValue(sql, args);
    return v && *v ? (*v)->AsText() : std::string();
  }
  model::Task Reloaded(const std::string& id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : model::Task{};
  }

  std::unique_ptr<Application> svc_;
};

// Binds one image, then repeats delivery, bind and recovery, and last simulates a stop between
// writing the node and recording it.
TEST_F(OutputBindingTest, ADeliveredImageEntersItsNodeOnceAtTheNextRevision) {
  const model::Task t = Succeeded("T-bind");
  SaveCanvas(json::array{LinkedNode("n1", "T-bind")});
  const int64_t before = Revision();

  // This call delivers and binds in one go, so the revision has moved by exactly one when it
  // returns.
  ASSERT_TRUE(svc_->TaskOutputs()->DeliverSucceededTask(t));
  EXPECT_EQ(Revision(), before + 1);
  json::object meta = NodeMetadata("n1");
  const std::string resource_id = Text(
      "SELECT resource_id FROM asset_representations WHERE task_id = ?", {std::string("T-bind")});
  // Without this check an empty id would still make a plausible storage key, "resource:", to
  // compare with.
  ASSERT_FALSE(resource_id.empty());
  EXPECT_EQ(meta["assetId"], json::value(Text("SELECT id FROM assets")));
  EXPECT_EQ(meta["storageKey"], json::value("resource:" + resource_id));
  EXPECT_EQ(meta["mimeType"], json::value("image/png"));
  EXPECT_EQ(meta["status"], json::value("success"));
  // Two levels are recorded: zadavu_bind for the canvas binding, task_bind_settled for the task as
  // a whole.
  EXPECT_EQ(Effect("T-bind", "zadavu_bind"), "settled::0");
  EXPECT_EQ(Effect("T-bind", "task_bind_settled"), "settled::0");
  // The canvas has no turnaround owed: the reconciliation finds nothing and
  // logs nothing.
  const std::vector<std::string> lines = Lines();
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("character turnaround") != std::string::npos;
  }));

  // The bind ran as its operation, journalled under the output's key.
  const std::string journal =
      "SELECT status || ':' || caller_kind FROM agent_op_records WHERE op_id = "
      "'attach-node:T-bind:n1:0'";
  // The key is made of the task, the node and the output index, here T-bind, n1 and 0. A repeated
  // bind computes the same key, which is how it finds its earlier entry.
  EXPECT_EQ(Text(journal), "succeeded:manual");

  // Delivered and bound again (a restart, the recovery pass): nothing moves.
  ASSERT_TRUE(svc_->TaskOutputs()->DeliverSucceededTask(Reloaded("T-bind")));
  ASSERT_TRUE(svc_->OutputBinding()->BindTask("T-bind"));
  ASSERT_TRUE(svc_->OutputBinding()->RecoverPending(0));
  EXPECT_EQ(Revision(), before + 1);

  // The program died after the node was written, before the effect was
  // recorded: the next pass binds again and is answered from the journal.
  ASSERT_TRUE(db_->Exec("DELETE FROM task_effects WHERE task_id = 'T-bind'"));
  ASSERT_TRUE(svc_->OutputBinding()->BindTask("T-bind"));
  EXPECT_EQ(Effect("T-bind", "zadavu_bind"), "settled::0");
  // The effect was recorded anew while the canvas stayed as it was. One journal row in total shows
  // that the second bind was answered from the first and did not run again.
  EXPECT_EQ(Revision(), before + 1);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM agent_op_records WHERE op = 'zadavu.task.bind'"), "1");
}

// Covers the gap between delivery and bind, with a new application over the same database standing
// for the restart.
TEST_F(OutputBindingTest, AnOutputDeliveredBeforeARestartIsBoundOnceAfterIt) {
  const model::Task t = Succeeded("T-restart");
  SaveCanvas(json::array{LinkedNode("n1", "T-restart")});
  const int64_t before = Revision();
  // The run ended after the delivery's commit, before its bind.
  ASSERT_TRUE(svc_->GenerationDeliverer().Deliver(t));
  // The deliverer used on its own stops after storing the output, so nothing is settled yet and
  // the bind is still to come.
  EXPECT_EQ(Effect("T-restart", "task_bind_settled"), "");
  // The first application is gone before the second opens, so nothing held in its memory can help
  // the bind.
  svc_.reset();

  // The next run's first slow pass binds it.
  Open();
  runtime().StartWorker();
  // The worker binds on its own time, so the test polls for the settled effect instead of calling
  // the binder.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return Effect("T-restart", "task_bind_settled") == "settled::0"; }));
  // The worker is stopped before the revision is compared, so that no pass runs alongside the
  // checks below.
  ASSERT_TRUE(runtime().StopWorker(Context::Background()));
  EXPECT_EQ(Revision(), before + 1);
  EXPECT_EQ(NodeMetadata("n1")["status"], json::value("success"));
  ASSERT_TRUE(svc_->OutputBinding()->RecoverPending(0));
  EXPECT_EQ(Revision(), before + 1);
}

// A refusal holds for the revision it was seen at, and a newer canvas reopens the question.
TEST_F(OutputBindingTest, ADeletedNodeIsNotTriedAgainUntilTheCanvasChanges) {
  const model::Task t = Succeeded("T-gone");
  // The task names n1 but the canvas holds n2 alone, which is how a node deleted during the run
  // looks.
  SaveCanvas(json::array{LinkedNode("n2", "other")});
  const int64_t seen = Revision();

  ASSERT_TRUE(svc_->TaskOutputs()->DeliverSucceededTask(t));
  EXPECT_EQ(Revision(), seen);
  EXPECT_EQ(Effect("T-gone", "zadavu_bind"), "refused:node_deleted:" + std::to_string(seen));
  // The refusal is also kept on the task itself: the effect's kind, a colon, then JSON that lists
  // the node, the output index, the reason and the revision.
  EXPECT_EQ(Reloaded("T-gone").recovery_outcome.value_or(""),
            R"(zadavu_bind:{"version":4,"targets":[{"nodeId":"n1","outputIndex":0,)"
            R"("reason":"node_deleted","revision":)" +
                std::to_string(seen) + "}]}");

  // The pass steps over it while the canvas stays as it was.
  ASSERT_TRUE(svc_->OutputBinding()->BindTask("T-gone"));
  EXPECT_EQ(Effect("T-gone", "zadavu_bind"), "refused:node_deleted:" + std::to_string(seen));

  // The page puts the node back: the next pass binds and forgets the refusal.
  SaveCanvas(json::array{LinkedNode("n1", "T-gone"), LinkedNode("n2", "other")});
  // Saving the canvas raised its revision past the one in the refusal, so the pass tries again
  // without being told which task changed.
  ASSERT_TRUE(svc_->OutputBinding()->RecoverPending(0));
  EXPECT_EQ(Effect("T-gone", "zadavu_bind"), "settled::0");
  EXPECT_EQ(Effect("T-gone", "task_bind_settled"), "settled::0");
  // Either no value or an empty string counts as a cleared outcome.
  EXPECT_FALSE(Reloaded("T-gone").recovery_outcome.has_value() &&
               !Reloaded("T-gone").recovery_outcome->empty());
  EXPECT_EQ(NodeMetadata("n1")["status"], json::value("success"));
}

// No canvas is saved in this test, so c1 does not exist when the task is delivered.
TEST_F(OutputBindingTest, ATaskWhoseCanvasIsGoneBindsNothingAndSaysSo) {
  const model::Task t = Succeeded("T-nocanvas");
  ASSERT_TRUE(svc_->TaskOutputs()->DeliverSucceededTask(t));
  // Delivery itself succeeds. What remains is a pending row naming the missing canvas, and the
  // task is not marked as settled.
  EXPECT_EQ(Effect("T-nocanvas", "zadavu_missing"), "pending:zadavu_missing:0");
  EXPECT_EQ(Effect("T-nocanvas", "task_bind_settled"), "");
}

TEST_F(OutputBindingTest, ATaskOfAWorkflowStepStaysOwedWhileItsRegistrationIsRefused) {
  // The step's task was made on a canvas that belongs to no project: the
  // registration refuses it, and the binding stays owed with that refusal.
  const model::Task t = Succeeded(
      "T-step", R"({"workflowStepId":"step-1","metadata":{"nodeId":"n1","source":"zadavu"}})");
  SaveCanvas(json::array{LinkedNode("n1", "T-step")});
  // Delivering without binding leaves the bind to the explicit call below, whose error can then be
  // examined.
  ASSERT_TRUE(svc_->GenerationDeliverer().Deliver(t));

  Status st = svc_->OutputBinding()->BindTask("T-step");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("任务未提供短剧项目 ID，无法登记产物"), std::string::npos)
      << st.error().Text();
  EXPECT_EQ(Text("SELECT status FROM task_effects WHERE task_id = ? AND kind = ?",
                 {std::string("T-step"), std::string("task_bind_settled")}),
            "pending");
  // The error is returned to the caller and also stored with the owed effect, so the reason can be
  // read from the row later.
  EXPECT_NE(Text("SELECT last_error FROM task_effects WHERE task_id = ? AND kind = ?",
                 {std::string("T-step"), std::string("task_bind_settled")})
                .find("任务未提供短剧项目 ID"),
            std::string::npos);
}

// Runs the bind operation directly with requests that must be refused, and checks that no refusal
// moves the canvas or enters the journal.
TEST_F(OutputBindingTest, TheBindOperationRefusesWithTheBindingsReasons) {
  // The other tasks are copies of this delivered one with the owner, the canvas or the type
  // changed, so each row of the table below has one cause for its refusal.
  model::Task mine = Succeeded("T-mine");
  ASSERT_TRUE(svc_->GenerationDeliverer().Deliver(mine));
  model::Task foreign = mine;
  foreign.id = "T-foreign";
  foreign.user_id = "u2";
  ASSERT_TRUE(repository::Create(repo_, foreign));
  model::Task elsewhere = mine;
  elsewhere.id = "T-elsewhere";
  elsewhere.project_id = "c2";
  ASSERT_TRUE(repository::Create(repo_, elsewhere));
  model::Task text = mine;
  text.id = "T-text";
  text.type = "zadavu_text";
  text.result_json = R"({"text":"第一场"})";
  ASSERT_TRUE(repository::Create(repo_, text));
  SaveCanvas(json::array{LinkedNode("n1", "T-mine")});

  struct Case {
    std::string task;
    int64_t index;
    std::string key;
    int status;
    std::string reason;
    std::string message;
  };
  // An empty key stands for a request without an operation id. The third row asks for output 0
  // under a key that ends in 1, so key and request disagree. The fourth asks for output 1 of a
  // text task, which has output 0 alone.
  const std::vector<Case> cases = {
      {"T-foreign", 0, "", 403, "task_foreign", "任务不属于当前用户"},
      {"T-elsewhere", 0, "", 409, "zadavu_mismatch", "任务不属于这块画布"},
      {"T-mine", 0, "attach-node:T-mine:n1:1", 400, "effect_identity_mismatch",
       "写操作 opId 必须是 attach-node:任务:节点:输出序号"},
      {"T-text", 1, "", 400, "invalid_params", "文本任务只能绑定 outputIndex 0"},
  };
  const int64_t before = Revision();
  for (const Case& c : cases) {
    taskbinding::BindOperation r;
    r.operation = taskbinding::kOpZadavuTaskBind;
    r.operation_id = c.key;
    r.user_id = "u1";
    r.zadavu_id = "c1";
    r.task_id = c.task;
    r.node_id = "n1";
    r.output_index = c.index;
    Status st = svc_->OutputBinding()->Run(r);
    ASSERT_FALSE(st) << c.task;
    const AppError* a = FindAppError(st.error());
    ASSERT_NE(a, nullptr) << st.error().Text();
    EXPECT_EQ(a->status, c.status) << c.task;
    EXPECT_EQ(a->reason, c.reason) << c.task;
    EXPECT_EQ(a->message, c.message) << c.task;
  }
  // Compared once after the loop: four refusals together must not have written the canvas.
  EXPECT_EQ(Revision(), before);

  // A node the page deleted: the canvas's refusal carries the revision it
  // was seen at, where the recovery pass looks for it.
  taskbinding::BindOperation r;
  r.operation = taskbinding::kOpZadavuTaskBind;
  r.user_id = "u1";
  r.zadavu_id = "c1";
  r.task_id = "T-mine";
  r.node_id = "n1";
  // Saving an empty canvas removes n1 and raises the revision. The refusal has to name this newer
  // revision, not the one from the table above.
  SaveCanvas(json::array{});
  Status st = svc_->OutputBinding()->Run(r);
  ASSERT_FALSE(st);
  const AppError* a = FindAppError(st.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->reason, "node_deleted");
  ASSERT_TRUE(a->details);
  EXPECT_EQ(a->details->at("zadavuBinding").at("revision"), json::value(Revision()));

  // No refusal left a journal row behind.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM agent_op_records WHERE op = 'zadavu.task.bind'"), "0");
}

// An image task started from message m1 of conversation cv1, delivered.
TEST_F(OutputBindingTest, ADeliveredResultIsWrittenIntoItsMessageOnce) {
  // The conversation service works on the same repository as the application, so the test can play
  // the page that saves the conversation.
  conversation::Service conversations = conversation::Service::New(&repo_, clock_);
  // At first the message waits for another task.
  ASSERT_TRUE(conversations.Put(
      "u1", "cv1", 0,
      R"({"id":"cv1","messages":[{"id":"m1","role":"assistant","taskIds":["T-other"]}]})"));
  model::Task t = Succeeded(
      "T-msg", R"({"metadata":{"conversationId":"cv1","messageId":"m1","source":"create-page"}})");
  ASSERT_TRUE(svc_->GenerationDeliverer().Deliver(t));

  taskbinding::BindOperation r;
  r.operation = taskbinding::kOpConversationMessageAttach;
  // The key for messages follows the pattern of the node keys: task, message and output index.
  r.operation_id = "attach-message:T-msg:m1:0";
  r.user_id = "u1";
  r.conversation_id = "cv1";
  r.task_id = "T-msg";
  r.message_id = "m1";
  // The message exists but lists T-other, so the result of T-msg must not be written into it.
  Status st = svc_->OutputBinding()->Run(r);
  ASSERT_FALSE(st);
  const AppError* a = FindAppError(st.error());
  ASSERT_NE(a, nullptr) << st.error().Text();
  EXPECT_EQ(a->status, 409);
  EXPECT_EQ(a->reason, "message_task_mismatch");
  // The refusal left no journal row, so the attach runs again once the
  // message names the task.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM agent_op_records WHERE op = 'conversation.message.attach'"),
            "0");
  // The third argument is the revision the save builds on: 0 for a new conversation, 1 after the
  // first save.
  ASSERT_TRUE(conversations.Put(
      "u1", "cv1", 1,
      R"({"id":"cv1","messages":[{"id":"m1","role":"assistant","status":"pending","taskIds":["T-msg"]}]})"));
  st = svc_->OutputBinding()->Run(r);
  ASSERT_TRUE(st) << st.error().Text();
  auto got = conversations.Get("u1", "cv1");
  ASSERT_TRUE(got);
  // Two saves by the test and one write by the attach make 3.
  EXPECT_EQ(got->revision, 3);
  auto doc = ParseJsonObject(got->document);
  ASSERT_TRUE(doc);
  const json::object& m = doc->at("messages").as_array()[0].as_object();
  const std::string resource_id = Text(
      "SELECT resource_id FROM asset_representations WHERE task_id = ?", {std::string("T-msg")});
  // The message gets the address of the stored resource, not the inline data URL the task came
  // with.
  EXPECT_EQ(WriteJson(m.at("resultUrls")), R"(["/api/resources/)" + resource_id + R"(/file"])");
  EXPECT_EQ(m.at("status"), "done");
  EXPECT_EQ(m.at("content"), "图片已生成");

  // The same attach again is answered from the journal: nothing is written,
  // even after the conversation moved on.
  ASSERT_TRUE(conversations.Put("u1", "cv1", 3, R"({"id":"cv1","messages":[]})"));
  // Message m1 no longer exists, so an attach that really ran would be refused. Success with the
  // revision still at 4, the test's own last save, shows that the journal answered.
  ASSERT_TRUE(svc_->OutputBinding()->Run(r));
  EXPECT_EQ(conversations.Get("u1", "cv1")->revision, 4);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM agent_op_records WHERE op = 'conversation.message.attach'"),
            "1");

  // A task whose conversation was deleted is refused as the pass reads it.
  model::Task gone = Succeeded(
      "T-gone", R"({"metadata":{"conversationId":"cv2","messageId":"m2","source":"create-page"}})");
  ASSERT_TRUE(svc_->GenerationDeliverer().Deliver(gone));
  ASSERT_TRUE(conversations.Put(
      "u1", "cv2", 0,
      R"({"id":"cv2","messages":[{"id":"m2","role":"assistant","taskIds":["T-gone"]}]})"));
  // The conversation is created and then deleted at revision 1, so the refusal must say that it
  // was deleted.
  ASSERT_TRUE(conversations.Delete("u1", "cv2", 1));
  // The request is reused, so every field that identifies the target changes with the key; one
  // left behind would bring a different refusal.
  r.operation_id = "attach-message:T-gone:m2:0";
  r.conversation_id = "cv2";
  r.task_id = "T-gone";
  r.message_id = "m2";
  st = svc_->OutputBinding()->Run(r);
  ASSERT_FALSE(st);
  ASSERT_NE(FindAppError(st.error()), nullptr) << st.error().Text();
  EXPECT_EQ(FindAppError(st.error())->reason, "conversation_deleted");
}

// Failures travel the same way as results: the recovery pass writes them into the node, once.
TEST_F(OutputBindingTest, AFailedCanvasTaskShowsItsFailureInItsNodeOnce) {
  model::Task t;
  t.id = "T-failed";
  t.user_id = "u1";
  t.project_id = "c1";
  t.type = "zadavu_image";
  t.status = std::string(model::kTaskStatusFailed);
  t.error = "上游服务繁忙，请稍后重试";
  t.input_json = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})";
  auto created = repository::Create(repo_, t);
  ASSERT_TRUE(created) << created.error().Text();
  // A failed task whose canvas was deleted is no error.
  model::Task orphan = t;
  // The orphan points to a canvas that does not exist. The pass has to return success in spite of
  // it and still reach the other task.
  orphan.id = "T-orphan";
  orphan.project_id = "gone";
  ASSERT_TRUE(repository::Create(repo_, orphan));
  SaveCanvas(json::array{LinkedNode("n1", "T-failed")});

  ASSERT_TRUE(svc_->OutputBinding()->RecoverPendingFailures(0));
  json::object meta = NodeMetadata("n1");
  // The user reads the task's own message in the node, unchanged.
  EXPECT_EQ(meta["error"], json::value("上游服务繁忙，请稍后重试"));
  EXPECT_EQ(meta["status"], json::value("error"));
  EXPECT_EQ(meta["taskStatus"], json::value("failed"));
  // Checked as an object first, because as_object in the next line throws on any other kind of
  // value.
  ASSERT_TRUE(meta["taskOutcome"].is_object());
  EXPECT_EQ(meta["taskOutcome"].as_object()["phase"], json::value("failed"));

  // Nothing changed: the next pass writes nothing.
  const int64_t written = Revision();
  // The node already shows this failure, so a second pass must leave the revision alone; otherwise
  // repeated passes would keep raising it.
  ASSERT_TRUE(svc_->OutputBinding()->RecoverPendingFailures(0));
  EXPECT_EQ(Revision(), written);
}

}  // namespace
}  // namespace zolvex::app
