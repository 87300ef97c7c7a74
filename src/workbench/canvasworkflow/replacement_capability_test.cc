/*
 * Exercises the capability resolver, the settings check, the catalogue entries and the manifest
 * reader. The resolver tests mostly start from one qualifying document and change a single part,
 * so that a refusal or a changed limit can be traced to that part. Expected user messages are
 * compared word for word, so rewording one in the code breaks these tests.
 */
#include "workbench/canvasworkflow/replacement_capability.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "workbench/canvasworkflow/media_operations.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// A capability document of a model that can replace a character; each
// test changes one part of it.
json::object Capability() {
  // Qualifies as it stands. The 3 s reference minimum also takes part in the duration results,
  // since the resolver never goes below it.
  return json::object{
      {"version", 1},
      {"video",
       json::object{
           {"operations", json::array{"text_to_video", "reference_to_video"}},
           {"duration", json::object{{"selection", "range"}, {"min", 4}, {"max", 12}, {"step", 1}}},
           {"resolutions", json::array{"720p", "480p"}},
           {"references",
            json::object{{"maxImages", 4}, {"maxVideos", 1}, {"minVideoDurationSeconds", 3}}}}}};
}

// Passes the document as the JSON alternative. The default model name is on neither name list, so
// the outcome rests on the document alone.
std::optional<ReplacementLimits> Resolve(const json::value& doc,
                                         std::string_view model = "vendor/video-model") {
  return ResolveReplacementCapability("seedance", model, ReplacementCapabilityInput(doc));
}

// Returns a reference into doc, so assignments through it edit the caller's document.
json::object& Video(json::object& doc) { return doc["video"].as_object(); }

TEST(ResolveReplacementCapabilityTest, NarrowsTheDefaultsToTheModel) {
  auto limits = Resolve(Capability());
  ASSERT_TRUE(limits);
  // The larger of the range's 4 and the reference minimum 3; the maximum of 12 stays because it is
  // below the cap of 15.
  EXPECT_EQ(limits->min_seconds, 4);
  EXPECT_EQ(limits->max_seconds, 12);
  EXPECT_EQ(limits->min_ref_seconds, 3);
  EXPECT_EQ(limits->resolutions, (std::vector<std::string>{"720p", "480p"}));
  EXPECT_EQ(limits->default_quality, "720p");
  // The document sets no byte limit, so this is the default left untouched.
  EXPECT_EQ(limits->max_video_bytes, 52'428'800);
  EXPECT_TRUE(limits->Validate());

  json::object refs = Capability();
  // A width of 1 is raised to 2 and an aspect of 3.0 is lowered to 2.5, while the 1000 bytes are
  // taken unchanged.
  Video(refs)["references"].as_object()["minVideoWidth"] = 1;
  Video(refs)["references"].as_object()["maxVideoAspect"] = 3.0;
  Video(refs)["references"].as_object()["maxVideoBytes"] = 1000;
  limits = Resolve(refs);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->min_video_width, 2);
  EXPECT_EQ(limits->max_video_aspect, 2.5);
  EXPECT_EQ(limits->max_video_bytes, 1000);
}

