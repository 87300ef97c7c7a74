/*
 * Tests the failure write-back and the output reset on two levels: the node functions on JSON held
 * in memory, and RecordTaskFailures on a stored canvas. The canvas tests share kFailureNodes and
 * Record(), whose nodes and tasks are matched to each other so that the nodes take different
 * branches of the filter; changing an entry in either list shifts the expectations of several
 * tests. The race tests use checks_->before_save to edit the canvas between the load and the save
 * of a write-back.
 */
#include "workbench/canvas/task_failures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/kernel/json.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/test_canvas.h"

namespace zolvex::canvas {
namespace {

namespace json = boost::json;

TaskFailure Failed(std::string phase = "failed") {
  TaskFailure f;
  f.task_id = "t1";
  f.task_status = "failed";
  f.message = "provider refused";
  // The last field, the reconcile deadline, is empty, so no reconcileDeadline key is expected
  // unless a case sets one.
  f.outcome = {phase, "allowed", "provider_failed", ""};
  return f;
}

TEST(TaskFailureMetadataTest, WritesTheFailureAndKeepsWhatIsThere) {
  TaskFailure deadline = Failed();
  deadline.outcome.reconcile_deadline = "2026-05-01T00:00:00Z";
  // The padding checks trimming: the expected text is "requested".
  deadline.provider_cancel_status = " requested ";
  TaskFailure other_outcome = Failed();
  other_outcome.outcome.regenerate = "confirm";
  // When changed is false the metadata must equal its input, so want is not read and may stay
  // empty.
  const struct {
    std::string name, meta;
    TaskFailure failure;
    bool changed;
    std::string want;
  } cases[] = {
      {"fresh node, the earlier output stays",
       R"({"taskId":"t1","status":"loading","storageKey":"resource:r","taskProviderCancelStatus":"x"})",
       Failed(), true,
       R"({"taskId":"t1","status":"error","storageKey":"resource:r","taskProviderCancelStatus":"x",)"
       R"("taskStatus":"failed","taskOutcome":{"phase":"failed","regenerate":"allowed",)"
       R"("reason":"provider_failed"},"error":"provider refused","errorDetails":"provider refused"})"},
      {"deadline and cancel status", R"({})", deadline, true,
       R"({"taskId":"t1","taskStatus":"failed","status":"error","taskOutcome":{"phase":"failed",)"
       R"("regenerate":"allowed","reason":"provider_failed","reconcileDeadline":)"
       R"("2026-05-01T00:00:00Z"},"taskProviderCancelStatus":"requested",)"
       R"("error":"provider refused","errorDetails":"provider refused"})"},
      {"the same failure again",
       R"({"taskId":"t1","taskStatus":"failed","status":"error","taskOutcome":{"phase":"failed",)"
       R"("regenerate":"allowed","reason":"provider_failed"},"error":"provider refused",)"
       R"("errorDetails":"provider refused"})",
       Failed(), false, ""},
      {"an error text is never replaced",
       R"({"taskId":"t1","taskStatus":"failed","status":"error","taskOutcome":{"phase":"failed",)"
       R"("regenerate":"allowed","reason":"provider_failed"},"error":"e0","errorDetails":"first"})",
       other_outcome, true,
       R"({"taskId":"t1","taskStatus":"failed","status":"error","taskOutcome":{"phase":"failed",)"
       R"("regenerate":"confirm","reason":"provider_failed"},"error":"e0","errorDetails":"first"})"},
      {"error details held as an object", R"({"errorDetails":{"code":7}})", Failed(), true,
       R"({"errorDetails":{"code":7},"taskId":"t1","taskStatus":"failed","status":"error",)"
       R"("taskOutcome":{"phase":"failed","regenerate":"allowed","reason":"provider_failed"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object meta = TestJsonObject(c.meta);
    EXPECT_EQ(ApplyTaskFailureMetadata(meta, c.failure), c.changed);
    // Objects compare equal whatever the order of their keys, so the expected texts need not
    // follow the order in which keys are written.
    EXPECT_EQ(meta, TestJsonObject(c.changed ? c.want : c.meta)) << WriteJson(meta);
  }
}

TEST(InPlaceOutputResetTest, ClearsEveryOutputKeyAndFilesTheImage) {
  // Output keys sit on the node itself as well as in its metadata, because the reset has to clear
  // both levels.
  json::object node = TestJsonObject(
      R"({"id":"n","type":"image","content":"/api/resources/r/file","url":"https://h/a",)"
      R"("metadata":{"storageKey":"resource:r","assetId":"a","content":"/api/resources/r/file",)"
      R"("generationEffectKeys":["k"],"durationMs":3,"lastFrameUrl":"/f","depthSourceNodeId":"d",)"
      R"("status":"success","taskId":"t1","taskOutputIndex":0,"prompt":"p"}})");
  EXPECT_TRUE(ClearInPlaceGenerationOutput(node));
  // The history entry still has the storage key, content and asset id that left the metadata,
  // which holds only if the image was filed before the erasure. Its id "t1:0" joins the task id
  // and the output index.
  EXPECT_EQ(node,
            TestJsonObject(R"({"id":"n","type":"image","metadata":{"status":"success",)"
                           R"("taskId":"t1","taskOutputIndex":0,"prompt":"p","imageHistory":[)"
                           R"({"id":"t1:0","taskId":"t1","outputIndex":0,)"
                           R"("storageKey":"resource:r","content":"/api/resources/r/file",)"
                           R"("assetId":"a","prompt":"p"}]}})"))
      << WriteJson(node);

  // In the last case the metadata is JSON text. The reset does not parse it, so the url inside
  // stays and the result is false.
  const struct {
    std::string name, node;
    bool changed;
  } cases[] = {
      {"video output in the metadata", R"({"type":"video","metadata":{"videoPreview":"v"}})", true},
      {"nothing to clear", R"({"type":"text","metadata":{"prompt":"p"}})", false},
      {"metadata that is not an object", R"({"type":"video","metadata":"{\"url\":\"u\"}"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object n = TestJsonObject(c.node);
    EXPECT_EQ(ClearInPlaceGenerationOutput(n), c.changed);
    if (!c.changed) {
      EXPECT_EQ(n, TestJsonObject(c.node));
    }
  }
}

// ---- The write-back over a real canvas

constexpr char kFailureNodes[] =
    R"({"id":"waiting","title":"W","metadata":{"taskId":" t1 ","status":"loading"}},)"
    R"({"id":"shown","title":"S","metadata":{"taskId":"t1","storageKey":"resource:r"}},)"
    R"({"id":"submitting","metadata":{"taskId":"t1","generationSubmissionState":" submitting "}},)"
    R"({"id":"moved","metadata":{"taskId":"t1","taskClientOperationId":"op-other"}},)"
    R"({"id":"same-op","metadata":{"taskId":"t1","taskClientOperationId":" op-1 "}},)"
    R"({"id":"pending","metadata":{"taskId":"t2","status":"loading"}},)"
    R"({"id":"errored","metadata":{"taskId":"t2","status":"error","errorDetails":"old"}},)"
    R"({"id":"unscored","metadata":{"taskId":"t3","status":"loading"}},)"
    R"("not a node",)"
    R"({"id":"other","title":"O","metadata":{}})";

model::Task FailedTask(std::string id, std::string error, std::optional<std::string> op = {}) {
  model::Task t;
  t.id = std::move(id);
  t.status = "failed";
  t.error = std::move(error);
  t.client_operation_id = std::move(op);
  return t;
}

class FailureWriteBackTest : public HookedCanvasTest {
 protected:
  Result<int64_t> Record() {
    // The first two ids are equal once trimmed, so the second record replaces the first. t2 has a
    // phase other than "failed", t3 has no outcome and the blank id is dropped, which leaves t1
    // and t2 to match nodes against.
    const std::vector<model::Task> tasks = {
        FailedTask("t1", "earlier text", "op-1"), FailedTask(" t1 ", "timed out", " op-1 "),
        FailedTask("t2", "still fetching"), FailedTask("t3", "no outcome"), FailedTask(" ", "x")};
    const std::vector<std::optional<model::TaskOutcome>> outcomes = {
        model::TaskOutcome{"failed", "allowed", "first", ""},
        model::TaskOutcome{"failed", "allowed", "provider_timeout", ""},
        model::TaskOutcome{"retrievable", "blocked", "result_fetching", ""}, std::nullopt,
        model::TaskOutcome{"failed", "allowed", "x", ""}};
    return svc_.RecordTaskFailures("u1", "z1", tasks, outcomes);
  }
  // The canvas holds a list entry that is not a node: looked up by id past it.
  json::object FailureNode(std::string_view id) {
    json::object doc = Doc();
    json::object* n = FindCanvasNode(doc.at("nodes").as_array(), id);
    // The failure is only noted here, since a function that returns a value cannot use ASSERT.
    // Meta() then throws on the empty object, so a missing id cannot pass unnoticed.
    EXPECT_TRUE(n) << id;
    // Returned by copy, because n points into the local doc.
    return n ? *n : json::object();
  }
  json::object Meta(std::string_view id) { return FailureNode(id).at("metadata").as_object(); }
};

TEST_F(FailureWriteBackTest, MarksOnlyTheNodesStillWaitingForTheFailedTask) {
  const int64_t rev = Canvas(kFailureNodes);
  const json::object before = Doc();
  auto r = Record();
  ASSERT_TRUE(r) << r.error().Text();
  // Three nodes change ("waiting", "same-op" and "errored"), but in one save, so the revision
  // grows by one.
  EXPECT_EQ(*r, rev + 1);
  EXPECT_EQ(Revision(), rev + 1);

  // The later record of t1 is the one written.
  const json::object failed{
      {"phase", "failed"}, {"regenerate", "allowed"}, {"reason", "provider_timeout"}};
  for (std::string_view id : {"waiting", "same-op"}) {
    SCOPED_TRACE(id);
    json::object m = Meta(id);
    EXPECT_EQ(m.at("status"), "error");
    // "waiting" held " t1 " before; the write-back stores the trimmed id.
    EXPECT_EQ(m.at("taskId"), "t1");
    EXPECT_EQ(m.at("taskStatus"), "failed");
    EXPECT_EQ(m.at("taskOutcome"), failed);
    EXPECT_EQ(m.at("errorDetails"), "timed out");
  }
  // A node already in error is refreshed by an outcome that is not a
  // failure, and keeps its error text.
  json::object errored = Meta("errored");
  EXPECT_EQ(errored.at("taskOutcome").as_object().at("phase"), "retrievable");
  EXPECT_EQ(errored.at("errorDetails"), "old");

  const json::array& was = before.at("nodes").as_array();
  // These are skipped for different reasons: "shown" has media, "submitting" has a new request
  // under way, "moved" names another operation, "pending" is loading under a phase that is not
  // "failed", "unscored" has a task without an outcome and "other" has no task.
  for (std::string_view id : {"shown", "submitting", "moved", "pending", "unscored", "other"}) {
    SCOPED_TRACE(id);
    const json::value* old = nullptr;
    // The is_object test comes first because as_object would throw on the string entry.
    for (const json::value& v : was)
      if (v.is_object() && v.as_object().at("id").as_string() == id) old = &v;
    ASSERT_TRUE(old);
    EXPECT_EQ(json::value(FailureNode(id)), *old);
  }
  // Index 8 is the string entry; the write-back must pass over it without dropping or moving it.
  EXPECT_EQ(Doc().at("nodes").as_array()[8], "not a node");

  // Nothing new to write: nothing is saved and the current revision comes
  // back.
  auto again = Record();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, rev + 1);
  EXPECT_EQ(Revision(), rev + 1);
}

TEST_F(FailureWriteBackTest, ADeletedCanvasIsNothingToDo) {
  Canvas(kFailureNodes);
  ASSERT_TRUE(svc_.DeleteUserZadavuProject("u1", "z1"));
  auto r = Record();
  ASSERT_TRUE(r) << r.error().Text();
  // The missing canvas counts as success with revision 0, not as an error.
  EXPECT_EQ(*r, 0);
}

TEST_F(FailureWriteBackTest, AConcurrentWriteIsKeptAndTheWriteBackRepeated) {
  const int64_t rev = Canvas(kFailureNodes);
  int rounds = 0;
  checks_->marker = "timed out";
  checks_->before_save = [&] {
    // Only the first save meets a competing edit, so the second attempt goes through and rounds
    // ends at 2.
    if (rounds++ == 0) RetitleOther("page edit");
  };
  auto r = Record();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(rounds, 2);
  // One step is the page edit, the other the repeated write-back.
  EXPECT_EQ(*r, rev + 2);
  // The title survives because the second attempt loaded the document again instead of saving its
  // first copy.
  EXPECT_EQ(FailureNode("other").at("title"), "page edit");
  EXPECT_EQ(Meta("waiting").at("status"), "error");
}

TEST_F(FailureWriteBackTest, FourLostRacesReturnTheConflict) {
  Canvas(kFailureNodes);
  int rounds = 0;
  checks_->marker = "timed out";
  // The title differs each round (O1, O2 and so on), so every attempt meets a real edit and loses.
  checks_->before_save = [&] { RetitleOther(fmt::format("O{}", ++rounds)); };
  auto r = Record();
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsZadavuRevisionConflict(r.error())) << r.error().Text();
  EXPECT_EQ(rounds, kCanvasWriteAttempts);
  // The lost attempts leave the stored node as it was.
  EXPECT_EQ(Meta("waiting").at("status"), "loading");
}

}  // namespace
}  // namespace zolvex::canvas
