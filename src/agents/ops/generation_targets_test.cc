/*
 * Builds small canvas documents from JSON text and checks what GenerationTargets turns them into:
 * the targets themselves, or the reason a node was refused. Two fixtures share one pattern: a
 * GenerationDomain supplies the model table and, for video, the capability catalogue, and a Build
 * helper parses the document and runs the call. A test that needs a different model or capability
 * must change the domain before it calls Build. The remaining tests need no domain and pin down
 * target equality, the exact bytes behind the target hash, parameter text and the reference limits
 * of frame-only video models.
 */
#include "agents/ops/generation_targets.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents/ops/error.h"
#include "agents/ops/generation_test_support.h"
#include "base/kernel/json.h"
#include "base/kernel/json_hash_form.h"
#include "tasks/task/output_identity.h"

namespace zolvex::ops {
namespace {

using testing_support::GenerationDomain;
using Ids = std::vector<std::string>;

// An error that is no operation error comes back as its text in angle brackets, so a wrong kind of
// failure shows up in the comparison instead of ending in a null dereference.
std::string TargetsReason(const zolvex::Error& e) {
  const Error* op = FindOpError(e);
  return op ? op->reason : "<" + e.Text() + ">";
}

// Runs GenerationTargets over a fixed model table. The entry under the empty key answers for nodes
// that name no model, which is why such nodes are expected to carry "ch::img".
class GenerationTargetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    domain_.models[""] = {"默认图片", "ch::img", 3, false};
    domain_.models["ch::vid"] = {"视频", "ch::vid", 3, false};
    domain_.models["ch::doubao-seedream-4-0-250828"] = {"4.0", "ch::doubao-seedream-4-0-250828", 3,
                                                        false};
    domain_.models["ch::doubao-seedream-5-5-x"] = {"5.5", "ch::doubao-seedream-5-5-x", 3, false};
  }
  // Both lists are spliced between fixed brackets, so they must be comma-separated JSON without a
  // trailing comma. The parse result is dereferenced unchecked, so malformed text breaks the test
  // itself rather than yielding a refusal. The next call replaces doc_.
  Result<std::vector<GenerationTarget>> Build(std::string_view nodes, const Ids& ids,
                                              std::string_view connections = "") {
    doc_ = *ParseJsonObject(std::string(R"({"revision":1,"nodes":[)") + std::string(nodes) +
                            R"(],"connections":[)" + std::string(connections) + "]}");
    return GenerationTargets(&domain_, doc_, ids);
  }
  GenerationDomain domain_;
  boost::json::object doc_;
};

