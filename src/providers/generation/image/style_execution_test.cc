/*
 * Runs the style step in two ways. The fixture tests write projects and canvases to a workspace
 * store, put a snapshot into the metadata of one shared input and go through RepositoryStylePort,
 * checking the error text or the rewritten prompt. The rules tests call the resolving,
 * reconciling, decoding and comparing functions directly, without a store. Input changes last from
 * one Apply to the next within a test, and some cases build on that.
 */
#include "providers/generation/image/style_execution.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/kernel/json.h"
#include "store/model/project_records.h"
#include "store/model/resource_records.h"
#include "store/repository/core/test_store.h"

namespace zolvex::generation {
namespace {

// The prompt texts are padded on purpose, so expected blocks also show the trimming. An empty
// policy leaves the member out instead of writing an empty string.
json::object StyleDocument(std::string policy = "", json::array assets = {}) {
  json::object d{{"schemaVersion", 1},
                 {"presetId", "ink"},
                 {"title", "水墨"},
                 {"prompt", " ink wash "},
                 {"negativePrompt", " blur "},
                 {"assets", std::move(assets)},
                 {"source", "builtin"},
                 {"revision", 1}};
  if (!policy.empty()) d["executionPolicy"] = policy;
  return d;
}

// The title doubles as the id and is what appears in the reasons. The kind decides which extra
// member is added.
json::object StyleAsset(std::string title, std::string kind, std::string status) {
  json::object a{
      {"id", title}, {"kind", kind}, {"provider", "civitai"}, {"title", title}, {"status", status}};
  if (kind == "lora") a["sourceId"] = "src-1";
  if (kind == "template" || kind == "prompt") a["promptFragment"] = " fragment ";
  if (kind == "reference") a["referenceUrls"] = json::array{"https://r.test/a.png"};
  return a;
}

// The project style checks against a real workspace file.
class StyleExecutionTest : public repository::StoreTest {
 protected:
  StyleExecutionTest() {
    input_.mode = "image";
    input_.prompt = "a cat";
    input_.config.model = "img-1";
    input_.config.interface_type = "openai-image";
  }

  void Snapshot(const json::object& document, std::string plan_prompt = "") {
    json::object& meta = input_.metadata.Mutable();
    meta["styleProfileJson"] = WriteJson(document);
    // An empty plan prompt writes no plan at all, and a plan set earlier in the test stays in
    // place.
    if (!plan_prompt.empty()) meta["styleExecutionPlan"] = json::object{{"prompt", plan_prompt}};
  }

  void PutProject(std::string id, std::string document, std::string preset = "ink") {
    model::Project p;
    p.id = std::move(id);
    p.user_id = "u1";
    p.name = "片子 " + p.id;
    p.style_profile_json = std::move(document);
    p.style_preset_id = std::move(preset);
    p.status = "active";
    Status created = repository::Create(repo_, p);
    // ASSERT_TRUE ends only this helper; the calling test runs on after a failed insert.
    ASSERT_TRUE(created) << created.error().Text();
  }

  void PutCanvas(std::string id, std::string project_id) {
    model::ZadavuProject c;
    c.id = std::move(id);
    c.user_id = "u1";
    c.project_id = std::move(project_id);
    c.title = "画布";
    c.payload_json = "{}";
    Status created = repository::Create(repo_, c);
    ASSERT_TRUE(created) << created.error().Text();
  }

  // The user must be "u1", the owner that PutProject and PutCanvas write. Each call makes a new
  // port but works on the same input_.
  Status Apply(std::string_view ref) { return RepositoryStylePort(repo_).Apply("u1", ref, input_); }

