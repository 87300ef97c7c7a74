// The operation session's archive export, render admission and task-wait
// pause through the service's operations registry, on a real workspace
// file with media made by ffmpeg and stored through the resource store.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agents/ops/error.h"
#include "agents/ops/registry.h"
#include "app/app/operation_session.h"
#include "app/app/service_test_support.h"
#include "base/kernel/json.h"
#include "base/testing/media_fixtures.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "store/model/resource_records.h"
#include "store/repository/tasks/task_completion.h"

namespace zolvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives one user, u1, and one canvas, c1, against a service opened over the workspace of
// AppServiceTest. The helpers store media and canvases directly, so that a test goes through the
// operations registry only for the step it checks.
class OperationExportsTest : public testsupport::AppServiceTest {
 protected:
  // The base SetUp has to run first, since Make and canvas() work on the workspace it prepares.
  // The canvas is saved here because Run and Revision read its revision and need c1 to exist.
  void SetUp() override {
    AppServiceTest::SetUp();
    // Without a dispatcher an admitted task stays queued, which the render and wait tests rely on
    // when they read its status.
    svc_ = Make(WithoutDispatcher);
    SaveCanvas(" a/b:c ", json::array{}, nullptr);
  }

  // Dereferences the lookup without a check, so it may be called only once c1 has been saved.
  int64_t Revision() { return *canvas().UserZadavuProjectRevision("u1", "c1"); }

  // Replaces the whole canvas. The document carries the revision stored at this moment, or 0 for
  // the first save when there is none, so repeated saves in one test do not conflict with each
  // other.
  void SaveCanvas(const std::string& title, json::array nodes, json::value timeline) {
    auto revision = canvas().UserZadavuProjectRevision("u1", "c1");
    json::object doc{{"id", "c1"},
                     {"title", title},
                     {"revision", revision ? *revision : 0},
                     {"nodes", std::move(nodes)},
                     {"connections", json::array{}}};
    // A null timeline leaves the key out of the document altogether instead of storing a null
    // under it.
    if (!timeline.is_null()) doc["timeline"] = std::move(timeline);
    ASSERT_TRUE(canvas().UpsertUserZadavuProject("u1", WriteJson(doc)));
  }

  // A file made by ffmpeg, stored as a resource of u1; its id.
  std::string StoreMedia(const std::string& name, const std::string& kind, const std::string& mime,
                         const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    asset::BytesBody body(bytes);
    asset::MediaFacts facts{kind, name, mime, static_cast<int64_t>(bytes.size()), 0, 0, 0};
    auto stored = svc_->ResourceService().UploadLocalFile("u1", facts, &body, {name});
    EXPECT_TRUE(stored) << stored.error().Text();
    // The expectation above does not stop the helper, so a failed upload comes back as an empty
    // id. Callers assert that the id is not empty before they build a canvas on it.
    return stored ? stored->id : "";
  }
  std::string StorePng() {
    const std::string path = (dir_.path() / "still.png").string();
    EXPECT_EQ(testing::RunFFmpegForFixture(
                  {"-f", "lavfi", "-i", "color=c=red:s=32x24", "-frames:v", "1", path}),
              "");
    return StoreMedia("still.png", "image", "image/png", path);
  }
  std::string StoreClip() {
    const std::string path = (dir_.path() / "clip.mp4").string();
    EXPECT_EQ(testing::MakeVideoFixture(path, 0.5, 96, 64, 10, "libx264", true), "");
    return StoreMedia("clip.mp4", "video", "video/mp4", path);
  }
  // A library asset of u1 holding the resource.
  void PutAsset(const std::string& id, const std::string& kind, const std::string& resource) {
    model::Asset a;
    a.id = id;
    a.user_id = "u1";
    a.kind = kind;
    // The id is pasted into the JSON without escaping, which holds for the plain ids that
    // StoreMedia returns.
    a.payload_json = R"({"resourceId":")" + resource + R"("})";
    ASSERT_TRUE(repository::Create(repo_, a));
  }

