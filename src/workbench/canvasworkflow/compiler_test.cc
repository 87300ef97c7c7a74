/*
 * These tests run Compile and CompileTemplate over a host from HostTest, after writing the tasks
 * and resources they need to its repository. Small helpers build nodes and one-step definitions,
 * and each test compares the recipes, bindings, references or refusal that come back. Rows and
 * compiles share the user "u1". Refusals are mostly compared by their full text, so rewording one
 * in the compiler or the validator means changing it here as well.
 */
#include "workbench/canvasworkflow/compiler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/resources/resource_store.h"
#include "store/repository/tasks/task_rows.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Adds to HostTest an output counter for task results, the row writers, the node builders and a
// compile without a stored template.
class CompilerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    // A result's outputs are its "images" (the application counts them
    // the same way for image tasks).
    host_ = HostWith([](CompileHostConfig& c) {
      // Text that is not a JSON object counts 0, while an object without an "images" list counts
      // 1. The test that empties a stored result to '{}' relies on that 1.
      c.output_count = [](std::string_view result, std::string_view) -> int64_t {
        auto parsed = ParseJson(result);
        if (!parsed || !parsed->is_object()) return 0;
        const json::value* images = JsonFind(parsed->get_object(), "images");
        return images != nullptr && images->is_array() ? images->get_array().size() : 1;
      };
    });
  }
  // `images` decides how many outputs the task seems to have. The task's prompt differs from those
  // in the inputs, so a recipe that took the wrong one would show it. The assertion at the end
  // needs a void function and leaves only this helper, not the calling test.
  void PutTask(std::string id, std::string type, std::string input, int images,
               std::string status = "succeeded") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = "u1";
    t.type = std::move(type);
    t.status = std::move(status);
    t.prompt = "source prompt";
    t.input_json = std::move(input);
    json::array list;
    for (int i = 0; i < images; ++i) list.push_back(json::object{{"url", "x"}});
    t.result_json = WriteJson(json::object{{"images", list}});
    t.created_at = clock_.Now();
    t.updated_at = t.created_at;
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  // Writes a ready resource and returns its id for use in a node. It returns a value, so it can
  // only use EXPECT, not ASSERT.
  std::string PutResource(std::string id, std::string kind, std::string mime) {
    model::Resource r;
    r.id = id;
    r.user_id = "u1";
    r.kind = std::move(kind);
    r.mime_type = std::move(mime);
    r.status = "ready";
    r.provider = "local";
    r.object_key = "u1/" + id;
    EXPECT_TRUE(repository::CreateResource(repo_, r));
    return id;
  }
  // A generation known by its role alone, with no operation id. The "G-" title is what the
  // refusals quote.
  static Node Gen(std::string id, std::string media, std::string task) {
    Node n;
    n.id = id;
    n.title = "G-" + id;
    n.media_type = std::move(media);
    n.role = kRoleGeneration;
    n.source_task_id = std::move(task);
    return n;
  }
  // Media inputs pass a resource id; text inputs leave it empty and give the text instead.
  static Node Input(std::string id, std::string media, std::string resource,
                    std::string text = "") {
    Node n;
    n.id = id;
    n.title = "I-" + id;
    n.media_type = std::move(media);
    n.role = kRoleInput;
    n.resource_id = std::move(resource);
    n.text = std::move(text);
    return n;
  }
  // A step known by its operation id, with its settings in `config`.
  static Node Op(std::string id, std::string operation, std::string media, json::object config) {
    Node n;
    n.id = id;
    n.title = "O-" + id;
    n.media_type = std::move(media);
    n.role = kRoleOperation;
    n.operation_id = std::move(operation);
    n.operation_version = 1;
    n.config = std::move(config);
    return n;
  }
  // No stored template is given, so each step is built from its source task or from nothing.
  Result<Compilation> Run(const Definition& d) { return Compile(*host_, "u1", nullptr, d); }
  // Answers "ok" for a success, so a compile that should have been refused shows up as a plain
  // text mismatch. It also requires each refusal to carry an AppError.
  static std::string Message(const Result<Compilation>& r) {
    if (r) return "ok";
    EXPECT_NE(FindAppError(r.error()), nullptr) << r.error().Text();
    return r.error().Text();
  }
};