TEST_F(GenerationTargetsTest, BatchLimitsAndRepeats) {
  const std::string node = R"({"id":"a","type":"image","metadata":{"prompt":"猫"}})";
  auto none = Build(node, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(TargetsReason(none.error()), "invalid_batch");
  // Twenty-five copies of one id are refused although they name a single node, so the limit of 24
  // applies to the ids as given, before repeats are dropped.
  Ids many(25, "a");
  auto too_many = Build(node, many);
  ASSERT_FALSE(too_many);
  const Error* e = FindOpError(too_many.error());
  EXPECT_EQ(e->code, kInvalidArgument);
  EXPECT_EQ(e->message, "制作素材须为1至24项");
  // Repeats collapse to their first occurrence and the request order is kept: b, a, b, a gives b,
  // a, although the document lists a first.
  auto repeated =
      Build(node + R"(,{"id":"b","type":"image","title":"B","metadata":{"prompt":"狗"}})",
            {"b", "a", "b", "a"});
  ASSERT_TRUE(repeated) << repeated.error().Text();
  ASSERT_EQ(repeated->size(), 2u);
  EXPECT_EQ((*repeated)[0].node_id, "b");
  EXPECT_EQ((*repeated)[0].title, "B");
  EXPECT_EQ((*repeated)[0].model_key, "ch::img");
  EXPECT_EQ((*repeated)[1].node_id, "a");
}

TEST_F(GenerationTargetsTest, NodeRefusalsTable) {
  struct Case {
    std::string node;
    std::string reason;
  };
  // Blank composer content of three spaces is refused even though "prompt" has text: only empty
  // content falls back to the prompt, as the field-copying test below shows. For the count, the
  // number 2 and the text "01" are both refused. "gone::m" is not in the table, so the resolver
  // answers with an empty model.
  const Case cases[] = {
      {R"({"id":"x","type":"text","metadata":{"prompt":"p"}})", "invalid_generation_node"},
      {R"({"id":"x","type":"image","metadata":{"composerContent":"   ","prompt":"猫"}})",
       "missing_prompt"},
      {R"({"id":"x","type":"image","metadata":{"prompt":"猫","count":2}})",
       "production_image_count"},
      {R"({"id":"x","type":"image","metadata":{"prompt":"猫","count":"01"}})",
       "production_image_count"},
      {R"({"id":"x","type":"image","metadata":{"prompt":"猫","model":"gone::m"}})",
       "generation_model_unavailable"},
      {R"({"id":"x","type":"image","metadata":{"prompt":"猫","model":"ch::doubao-seedream-4-0-250828","seedreamMaxImages":4}})",
       "production_seedream_multiple_outputs"},
      {R"({"id":"x","type":"image","metadata":{"prompt":"猫","model":"ch::doubao-seedream-5-5-x","seedreamMode":"layers"}})",
       "production_seedream_multiple_outputs"},
  };
  for (const Case& c : cases) {
    auto r = Build(c.node, {"x"});
    ASSERT_FALSE(r) << c.node;
    EXPECT_EQ(TargetsReason(r.error()), c.reason) << c.node;
  }
  // The selected key now resolves, but to an entry whose model key is "ch::vid". An answer that
  // names another model is refused with the same reason as no answer.
  domain_.models["gone::m"] = {"", "ch::vid", 3, true};
  auto mismatch =
      Build(R"({"id":"x","type":"image","metadata":{"prompt":"猫","model":"gone::m"}})", {"x"});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(TargetsReason(mismatch.error()), "generation_model_unavailable");
}

// Covers one node with a mix of field types. The mode " Video " is trimmed and lower-cased and
// wins over the node type "image", while the prompt keeps its outer spaces.
TEST_F(GenerationTargetsTest, FieldsAreCopiedAsTheNodeHoldsThem) {
  auto r = Build(
      R"({"id":"v","type":"image","metadata":{"generationMode":" Video ","model":"ch::vid",)"
      R"("composerContent":"","prompt":" 跑 ","count":1,"seconds":1000000,"size":"","quality":null,)"
      R"("vquality":0.0001,"audioSpeed":1.5e-05,"watermark":false,"audioVolume":600,)"
      R"("seedreamMode":"layers","videoReferenceOrder":["a"],"videoOperation":5,"other":1}})",
      {"v"});
  ASSERT_TRUE(r) << r.error().Text();
  const GenerationTarget& t = r->front();
  EXPECT_EQ(t.kind, "video");
  EXPECT_EQ(t.prompt, " 跑 ");
  // Scalars become text: 1000000 turns into "1e+06" and false into "false". The empty size stays
  // as an empty entry, whereas the null quality is dropped. The seedreamMode key is missing
  // because "ch::vid" is no Seedream model.
  const std::map<std::string, std::string> want = {
      {"count", "1"},         {"seconds", "1e+06"},      {"size", ""},
      {"vquality", "0.0001"}, {"audioSpeed", "1.5e-05"}, {"watermark", "false"},
      {"audioVolume", "600"}};
  EXPECT_EQ(t.parameters, want);
  // These two keys keep their JSON types, so the operation stays the number 5 rather than "5". The
  // unknown key "other" is carried nowhere.
  EXPECT_EQ(boost::json::value(t.metadata),
            boost::json::parse(R"({"videoReferenceOrder":["a"],"videoOperation":5})"));
}

// The same two keys are given to two models. The default model drops them silently, without a
// refusal, and the Seedream model keeps them as parameters.
TEST_F(GenerationTargetsTest, SeedreamKeysOnlyForSeedreamModels) {
  const std::string seedream_keys = R"("seedreamMaxImages":4,"seedreamOutputFormat":"png")";
  auto plain =
      Build(R"({"id":"x","type":"image","metadata":{"prompt":"猫",)" + seedream_keys + "}}", {"x"});
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(plain->front().parameters.empty());
  // A maximum of 4 passes here for the 5-5 model, while the refusal table rejects the same value
  // for the 4-0 model.
  auto family = Build(
      R"({"id":"x","type":"image","metadata":{"prompt":"猫","model":"ch::doubao-seedream-5-5-x",)" +
          seedream_keys + "}}",
      {"x"});
  ASSERT_TRUE(family) << family.error().Text();
  EXPECT_EQ(family->front().parameters.at("seedreamMaxImages"), "4");
}

// The node has no connections, so the mentions in the prompt alone yield the references. The order
// b, a, b comes out as a, b, which makes the list independent of how the prompt is worded.
TEST_F(GenerationTargetsTest, ReferencesAreSortedWithoutRepeats) {
  auto r = Build(
      R"({"id":"n","type":"image","metadata":{"prompt":"@[node:b] @[node:a] @[node:b] 合成"}},)"
      R"({"id":"a","type":"image"},{"id":"b","type":"image"})",
      {"n"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->front().reference_node_ids, Ids({"a", "b"}));
}

TEST(GenerationTargetEqualTest, NormalisedComparison) {
  GenerationTarget a;
  a.node_id = "n";
  a.kind = "image";
  GenerationTarget b = a;
  // Fields absent from the JSON read as empty, so this short form equals a target built in code
  // with the same id and kind.
  auto from_json = GenerationTargetFromJson(boost::json::parse(R"({"nodeId":"n","kind":"image"})"));
  ASSERT_TRUE(from_json);
  EXPECT_TRUE(GenerationTargetEqual(a, *from_json));
  // Metadata is compared by JSON type and numeric value: 5 differs from the string "5" but equals
  // 5.0.
  b.metadata["x"] = 5;
  GenerationTarget c = a;
  c.metadata["x"] = "5";
  EXPECT_FALSE(GenerationTargetEqual(b, c));
  c.metadata["x"] = 5.0;
  EXPECT_TRUE(GenerationTargetEqual(b, c));
  GenerationTarget d = a;
  d.node_id = "m";
  // Equality of lists depends on order, while a batch only has to be contained in the list. A
  // batch that repeats a target is not contained in a list holding it once, and an empty batch is
  // contained in none.
  EXPECT_TRUE(GenerationTargetsEqual({a, d}, {a, d}));
  EXPECT_FALSE(GenerationTargetsEqual({a, d}, {d, a}));
  EXPECT_TRUE(GenerationTargetsContainBatch({a, d}, {d}));
  EXPECT_FALSE(GenerationTargetsContainBatch({a}, {a, a}));
  EXPECT_FALSE(GenerationTargetsContainBatch({a}, {}));
  // Parameter values must be strings. The number 1 makes the decoding fail instead of being
  // converted.
  auto bad = GenerationTargetFromJson(boost::json::parse(R"({"nodeId":"n","parameters":{"a":1}})"));
  EXPECT_FALSE(bad);
}

// Fixes the serialised form of a target byte for byte. A change in key order, number format or
// escaping changes the hash, and hashes recorded earlier would then stop matching unchanged
// targets.
TEST(ProductionTargetHashTest, GoldenFormAndLegacyNullReferences) {
  GenerationTarget t;
  t.node_id = "n1";
  t.kind = "image";
  t.model_key = "ch::m";
  t.prompt = "a<b>&\u2028\b\f\n\r\t\x01\xff";
  // Keys are inserted as z, a, m and must be written as a, m, z. The numbers sit on the boundary
  // of exponent notation: 1e21 is written as 1e+21, and 1e-7 without a padding zero.
  t.metadata["z"] = 1e-7;
  t.metadata["a"] = 1e21;
  t.metadata["m"] = 5;
  // The exact bytes the hash is taken over.
  boost::json::object o = GenerationTargetToJson(t);
  // Empty fields are written too: the title as "", the parameters as {} and the references as [].
  // Leaving one out would change the hash.
  EXPECT_EQ(WriteDoubleFormJson(o),
            R"({"kind":"image","metadata":{"a":1e+21,"m":5,"z":1e-7},"modelKey":"ch::m",)"
            R"("nodeId":"n1","parameters":{},)"
            R"("prompt":"a\u003cb\u003e\u0026\u2028\b\f\n\r\t\u0001\ufffd",)"
            R"("referenceNodeIds":[],"title":""})");
  const std::string hash = ProductionTargetHash(t);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_TRUE(ProductionTargetHashMatches(boost::json::value(hash), t));
  GenerationTarget plain;
  plain.node_id = "n1";
  // A hash written with null references still matches a target without
  // references, and stops matching once the target has one.
  GenerationTarget withnull = plain;
  // Rebuilds the older form by hand: the same object with null in place of the empty list, hashed
  // over the same writer's output. The result therefore differs from ProductionTargetHash for the
  // same target.
  const std::string null_hash = [&] {
    boost::json::object j = GenerationTargetToJson(withnull);
    j["referenceNodeIds"] = nullptr;
    return task::Sha256Hex(WriteDoubleFormJson(j));
  }();
  EXPECT_TRUE(ProductionTargetHashMatches(boost::json::value(null_hash), plain));
  withnull.reference_node_ids = {"r"};
  EXPECT_FALSE(ProductionTargetHashMatches(boost::json::value(null_hash), withnull));
  EXPECT_FALSE(ProductionTargetHashMatches(boost::json::value(""), plain));
  // A recorded value that is not a string counts as a mismatch, not as an error.
  EXPECT_FALSE(ProductionTargetHashMatches(boost::json::value(5), plain));
}

// Parameter text has its own number format: 1.5e-05 pads the exponent to two digits, while the
// hash form above writes 1e-7. The two writers cannot be swapped. Objects become compact JSON with
// sorted keys.
TEST(GenerationParameterTextTest, Goldens) {
  EXPECT_EQ(GenerationParameterText(boost::json::value(1000000)), "1e+06");
  EXPECT_EQ(GenerationParameterText(boost::json::value(1.5e-05)), "1.5e-05");
  EXPECT_EQ(GenerationParameterText(boost::json::value(0.0001)), "0.0001");
  EXPECT_EQ(GenerationParameterText(boost::json::value(2.5)), "2.5");
  EXPECT_EQ(GenerationParameterText(boost::json::value(true)), "true");
  EXPECT_EQ(GenerationParameterText(boost::json::parse(R"({"b":1,"a":[2]})")),
            R"({"a":[2],"b":1})");
}

// ---- Video reconciliation

class VideoReconcileTest : public ::testing::Test {
 protected:
  // The catalogue stays unset here, so a test has to call Capability before Build to give the
  // model any declared abilities.
  void SetUp() override { domain_.models["ch::vid"] = {"视频", "ch::vid", 3, false}; }
  // The catalogue with one video model of the given capability section.
  void Capability(std::string_view video, std::string_view extra = "") {
    // Channel "ch" and model "vid" together match the key "ch::vid" that the node selects. Text
    // passed as `extra` lands in front of another member and so must end with a comma.
    domain_.catalog = boost::json::parse(
        std::string(R"({"channels":[{"id":"ch","models":[{"id":"vid","modelKey":"vid",)") +
        std::string(extra) + R"("capabilityConfig":{"version":1,"video":)" + std::string(video) +
        "}}]}]}");
  }
  // Builds a document around the video node "v" and returns its single target. The metadata text
  // follows a comma, so it must hold at least one member; tests with nothing to set pass "x":1.
  // Further nodes must start with a comma, since they follow "v" in the array.
  Result<GenerationTarget> Build(std::string_view metadata, std::string_view more_nodes = "",
                                 std::string_view connections = "") {
    doc_ = *ParseJsonObject(
        std::string(
            R"({"nodes":[{"id":"v","type":"video","metadata":{"model":"ch::vid","prompt":"跑",)") +
        std::string(metadata) + "}}" + std::string(more_nodes) + R"(],"connections":[)" +
        std::string(connections) + "]}");
    auto r = GenerationTargets(&domain_, doc_, {"v"});
    if (!r) return zolvex::Fail(r.error());
    return r->front();
  }
  GenerationDomain domain_;
  boost::json::object doc_;
};

// Starts with a comma because it is appended after node "v". The image i1 precedes i2 here and in
// the connections below, and the frame tests expect i1 as the start frame.
constexpr std::string_view kVideoImages =
    R"(,{"id":"i1","type":"image","metadata":{"content":"1"}},{"id":"i2","type":"image","metadata":{"content":"2"}})";
constexpr std::string_view kVideoIntoV =
    R"({"fromNodeId":"i1","toNodeId":"v"},{"fromNodeId":"i2","toNodeId":"v"})";

// The model declares that it takes no middle frame, yet both middle-frame values survive because
// the node carries a draft task id. Without that id the same capability removes them, as the next
// test shows.
TEST_F(VideoReconcileTest, DraftFollowUpIsLeftAlone) {
  Capability(R"({"middleFrame":false})");
  auto t =
      Build(R"("videoDraftTaskId":"t1","videoMiddleFrameNodeId":"m","videoMiddleFrameTime":2)");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->parameters.at("videoMiddleFrameNodeId"), "m");
  EXPECT_EQ(t->metadata.at("videoMiddleFrameTime"), 2);
}

TEST_F(VideoReconcileTest, UnsupportedMiddleFrameIsRemovedAndUndeclaredKept) {
  const std::string md =
      R"("videoMiddleFrameNodeId":"m","videoMiddleFrameTime":2,"videoEditOperation":"extend")";
  Capability(R"({"middleFrame":false})");
  auto removed = Build(md);
  ASSERT_TRUE(removed) << removed.error().Text();
  EXPECT_FALSE(removed->parameters.contains("videoMiddleFrameNodeId"));
  EXPECT_FALSE(removed->metadata.contains("videoMiddleFrameTime"));
  // An empty section says nothing about middle frames, and silence is not a refusal: only an
  // explicit false removes the values.
  Capability(R"({})");
  auto kept = Build(md);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->parameters.at("videoMiddleFrameNodeId"), "m");
  // "extend" stops after the clean-up: no operation is resolved.
  EXPECT_EQ(kept->metadata.at("videoEditOperation"), "extend");
}

