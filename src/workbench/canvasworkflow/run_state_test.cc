/*
 * Pins what a stored run depends on: the request hash and step key by exact digests, the JSON form
 * by exact text, and the searches for resource ids by small tables of cases. Most tests are pure
 * calls on literal values; the last group needs a database, which its fixture fills through the
 * resource store before asking ReadyResource. A changed digest or member order here means that
 * runs already stored would no longer match, so the expected values are part of the storage
 * format.
 */
#include "workbench/canvasworkflow/run_state.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

TEST(RunRequestHashTest, InputsRevisionAndTheLegacyForm) {
  // Written b before a, but the map keeps its keys sorted, so the digest can't depend on the order
  // in which a caller adds the inputs.
  const std::map<std::string, Value> inputs = {{"b", {"", "text"}}, {"a", {"res-1", ""}}};
  const std::string hash = RunRequestHash("tpl", inputs, 1);
  EXPECT_EQ(hash, "df90c876b397e5262ddbac0d1c5a48978da174f69c47d1fa0aaf8e3f2cc8bca8");
  EXPECT_EQ(hash, RunRequestHash("tpl", inputs, 0));  // raised to 1
  EXPECT_NE(hash, RunRequestHash("tpl", inputs, 2));
  EXPECT_NE(hash, RunRequestHash("tpl2", inputs, 1));
  EXPECT_NE(RunRequestHash("tpl", std::nullopt, 1),
            RunRequestHash("tpl", std::map<std::string, Value>{}, 1));
  // The two forms differ even at revision 1, which is why a repeated start has to be compared with
  // both.
  EXPECT_NE(hash, LegacyRunRequestHash("tpl", inputs));
  // The hashed text is fixed: a stored run's hash must still match.
  EXPECT_EQ(LegacyRunRequestHash("<t>", std::nullopt),
            "7438334979d98a24e2e229cb09c09c74c16398a06f471c01a253484c62b07aa0");
}

TEST(StepOperationTest, KeyOfRunAndNode) {
  const std::string key = StepOperation("run-1", "node-1");
  // 16 characters of prefix and 64 of SHA-256 hex.
  EXPECT_EQ(key.size(), 80u);
  EXPECT_TRUE(key.starts_with("zadavu-workflow:"));
  // Two nodes of one run must not share a key, or the second step would find the first one's task.
  EXPECT_NE(key, StepOperation("run-1", "node-2"));
  EXPECT_EQ(key,
            "zadavu-workflow:8bd0385d66c6905fa841adb0cbe69d2b5c5a390b16bb09a44bf579bb3d719cc3");
}