// "a red fox" stands in the prompt twice and "snow" once, for the snippet tests. Run-scoped keys
// sit both at the top level and in "metadata", next to a "keep" entry that must survive. The count
// is text, not a number.
constexpr char kImageInput[] =
    R"({"mode":"image","prompt":"a red fox in snow, a red fox","config":{"model":"img","count":"1"},)"
    R"("metadata":{"clientOperationId":"op-1","nodeId":"n9","keep":"yes"},"traceId":"tr"})";

// The step is the only output unless the test changes that. Its id is read before the step is
// moved into the node list.
Definition Single(Node step, std::vector<Node> more = {}, std::vector<Edge> edges = {}) {
  Definition d;
  d.version = 1;
  d.output_node_ids = {step.id};
  d.nodes = {std::move(step)};
  for (Node& n : more) d.nodes.push_back(std::move(n));
  d.edges = std::move(edges);
  return d;
}

TEST_F(CompilerTest, ASourceTaskBecomesARecipeWithoutItsRunScopedKeys) {
  PutTask("t1", "zadavu_image", kImageInput, 1);
  auto got = Run(Single(Gen("g", "image", "t1")));
  ASSERT_TRUE(got) << got.error().Text();
  const Recipe& r = got->recipes.at("g");
  EXPECT_EQ(r.request.type, "zadavu_image");
  EXPECT_EQ(r.output_count, 1);
  EXPECT_EQ(r.request.input.at("metadata").as_object().size(), 1u);  // "keep" only
  EXPECT_FALSE(r.request.input.contains("traceId"));
  // The prompt must not be readable in the sealed text, which the search for "red fox" checks
  // beyond the prefix.
  auto sealed = SealRecipes(*host_, got->recipes);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(sealed->starts_with("enc:v1:"));
  EXPECT_EQ(sealed->find("red fox"), std::string::npos);
}

// The source result has 4 images while the input asks for "1"; the larger number wins and the
// selection rule applies.
TEST_F(CompilerTest, SeveralImagesNeedAnImageSelectionAfterThem) {
  PutTask("t4", "zadavu_image", kImageInput, 4);
  Definition d = Single(Gen("g", "image", "t4"), {Op("s", "image.select", "image", {})},
                        {{"g", "s", "output", "images", 0}});
  d.output_node_ids = {"s"};
  auto ok = Run(d);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->recipes.at("g").output_count, 4);

  // The edge to the selection step is still there, so this shows that a single edge going straight
  // to another step is enough for a refusal.
  d.nodes.push_back(
      Op("c", "image.crop", "image", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}));
  d.edges.push_back({"g", "c", "output", "image", 0});
  EXPECT_EQ(Message(Run(d)), "多张生成图片请先连接「选择图片结果」，再连接处理步骤");

  // A video with two results is refused for its medium alone, although no edge leaves it.
  PutTask("v2", "zadavu_video", R"({"mode":"video","config":{}})", 2);
  EXPECT_EQ(Message(Run(Single(Gen("v", "video", "v2")))),
            "此类多结果任务暂不支持封装，请使用单结果生成任务");
}

