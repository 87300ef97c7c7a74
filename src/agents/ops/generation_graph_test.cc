#include "agents/ops/generation_graph.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents/ops/error.h"
#include "base/kernel/json.h"

namespace zolvex::ops {
namespace {

using Ids = std::vector<std::string>;

boost::json::object GraphDoc(std::string_view text) {
  auto doc = ParseJsonObject(text);
  EXPECT_TRUE(doc) << text;
  return doc ? *doc : boost::json::object();
}

// A canvas of an image node "n" fed by the given inputs, with the prompt.
std::string ImageWithInputs(std::string_view prompt, std::string_view inputs_nodes,
                            std::string_view connections) {
  return std::string(R"({"nodes":[{"id":"n","type":"image","metadata":{"prompt":)") +
         std::string(prompt) + "}}" + std::string(inputs_nodes) + R"(],"connections":[)" +
         std::string(connections) + "]}";
}

constexpr std::string_view kGraphTwoImages =
    R"(,{"id":"a","type":"image","metadata":{"content":"a.png"}})"
    R"(,{"id":"b","type":"image","metadata":{"content":"b.png"}})";
constexpr std::string_view kGraphIntoN =
    R"({"fromNodeId":"a","toNodeId":"n"},{"fromNodeId":"b","toNodeId":"n"})";

TEST(GenerationGraphTest, ReferencesFollowMentionsAndInputs) {
  struct Case {
    std::string name;
    std::string doc;
    std::string kind;
    Ids want;
  };
  const Case cases[] = {
      {"numbered mention picks the second input",
       ImageWithInputs(R"("参考@图片2，保持构图")", kGraphTwoImages, kGraphIntoN),
       "image",
       {"b"}},
      {"no mention takes every input",
       ImageWithInputs(R"("保持构图")", kGraphTwoImages, kGraphIntoN),
       "image",
       {"a", "b"}},
      {"only materialised inputs are numbered",
       ImageWithInputs(
           R"("@图片1")",
           R"(,{"id":"a","type":"image"},{"id":"b","type":"image","metadata":{"content":"b.png"}})",
           kGraphIntoN),
       "image",
       {"b"}},
      {"digits followed by a non-terminator are no mention",
       ImageWithInputs(R"("@图片1的风格")", kGraphTwoImages, kGraphIntoN),
       "image",
       {"a", "b"}},
      {"explicit node mention becomes its token",
       ImageWithInputs(R"("@[node:b] 换个角度")", kGraphTwoImages, kGraphIntoN),
       "image",
       {"b"}},
      {"a rewritten token glued to text is not recognised",
       ImageWithInputs(R"("@[node:b]的风格")", kGraphTwoImages, kGraphIntoN),
       "image",
       {"a", "b"}},
      {"asset mention alone references nothing",
       ImageWithInputs(R"("@[asset:a1]")", kGraphTwoImages, kGraphIntoN),
       "image",
       {}},
      {"a video node references every input whatever it says",
       R"({"nodes":[{"id":"n","type":"video","metadata":{"prompt":"@[asset:a1]",)"
       R"("videoStartFrameNodeId":"s","videoEndFrameNodeId":"e","videoMiddleFrameNodeId":""}})" +
           std::string(kGraphTwoImages) +
           R"(,{"id":"s","type":"image"},{"id":"e","type":"image"}],"connections":[)" +
           std::string(kGraphIntoN) + "]}",
       "video",
       {"a", "b", "s", "e"}},
      {"a text input is numbered but never referenced",
       ImageWithInputs(R"("按@文本1 画")",
                       R"(,{"id":"t","type":"text","metadata":{"content":"剧本"}})",
                       R"({"fromNodeId":"t","toNodeId":"n"})"),
       "image",
       {}},
      {"a mention of a missing node is kept",
       ImageWithInputs(R"("@[node:ghost]")", "", ""),
       "image",
       {"ghost"}},
      {"an unknown token is ignored and keeps the inputs",
       ImageWithInputs(R"("@图片9")", kGraphTwoImages, kGraphIntoN),
       "image",
       {"a", "b"}},
      {"composer content wins even when empty",
       R"({"nodes":[{"id":"n","type":"image","metadata":{"composerContent":"","prompt":"@图片2"}})" +
           std::string(kGraphTwoImages) + R"(],"connections":[)" + std::string(kGraphIntoN) + "]}",
       "image",
       {"a", "b"}},
      {"a node without inputs numbers itself",
       R"({"nodes":[{"id":"n","type":"image","metadata":{"content":"x.png","prompt":"@图片1"}}]})",
       "image",
       {"n"}},
  };
  for (const Case& c : cases) {
    const boost::json::object doc = GraphDoc(c.doc);
    const GenerationDependencyGraph g = GenerationDependencyGraph::Of(doc, false);
    EXPECT_EQ(g.References("n", c.kind), c.want) << c.name;
  }
}

TEST(GenerationGraphTest, ConfigurationNodesShareTheirInputsOnlyForTheDependencyCheck) {
  const boost::json::object doc = GraphDoc(
      R"({"nodes":[{"id":"n","type":"image","metadata":{"prompt":"画"}},{"id":"c","type":"config"},)"
      R"({"id":"a","type":"image","metadata":{"content":"a.png"}},)"
      R"({"id":"b","type":"image","metadata":{"content":"b.png","status":"loading"}},)"
      R"({"id":"own","type":"image","metadata":{"content":"o.png"}}],"connections":[)"
      R"({"fromNodeId":"own","toNodeId":"n"},{"fromNodeId":"n","toNodeId":"c"},)"
      R"({"fromNodeId":"a","toNodeId":"c"},{"fromNodeId":"b","toNodeId":"c"}]})");
  EXPECT_EQ(GenerationDependencyGraph::Of(doc, false).References("n", "image"), Ids({"own"}));
  EXPECT_EQ(GenerationDependencyGraph::Of(doc, true).References("n", "image"), Ids({"a", "b"}));
  auto refused = ValidateGenerationDependencies(doc, IndexGenerationNodes(doc), {"n"}, "image");
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindOpError(refused.error())->details.at("unreadyNodeIds"),
            boost::json::parse(R"(["b"])"));
}

TEST(GenerationGraphTest, ReadinessTable) {
  struct Case {
    std::string metadata;
    bool ready;
  };
  const Case cases[] = {
      {R"({"content":"x"})", true},
      {R"({})", false},
      {R"({"storageKey":"k"})", true},
      {R"({"content":"x","status":"loading"})", false},
      {R"({"content":"x","taskStatus":"running"})", false},
      {R"({"content":"x","taskStatus":"queued"})", false},
      {R"({"content":"x","generationSubmissionState":"submitting"})", false},
      {R"({"content":"x","generationSubmissionState":"unknown"})", false},
      {R"({"content":"x","generationSubmissionState":"accepted","taskStatus":"succeeded"})", true},
      {R"({"content":"x","generationSubmissionState":"accepted"})", false},
      {R"({"content":"x","resourceReloadAvailable":true})", false},
      {R"({"content":"x","resourceReloadAvailable":"true"})", true},
      {R"({"content":"x","taskStage":"submission_unknown"})", false},
      {R"({"content":"x","generationErrorCode":"download_failed"})", false},
      {R"({"content":"x","generationErrorCode":"quota"})", true},
  };
  for (const Case& c : cases) {
    const boost::json::object doc =
        GraphDoc(R"({"nodes":[{"id":"r","type":"image","metadata":)" + c.metadata + "}]}");
    const GenerationDependencyGraph g = GenerationDependencyGraph::Of(doc, false);
    std::set<std::string> visited;
    EXPECT_EQ(g.Ready("r", visited), c.ready) << c.metadata;
  }
}

TEST(GenerationGraphTest, ColourGradeFollowsItsSourceAndNeverLoops) {
  const boost::json::object doc = GraphDoc(
      R"({"nodes":[{"id":"g","type":"colorgrade"},{"id":"src","type":"image","metadata":{"content":"s","taskStatus":"running"}},)"
      R"({"id":"l1","type":"colorgrade"},{"id":"l2","type":"colorgrade"}],"connections":[)"
      R"({"fromNodeId":"src","toNodeId":"g"},{"fromNodeId":"l1","toNodeId":"l2"},{"fromNodeId":"l2","toNodeId":"l1"}]})");
  const GenerationDependencyGraph g = GenerationDependencyGraph::Of(doc, false);
  EXPECT_TRUE(g.Materialized("g"));
  std::set<std::string> visited;
  EXPECT_FALSE(g.Ready("g", visited));
  visited.clear();
  EXPECT_FALSE(g.Ready("l1", visited));
}

TEST(GenerationGraphTest, NodesProposedTogetherWithTheirReferenceAreBlocked) {
  const boost::json::object doc = GraphDoc(
      R"({"nodes":[{"id":"a","type":"image","metadata":{"content":"done.png","prompt":"猫"}},)"
      R"({"id":"b","type":"image","metadata":{"prompt":"参考"}}],)"
      R"("connections":[{"fromNodeId":"a","toNodeId":"b"}]})");
  auto refused = ValidateGenerationDependencies(doc, IndexGenerationNodes(doc), {"a", "b"}, "");
  ASSERT_FALSE(refused);
  const Error* e = FindOpError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, kPreconditionFailed);
  EXPECT_EQ(e->reason, "generation_dependencies_not_ready");
  EXPECT_EQ(boost::json::value(e->details),
            boost::json::parse(R"({"unreadyNodeIds":["a"],"blockedNodeIds":["b"]})"));
  EXPECT_EQ(
      e->message,
      "参考素材尚未就绪，不能与依赖它的节点一起生成。请先完成节点 a，确认产物就绪后再提议节点 b");
  // Alone, b passes: its reference is ready and not in the batch.
  EXPECT_TRUE(ValidateGenerationDependencies(doc, IndexGenerationNodes(doc), {"b"}, ""));
  // A missing mentioned node blocks its mentioner.
  const boost::json::object ghost =
      GraphDoc(R"({"nodes":[{"id":"m","type":"image","metadata":{"prompt":"@[node:ghost] 画"}}]})");
  auto missing = ValidateGenerationDependencies(ghost, IndexGenerationNodes(ghost), {"m", "m"}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(boost::json::value(FindOpError(missing.error())->details),
            boost::json::parse(R"({"unreadyNodeIds":["ghost"],"blockedNodeIds":["m","m"]})"));
}

TEST(GenerationGraphTest, MalformedDocumentsNeverFail) {
  for (std::string_view text :
       {R"({"nodes":5,"connections":"x"})", R"({"nodes":[1,null,{"id":7}],"connections":[3]})",
        R"({"nodes":[{"id":"n","type":"image","metadata":[]}]})"}) {
    const boost::json::object doc = GraphDoc(text);
    const GenerationDependencyGraph g = GenerationDependencyGraph::Of(doc, true);
    EXPECT_TRUE(g.References("n", "image").empty()) << text;
    EXPECT_TRUE(ValidateGenerationDependencies(doc, IndexGenerationNodes(doc), {"n"}, ""));
  }
}

TEST(GenerationGraphTest, MentionScannerTable) {
  struct Case {
    std::string text;
    std::vector<std::string> want;  // kind letter and id or token, "!" when it does not count
  };
  auto show = [](const std::vector<PromptMention>& found) {
    std::vector<std::string> out;
    for (const PromptMention& m : found) {
      switch (m.kind) {
        case PromptMention::kNode:
          out.push_back("n:" + m.id);
          break;
        case PromptMention::kAsset:
          out.push_back("a:" + m.id);
          break;
        case PromptMention::kNumbered:
          out.push_back((m.counts ? "#" : "!") + m.token);
          break;
      }
    }
    return out;
  };
  const Case cases[] = {
      {"@图片1", {"#@图片1"}},
      {"@图片12。然后", {"#@图片12"}},
      {"@视频3x", {"!@视频3"}},
      {"@角色1\u3000@绘图2）", {"#@角色1", "#@绘图2"}},
      {"@音频1\u2005", {"#@音频1"}},
      {"@图片", {}},
      {"@[node:a]@[asset:b]", {"n:a", "a:b"}},
      {"@[node:]", {}},
      {"@[node:a", {}},
      {"@[node:x@[node:y]", {"n:x@[node:y"}},
      {"@@图片1,", {"#@图片1"}},
      {"@图片１", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(show(ScanPromptMentions(c.text)), c.want) << c.text;
  EXPECT_EQ(show(ScanPromptMentions("@[asset:a] @[node:b] @图片1", true)),
            std::vector<std::string>({"n:b"}));
}

// Random prompts built from the pieces of mentions (a fixed seed, so every
// run sees the same inputs): the scanner's matches stay in order, inside
// the text and apart, each one reads back as what it claims, and the
// reference rule never fails on them.
TEST(GenerationGraphTest, ScannerHoldsItsShapeOnRandomPrompts) {
  const std::vector<std::string> pieces = {
      "@",  "[", "]", "node:", "asset:", "图片", "视频", "文本",      "1",      "23",
      "，", " ", "x", "\xff",  "\u3000", "的",   "a",    "@[node:a]", "@图片1", "\xe5\x9b"};
  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(next() % 12);
    for (int i = 0; i < n; ++i) text += pieces[next() % pieces.size()];
    size_t at = 0;
    for (const PromptMention& m : ScanPromptMentions(text)) {
      ASSERT_GE(m.begin, at) << text;
      ASSERT_LT(m.begin, m.end) << text;
      ASSERT_LE(m.end, text.size()) << text;
      ASSERT_EQ(text[m.begin], '@') << text;
      const std::string_view whole = std::string_view(text).substr(m.begin, m.end - m.begin);
      if (m.kind == PromptMention::kNumbered) {
        ASSERT_EQ(whole, m.token) << text;
      } else {
        ASSERT_FALSE(m.id.empty()) << text;
        ASSERT_EQ(m.id.find(']'), std::string::npos) << text;
        ASSERT_TRUE(whole.ends_with(m.id + "]")) << text;
      }
      at = m.end;
    }
    boost::json::object node{
        {"id", "n"}, {"type", "image"}, {"metadata", boost::json::object{{"prompt", text}}}};
    boost::json::object input{
        {"id", "a"}, {"type", "image"}, {"metadata", boost::json::object{{"content", "a.png"}}}};
    boost::json::object doc{{"nodes", boost::json::array{node, input}},
                            {"connections", boost::json::array{boost::json::object{
                                                {"fromNodeId", "a"}, {"toNodeId", "n"}}}}};
    const GenerationDependencyGraph g = GenerationDependencyGraph::Of(doc, true);
    for (const std::string& ref : g.References("n", "image")) {
      ASSERT_TRUE(ref == "a" || g.Node(ref) == nullptr) << text;
    }
  }
}

}  // namespace
}  // namespace zolvex::ops
