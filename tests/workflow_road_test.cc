// Workflow runs through the whole headless program: clips uploaded as
// resources, a template of a trim and of a merge created through the
// routes, runs started, and the program's own scheduler and dispatcher
// render them with the real ffmpeg until each run holds its output video.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;

// Googletest builds a new fixture object for each test, so each gets its own program_. The helpers
// return values, which rules out ASSERT_* inside them; they record failures with EXPECT_* and
// carry on, so the test body must check what they return before using it.
class WorkflowRoadTest : public ::testing::Test {
 protected:
  std::string UploadClip(const std::string& name) {
    const std::string clip = (program_.root() / name).string();
    // An empty string means the clip was made. The length of 1.0 second is what the expected
    // durations of 500 and 2000 ms rest on.
    EXPECT_EQ(testing::MakeVideoFixture(clip, 1.0, 96, 64, 10, "libx264", true), "");
    std::string id = program_.UploadVideo(clip);
    EXPECT_FALSE(id.empty());
    return id;
  }
  // Creates the template and runs it; the finished run.
  bj::object RunTemplate(const std::string& definition) {
    // The definition is spliced in as raw JSON rather than as a quoted string, so it must be one
    // complete JSON object.
    auto created =
        program_.Api("POST", "/zadavu-workflows",
                     R"({"name":"剪辑","description":"","definition":)" + definition + "}");
    EXPECT_EQ(created.status, 200) << created.body;
    const std::string id(testing::ProgramHarness::Data(created)["id"].as_string());
    // The run names revision 1 of the template just created, and its operation id is built from
    // the template id, so runs of different templates send different ids.
    auto started = program_.Api("POST", "/zadavu-workflows/" + id + "/runs",
                                R"({"templateRevision":1,"clientOperationId":"op-)" + id + R"("})");
    EXPECT_EQ(started.status, 200) << started.body;
    const std::string run(testing::ProgramHarness::Data(started)["id"].as_string());
    bj::object last;
    // Any of the three final statuses ends the polling, so a failed run returns at once instead of
    // using up the 90 seconds. After a timeout the last polled state is returned, which is why
    // callers check for "succeeded" themselves.
    EXPECT_TRUE(testing::Within(std::chrono::seconds(90), [&] {
      last = testing::ProgramHarness::Data(program_.Api("GET", "/zadavu-workflow-runs/" + run));
      // On a non-const object, operator[] adds a null for a missing key, so a reply without a
      // status matches none of the names and polling goes on.
      const auto status = last["status"];
      return status == "succeeded" || status == "failed" || status == "cancelled";
    })) << bj::serialize(last);
    return last;
  }
  // The id doubles as the title and is what an edge's fromNodeId must repeat. Both arguments go in
  // unescaped, so they must hold no quotes or backslashes.
  static std::string VideoInput(const std::string& id, const std::string& resource) {
    return R"({"id":")" + id + R"(","title":")" + id +
           R"(","mediaType":"video","role":"input","resourceId":")" + resource + R"("})";
  }

  testing::ProgramHarness program_;
};

TEST_F(WorkflowRoadTest, TrimAndMergeRunsRenderTheirVideos) {
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  const std::string a = UploadClip("a.mp4");
  const std::string b = UploadClip("b.mp4");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());

  bj::object trimmed = RunTemplate(
      R"({"version":1,"nodes":[)" + VideoInput("in", a) +
      R"(,{"id":"cut","title":"cut","mediaType":"video","role":"operation","operationId":"video.trim",)"
      R"("operationVersion":1,"config":{"startSeconds":0.2,"endSeconds":0.7}}],)"
      R"("edges":[{"fromNodeId":"in","toNodeId":"cut","fromPort":"output","toPort":"video","order":0}],)"
      R"("outputNodeIds":["cut"]})");
  ASSERT_EQ(trimmed["status"], "succeeded") << bj::serialize(trimmed);
  // This refers into trimmed, which must stay alive and unchanged while outputs is in use.
  const bj::array& outputs = trimmed["outputs"].as_array();
  ASSERT_EQ(outputs.size(), 1u);
  const std::string cut(outputs[0].at("resourceId").as_string());
  EXPECT_EQ(program_.Query("SELECT kind || ' ' || mime_type FROM resources WHERE id = ?", {cut}),
            "video video/mp4");
  // Half a second of the one-second clip.
  const std::string render = program_.Query(
      "SELECT result_json FROM tasks WHERE client_operation_id = ?",
      {"zadavu-workflow:" + testing::Sha256Hex(std::string(trimmed["id"].as_string()) + ":cut")});
  // The trim keeps 0.2 to 0.7 seconds: 0.7 - 0.2 = 0.5 s, or 500 ms. The task was found by hashing
  // the run id plus ":cut", so that suffix must match the node's id in the definition.
  EXPECT_EQ(bj::parse(render).at("durationMs"), 500) << render;
  // The render task carries the step's key.
  EXPECT_EQ(program_.Query("SELECT COUNT(*) FROM tasks WHERE client_operation_id = ?",
                           {"zadavu-workflow:" +
                            testing::Sha256Hex(std::string(trimmed["id"].as_string()) + ":cut")}),
            "1");

  // The order values run against the listing: "second" has 0 and "first" has 1. Clip a is the
  // original upload, not the trimmed output, so it still counts for its full second.
  bj::object merged = RunTemplate(
      R"({"version":1,"nodes":[)" + VideoInput("first", a) + "," + VideoInput("second", b) +
      R"(,{"id":"join","title":"join","mediaType":"video","role":"operation","operationId":"video.merge",)"
      R"("operationVersion":1,"config":{}}],)"
      R"("edges":[{"fromNodeId":"first","toNodeId":"join","fromPort":"output","toPort":"videos","order":1},)"
      R"({"fromNodeId":"second","toNodeId":"join","fromPort":"output","toPort":"videos","order":0}],)"
      R"("outputNodeIds":["join"]})");
  ASSERT_EQ(merged["status"], "succeeded") << bj::serialize(merged);
  ASSERT_EQ(merged["outputs"].as_array().size(), 1u);
  // Both whole clips, the second edge's first.
  const std::string joined = program_.Query(
      "SELECT result_json FROM tasks WHERE client_operation_id = ?",
      {"zadavu-workflow:" + testing::Sha256Hex(std::string(merged["id"].as_string()) + ":join")});
  // Two clips of 1.0 s give 1000 + 1000 = 2000 ms; a merge that dropped one would report about
  // 1000.
  EXPECT_EQ(bj::parse(joined).at("durationMs"), 2000) << joined;
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