TEST(ResolveReplacementCapabilityTest, DurationWindows) {
  struct Case {
    json::object duration;
    std::optional<std::pair<int64_t, int64_t>> want;  // (min, max) seconds
  };
  // All cases keep the 3 s reference minimum. Range 2 to 4 stops short of 5 s; 1 to 30 is cut to 3
  // to 15; a step of 2 leaves gaps; the list with 7 missing yields its longer run, 8 to 12; and an
  // enum without values has no run.
  const Case cases[] = {
      {{{"selection", "range"}, {"min", 2}, {"max", 4}}, std::nullopt},
      {{{"selection", "range"}, {"min", 1}, {"max", 30}}, std::pair<int64_t, int64_t>{3, 15}},
      {{{"selection", "range"}, {"min", 4}, {"max", 12}, {"step", 2}}, std::nullopt},
      {{{"selection", "enum"}, {"values", json::array{4, 5, 6, 8, 9, 10, 11, 12}}},
       std::pair<int64_t, int64_t>{8, 12}},
      {{{"selection", "enum"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    json::object doc = Capability();
    Video(doc)["duration"] = c.duration;
    auto limits = Resolve(doc);
    // A fatal check, because c.want is dereferenced below whenever limits are present.
    ASSERT_EQ(limits.has_value(), c.want.has_value()) << WriteJson(c.duration);
    if (!limits) continue;
    EXPECT_EQ(limits->min_seconds, c.want->first) << WriteJson(c.duration);
    EXPECT_EQ(limits->max_seconds, c.want->second) << WriteJson(c.duration);
  }
  // Without a minimum reference length of its own the default's 2 s holds.
  json::object doc = Capability();
  Video(doc)["references"].as_object().erase("minVideoDurationSeconds");
  Video(doc)["duration"] = json::object{{"selection", "range"}, {"min", 1}, {"max", 30}};
  auto limits = Resolve(doc);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->min_seconds, 2);
  EXPECT_EQ(limits->max_seconds, 15);
}

TEST(ResolveReplacementCapabilityTest, Refusals) {
  // The document would qualify, so the name alone causes these two refusals.
  EXPECT_FALSE(Resolve(Capability(), " Doubao-Seedance-2.5-Pro "));
  EXPECT_FALSE(Resolve(Capability(), "seedance-2-5-lite"));
  json::object no_op = Capability();
  Video(no_op)["operations"] = json::array{"text_to_video"};
  EXPECT_FALSE(Resolve(no_op));
  json::object no_images = Capability();
  // The general references still allow 4 images; the zero given for this one operation overrides
  // them.
  Video(no_images)["operationReferences"] =
      json::object{{"reference_to_video", json::object{{"maxImages", 0}}}};
  EXPECT_FALSE(Resolve(no_images));
  json::object two_images = Capability();
  // Replacement sends one image, so a minimum of two cannot be met.
  Video(two_images)["references"].as_object()["minImages"] = 2;
  EXPECT_FALSE(Resolve(two_images));
  json::object hd = Capability();
  Video(hd)["resolutions"] = json::array{"1080p"};
  EXPECT_FALSE(Resolve(hd));
  json::object off = Capability();
  Video(off)["durationSupported"] = false;
  EXPECT_FALSE(Resolve(off));
  // A JSON null is turned away before decoding, whereas the next document has a version but no
  // video part.
  EXPECT_FALSE(Resolve(json::value(nullptr)));
  EXPECT_FALSE(Resolve(json::object{{"version", 1}}));
  // A bare nullptr could also convert to a json::value, so the cast selects the pointer
  // alternative.
  EXPECT_FALSE(ResolveReplacementCapability(
      "p", "m",
      ReplacementCapabilityInput(
          static_cast<const modelcatalog::ModelCapabilityConfig*>(nullptr))));
}

TEST(ResolveReplacementCapabilityTest, Resolutions) {
  json::object doc = Capability();
  // "720P " is trimmed and lowered to 720p, which makes the last entry a repeat; 1080p is dropped.
  Video(doc)["resolutions"] = json::array{"1080p", "720P ", "480p", "720p"};
  auto limits = Resolve(doc);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->resolutions, (std::vector<std::string>{"720p", "480p"}));
  // With 720p gone, the default falls back to the first resolution kept.
  Video(doc)["resolutions"] = json::array{"480p"};
  limits = Resolve(doc);
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->default_quality, "480p");
}