// The first snippet occurs at offsets 0 and 19, so its place is not unique.
TEST_F(CompilerTest, TextInputsBindTheirSnippetOnce) {
  PutTask("t1", "zadavu_image", kImageInput, 1);
  Node fox = Input("fox", "text", "", "a red fox");
  EXPECT_EQ(
      Message(Run(Single(Gen("g", "image", "t1"), {fox}, {{"fox", "g", "output", "prompt", 0}}))),
      "文本 I-fox 必须在原提示词中唯一匹配，请调整连线或文本");
  // "a red fox in " is 13 bytes long, which is the offset expected for "snow".
  Node snow = Input("snow", "text", "", "snow");
  auto got = Run(Single(Gen("g", "image", "t1"), {snow}, {{"snow", "g", "output", "prompt", 0}}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->recipes.at("g").bindings,
            (std::vector<Binding>{{"snow", "prompt", 13, "snow", ""}}));
}

// The source already has one reference, so order 1 is the first free position: one item plus one
// edge allows orders 0 and 1.
TEST_F(CompilerTest, AMentionedImageIsBoundAtItsSlot) {
  const std::string kept = PutResource("img0", "image", "image/png");
  PutTask(
      "t1", "zadavu_image",
      R"({"mode":"image","prompt":"x","config":{"model":"img"},"referenceImages":[{"resourceId":"img0"}]})",
      1);
  const std::string img = PutResource("img1", "image", "image/png");
  Node step = Gen("g", "image", "t1");
  step.role = kRoleOperation;
  step.operation_id = "generate.image";
  step.operation_version = 1;
  // This prompt replaces the source's "x". The mention begins after "ab", at offset 2.
  step.config = json::object{{"prompt", "ab@[node:i]"}};
  auto got =
      Run(Single(step, {Input("i", "image", img)}, {{"i", "g", "output", "referenceImages", 1}}));
  ASSERT_TRUE(got) << got.error().Text();
  const Recipe& r = got->recipes.at("g");
  // Mentions are appended after the edge bindings, so the slot binding comes first. The mention's
  // replacement text counts from one: slot index 1 gives "@图片2".
  ASSERT_EQ(r.bindings.size(), 2u);
  EXPECT_EQ(r.bindings[1], (Binding{"i", "promptMention", 2, "@[node:i]", "@图片2"}));
  // The source's own reference stays at 0; the new one has a placeholder at 1.
  EXPECT_EQ(r.request.input.at("referenceImages").as_array().size(), 2u);
  EXPECT_EQ(r.request.input.at("referenceImages").at(1).at("type"), "image");
  // Both the wired resource and the one already in the source's input have to be reported as
  // references.
  EXPECT_TRUE(got->references.contains(img));
  EXPECT_TRUE(got->references.contains(kept));
}

TEST_F(CompilerTest, SourceRefusals) {
  // The task succeeded, but its input has no "config" and so is not a whole recipe any more.
  PutTask("lost", "zadavu_image", R"({"mode":"image","prompt":"p"})", 1);
  EXPECT_EQ(Message(Run(Single(Gen("g", "image", "lost")))),
            "此历史任务的完整配方已清理，请先手动重新运行该生成节点，再将成功流程保存为工作流");
  PutTask("busy", "zadavu_image", kImageInput, 1, "running");
  EXPECT_EQ(Message(Run(Single(Gen("g", "image", "busy")))),
            "生成步骤 G-g 的原任务不存在或尚未成功");
  // A task that does not exist gets the same words as one still running.
  EXPECT_EQ(Message(Run(Single(Gen("g", "image", "missing")))),
            "生成步骤 G-g 的原任务不存在或尚未成功");
  // Video is a mode that can be compiled, so this gets as far as the comparison with the node's
  // medium.
  PutTask("vid", "zadavu_video", R"({"mode":"video","config":{}})", 1);
  EXPECT_EQ(Message(Run(Single(Gen("g", "image", "vid")))), "生成步骤的输出类型与原任务不一致");
  // Fails in validation, before any node is looked at; the definition has neither the right
  // version nor any nodes.
  Definition bad;
  bad.version = 2;
  EXPECT_EQ(Message(Run(bad)), "工作流需要 1–100 个节点，且必须使用版本 1");
}

// Also shows that sealing can be undone by the same host: the opened map holds the step's recipe
// again.
TEST_F(CompilerTest, ATemplateCompileSealsOnlyWhenAsked) {
  PutTask("t1", "zadavu_image", kImageInput, 1);
  const Definition d = Single(Gen("g", "image", "t1"));
  auto sealed = CompileTemplate(*host_, "u1", d, nullptr, true);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_TRUE(sealed->cipher.starts_with("enc:v1:"));
  auto opened = DecodeRecipes([this](std::string_view t) { return host_->DecryptSetting(t); },
                              sealed->cipher);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_TRUE(opened->contains("g"));
  // Without sealing the cipher stays empty, yet the presented definition is filled in as before.
  auto plain = CompileTemplate(*host_, "u1", d, nullptr, false);
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->cipher, "");
  EXPECT_EQ(plain->presented.nodes.size(), 1u);
  // Any compile failure gives nothing but the error.
  auto missing = CompileTemplate(*host_, "u1", Single(Gen("g", "image", "none")), nullptr, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "生成步骤 G-g 的原任务不存在或尚未成功");
}