  Input input_;
};

TEST_F(StyleExecutionTest, StrictStyleWithALoRAIsRefusedNamingIt) {
  Snapshot(StyleDocument("strict-assets", json::array{StyleAsset("L", "lora", "validated")}));
  // An empty reference skips the project lookup, so the snapshot alone decides.
  Status s = Apply("");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(),
            "当前图片模型无法完整执行项目画风：L：当前 openai-image 协议未启用 LoRA "
            "适配器。请切换图片模型，或在项目设置中停用对应画风资产");
}

TEST_F(StyleExecutionTest, CompatibleStyleRunsWithTheRestAndSwapsTheStaleBlock) {
  Snapshot(
      StyleDocument("compatible-fallback", json::array{StyleAsset("L", "lora", "validated"),
                                                       StyleAsset("T", "template", "validated")}),
      "old block");
  // The two trailing spaces check that the stale block is still found at the end. It gives way to
  // the new block, where the template adds "fragment" and the LoRA adds only a reason.
  input_.prompt = "a cat\n\n【项目画风执行规范】\nold block  ";
  ASSERT_TRUE(Apply(""));
  EXPECT_EQ(input_.prompt,
            "a cat\n\n【项目画风执行规范】\nink wash\n【全局负面 Prompt】\nblur\nfragment");
  // Applying again leaves the block as it is.
  std::string once = input_.prompt;
  // A numeric prompt makes the plan undecodable, so it counts as empty and nothing is cut. The
  // current block already ends the prompt and is not added twice.
  input_.metadata.Mutable()["styleExecutionPlan"] = json::object{{"prompt", 1}};
  ASSERT_TRUE(Apply(""));
  EXPECT_EQ(input_.prompt, once);
}

TEST_F(StyleExecutionTest, ProjectDocumentWinsWhenItDiffers) {
  // The snapshot has no assets and would pass by itself, so the refusal shows that the strict
  // document of project p1, reached through canvas c1, was used.
  json::object snapshot = StyleDocument();
  json::object current =
      StyleDocument("strict-assets", json::array{StyleAsset("R", "reference", "validated")});
  PutProject("p1", WriteJson(current));
  PutCanvas("c1", "p1");
  Snapshot(snapshot);
  Status s = Apply("c1");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("R：项目参考图自动注入适配器尚未启用"), std::string::npos);

  // Equal up to member order and spacing: the snapshot stands.
  JsonWriteOptions reordered;
  reordered.sort_keys = true;
  reordered.indent = 2;
  // The leading space, the sorted keys and the indentation change the text but not the JSON value.
  // This time the reference is the project id itself.
  PutProject("p2", " " + WriteJson(snapshot, reordered));
  ASSERT_TRUE(Apply("p2"));
}

TEST_F(StyleExecutionTest, ProjectLookupOutcomes) {
  Snapshot(StyleDocument());
  // With no document stored, the preset decides: "ink" equals the snapshot's presetId and passes,
  // "paper" does not.
  PutProject("blank-same", "", "ink");
  PutProject("blank-other", "", "paper");
  PutProject("broken", "{not json", "ink");
  PutCanvas("loose", "");
  struct Case {
    std::string ref;
    std::string want;  // "" for success
  };
  const Case cases[] = {
      {"blank-same", ""},
      {"blank-other", "项目画风已发生变化，请返回项目列表后重新打开当前项目再生成"},
      {"broken", "项目画风配置暂时无法读取，请在项目设置中重新保存画风后重试"},
      {"loose", ""},    // a canvas of no project applies the snapshot
      {"missing", ""},  // neither canvas nor project
  };
  // The first success appends the style block to input_; later cases find it in place, so the
  // order of the cases does not matter.
  for (const Case& c : cases) {
    Status s = Apply(c.ref);
    EXPECT_EQ(s ? std::string() : s.error().Text(), c.want) << c.ref;
  }
}

TEST_F(StyleExecutionTest, InvalidSnapshotIsRefused) {
  input_.metadata.Mutable()["styleProfileJson"] = R"({"schemaVersion":1})";
  Status s = Apply("");
  ASSERT_FALSE(s);
  // Only the prefix is compared, as the rest of the text comes from the validator.
  EXPECT_TRUE(s.error().Text().starts_with("项目画风执行配置无效：")) << s.error().Text();
}