TEST(ResolveReplacementCapabilityTest, KnownFastModelsWithoutADocument) {
  EXPECT_TRUE(IsKnownSeedance20FastSKU("Vendor/Doubao-Seedance-2-0-Fast-250101"));
  EXPECT_TRUE(IsKnownSeedance20FastSKU(" seedance-2.0-fast "));
  EXPECT_FALSE(IsKnownSeedance20FastSKU("seedance-2.0-fast-preview"));
  // The model name matches by prefix, so the blank protocol alone causes the refusal. The empty
  // braces select the monostate alternative, meaning no configuration.
  EXPECT_FALSE(ResolveReplacementCapability("", "vendor/doubao-seedance-2-0-fast-x", {}));
  EXPECT_FALSE(ResolveReplacementCapability("seedance", "some-other-model", {}));
}

TEST(ResolveReplacementCapabilityTest, ADecodedConfiguration) {
  auto decoded = modelcatalog::DecodeModelCapabilityConfig(WriteJson(Capability()));
  // Checks both layers: that decoding succeeded and that it yielded a configuration.
  ASSERT_TRUE(decoded && *decoded);
  // Kept in a named local because the variant stores only a pointer to it, which must stay valid
  // during the call.
  const modelcatalog::ModelCapabilityConfig config = **decoded;
  auto limits = ResolveReplacementCapability("seedance", "m", ReplacementCapabilityInput(&config));
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->max_seconds, 12);
}

// ValidateCharacterReplacement reads only the config; the other members just make up a complete
// node.
Node ReplaceNode(json::object config) {
  Node n;
  n.id = "r";
  n.title = "replace";
  n.role = kRoleOperation;
  n.media_type = "video";
  n.operation_id = kReplaceCharacterOperation;
  n.operation_version = 1;
  n.config = std::move(config);
  return n;
}

TEST(ValidateCharacterReplacementTest, Settings) {
  const std::string ok_option = "mine::doubao-seedance-2-0-fast";
  struct Case {
    json::object config;
    std::string message;
  };
  // " :: model" fails because its channel is empty after trimming, and "c:: Seedance-2.5 " because
  // the name test ignores case and blanks. A null maxSegments is present and therefore checked,
  // unlike a missing one. The 2000 letters followed by two blanks pass because the text is trimmed
  // before it is counted.
  const Case cases[] = {
      {{{"modelOption", ok_option}}, "ok"},
      {{}, "单人物替换请选择已启用且支持视频与图片参考的模型"},
      {{{"modelOption", "mine"}}, "单人物替换请选择已启用且支持视频与图片参考的模型"},
      {{{"modelOption", " :: model"}}, "单人物替换请选择已启用且支持视频与图片参考的模型"},
      {{{"modelOption", "c:: Seedance-2.5 "}}, "单人物替换请选择已启用且支持视频与图片参考的模型"},
      {{{"modelOption", ok_option}, {"maxSegments", 12}}, "ok"},
      {{{"modelOption", ok_option}, {"maxSegments", 12.0}}, "ok"},
      {{{"modelOption", ok_option}, {"maxSegments", 12.5}}, "最多生成片段数需为1到100的整数"},
      {{{"modelOption", ok_option}, {"maxSegments", 0}}, "最多生成片段数需为1到100的整数"},
      {{{"modelOption", ok_option}, {"maxSegments", 101}}, "最多生成片段数需为1到100的整数"},
      {{{"modelOption", ok_option}, {"maxSegments", nullptr}}, "最多生成片段数需为1到100的整数"},
      {{{"modelOption", ok_option}, {"vquality", "720P"}}, "人物替换清晰度需为480p或720p"},
      {{{"modelOption", ok_option}, {"vquality", "480p"}}, "ok"},
      {{{"modelOption", ok_option}, {"instructions", std::string(2000, 'a') + "  "}}, "ok"},
      {{{"modelOption", ok_option}, {"instructions", std::string(2001, 'a')}},
       "补充要求不能超过2000字"},
  };
  for (const Case& c : cases) {
    Status st = ValidateCharacterReplacement(ReplaceNode(c.config));
    // Success is mapped to "ok" so that passing and failing cases can share one table.
    EXPECT_EQ(st ? std::string("ok") : st.error().Text(), c.message) << WriteJson(c.config);
  }
  // Code points, not bytes: 2,000 Chinese characters are 6,000 bytes.
  std::string chinese;
  for (int i = 0; i < 2000; ++i) chinese += "字";
  EXPECT_TRUE(ValidateCharacterReplacement(
      ReplaceNode({{"modelOption", ok_option}, {"instructions", chinese}})));
  // One character over the limit, which shows that the count is exact for multi-byte text too.
  EXPECT_FALSE(ValidateCharacterReplacement(
      ReplaceNode({{"modelOption", ok_option}, {"instructions", chinese + "字"}})));
}