  // Executes one operation on c1 as u1 and returns the registry's raw result. The parameters are
  // taken by value because the canvas id is written into them.
  Result<ops::OpResult> Run(const std::string& op, const std::string& op_id, json::object params) {
    ops::Request r;
    r.op = op;
    r.op_id = op_id;
    r.user_id = "u1";
    r.caller.kind = "manual";
    params["zadavuId"] = "c1";
    // The revision is read just before the call, so the operation starts from the current canvas.
    // A test that wants another revision puts its own expectedRevision in and it is kept.
    if (!params.contains("expectedRevision")) params["expectedRevision"] = Revision();
    r.params = WriteJson(params);
    return svc_->OperationRegistry().Execute(r);
  }
  // Turns a result into text for assertion messages. An operation error reads "code/reason
  // message", for example one beginning "precondition_failed/project_export_source_unavailable";
  // an error of another kind falls back to its own text.
  static std::string OpError(const Result<ops::OpResult>& r) {
    if (r) return "ok";
    const ops::Error* e = ops::FindOpError(r.error());
    return e ? e->code + "/" + e->reason + " " + e->message : r.error().Text();
  }

  // Names in the data folder's "tmp" that an export could have left.
  std::vector<std::string> ExportLeftovers() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code overload makes a missing "tmp" folder an empty listing instead of an
    // exception, so a run that never created the folder counts as one without leftovers.
    for (const auto& e : fs::directory_iterator(dir_.path() / "tmp", ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("project-export-")) out.push_back(name);
    }
    return out;
  }

  // The exporter of a session bound to a transaction of its own, called
  // once inside it.
  Result<model::Resource> ExportInTransaction(const std::string& op_id) {
    // The transaction callback can return only a Status, so the exporter's own result is carried
    // out through this variable. It stays empty if the exporter was never called.
    std::optional<Result<model::Resource>> got;
    const std::string doc = *canvas().UserZadavuProject("u1", "c1");
    Status st = repo_.Transaction([&](const repository::Repository& tx) -> Status {
      // The exporter pointer leads into the session, so domain has to stay alive until the export
      // call has returned.
      auto domain = BindOperationSession(svc_->OperationSessions(), tx);
      ops::ZadavuProjectExporter* exporter = domain->OfferedPorts().project_exporter;
      if (exporter == nullptr) return Fail("no exporter");
      got = exporter->ExportZadavuProjectArchive(Context::Background(), "u1", op_id, doc);
      if (!*got) return Fail(got->error());
      return Ok();
    });
    if (!st && !got) return Fail(st.error());
    return *got;
  }

  std::unique_ptr<Application> svc_;
};

TEST_F(OperationExportsTest, ExportStoresTheCanvasAsOneArchiveAndLeavesNoTemporaryFile) {
  const std::string png = StorePng();
  ASSERT_FALSE(png.empty());
  SaveCanvas(" a/b:c ",
             json::array{json::object{{"id", "n1"},
                                      {"type", "image"},
                                      {"title", "图"},
                                      {"metadata", json::object{{"storageKey", "resource:" + png},
                                                                {"status", "success"}}}}},
             nullptr);
  // Read after the canvas with the image is saved, so it is the revision the export starts from.
  // The same number must come back as sourceRevision, and must still be current afterwards, since
  // an export does not write the canvas.
  const int64_t before = Revision();

  auto first = Run("zadavu.project.export", "exp-1", {});
  ASSERT_TRUE(first) << OpError(first);
  const json::object& out = first->result.as_object();
  // The title " a/b:c " loses its outer spaces, and the slash and the colon each become an
  // underscore, which gives a_b_c before the extension.
  EXPECT_EQ(out.at("fileName"), "a_b_c.zip");
  EXPECT_EQ(out.at("mimeType"), "application/zip");
  EXPECT_EQ(out.at("sourceRevision"), before);
  const std::string resource(out.at("resourceId").as_string());
  EXPECT_EQ(Revision(), before);
  EXPECT_TRUE(ExportLeftovers().empty());

  auto row = svc_->ResourceService().Resource("u1", resource);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->kind, "file");
  EXPECT_EQ(row->status, "ready");
  // The upload key is built from the operation id. It is what lets a second export under the same
  // id find the archive already stored.
  EXPECT_EQ(row->upload_key.value_or(""), "project-export:exp-1");
  auto opened = svc_->ResourceService().Open("u1", resource);
  ASSERT_TRUE(opened) << opened.error().Text();
  std::string zip;
  char buf[4096];
  for (;;) {
    auto n = opened->body->Read(buf);
    ASSERT_TRUE(n);
    // A read of zero bytes is the end of the body. Shorter reads than the buffer are normal, so
    // only the count returned is appended.
    if (*n == 0) break;
    zip.append(buf, *n);
  }
  EXPECT_EQ(static_cast<int64_t>(zip.size()), row->size);
  // These four bytes are the signature of a zip local file header, so the stored body begins with
  // an archive entry.
  EXPECT_TRUE(zip.starts_with("PK\x03\x04"));
  EXPECT_NE(zip.find("projects.json"), std::string::npos);

  // The exporter itself keeps one archive per operation id.
  auto a = ExportInTransaction("exp-2");
  ASSERT_TRUE(a) << a.error().Text();
  auto b = ExportInTransaction("exp-2");
  ASSERT_TRUE(b) << b.error().Text();
  // Both calls succeed, and the second gives back the first one's resource. The row count below
  // shows that no second archive was stored and then hidden.
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE upload_key = 'project-export:exp-2'"), 1);
  EXPECT_TRUE(ExportLeftovers().empty());
}