TEST_F(CompilerTest, SlotEdges) {
  PutTask("img", "zadavu_image", R"({"mode":"image","prompt":"p","config":{"model":"m"}})", 1);
  PutTask("aud", "zadavu_audio", R"({"mode":"audio","prompt":"p","config":{"model":"m"}})", 1);
  const std::string a = PutResource("ra", "image", "image/png");
  const std::string b = PutResource("rb", "image", "image/png");
  // A new slot at the end of the list: a placeholder for a step that can
  // take one, a refusal for one that cannot.
  auto placed = Run(Single(Gen("g", "image", "img"), {Input("a", "image", a)},
                           {{"a", "g", "output", "referenceImages", 0}}));
  ASSERT_TRUE(placed) << placed.error().Text();
  EXPECT_EQ(placed->recipes.at("g").request.input.at("referenceImages"),
            json::parse(R"([{"type":"image"}])"));
  // Order 0 is within range and a placeholder is added; it is the later rule on which modes take
  // new references that refuses an audio step.
  EXPECT_EQ(Message(Run(Single(Gen("g", "audio", "aud"), {Input("a", "image", a)},
                               {{"a", "g", "output", "referenceImages", 0}}))),
            "「G-g」不支持新增这类参考素材，请使用对应的生成步骤");
  // The first edge adds the placeholder at 0 and the second finds it there, so both bindings get
  // the same key.
  EXPECT_EQ(
      Message(Run(Single(Gen("g", "image", "img"), {Input("a", "image", a), Input("b", "image", b)},
                         {{"a", "g", "output", "referenceImages", 0},
                          {"b", "g", "output", "referenceImages", 0}}))),
      "多个输入映射到了同一素材槽位，请移除重复连线");
  // The port has to be the slot of the source node's medium, and an image does not go into the
  // video slot.
  EXPECT_EQ(Message(Run(Single(Gen("g", "image", "img"), {Input("a", "image", a)},
                               {{"a", "g", "output", "referenceVideos", 0}}))),
            "「G-g」的素材连接位置无效，请重新连接");
  // With an empty list and one edge only order 0 is in range.
  EXPECT_EQ(Message(Run(Single(Gen("g", "image", "img"), {Input("a", "image", a)},
                               {{"a", "g", "output", "referenceImages", 2}}))),
            "「G-g」的素材连接位置无效，请重新连接");
  // Without a port the source's one matching reference is bound.
  PutTask("ref", "zadavu_image",
          R"({"mode":"image","prompt":"p","config":{"model":"m"},)"
          R"("referenceImages":[{"resourceId":"rb"},{"url":"/api/resources/ra/file?x=1"}]})",
          1);
  // The second item names "ra" only through its resource URL, so this also checks that an id is
  // read out of such a path. The expected index is 1, its place in the list.
  auto matched = Run(
      Single(Gen("g", "image", "ref"), {Input("a", "image", a)}, {{"a", "g", "output", "", 0}}));
  ASSERT_TRUE(matched) << matched.error().Text();
  EXPECT_EQ(matched->recipes.at("g").bindings,
            (std::vector<Binding>{{"a", "referenceImages", 1, "", ""}}));
  // This resource is stored and ready but is not among the source's references, so nothing
  // matches.
  Node elsewhere = Input("c", "image", PutResource("rc", "image", "image/png"));
  EXPECT_EQ(
      Message(Run(Single(Gen("g", "image", "ref"), {elsewhere}, {{"c", "g", "output", "", 0}}))),
      "无法将 I-c 唯一映射到 G-g 的原参考素材，请先用此素材手动运行目标节点");
}