TEST(ReplacementCatalogueTest, EntriesOfTheOperationAndItsSteps) {
  const Operation op = CharacterReplacementOperation();
  EXPECT_EQ(op.name, "单人物替换");
  ASSERT_EQ(op.inputs.size(), 2u);
  EXPECT_EQ(op.inputs[1].id, "character");
  EXPECT_EQ(op.inputs[1].media_type, "image");
  ASSERT_TRUE(op.fields);
  std::vector<std::string> keys;
  for (const Field& f : *op.fields) keys.push_back(f.key);
  // The comparison covers order as well as names, so moving a field in the catalogue entry fails
  // here.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"modelOption", "vquality", "maxSegments", "instructions"}));
  const std::vector<Operation> steps = ReplacementLocalOperations();
  ASSERT_EQ(steps.size(), 2u);
  // ReplacementLocalOperations spells its ids as literals; these two checks hold them to the
  // shared constants and fix the order, prepare before finish.
  EXPECT_EQ(steps[0].id, kReplacementPrepareOperation);
  EXPECT_EQ(steps[1].id, kReplacementFinishOperation);
}

Node FinishNode(const std::string& manifest) {
  Node n;
  n.operation_id = kReplacementFinishOperation;
  n.config = json::object{{"manifest", manifest}};
  return n;
}

TEST(ReplacementManifestTest, APreparedPlanWithEveryGeneratedVideo) {
  auto plan = PlanCharacterReplacement(720, 480, 24, 240, {120}, 12);
  // The checks below index segments[1], so the planned arguments must give at least two segments.
  ASSERT_TRUE(plan);
  plan->source_resource_id = "src";
  // Gives every segment a reference and an output id, so the plan counts as finished and the id
  // cleared later is the only difference.
  for (size_t i = 0; i < plan->segments.size(); ++i) {
    plan->segments[i].resource_id = "ref-" + std::to_string(i);
    plan->segments[i].output_resource_id = "gen-" + std::to_string(i);
  }
  const std::string text = WriteJson(ReplacementPlanToJson(*plan));
  auto ok = ReplacementManifest(FinishNode(text));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->segments[1].output_resource_id, "gen-1");

  // A single segment without its output is enough to refuse the whole manifest.
  plan->segments[1].output_resource_id.clear();
  EXPECT_EQ(ReplacementManifest(FinishNode(WriteJson(ReplacementPlanToJson(*plan)))).error().Text(),
            "人物替换仍有未完成的生成片段");
  // A default node has no "manifest" entry; it gets the same message as the one holding a number
  // below.
  EXPECT_EQ(ReplacementManifest(Node{}).error().Text(), "人物替换片段记录无法读取");
  Node number;
  number.config = json::object{{"manifest", 5}};
  EXPECT_EQ(ReplacementManifest(number).error().Text(), "人物替换片段记录无法读取");
  // Padded with blanks to the size limit the text still decodes; one byte
  // more is refused before decoding.
  const std::string padded = text + std::string(262'144 - text.size(), ' ');
  // Trailing blanks are legal JSON whitespace, so only the size differs between this check and the
  // next.
  EXPECT_TRUE(ReplacementManifest(FinishNode(padded)));
  EXPECT_EQ(ReplacementManifest(FinishNode(padded + " ")).error().Text(),
            "人物替换片段记录无法读取");
}

}  // namespace
}  // namespace zolvex::canvasworkflow
