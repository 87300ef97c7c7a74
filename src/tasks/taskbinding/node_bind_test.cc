/*
 * Exercises Bind over in-memory ports, along with the subtitle extraction it uses for media
 * results. The fixture starts as a task, output, resource and asset that bind successfully, and a
 * test breaks or loosens part of that state before calling. Because the port lambdas read the
 * fixture's members at call time, such changes take effect without replacing a port. The node port
 * records its last patch and its number of calls, from which the tests tell early refusals, single
 * failures and repeated writes apart.
 */
#include "tasks/taskbinding/node_bind.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <string>

namespace zolvex::taskbinding {
namespace {

// Holds the three parts of an AppError that callers see, with equality so that a case can state
// its whole refusal as one value.
struct Refusal {
  int status = 0;
  std::string reason;
  std::string message;
  bool operator==(const Refusal&) const = default;
};
// Lets gtest print both sides of a failed comparison in readable form.
std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.status << " " << r.reason << " " << r.message;
}
// Falls back to status 0 and the error's text when the chain holds no AppError, so an unexpected
// plain error fails the comparison and shows what it was.
Refusal RefusalOf(const Error& e) {
  const AppError* a = FindAppError(e);
  return a ? Refusal{a->status, a->reason, a->message} : Refusal{0, "", e.Text()};
}

// One delivered image task of user u1 on canvas c1, node n1.
class BindFixture {
 public:
  // The ports capture this, so a fixture must be used in place and not copied. The ids have to
  // agree: task t1 points at node n1 and canvas c1, while output, resource and asset payload all
  // lead to r1.
  BindFixture() {
    task.id = "t1";
    task.user_id = "u1";
    task.project_id = "c1";
    task.type = "zadavu_image";
    task.status = "succeeded";
    task.input_json = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})";
    output.output_index = 0;
    output.media_type = "image";
    output.materialized_asset_id = "a1";
    output.resource_id = "r1";
    resource.id = "r1";
    resource.user_id = "u1";
    resource.status = "ready";
    resource.kind = "image";
    resource.mime_type = "image/png";
    resource.size = 68;
    resource.width = 1;
    resource.height = 1;
    asset.id = "a1";
    asset.user_id = "u1";
    asset.payload_json = R"({"data":{"storageKey":"resource:r1"}})";
    ports.task = [this](std::string_view, std::string_view id) {
      // Any id but the stored one answers nullopt, which is how the "missing task" case gets its
      // 404: it renames the stored task.
      return Result<std::optional<model::Task>>(id == task.id ? std::optional(task) : std::nullopt);
    };
    ports.generation_outputs = [this](std::string_view) {
      return Result<std::vector<task::CanonicalOutput>>(std::vector{output});
    };
    // Answers whatever the fixture holds for any user and id, as owned_asset does, leaving foreign
    // or mismatched rows for Bind itself to detect.
    ports.owned_ready_resource = [this](std::string_view, std::string_view) {
      return Result<std::optional<model::Resource>>(resource);
    };
    ports.owned_asset = [this](std::string_view, std::string_view) {
      return Result<std::optional<model::Asset>>(asset);
    };
    ports.bind_existing_node = [this](std::string_view,
                                      const NodePatch& p) -> Result<NodeBindResult> {
      // Counting and recording come before the error, so failed writes are visible to the retry
      // test.
      ++calls;
      written = p;
      if (node_error) return Fail(*node_error);
      return NodeBindResult{13, boost::json::object{{"id", p.node_id}}, {}};
    };
  }

  model::Task task;
  task::CanonicalOutput output;
  model::Resource resource;
  model::Asset asset;
  Ports ports;
  int calls = 0;
  NodePatch written;
  // Once set, it fails every write; no call clears it.
  std::optional<Error> node_error;
};