// Runs the clean-up of videoH3Options alone: the "extend" operation keeps the reconciliation from
// going on to resolve an operation.
TEST_F(VideoReconcileTest, GenerationControlsTable) {
  struct Case {
    std::string capability;
    std::string options;
    std::string want;  // the videoH3Options after, "-" when removed
  };
  // Once controls are declared, undeclared options such as "foo" are dropped, and the whole field
  // goes when nothing is left. A seed must be an integer below 2^53: 9007199254740992 is exactly
  // 2^53 and is removed. Empty controls remove the seed as well, while a section without controls
  // leaves even "foo" in place.
  const Case cases[] = {
      {R"({"controls":{"seed":true}})", R"({"seed":42,"foo":1})", R"({"seed":42})"},
      {R"({"controls":{"seed":true}})", R"({"seed":1.5})", "-"},
      {R"({"controls":{"seed":true}})", R"({"seed":9007199254740992})", "-"},
      {R"({"controls":{"seed":true,"promptExpansionModes":["auto"]}})",
       R"({"prompt_expansion_mode":"auto","sync_mode":true})",
       R"({"prompt_expansion_mode":"auto","sync_mode":true})"},
      {R"({"controls":{}})", R"({"seed":42})", "-"},
      {R"({})", R"({"seed":42,"foo":1})", R"({"seed":42,"foo":1})"},
  };
  for (const Case& c : cases) {
    Capability(c.capability);
    auto t = Build(R"("videoEditOperation":"extend","videoH3Options":)" + c.options);
    ASSERT_TRUE(t) << c.capability << " " << t.error().Text();
    const boost::json::value* got = JsonFind(t->metadata, "videoH3Options");
    if (c.want == "-") {
      EXPECT_EQ(got, nullptr) << c.capability << " " << c.options;
    } else {
      ASSERT_NE(got, nullptr) << c.capability;
      EXPECT_EQ(*got, boost::json::parse(c.want)) << c.capability;
    }
  }
}