TEST_F(CompilerTest, PromptSnippetsMayTouchButNotOverlap) {
  // The digits fill offsets 0 to 10, the letters 10 to 15, and the mention starts at 16 after the
  // space.
  PutTask("t", "zadavu_text",
          R"({"mode":"text","prompt":"0123456789abcde @[node:m]","config":{"model":"m"}})", 1);
  Node head = Input("head", "text", "", "0123456789");
  Node tail = Input("tail", "text", "", "abcde");
  // Starts on the last digit and covers 9 to 13, so it shares one byte with "0123456789".
  Node cross = Input("cross", "text", "", "9abc");
  // Wired and mentioned: bound once, at the mention.
  Node mentioned = Input("m", "text", "", "unused");
  // "unused" does not occur in the prompt, so the third node would be refused if its mention did
  // not come first.
  auto touching = Run(Single(Gen("g", "text", "t"), {head, tail, mentioned},
                             {{"head", "g", "output", "prompt", 0},
                              {"tail", "g", "output", "prompt", 0},
                              {"m", "g", "output", "prompt", 0}}));
  // Bindings from edges come in edge order, and the mention follows them at the end.
  ASSERT_TRUE(touching) << touching.error().Text();
  EXPECT_EQ(touching->recipes.at("g").bindings,
            (std::vector<Binding>{{"head", "prompt", 0, "0123456789", ""},
                                  {"tail", "prompt", 10, "abcde", ""},
                                  {"m", "prompt", 16, "@[node:m]", ""}}));
  // The same text without a mention, used for the overlap and the whole-prompt cases.
  PutTask("plain", "zadavu_text", R"({"mode":"text","prompt":"0123456789abcde","config":{}})", 1);
  EXPECT_EQ(Message(Run(Single(
                Gen("g", "text", "plain"), {head, cross},
                {{"head", "g", "output", "prompt", 0}, {"cross", "g", "output", "prompt", 0}}))),
            "文本输入片段互相重叠，请连接独立的提示词片段");
  // An empty text wired to the prompt binds all of it.
  auto whole = Run(Single(Gen("g", "text", "plain"), {Input("e", "text", "", "")},
                          {{"e", "g", "output", "prompt", 0}}));
  ASSERT_TRUE(whole) << whole.error().Text();
  EXPECT_EQ(whole->recipes.at("g").bindings,
            (std::vector<Binding>{{"e", "prompt", 0, "0123456789abcde", ""}}));
}