TEST_F(OperationExportsTest, ExportRefusalsLeaveNoArchiveAndNoTemporaryFile) {
  // The only node points at a resource id that was never stored, so the export has a source it
  // cannot read.
  SaveCanvas("片",
             json::array{json::object{{"id", "n1"},
                                      {"type", "image"},
                                      {"metadata", json::object{{"storageKey", "resource:gone"}}}}},
             nullptr);
  auto missing = Run("zadavu.project.export", "exp-gone", {});
  ASSERT_FALSE(missing);
  const ops::Error* e = ops::FindOpError(missing.error());
  ASSERT_NE(e, nullptr) << missing.error().Text();
  EXPECT_EQ(e->code, "precondition_failed");
  EXPECT_EQ(e->reason, "project_export_source_unavailable");
  // Archives are stored with kind "file", as the test above shows, and this test stores no other
  // resource, so any such row would come from the refused export. The reservation count checks
  // that no upload space stays held for it either.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources WHERE kind = 'file'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_upload_reservations"), 0);
  EXPECT_TRUE(ExportLeftovers().empty());

  // Outside a transaction the session refuses before writing anything.
  auto domain = BindOperationSession(svc_->OperationSessions(), repo_);
  ops::ZadavuProjectExporter* exporter = domain->OfferedPorts().project_exporter;
  ASSERT_NE(exporter, nullptr);
  auto outside = exporter->ExportZadavuProjectArchive(Context::Background(), "u1", "exp-x", "{}");
  ASSERT_FALSE(outside);
  const ops::Error* o = ops::FindOpError(outside.error());
  ASSERT_NE(o, nullptr) << outside.error().Text();
  EXPECT_EQ(o->reason, "export_transaction_required");
  EXPECT_EQ(o->message, "工程导出需要业务事务");
}

TEST_F(OperationExportsTest, ExportFilesOfAnInterruptedRunAreSweptWhenTheWorkspaceOpens) {
  fs::create_directories(dir_.path() / "tmp");
  // The temporary streams close at the end of each statement, so both files are complete on disk
  // before the workspace is opened again.
  std::ofstream(dir_.path() / "tmp" / "project-export-ab12CD.zip") << "partial";
  std::ofstream(dir_.path() / "tmp" / "other-upload.zip") << "kept";
  // Opening the application does the sweep. Both files end in .zip and lie in the same folder, so
  // the two checks below show that the name's prefix decides which one goes.
  auto reopened = Make(WithoutDispatcher);
  EXPECT_FALSE(fs::exists(dir_.path() / "tmp" / "project-export-ab12CD.zip"));
  EXPECT_TRUE(fs::exists(dir_.path() / "tmp" / "other-upload.zip"));
}