// The model takes images only as frames and allows no audio. Audio next to images, a reference
// video and audio alone are each refused with a different message, so the checks must tell these
// combinations apart.
TEST_F(VideoReconcileTest, DeclaredFrameOnlyModelsRefuseWhatTheyCannotTake) {
  const std::string i2v_only =
      R"({"operations":["image_to_video"],"references":{"maxImages":2,"maxAudios":0}})";
  Capability(i2v_only);
  auto audio =
      Build(R"("x":1)",
            std::string(kVideoImages) + R"(,{"id":"au","type":"audio","metadata":{"content":"a"}})",
            std::string(kVideoIntoV) + R"(,{"fromNodeId":"au","toNodeId":"v"})");
  ASSERT_FALSE(audio);
  EXPECT_EQ(FindOpError(audio.error())->message, "当前视频模型图生视频不支持参考音频");
  auto video = Build(R"("x":1)", R"(,{"id":"vv","type":"video","metadata":{"content":"v"}})",
                     R"({"fromNodeId":"vv","toNodeId":"v"})");
  ASSERT_FALSE(video);
  EXPECT_EQ(TargetsReason(video.error()), "video_reference_video_unsupported");
  auto audio_only = Build(R"("x":1)", R"(,{"id":"au","type":"audio","metadata":{"content":"a"}})",
                          R"({"fromNodeId":"au","toNodeId":"v"})");
  ASSERT_FALSE(audio_only);
  EXPECT_EQ(FindOpError(audio_only.error())->message, "当前视频模型不支持仅用音频生成视频");
}