// Compiles one step four ways: first, again with a stored template, without it, and with another
// model. The source task id stays the same throughout, which is what lets the stored recipe be
// taken up.
TEST_F(CompilerTest, AnUnchangedStepKeepsItsOutputCountAcrossUpdates) {
  PutTask("t4", "zadavu_image", kImageInput, 4);
  Definition d = Single(Gen("g", "image", "t4"), {Op("s", "image.select", "image", {})},
                        {{"g", "s", "output", "images", 0}});
  d.output_node_ids = {"s"};
  // A step made from a finished task that may carry a model choice.
  d.nodes[0].role = kRoleOperation;
  d.nodes[0].operation_id = "generate.image";
  d.nodes[0].operation_version = 1;
  auto first = Run(d);
  ASSERT_TRUE(first) << first.error().Text();
  model::ZadavuWorkflow stored;
  stored.definition_json = WriteJson(DefinitionToJson(d));
  auto cipher = SealRecipes(*host_, first->recipes);
  ASSERT_TRUE(cipher);
  stored.recipe_cipher = *cipher;
  // The source task's result is cleaned up later; the step keeps its count.
  Exec("UPDATE tasks SET result_json = '{}' WHERE id = 't4'");
  // The count of 4 can only come from the stored recipe, as the emptied result now counts 1.
  auto reused = Compile(*host_, "u1", &stored, d);
  ASSERT_TRUE(reused) << reused.error().Text();
  EXPECT_EQ(reused->recipes.at("g").output_count, 4);
  // The same definition without the stored template falls back to the emptied result.
  auto fresh = Run(d);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->recipes.at("g").output_count, 1);
  // Another model on the node drops the floor: its fixed count and the
  // request's own count decide.
  SaveProviderConfig(R"({"channels":[{"id":"c1","baseUrl":"https://img.example.test",
    "models":["two"],"modelProfiles":[{"model":"two","capability":"image",
    "protocol":"openai-image","capabilityConfig":{"version":1,"image":{"fixedOutputs":2}}}]}]})");
  // The model change sets the floor to 0, leaving the request's own 1 and the model's fixed 2; the
  // larger is taken, not the earlier 4.
  d.nodes[0].config = json::object{{"modelOption", "c1::two"}};
  auto switched = Compile(*host_, "u1", &stored, d);
  ASSERT_TRUE(switched) << switched.error().Text();
  EXPECT_EQ(switched->recipes.at("g").output_count, 2);
  EXPECT_EQ(switched->recipes.at("g").request.model, "two");
  // The switch leaves the source's own count in place, still as text.
  EXPECT_EQ(switched->recipes.at("g").request.input.at("config").at("count"), "1");
  stored.recipe_cipher = "";
  EXPECT_FALSE(Compile(*host_, "u1", &stored, d));  // an empty blob is no recipe map
}

TEST_F(CompilerTest, ANewImageStepCountsTheModelsFixedOutputs) {
  SaveProviderConfig(R"({"channels":[{"id":"c1","baseUrl":"https://img.example.test",
    "models":["four","free"],"modelProfiles":[
      {"model":"four","capability":"image","protocol":"openai-image",
       "capabilityConfig":{"version":1,"image":{"fixedOutputs":4}}},
      {"model":"free","capability":"image","protocol":"openai-image"}]}]})");
  // Builds a step with no source task, so its count cannot come from an earlier result.
  auto step = [](std::string option) {
    Node n = Op("g", "generate.image", "image", json::object{{"modelOption", option}});
    return n;
  };
  // Four outputs pass without an image.select step here because no edge leaves the node.
  auto four = Run(Single(step("c1::four")));
  ASSERT_TRUE(four) << four.error().Text();
  EXPECT_EQ(four->recipes.at("g").output_count, 4);
  EXPECT_EQ(four->recipes.at("g").channel_id, "c1");
  auto free = Run(Single(step("c1::free")));
  ASSERT_TRUE(free) << free.error().Text();
  // There is no result, no requested count and no fixed count, so the maximum stays 0, which the
  // compile accepts.
  EXPECT_EQ(free->recipes.at("g").output_count, 0);
}