// Adds a canvas with a playable timeline: the clip on track v1 points at node n-v, whose metadata
// names both the library asset and the resource that hold the real video.
class OperationRenderTest : public OperationExportsTest {
 protected:
  void SetUp() override {
    OperationExportsTest::SetUp();
    clip_ = StoreClip();
    // A fatal failure in SetUp keeps the test body from running, so no render test starts without
    // its source clip.
    ASSERT_FALSE(clip_.empty());
    PutAsset("a-v", "video", clip_);
    json::object timeline{{"version", 2},
                          {"durationMs", 400},
                          {"tracks", json::array{json::object{{"id", "v1"}, {"kind", "video"}}}},
                          {"clips", json::array{json::object{{"id", "c"},
                                                             {"kind", "video"},
                                                             {"trackId", "v1"},
                                                             {"startMs", 0},
                                                             {"durationMs", 400},
                                                             {"nodeId", "n-v"}}}}};
    // Two nodes already share the title stem, one plain and one with the number 2. The delivery
    // test depends on this pair for the number it expects.
    SaveCanvas(
        "片",
        json::array{json::object{{"id", "n-v"},
                                 {"type", "video"},
                                 {"title", "成片"},
                                 {"metadata", json::object{{"assetId", "a-v"},
                                                           {"resourceId", clip_},
                                                           {"storageKey", "resource:" + clip_},
                                                           {"status", "success"}}}},
                    json::object{{"id", "n-2"}, {"type", "video"}, {"title", "成片 · 2"}}},
        timeline);
  }
  // Only the render options are given here; Run adds the canvas id and the revision. The size and
  // frame rate repeat the figures used to make the clip.
  static json::object Options() {
    return {{"options", json::object{{"width", 96}, {"height", 64}, {"fps", 10}}}};
  }
  // The metadata of the canvas node, or null.
  json::value NodeMetadata(const std::string& node_id) {
    auto doc = ParseJsonObject(*canvas().UserZadavuProject("u1", "c1"));
    for (const auto& n : doc->at("nodes").as_array()) {
      if (JsonString(n.as_object(), "id") == node_id) {
        const auto* meta = n.as_object().if_contains("metadata");
        return meta ? *meta : json::value();
      }
    }
    return nullptr;
  }
  // Keeps two cases apart that would otherwise look alike: "missing" when no node has the id, and
  // an empty string when the node is there without a type.
  std::string NodeType(const std::string& node_id) {
    auto doc = ParseJsonObject(*canvas().UserZadavuProject("u1", "c1"));
    for (const auto& n : doc->at("nodes").as_array()) {
      if (JsonString(n.as_object(), "id") == node_id)
        return JsonString(n.as_object(), "type").value_or("");
    }
    return "missing";
  }
  std::string clip_;
};

TEST_F(OperationRenderTest, RenderAdmitsATaskInsideTheOperationAndWritesNoRevision) {
  const int64_t before = Revision();
  auto r = Run("zadavu.timeline.render", "abc", Options());
  ASSERT_TRUE(r) << OpError(r);
  const std::string task_id(r->result.at("taskId").as_string());
  auto task = repository::TaskForUser(repo_, "u1", task_id);
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->type, "timeline_render");
  EXPECT_EQ(task->status, "queued");
  EXPECT_EQ(task->project_id, "c1");
  // The key joins a fixed prefix with the operation id passed to Run, here "abc", which ties the
  // task to the operation that admitted it.
  EXPECT_EQ(task->client_operation_id.value_or(""), "assistant-render:abc");
  EXPECT_EQ(Revision(), before);
}

TEST_F(OperationRenderTest, DeliveryMakesTheNumberedNodeAndItsRenderIsBoundIntoIt) {
  // The workspace service runs its dispatcher, so the render is claimed
  // as soon as the worker starts.
  svc_ = nullptr;
  svc_ = Make();
  auto r = Run("zadavu.timeline.deliver", "d1", Options());
  ASSERT_TRUE(r) << OpError(r);
  const json::object& out = r->result.as_object();
  // The canvas holds "成片" and "成片 · 2", so the next free number for the delivered node is 3.
  EXPECT_EQ(out.at("title"), "成片 · 3");
  const std::string node(out.at("resultNodeId").as_string());
  const std::string task_id(out.at("renderTaskId").as_string());
  auto task = repository::TaskForUser(repo_, "u1", task_id);
  ASSERT_TRUE(task) << task.error().Text();
  const std::string key = task->client_operation_id.value_or("");
  EXPECT_TRUE(std::regex_match(key, std::regex("zadavu-deliver:[0-9a-f]{32}"))) << key;
  // The node is on the canvas before the worker has started; the render only fills it in later.
  EXPECT_EQ(NodeType(node), "video");

  // The real render, then the delivery's bind of its output into the node.
  runtime().StartWorker();
  // Either final status ends the wait. A failed render is then reported by the assertion below
  // with its stage and error, not as a timeout.
  ASSERT_TRUE(testsupport::Eventually([&] {
    auto t = repository::TaskForUser(repo_, "u1", task_id);
    return t && (t->status == "succeeded" || t->status == "failed");
  }));
  auto ended = repository::TaskForUser(repo_, "u1", task_id);
  ASSERT_EQ(ended->status, "succeeded") << ended->stage << " " << ended->error;
  // The bind is a step of its own after the task has succeeded, so the node may still lack its
  // resource at this point and has to be polled too.
  ASSERT_TRUE(testsupport::Eventually([&] {
    json::value meta = NodeMetadata(node);
    if (!meta.is_object()) return false;
    const auto* k = meta.as_object().if_contains("storageKey");
    return k && k->is_string() && std::string_view(k->as_string()).starts_with("resource:");
  })) << WriteJson(NodeMetadata(node));
  EXPECT_EQ(JsonString(NodeMetadata(node).as_object(), "taskId"), task_id);
  EXPECT_TRUE(runtime().StopWorker(Context::Background().WithTimeout(10s)));
}