// With both operations on offer, connected images select image_to_video. Two images become start
// and end frame in order; a single one becomes the start frame and no end frame is set.
TEST_F(VideoReconcileTest, ImageToVideoPlacesTheFrames) {
  Capability(R"({"operations":["image_to_video","text_to_video"],"references":{"maxImages":2}})");
  auto two = Build(R"("x":1)", kVideoImages, kVideoIntoV);
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(two->metadata.at("videoEditOperation"), "image_to_video");
  EXPECT_EQ(two->parameters.at("videoStartFrameNodeId"), "i1");
  EXPECT_EQ(two->parameters.at("videoEndFrameNodeId"), "i2");
  auto one = Build(R"("x":1)", R"(,{"id":"i1","type":"image","metadata":{"content":"1"}})",
                   R"({"fromNodeId":"i1","toNodeId":"v"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->parameters.at("videoStartFrameNodeId"), "i1");
  EXPECT_FALSE(one->parameters.contains("videoEndFrameNodeId"));
  Capability(R"({"operations":["image_to_video"],"references":{"maxImages":1}})");
  // With room for one image, an end frame named by the node itself is dropped and the build still
  // succeeds.
  auto limited = Build(R"("videoEndFrameNodeId":"i1")",
                       R"(,{"id":"i1","type":"image","metadata":{"content":"1"}})");
  ASSERT_TRUE(limited) << limited.error().Text();
  EXPECT_FALSE(limited->parameters.contains("videoEndFrameNodeId"));
}

// The connected video makes reference_to_video the operation, although image_to_video is offered
// too. The start frame and middle-frame time set on the node are then removed, as the capability
// declares no middle frame.
TEST_F(VideoReconcileTest, ReferenceToVideoDropsFramesWithoutMiddleFrameSupport) {
  Capability(
      R"({"operations":["reference_to_video","image_to_video"],"references":{"maxImages":2,"maxVideos":1}})");
  auto t =
      Build(R"("videoStartFrameNodeId":"i1","videoMiddleFrameTime":1)",
            std::string(kVideoImages) + R"(,{"id":"vv","type":"video","metadata":{"content":"v"}})",
            std::string(kVideoIntoV) + R"(,{"fromNodeId":"vv","toNodeId":"v"})");
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->metadata.at("videoEditOperation"), "reference_to_video");
  EXPECT_FALSE(t->parameters.contains("videoStartFrameNodeId"));
  EXPECT_FALSE(t->metadata.contains("videoMiddleFrameTime"));
}