// A refusal about one node carries that node's id in its details, so the
// editor can show it at that step, whether or not the words name it.
TEST_F(CompilerTest, ARefusalNamesTheStepItIsAbout) {
  PutTask("img", "zadavu_image", R"({"mode":"image","prompt":"p","config":{"model":"m"}})", 1);
  const std::string a = PutResource("ra", "image", "image/png");
  const std::string v = PutResource("rv", "video", "video/mp4");
  // 5000 lies above the allowed 4096.
  Node resize = Op("r", "image.resize", "image", json::object{{"longEdge", 5000}});
  Node frame = Op("f", "video.frame", "image", json::object{{"seconds", 1}});
  // Apart from the output list cleared below, this definition is complete, so the missing output
  // is the only thing to refuse.
  Definition no_output = Single(Op("r", "image.resize", "image", json::object{{"longEdge", 64}}),
                                {Input("a", "image", a)}, {{"a", "r", "output", "image", 0}});
  no_output.output_node_ids.clear();
  // Each step feeds the other, so no order of nodes exists and no single one can be named.
  Definition cycle = Single(Op("x", "image.resize", "image", json::object{{"longEdge", 64}}),
                            {Op("y", "image.resize", "image", json::object{{"longEdge", 64}})},
                            {{"x", "y", "output", "image", 0}, {"y", "x", "output", "image", 0}});
  // `node` is the id the refusal must carry; it is empty where the fault belongs to the whole
  // graph. The cases cover refusals from validation as well as from the compile of a step.
  const struct {
    const char* name;
    Definition definition;
    std::string message;
    std::string node;
  } cases[] = {
      {"a setting out of range, in words that name no node",
       Single(resize, {Input("a", "image", a)}, {{"a", "r", "output", "image", 0}}),
       "图片长边需为 16 到 4096 的整数", "r"},
      {"a medium of the wrong kind at a port",
       Single(frame, {Input("a", "image", a)}, {{"a", "f", "output", "video", 0}}),
       "节点 f 端口 video 素材类型不匹配", "f"},
      {"an edge without its source's port names the source",
       Single(frame, {Input("v", "video", v)}, {{"v", "f", "", "video", 0}}),
       "节点 v 的输出端口或顺序无效", "v"},
      {"a required port left empty", Single(frame), "节点 f 缺少端口 video", "f"},
      {"an input joined to nothing",
       Single(frame, {Input("v", "video", v), Input("lone", "image", a)},
              {{"v", "f", "output", "video", 0}}),
       "可替换输入 I-lone 未连接执行步骤", "lone"},
      {"the compile's own refusal of a step", Single(Gen("g", "image", "gone")),
       "生成步骤 G-g 的原任务不存在或尚未成功", "g"},
      {"a generation with a slot it cannot take",
       Single(Gen("g", "image", "img"), {Input("a", "image", a)},
              {{"a", "g", "output", "referenceImages", 2}}),
       "「G-g」的素材连接位置无效，请重新连接", "g"},
      {"no output is about no step", no_output, "请选择至少一个输出节点", ""},
      {"a cycle is about no one step", cycle, "工作流包含循环，请移除循环连线", ""},
  };
  for (const auto& c : cases) {
    auto got = Run(c.definition);
    ASSERT_FALSE(got) << c.name;
    const AppError* app = FindAppError(got.error());
    ASSERT_NE(app, nullptr) << c.name << ": " << got.error().Text();
    EXPECT_EQ(app->status, 400) << c.name;
    EXPECT_EQ(app->message, c.message) << c.name;
    // The details may be absent altogether, which reads as an empty id.
    const json::value* node = app->details ? app->details->if_contains("nodeId") : nullptr;
    EXPECT_EQ(node != nullptr ? std::string(node->as_string()) : "", c.node) << c.name;
    // The id travels in two ways, in the answer's details and in the step mark on the error, and
    // the two must agree.
    EXPECT_EQ(RefusedStep(got.error()), c.node) << c.name;
  }
}

TEST_F(CompilerTest, UpscaleStepsAskTheManagedServiceWithTheModelsID) {
  std::vector<std::string> asked;
  // Records each id asked for and always says yes, so the step passes and the list shows what was
  // sent.
  host_ = HostWith([&asked](CompileHostConfig& c) {
    c.upscale_available = [&asked](std::string_view id) {
      asked.emplace_back(id);
      return Ok();
    };
  });
  const std::string img = PutResource("src", "image", "image/png");
  // The expected id belongs to the model name after the bar in the preset.
  Node up =
      Op("u", "image.ai-upscale", "image",
         json::object{{"channelId", "zolvex"}, {"preset", "precision|Standard V2"}, {"scale", 2}});
  Definition d = Single(up, {Input("i", "image", img)}, {{"i", "u", "output", "image", 0}});
  auto got = Run(d);
  ASSERT_TRUE(got) << got.error().Text();
  // An upscale step is only checked for availability and leaves no recipe behind.
  EXPECT_TRUE(got->recipes.empty());
  // Comparing the whole list also shows that the service was asked exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"topaz-standard-v2"});
}

}  // namespace
}  // namespace zolvex::canvasworkflow