TEST_F(OperationRenderTest, TaskWaitPausesOnTheDeliveryWakeUpAndItsDeadlineOnTheClock) {
  auto r = Run("zadavu.timeline.render", "w1", Options());
  ASSERT_TRUE(r) << OpError(r);
  const std::string task_id(r->result.at("taskId").as_string());

  // A zero timeout answers at once.
  ops::Request wait;
  wait.op = "task.wait";
  wait.user_id = "u1";
  wait.caller.kind = "manual";
  wait.params = WriteJson(json::object{{"taskId", task_id}, {"timeoutMs", 0}});
  auto now = svc_->OperationRegistry().Execute(wait);
  ASSERT_TRUE(now) << OpError(now);
  EXPECT_EQ(now->result.at("pending"), true);
  EXPECT_EQ(now->result.at("timedOut"), true);

  // A waiter sleeps on the service's clock towards its next pass; a
  // delivery wake-up ends the pause at once, and the task read on that
  // pass is the one a writer committed meanwhile.
  wait.params = WriteJson(json::object{{"taskId", task_id}, {"timeoutMs", 20'000}});
  std::optional<Result<ops::OpResult>> waited;
  // The thread writes waited and this thread reads it only after join, so the two accesses do not
  // overlap.
  std::thread waiter([&] { waited = svc_->OperationRegistry().Execute(wait); });
  // The test clock moves only when told to, so Now() gives the same time here as in the waiter,
  // and the waiter's first pause ends 500 ms after it.
  const TimePoint pause_end = clock_.Now() + 500ms;
  // The waiter must already be asleep before the status changes; otherwise its first pass could
  // read the cancelled task, and the test would say nothing about the wake-up.
  ASSERT_TRUE(clock_.WaitForSleeperUntil(pause_end));
  ASSERT_EQ(svc_->DeliveryWakeup().Watchers(), 1u);
  Exec("UPDATE tasks SET status = 'cancelled' WHERE id = ?", {task_id});
  // The clock has not been advanced, so this signal is the only thing that can end the pause.
  svc_->DeliveryWakeup().Signal();
  waiter.join();
  ASSERT_TRUE(*waited) << OpError(*waited);
  const json::object& got = (*waited)->result.as_object();
  EXPECT_EQ(got.at("pending"), false);
  EXPECT_EQ(got.at("failed"), true);
  EXPECT_EQ(got.at("tasks").as_array().at(0).as_object().at("reason"), "cancelled");

  // Without a wake-up the pause lasts until the clock reaches its end,
  // and the wait until its deadline.
  Exec("UPDATE tasks SET status = 'queued' WHERE id = ?", {task_id});
  wait.params = WriteJson(json::object{{"taskId", task_id}, {"timeoutMs", 700}});
  waited.reset();
  std::thread timed([&] { waited = svc_->OperationRegistry().Execute(wait); });
  const TimePoint first = clock_.Now() + 500ms;
  ASSERT_TRUE(clock_.WaitForSleeperUntil(first));
  clock_.Advance(500ms);
  // The timeout of 700 ms leaves 200 ms after the first pause of 500 ms, so the second pause is
  // cut to the deadline and does not run for another 500 ms.
  const TimePoint last = first + 200ms;
  ASSERT_TRUE(clock_.WaitForSleeperUntil(last));
  clock_.Advance(200ms);
  timed.join();
  ASSERT_TRUE(*waited) << OpError(*waited);
  EXPECT_EQ((*waited)->result.at("timedOut"), true);
  EXPECT_EQ((*waited)->result.at("pending"), true);
}

}  // namespace
}  // namespace zolvex::app