// One image plus one character makes two images, which exceeds a limit of 1. With a limit of 2 the
// build passes, but no start frame is assigned although i1 is an ordinary image.
TEST_F(VideoReconcileTest, CharactersCountAsImagesButBlockFramePlacement) {
  Capability(R"({"operations":["image_to_video"],"references":{"maxImages":1}})");
  auto over = Build(
      R"("x":1)",
      R"(,{"id":"i1","type":"image","metadata":{"content":"1"}},{"id":"ch","type":"image","metadata":{"workflowKind":"character","characterAssetId":"c1"}})",
      R"({"fromNodeId":"i1","toNodeId":"v"},{"fromNodeId":"ch","toNodeId":"v"})");
  ASSERT_FALSE(over);
  EXPECT_EQ(FindOpError(over.error())->message, "当前视频模型最多支持 1 张首尾帧参考图");
  Capability(R"({"operations":["image_to_video"],"references":{"maxImages":2}})");
  auto fits = Build(
      R"("x":1)",
      R"(,{"id":"i1","type":"image","metadata":{"content":"1"}},{"id":"ch","type":"image","metadata":{"workflowKind":"character","characterAssetId":"c1"}})",
      R"({"fromNodeId":"i1","toNodeId":"v"},{"fromNodeId":"ch","toNodeId":"v"})");
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_FALSE(fits->parameters.contains("videoStartFrameNodeId"));
}