TEST(ReferenceIDTest, MembersInOrder) {
  struct Case {
    const char* json;
    std::string id;
  };
  // A resourceId that is present but names nothing ends the search: the second case doesn't go on
  // to its url. A bare word counts under resourceId ("bare") but not under id ("plain"), which
  // needs the "resource:" prefix. An array gives nothing, as only the object itself is looked at.
  const Case cases[] = {
      {R"({"resourceId":"resource:"})", ""},
      {R"({"resourceId":"resource:","url":"/api/resources/x/file"})", ""},
      {R"({"resourceId":"resource:abc"})", "abc"},
      {R"({"url":"http://127.0.0.1:1/api/resources/r-9/file?download=1"})", "r-9"},
      {R"({"id":"plain"})", ""},
      {R"({"id":"resource:r2"})", "r2"},
      {R"({"resourceId":"bare","url":"resource:other"})", "bare"},
      {R"({"storageKey":"k","dataUrl":"resource:d"})", "d"},
      {R"(["resource:x"])", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReferenceID(json::parse(c.json)), c.id) << c.json;
}

TEST(ReferenceIDsTest, EveryIDAnywhereAndDeepInputs) {
  const json::value v = json::parse(
      R"({"referenceImages":[{"resourceId":"a"},{"url":"/api/resources/b/file"}],
          "config":{"nested":[[{"id":"resource:c"}]]},"resourceId":"top"})");
  // The ids come from an array element, a url path, an object inside nested arrays and the top
  // object; a set is compared, so the order of the walk doesn't matter.
  EXPECT_EQ(ReferenceIDs(v), (std::set<std::string>{"a", "b", "c", "top"}));

  // 10,000 levels, the deepest a stored text can be read with, then one
  // more: an answer either way.
  auto nested = [](int levels) {
    // The object is itself one level, so it gets levels - 1 brackets: nested(3) is [[{...}]].
    return std::string(levels - 1, '[') + R"({"resourceId":"deep"})" + std::string(levels - 1, ']');
  };
  const std::string deep = nested(10'000);
  auto parsed = ParseJson(deep);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(ReferenceIDs(*parsed), std::set<std::string>{"deep"});
  EXPECT_EQ(OutputResource(deep), "deep");
  // One level too many makes the text unreadable, and OutputResource answers that with an empty
  // id, not an error.
  EXPECT_EQ(OutputResource(nested(10'001)), "");
  // Built in memory, this value never meets the parser's depth limit: 10,000 wraps around the
  // inner object make 10,001 levels, which the walk must handle by itself. Moving matters, since a
  // copy would duplicate the whole chain on each pass.
  json::value built = json::object{{"resourceId", "built"}};
  for (int i = 0; i < 10'000; ++i) {
    json::object o;
    o["data"] = std::move(built);
    built = std::move(o);
  }
  EXPECT_EQ(ReferenceIDs(built), std::set<std::string>{"built"});
}

TEST(OutputResourceTest, FirstFoundInMemberOrder) {
  // The first image has no id, so the search goes on to the next element and doesn't stop at the
  // first object.
  EXPECT_EQ(OutputResource(R"({"data":{"images":[{"x":1},{"resourceId":"second"}]}})"), "second");
  EXPECT_EQ(OutputResource(R"({"video":{"resourceId":"v"},"images":[{"resourceId":"i"}]})"), "i");
  // Unlike ReferenceIDs, this search doesn't enter a member such as "other", so an id there isn't
  // taken for the output.
  EXPECT_EQ(OutputResource(R"({"other":{"resourceId":"hidden"}})"), "");
  EXPECT_EQ(OutputResource("not json"), "");
  // The object's own id goes before those nested in it.
  EXPECT_EQ(OutputResource(R"({"resourceId":"own","images":[{"resourceId":"i"}]})"), "own");
}

TEST(RunJsonTest, RoundTripAndRowColumnsWin) {
  canvasworkflow::Run run;
  run.status = kRunQueued;
  Step input;
  input.node_id = "a";
  input.title = "A";
  input.status = kStepSucceeded;
  input.resource_id = "r1";
  Step gen;
  gen.node_id = "g";
  gen.title = "G";
  gen.status = kStepPending;
  // Only the first task id is set, so the expected text holds no plan and no finishTaskId.
  gen.replacement = ReplacementProgress{"prep-1", std::nullopt, ""};
  run.steps = {input, gen};
  const std::string text = WriteJson(RunToJson(run));
  EXPECT_EQ(
      text,
      R"({"templateRevision":0,"id":"","templateId":"","templateName":"","status":"queued",)"
      R"("steps":[{"nodeId":"a","title":"A","status":"succeeded","resourceId":"r1"},)"
      R"({"replacement":{"prepareTaskId":"prep-1"},"nodeId":"g","title":"G","status":"pending"}],)"
      R"("outputs":[],"createdAt":"0001-01-01T00:00:00Z","updatedAt":"0001-01-01T00:00:00Z"})");

  // The row disagrees with the state on purpose: its status is running where the JSON says queued,
  // and it has an id where the JSON has an empty one.
  model::ZadavuWorkflowRun row;
  row.id = "run-1";
  row.template_id = "tpl";
  row.template_name = "name";
  row.template_revision = 0;
  row.status = kRunRunning;
  row.state_json = text;
  auto [view, read] = RunFromRow(row);
  ASSERT_TRUE(read) << read.error().Text();
  // The column holds 0 and the view shows 1, the lowest revision.
  EXPECT_EQ(view.template_revision, 1);
  EXPECT_EQ(view.id, "run-1");
  EXPECT_EQ(view.status, kRunRunning);
  ASSERT_EQ(view.steps.size(), 2u);
  EXPECT_EQ(view.steps[1].replacement->prepare_task_id, "prep-1");

  // Missing steps and outputs are no error; they read as empty and are written back as [].
  row.state_json = R"({"status":"queued"})";
  auto [empty, ok] = RunFromRow(row);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_NE(WriteJson(RunToJson(empty)).find(R"("steps":[],"outputs":[])"), std::string::npos);
  // Even when the JSON can't be parsed, the columns still identify the run.
  row.state_json = "{";
  auto [broken, failed] = RunFromRow(row);
  EXPECT_FALSE(failed);
  EXPECT_EQ(broken.id, "run-1");
  // What was read before the bad member stays with the error.
  row.state_json = R"({"error":"步骤失败","steps":[{"nodeId":"a","status":"failed"}],"outputs":7})";
  // The number under outputs is the failure; error and steps come before it and are kept, while
  // the status still comes from the row.
  auto [partial, bad] = RunFromRow(row);
  EXPECT_FALSE(bad);
  EXPECT_EQ(partial.error, "步骤失败");
  ASSERT_EQ(partial.steps.size(), 1u);
  EXPECT_EQ(partial.steps[0].node_id, "a");
  EXPECT_EQ(partial.status, kRunRunning);
}

class ReadyResourceTest : public repository::StoreTest {
 protected:
  // Stores a resource owned by u1. A failed assertion here leaves only this helper, not the test
  // that called it.
  void Put(std::string id, std::string kind, std::string mime, std::string status) {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.kind = std::move(kind);
    r.mime_type = std::move(mime);
    r.status = std::move(status);
    r.provider = "local";
    r.object_key = "u1/" + r.id;
    ASSERT_TRUE(repository::CreateResource(repo_, r));
  }
};

TEST_F(ReadyResourceTest, ReadyOwnedAndOfTheNodesKind) {
  Put("img", "image", "image/png", "ready");
  Put("vid", "video", "video/mp4", "ready");
  Put("up", "image", "image/png", "uploading");
  EXPECT_TRUE(ReadyResource(repo_, "u1", "img", "image"));
  // An empty media type turns the kind check off, so a video passes.
  EXPECT_TRUE(ReadyResource(repo_, "u1", "vid", ""));
  struct Case {
    std::string user, id, media, message;
  };
  // Another user's resource gets the same message as one that doesn't exist, so the answer doesn't
  // reveal that the id is taken.
  const Case cases[] = {
      {"u1", "vid", "image", "工作流素材类型与节点不一致"},
      {"u1", "up", "image", "工作流素材不存在或尚未保存，请先保存素材"},
      {"u2", "img", "image", "工作流素材不存在或尚未保存，请先保存素材"},
      {"u1", "none", "", "工作流素材不存在或尚未保存，请先保存素材"},
  };
  for (const Case& c : cases) {
    auto got = ReadyResource(repo_, c.user, c.id, c.media);
    ASSERT_FALSE(got) << c.id;
    EXPECT_EQ(got.error().Text(), c.message);
    // The status is read through this pointer on the next line, so a null must stop the test
    // first.
    ASSERT_NE(FindAppError(got.error()), nullptr);
    EXPECT_EQ(FindAppError(got.error())->status, 400);
  }
}

}  // namespace
}  // namespace zolvex::canvasworkflow
