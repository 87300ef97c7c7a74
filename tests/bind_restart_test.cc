// A canvas image task whose program dies between the delivery of its
// output and the bind into the node that asked for it: before the bind
// runs, or after the node was written but before the bind was recorded.
// The program started again on the same data folder binds the output
// exactly once: the node shows it, the canvas moved one revision past the
// page's last save, and the task's binding is settled.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::Within;

// A 1x1 PNG.
constexpr char kPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

struct CrashCase {
  const char* fail_point;
  // Whether the node already holds the output when the program dies.
  bool node_written;
};

class BindRestartTest : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.ok()); }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  int64_t CanvasRevision() {
    const std::string r = Query("SELECT revision FROM zadavu_projects WHERE id = 'c1'");
    return r.empty() ? -1 : std::stoll(r);
  }
  std::string Effect(const std::string& task, const std::string& kind) {
    return Query("SELECT status FROM task_effects WHERE task_id = ? AND kind = ?", {task, kind});
  }
  std::string NodeValue(const std::string& key) {
    return Query("SELECT json_extract(payload_json, '$.nodes[0].metadata." + key +
                 "') FROM zadavu_projects WHERE id = 'c1'");
  }
  size_t ImagePosts() {
    size_t n = 0;
    for (const FakeRequest& r : provider_.Requests()) {
      n += r.method == "POST" && r.path == "/v1/images/generations";
    }
    return n;
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_P(BindRestartTest, TheOutputIsBoundOnceAfterTheProgramStartsAgain) {
  const CrashCase& c = GetParam();
  // The provider answers once the page has linked the node to the task,
  // as a real provider is slower than the page.
  std::atomic<bool> node_linked = false;
  provider_.Handle("/v1/images/generations", [&](const FakeRequest&) {
    Within(std::chrono::seconds(20), [&] { return node_linked.load(); });
    return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kPng + R"("}]})");
  });
  ASSERT_TRUE(program_.Start(c.fail_point)) << "no configuration line";
  ASSERT_TRUE(program_.SaveChannel("fake-images", provider_.URL("/v1"), "sk-bind"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"image"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_image","prompt":"a red fox","model":"gpt-image-1",)"
      R"("input":{"mode":"image","prompt":"a red fox","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiKey":"sk-bind","apiFormat":"openai","model":"gpt-image-1"},)"
      R"("metadata":{"clientOperationId":"canvas-op-bind","nodeId":"n1","source":"zadavu"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_FALSE(task.empty());
  ASSERT_TRUE(program_.SaveCanvas("c1", 1,
                                  R"([{"id":"n1","type":"image","metadata":{"taskId":")" + task +
                                      R"(","status":"generating"}}])"));
  const int64_t linked = CanvasRevision();
  node_linked = true;

  ASSERT_TRUE(program_.EndsAtFailPoint()) << c.fail_point;
  // The crash left the output delivered and its bind owed.
  ASSERT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {task}), "succeeded");
  const std::string asset_id = testing::DeliveredAssetId(task);
  ASSERT_EQ(Query("SELECT COUNT(*) FROM assets WHERE id = ?", {asset_id}), "1");
  EXPECT_EQ(Effect(task, "task_bind_settled"), "");
  // Dying before its own bind, the worker may still have been overtaken by
  // the delivery pass that the completion woke, which binds the node on a
  // thread of its own and may have recorded that bind; the task's settling
  // is owed either way, and the node holds the output whole or not at all.
  const bool written = CanvasRevision() == linked + 1;
  const std::string bound = Effect(task, "zadavu_bind");
  EXPECT_TRUE(bound.empty() || (bound == "settled" && written)) << bound;
  if (!c.node_written && written) {
    EXPECT_EQ(NodeValue("assetId"), asset_id);
  } else {
    EXPECT_EQ(CanvasRevision(), c.node_written ? linked + 1 : linked);
    EXPECT_EQ(NodeValue("assetId"), c.node_written ? asset_id : "");
  }

  ASSERT_TRUE(program_.Start()) << "no configuration line after the crash";
  ASSERT_TRUE(Within(std::chrono::seconds(60),
                     [&] { return Effect(task, "task_bind_settled") == "settled"; }))
      << Query(
             "SELECT group_concat(kind || ':' || status || ':' || reason || ':' || last_error) "
             "FROM task_effects WHERE task_id = ?",
             {task});
  EXPECT_EQ(Effect(task, "zadavu_bind"), "settled");
  EXPECT_EQ(CanvasRevision(), linked + 1);
  const std::string resource_id =
      Query("SELECT resource_id FROM asset_representations WHERE task_id = ?", {task});
  ASSERT_FALSE(resource_id.empty());
  EXPECT_EQ(NodeValue("assetId"), asset_id);
  EXPECT_EQ(NodeValue("content"), "/api/resources/" + resource_id + "/file");
  EXPECT_EQ(NodeValue("storageKey"), "resource:" + resource_id);
  EXPECT_EQ(NodeValue("mimeType"), "image/png");
  EXPECT_EQ(NodeValue("taskId"), task);
  // The node keeps the bind's identity once, however often it was written.
  EXPECT_EQ(Query("SELECT json_array_length(payload_json, '$.nodes[0].metadata."
                  "generationEffectKeys') FROM zadavu_projects WHERE id = 'c1'"),
            "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM assets"), "1");
  EXPECT_EQ(ImagePosts(), 1u);
  program_.Stop();
}

INSTANTIATE_TEST_SUITE_P(Crashes, BindRestartTest,
                         ::testing::Values(CrashCase{"bind.before_first", false},
                                           CrashCase{"bind.after_node_write", true}),
                         [](const ::testing::TestParamInfo<CrashCase>& info) {
                           return info.param.node_written ? std::string("AfterTheNodeWrite")
                                                          : std::string("BeforeTheBind");
                         });

}  // namespace
}  // namespace zolvex