TEST(StyleExecutionRulesTest, ReasonsPerAsset) {
  // A draft LoRA would give a reason, but a disabled asset is skipped before its status is read,
  // so D is missing from the list below.
  json::object disabled = StyleAsset("D", "lora", "draft");
  disabled["enabled"] = false;
  json::object narrow = StyleAsset("N", "prompt", "validated");
  narrow["baseModels"] = json::array{"SDXL", "flux"};
  json::object folded = StyleAsset("F", "prompt", "validated");
  // Trimmed and folded, " IMG-1 " equals the model "img-1", so this asset is the only one to add
  // text. Of its trigger words "w1" is kept and the blank one dropped.
  folded["baseModels"] = json::array{" IMG-1 "};
  folded["triggerWords"] = json::array{" w1 ", " "};
  json::object document =
      StyleDocument("", json::array{disabled, StyleAsset("U", "lora", "unavailable"),
                                    StyleAsset("S", "prompt", "draft"), narrow, folded,
                                    StyleAsset("L", "lora", "validated")});
  auto decoded = prompts::DecodeStyleProfileDocument(WriteJson(document));
  ASSERT_TRUE(decoded) << decoded.error().Text();
  // The empty interface type brings out the fallback word "图片" in the reason for L.
  StyleExecution e = ResolveGenerationStyleExecution("img-1", "", *decoded);
  EXPECT_EQ(e.status, "degraded");
  EXPECT_EQ(e.reasons, (std::vector<std::string>{"U：资产当前不可用", "S：资产尚未验证",
                                                 "N：仅兼容 SDXL、flux",
                                                 "L：当前 图片 协议未启用 LoRA 适配器"}));
  // S and N carry the same fragment, yet it appears once, because assets with a reason add nothing
  // to the prompt.
  EXPECT_EQ(e.prompt, "ink wash\n【全局负面 Prompt】\nblur\nfragment\nw1");
  EXPECT_TRUE(StyleAssetSupportsModel({"ÉCLAIR"}, " éclair "));
  // Folding evens out case but does not strip accents.
  EXPECT_FALSE(StyleAssetSupportsModel({"eclair"}, "éclair"));
}

TEST(StyleExecutionRulesTest, PromptReconciliation) {
  const std::string block = std::string(kStyleBlockTitle) + "\n";
  struct Case {
    std::string prompt, previous, current, want;
  };
  // In order: trimming only; a swap; a block already current and not repeated; removal without
  // replacement; and a block that is not the previous one, which stays in the prompt with the new
  // block added after it.
  const Case cases[] = {
      {" p ", "", "", "p"},
      {"p\n\n" + block + "old", "old", "new", "p\n\n" + block + "new"},
      {"p\n\n" + block + "new", "", "new", "p\n\n" + block + "new"},
      {"p\n\n" + block + "old", "old", "", "p"},
      {"p " + block + "other", "old", "new", "p " + block + "other\n\n" + block + "new"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReconcileGenerationStylePrompt(c.prompt, c.previous, c.current), c.want) << c.prompt;
  }
}

TEST(StyleExecutionRulesTest, PlanAndEquivalence) {
  EXPECT_EQ(DecodeStyleExecutionPlan(nullptr).error().Text(), "项目画风执行计划缺失");
  // A string where a number belongs is refused, not converted.
  json::value bad = ParseJson(R"({"profileRevision":"one"})").value();
  EXPECT_EQ(DecodeStyleExecutionPlan(&bad).error().Text(), "项目画风执行计划格式无效");
  // The unknown member "extra" is ignored, and absent members keep their defaults.
  json::value good = ParseJson(R"({"schemaVersion":1,"prompt":"b","extra":true})").value();
  EXPECT_EQ(DecodeStyleExecutionPlan(&good).value().prompt, "b");
  EXPECT_TRUE(EquivalentStyleProfileJSON(R"({"a":1,"b":[1,2]})", R"( {"b":[1,2],"a":1} )").value());
  EXPECT_FALSE(EquivalentStyleProfileJSON(R"({"a":1})", R"({"a":2})").value());
  // The result converts to false because "{" does not parse; it holds an error, not the answer
  // "different".
  EXPECT_FALSE(EquivalentStyleProfileJSON("{", "{}"));
}

}  // namespace
}  // namespace zolvex::generation
