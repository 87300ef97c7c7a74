/*
 * Exercises the lookups and the node-bind preparation against a real test repository, checking the
 * status and reason of each refusal as well as the successes. The fixture's helpers write rows
 * straight into the store, and the tests then call the functions with user u1 and compare what
 * comes back. Rows owned by u2 or placed in project c2 provide the foreign cases.
 */
#include "app/app/task_output_ports.h"

#include <gtest/gtest.h>

#include "agents/ops/error.h"
#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "store/repository/core/test_store.h"

namespace zolvex::app {
namespace {

class TaskOutputPortsTest : public repository::StoreTest {
 protected:
  // A failed ASSERT in a void helper leaves only the helper, so the test body would carry on
  // without the row.
  void Resource(std::string id, std::string user, std::string status) {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = std::move(user);
    r.status = std::move(status);
    r.kind = "image";
    ASSERT_TRUE(repository::Create(repo_, r));
  }
  void Asset(std::string id, std::string user) {
    model::Asset a;
    a.id = std::move(id);
    a.user_id = std::move(user);
    ASSERT_TRUE(repository::Create(repo_, a));
  }
  // Rows are fixed to user u1 and task t1, and the payload is stored as given, which lets a test
  // plant broken JSON.
  void Output(std::string id, std::string payload) {
    model::Result r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.task_id = "t1";
    r.kind = "generation_output";
    r.payload = std::move(payload);
    ASSERT_TRUE(repository::Create(repo_, r));
  }
  // The tune callback runs before the row is created, so its changes are what the store holds.
  // EXPECT is used because ASSERT cannot return from a function that yields a value.
  model::Task Task(std::string id, std::function<void(model::Task&)> tune = {}) {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.project_id = "c1";
    t.type = "zadavu_video";
    t.status = std::string(model::kTaskStatusSucceeded);
    if (tune) tune(t);
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }
  // An error that is no AppError yields its text, so a failed comparison shows what really came
  // back.
  static std::string Reason(const Error& e) {
    const AppError* app = FindAppError(e);
    return app ? app->reason : e.Text();
  }
  // Zero stands for an error that carries no status, which cannot match the 412 and 403 expected
  // here.
  static int StatusOf(const Error& e) {
    const AppError* app = FindAppError(e);
    return app ? app->status : 0;
  }
};

TEST_F(TaskOutputPortsTest, ResourceRefusalsTellMissingForeignAndNotReady) {
  Resource("r-ready", "u1", "ready");
  Resource("r-busy", "u1", "processing");
  Resource("r-other", "u2", "ready");
  // The padded id must still match, as ids are trimmed before the lookup.
  EXPECT_TRUE(OwnedReadyResource(&repo_, "u1", " r-ready "));
  struct Case {
    std::string id;
    int status;
    std::string reason;
  };
  // The blank id is refused before any query, while "nope" goes through both lookups and ends with
  // the same reason.
  for (const Case& c :
       {Case{"  ", 412, "resource_missing"}, Case{"nope", 412, "resource_missing"},
        Case{"r-other", 403, "resource_foreign"}, Case{"r-busy", 412, "resource_not_ready"}}) {
    auto got = OwnedReadyResource(&repo_, "u1", c.id);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(StatusOf(got.error()), c.status) << c.id;
    EXPECT_EQ(Reason(got.error()), c.reason) << c.id;
  }
  // As an operation sees it.
  const Error mapped = ops::MapDomainError(OwnedReadyResource(&repo_, "u1", "r-busy").error());
  // The mapping turns status 412 into precondition_failed and appends the reason in brackets after
  // the message.
  EXPECT_EQ(ops::FindOpError(mapped)->Text(),
            "precondition_failed: 任务资源未就绪 (resource_not_ready)");
  EXPECT_EQ(Reason(OwnedReadyResource(nullptr, "u1", "r-ready").error()), "resource_missing");
}

TEST_F(TaskOutputPortsTest, AssetMissingReadsAsNotReadyAndForeignAsForeign) {
  Asset("a1", "u1");
  Asset("a2", "u2");
  EXPECT_TRUE(OwnedAsset(&repo_, "u1", "a1"));
  EXPECT_EQ(Reason(OwnedAsset(&repo_, "u1", "a2").error()), "asset_foreign");
  // An unknown asset gives the same reason as a blank id; only a row owned by another user reads
  // as foreign.
  EXPECT_EQ(Reason(OwnedAsset(&repo_, "u1", "nope").error()), "output_not_ready");
  EXPECT_EQ(Reason(OwnedAsset(&repo_, "u1", " ").error()), "output_not_ready");
}

TEST_F(TaskOutputPortsTest, OneUnreadableOutputRowSpoilsTheList) {
  auto none = GenerationOutputs(&repo_, "t1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Output("res-1", R"({"outputIndex":0,"resourceId":"r1"})");
  auto one = GenerationOutputs(&repo_, "t1");
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->size(), 1u);
  // The first row is still readable, so the failure below shows that one bad payload withholds the
  // good output too.
  Output("res-2", "{not json");
  auto spoiled = GenerationOutputs(&repo_, "t1");
  ASSERT_FALSE(spoiled);
  EXPECT_EQ(Reason(spoiled.error()), "delivery_unreadable");
  EXPECT_EQ(StatusOf(spoiled.error()), 412);
}

TEST_F(TaskOutputPortsTest, TrustedBindFieldsComeOnlyFromTheStoredTask) {
  // This task meets every condition for the empty-video allowance: succeeded, same user and
  // project, and the local ffmpeg timeline render.
  Task("render", [](model::Task& t) {
    t.type = "timeline_render";
    t.provider = "local";
    t.model = "ffmpeg";
  });
  // Identical to the task above except for its project, so the project check alone decides the
  // different outcome.
  Task("render-elsewhere", [](model::Task& t) {
    t.type = "timeline_render";
    t.provider = "local";
    t.model = "ffmpeg";
    t.project_id = "c2";
  });
  Task("video", [](model::Task& t) {
    t.client_operation_id = " client-op ";
    t.input_json =
        R"({"metadata":{"source":"zadavu","nodeId":"node-a"},"config":{"size":" 16:9 ","quality":"hd"}})";
    t.prompt = "  雨夜  ";
    t.created_at = *ParseTime("2024-05-01 08:00:00+08:00");
  });
  // The forged values are ones the function must discard; each later case reuses this bind with
  // another task or node id.
  canvas::TaskOutputBind forged;
  forged.zadavu_id = "c1";
  forged.node_id = "node-a";
  forged.allow_empty_video = true;
  forged.pending_client_operation_id = "made-up";
  forged.task_type = "made-up";

  forged.task_id = "render";
  auto render = PrepareZadavuNodeBind(repo_, "u1", forged);
  ASSERT_TRUE(render) << render.error().Text();
  EXPECT_TRUE(render->bind.allow_empty_video);
  // The made-up id is cleared, and nothing refills it because the render task has no client
  // operation id.
  EXPECT_TRUE(render->bind.pending_client_operation_id.empty());
  EXPECT_EQ(render->bind.task_type, "timeline_render");

  forged.task_id = "render-elsewhere";
  EXPECT_FALSE(PrepareZadavuNodeBind(repo_, "u1", forged)->bind.allow_empty_video);

  forged.task_id = "video";
  auto video = PrepareZadavuNodeBind(repo_, "u1", forged);
  ASSERT_TRUE(video);
  EXPECT_FALSE(video->bind.allow_empty_video);
  EXPECT_EQ(video->bind.pending_client_operation_id, "client-op");
  EXPECT_EQ(video->bind.task_prompt, "雨夜");
  EXPECT_EQ(video->bind.task_size, "16:9");
  EXPECT_EQ(video->bind.task_quality, "hd");
  // No completion time is set, so the creation time is used: 08:00 at +08:00 is 00:00 in UTC.
  EXPECT_EQ(video->bind.task_completed_at, "2024-05-01T00:00:00Z");
  // The stored input targets node-a, so for node-b the same task must leave the pending id empty.
  forged.node_id = "node-b";
  EXPECT_TRUE(PrepareZadavuNodeBind(repo_, "u1", forged)->bind.pending_client_operation_id.empty());

  forged.task_id = "missing";
  auto missing = PrepareZadavuNodeBind(repo_, "u1", forged);
  ASSERT_FALSE(missing);
  // The store's not-found comes back as it is, not as a binding refusal with a status.
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound));
}

}  // namespace
}  // namespace zolvex::app