TEST(NodeBind, ADeliveredImageEntersItsNodeByAssetAndResource) {
  BindFixture f;
  // The blanks around the user id must be trimmed, or the owner comparison with "u1" would refuse
  // the call.
  auto r = Bind(&f.ports, " u1 ", "c1", "t1", "n1", 0, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->effect_key, "attach-node:t1:n1:0");
  EXPECT_EQ(r->revision, 13);
  EXPECT_EQ(f.written.asset_id, "a1");
  EXPECT_EQ(f.written.resource_id, "r1");
  EXPECT_EQ(f.written.storage_key, "resource:r1");
  EXPECT_EQ(f.written.content, "/api/resources/r1/file");
  EXPECT_EQ(f.written.mime_type, "image/png");
  EXPECT_EQ(f.written.bytes, 68);
  EXPECT_EQ(f.written.media_type, "image");
}

TEST(NodeBind, RefusalsNameTheirReason) {
  struct Case {
    const char* name;
    std::function<void(BindFixture&)> change;
    std::string node = "n1";
    int64_t index = 0;
    std::string key;
    Refusal want;
  };
  // Each case starts from a state that would bind and changes only what its refusal needs. The
  // expected value includes the message, so wording and its canvas ending are checked too.
  const std::vector<Case> cases = {
      {"foreign task",
       [](BindFixture& f) { f.task.user_id = "u2"; },
       "n1",
       0,
       "",
       {403, "task_foreign", "任务不属于当前用户"}},
      {"foreign task whatever its status",
       [](BindFixture& f) {
         // Two faults at once: the ownership refusal must win over the one for status.
         f.task.user_id = "u2";
         f.task.status = "failed";
       },
       "n1",
       0,
       "",
       {403, "task_foreign", "任务不属于当前用户"}},
      {"another canvas",
       [](BindFixture& f) { f.task.project_id = "c2"; },
       "n1",
       0,
       "",
       {409, "zadavu_mismatch", "任务不属于这块画布"}},
      {"not succeeded",
       [](BindFixture& f) { f.task.status = "running"; },
       "n1",
       0,
       "",
       {412, "task_not_succeeded", "只有成功的任务才能绑定到画布"}},
      {"missing task",
       [](BindFixture& f) { f.task.id = "other"; },
       "n1",
       0,
       "",
       {404, "task_not_found", "任务不存在"}},
      {"other node",
       [](BindFixture&) {},
       "n2",
       0,
       "",
       {409, "node_mismatch", "只能绑定到任务原先指定的节点"}},
      {"key of another index",
       [](BindFixture&) {},
       "n1",
       0,
       "attach-node:t1:n1:1",
       {400, "effect_identity_mismatch", "操作身份必须是 attach-node:任务:节点:输出序号"}},
      {"text task at index 1",
       [](BindFixture& f) {
         // The result is readable text, so the index alone can cause the refusal.
         f.task.type = "zadavu_text";
         f.task.result_json = R"({"text":"hi"})";
       },
       "n1",
       1,
       "",
       {400, "invalid_params", "文本任务只能绑定 outputIndex 0"}},
      {"negative index",
       [](BindFixture&) {},
       "n1",
       -1,
       "",
       {400, "invalid_params", "outputIndex 无效"}},
      {"undelivered output",
       [](BindFixture& f) { f.output.output_index = 3; },
       "n1",
       0,
       "",
       {412, "output_not_ready", "任务产物尚未交付，不能绑定到画布"}},
      {"failed materialisation",
       [](BindFixture& f) {
         // The asset id has to be emptied as well, since the error code is used as the reason only
         // when no asset was recorded.
         f.output.materialized_asset_id = "";
         f.output.materialization_error_code = "persist_failed";
       },
       "n1",
       0,
       "",
       {412, "persist_failed", "任务产物不可用，不能绑定到画布"}},
      {"resource not ready",
       [](BindFixture& f) { f.resource.status = "uploading"; },
       "n1",
       0,
       "",
       {412, "resource_not_ready", "任务资源未就绪，不能绑定到画布"}},
      {"asset of another resource",
       [](BindFixture& f) { f.asset.payload_json = R"({"data":{"storageKey":"resource:r9"}})"; },
       "n1",
       0,
       "",
       {412, "resource_mismatch", "任务素材未指向本次产物资源，不能绑定到画布"}},
      {"foreign asset",
       [](BindFixture& f) { f.asset.user_id = "u2"; },
       "n1",
       0,
       "",
       {403, "asset_foreign", "任务素材不属于当前用户"}},
  };
  for (const Case& c : cases) {
    // A fresh fixture per case keeps one change from leaking into the next and starts the call
    // count at zero.
    BindFixture f;
    c.change(f);
    auto r = Bind(&f.ports, "u1", "c1", "t1", c.node, c.index, c.key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(RefusalOf(r.error()), c.want) << c.name;
    // The node port must not have been touched, whichever check refused.
    EXPECT_EQ(f.calls, 0) << c.name;
  }
}

TEST(NodeBind, ATaskWithoutATargetNodeMayEnterAnyNodeOfItsCanvas) {
  BindFixture f;
  // Removing the node id and the project id lifts both restrictions, so c9 and n7 are accepted
  // although the fixture was set up for c1 and n1.
  f.task.input_json = "{}";
  f.task.project_id = "";
  EXPECT_TRUE(Bind(&f.ports, "u1", "c9", "t1", "n7", 0, ""));
}

TEST(NodeBind, ATextResultOfRowsBindsAStoryboardWithoutText) {
  BindFixture f;
  f.task.type = "zadavu_text";
  // There is no "text" key: the rows alone must make the result bindable, and the title moves into
  // the storyboard beside them.
  f.task.result_json = R"({"rows":[{"shot":1}],"title":"第一场"})";
  auto r = Bind(&f.ports, "u1", "c1", "t1", "n1", 0, "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(f.written.media_type, "text");
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(f.written.storyboard);
  EXPECT_EQ((*f.written.storyboard)["title"], "第一场");
  EXPECT_TRUE((*f.written.storyboard)["rows"].is_array());
}

TEST(NodeBind, AStaleRevisionIsTriedFourTimesInAll) {
  BindFixture f;
  // The error stays set, so all four attempts fail and the last refusal is what Bind returns.
  f.node_error = BindError(409, "stale_revision", "画布已更新");
  auto r = Bind(&f.ports, "u1", "c1", "t1", "n1", 0, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()).reason, "stale_revision");
  EXPECT_EQ(f.calls, 4);
  // Any other refusal of the node is passed on at once.
  BindFixture g;
  g.node_error = BindError(404, "node_deleted", "原任务节点已删除，未重新创建节点");
  ASSERT_FALSE(Bind(&g.ports, "u1", "c1", "t1", "n1", 0, ""));
  EXPECT_EQ(g.calls, 1);
}

TEST(NodeBind, SubtitlesKeepTheFirstNonBlankTextAndAKnownFormat) {
  // The blank "origin_text" must be passed over in favour of "originText", and " VTT " must be
  // trimmed and lowered.
  auto s = ExtractSmartEraseSubtitles(
      R"({"metadata":{"subtitles":{"origin_text":"  ","originText":"你好","format":" VTT "}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["originText"], "你好");
  EXPECT_EQ((*s)["format"], "vtt");
  // A translation alone is enough for a result, and the unknown format "ass" falls back to "srt".
  s = ExtractSmartEraseSubtitles(
      R"({"metadata":{"subtitles":{"translatedText":"hi","format":"ass"}}})");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["format"], "srt");
  // With nothing but a blank text there are no subtitles to keep, so the answer is nullopt rather
  // than an object holding only a format.
  EXPECT_FALSE(ExtractSmartEraseSubtitles(R"({"metadata":{"subtitles":{"origin_text":" "}}})"));
}

}  // namespace
}  // namespace zolvex::taskbinding