TEST(FrameOnlyReferencesTest, Table) {
  struct Case {
    int64_t a, v, c;
    bool i2v, a2v;
    int64_t d, e, f;
    std::string want;  // "" passes
  };
  // Limits are inclusive: the third row passes with 2 against a limit of 2, and the fourth fails
  // with 3. Two audio limits are in play: rows without images are held to the last number, rows
  // with images to the one before it. The last row has 2 and 0 there and reports 2. A reference
  // video is refused whatever the limits are.
  const Case cases[] = {
      {0, 1, 0, true, true, 2, 2, 2, "当前视频模型不支持参考视频"},
      {0, 0, 0, false, false, 0, 0, 0, ""},
      {0, 0, 2, true, true, 2, 0, 2, ""},
      {0, 0, 3, true, true, 2, 0, 2, "当前视频模型最多支持 2 段参考音频"},
      {0, 0, 1, true, false, 2, 0, 2, "当前视频模型不支持仅用音频生成视频"},
      {1, 0, 0, false, false, 2, 0, 0, "当前视频模型不支持参考图"},
      {3, 0, 0, true, false, 2, 0, 0, "当前视频模型最多支持 2 张首尾帧参考图"},
      {2, 0, 1, true, false, 2, 1, 0, ""},
      {2, 0, 1, true, false, 2, 0, 0, "当前视频模型图生视频不支持参考音频"},
      {2, 0, 3, true, false, 2, 2, 0, "当前视频模型最多支持 2 段参考音频"},
  };
  for (const Case& c : cases) {
    Status s = ValidateDeclaredFrameOnlyReferences(c.a, c.v, c.c, c.i2v, c.a2v, c.d, c.e, c.f);
    // A passing status is mapped to the empty string, so passing and failing rows share one
    // comparison.
    EXPECT_EQ(s ? std::string() : FindOpError(s.error())->message, c.want)
        << c.a << " " << c.v << " " << c.c;
  }
}

}  // namespace
}  // namespace zolvex::ops
