/*
 * Checks the path a task output takes: read from a result JSON, judged for shape and state,
 * encoded to a row payload and decoded again, then bound to targets. Results are literal strings,
 * and expected values are built with OutputAt or set by hand. The larger tests walk a table of
 * cases, so new input usually means a new row. No state is shared between tests, though the
 * payload test decodes the same text twice on purpose.
 */
#include "tasks/task/canonical_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zolvex::task {
namespace {

// Fields not passed here stay empty, and CanonicalOutput compares member by member. A match
// therefore also proves that no asset, error code, effect key or binding was set.
CanonicalOutput OutputAt(int64_t index, std::string media, std::string ref,
                         std::string resource = "") {
  CanonicalOutput o;
  o.output_index = index;
  o.media_type = std::move(media);
  o.provider_artifact_ref = std::move(ref);
  o.resource_id = std::move(resource);
  return o;
}

// An output's index is its position in the source array, not its rank among the usable ones: the 5
// at position 1 is dropped and the address after it keeps index 2.
TEST(CanonicalOutputsTest, ReadsTheMediaAResultNames) {
  struct Case {
    std::string name, result, type;
    std::vector<CanonicalOutput> want;
  };
  // In the expected values an address given next to a resourceId stays the reference, while a
  // storageKey of "resource:late" takes the place of the url. An id of 81 characters or one with a
  // dot counts as no id, so the output survives only if an address is left.
  const std::vector<Case> cases = {
      {"unusable image keeps the others' positions",
       R"({"images":["resource:abc",5,{"url":" https://cdn.example/a.png "}]})",
       "zadavu_image",
       {OutputAt(0, "image", "resource:abc", "abc"),
        OutputAt(2, "image", "https://cdn.example/a.png")}},
      {"empty images fall back to image",
       R"({"images":[],"image":"https://x.example/i.png"})",
       "zadavu_image",
       {OutputAt(0, "image", "https://x.example/i.png")}},
      {"resource id and address",
       R"({"video":{"resourceId":"r_1","url":"https://v.example/v"}})",
       "zadavu_video",
       {OutputAt(0, "video", "https://v.example/v", "r_1")}},
      {"resource id alone",
       R"({"audio":{"resourceId":" r-2 "}})",
       "zadavu_audio",
       {OutputAt(0, "audio", "resource:r-2", "r-2")}},
      {"overlong resource id is ignored",
       R"({"image":{"resourceId":")" + std::string(81, 'a') + R"(","url":"https://i"}})",
       "zadavu_image",
       {OutputAt(0, "image", "https://i")}},
      {"resource id with a dot is ignored",
       R"({"image":{"resourceId":"a.b"}})",
       "zadavu_image",
       {}},
      {"file route names the resource",
       R"({"image":{"url":"/api/resources/res9/file"}})",
       "zadavu_image",
       {OutputAt(0, "image", "resource:res9", "res9")}},
      {"a later key only fills the resource id",
       R"({"image":{"url":"https://a.example/x","storageKey":"resource:late"}})",
       "zadavu_image",
       {OutputAt(0, "image", "resource:late", "late")}},
      {"depth capture without a resource",
       R"({"url":"https://depth.example/v.mp4"})",
       "depth_capture",
       {}},
      {"depth capture with a resource",
       R"({"resourceId":"d1"})",
       "depth_capture",
       {OutputAt(0, "video", "resource:d1", "d1")}},
      {"null is an empty object", "null", "zadavu_image", {}},
      {"not json", "nope", "zadavu_image", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalOutputs(c.result, c.type), c.want) << c.name;
  }
}

// The reason names the first unusable key: with both "images" and "audio" bad, "unusable_images"
// is expected. A blank result and a text task give no outputs and no reason either, so an empty
// reason alone does not mean that media was found.
TEST(CanonicalOutputsTest, InspectionSaysWhyThereAreNone) {
  struct Case {
    std::string result, type, reason;
  };
  const std::vector<Case> cases = {
      {"{}", "zadavu_image", "missing_media_outputs"},
      {R"({"video":5})", "zadavu_video", "unusable_video"},
      {R"({"images":[1],"audio":2})", "zadavu_image", "unusable_images"},
      {"[1,2]", "zadavu_image", "invalid_result_json"},
      {"{oops", "zadavu_image", "invalid_result_json"},
      {"   ", "zadavu_image", ""},  // nothing came back yet: no verdict
      {R"({"text":"hello"})", "zadavu_text", ""},
      {R"({"url":"https://depth.example/v.mp4"})", "depth_capture", "missing_media_outputs"},
      {"null", "timeline_render", "missing_media_outputs"},
  };
  // The result text, and for the reason the type too, is printed on failure, since these cases
  // carry no name.
  for (const Case& c : cases) {
    ResultInspection got = InspectResultJSON(c.result, c.type);
    EXPECT_TRUE(got.outputs.empty()) << c.result;
    EXPECT_EQ(got.unsupported_reason, c.reason) << c.result << " " << c.type;
  }
}

TEST(CanonicalOutputsTest, UnsupportedShapes) {
  EXPECT_EQ(UnsupportedResultShape(OutputAt(0, "image", "blob:https://page/1")), "blob_url");
  EXPECT_EQ(UnsupportedResultShape(OutputAt(0, "image", "  ")), "empty_media_ref");
  EXPECT_EQ(UnsupportedResultShape(OutputAt(0, "image", "ftp://x")), "unrecognized_artifact");
  // Schemes match by case, so an upper-case HTTPS is not recognized.
  EXPECT_EQ(UnsupportedResultShape(OutputAt(0, "image", "HTTPS://x")), "unrecognized_artifact");
  EXPECT_EQ(UnsupportedResultShape(OutputAt(0, "image", " data:image/png;base64,AA==")), "");
  // A resource id is enough by itself: the blob address, refused above without one, no longer
  // matters.
  EXPECT_EQ(UnsupportedResultShape(OutputAt(0, "image", "blob:x", "r1")), "");
}

// For a succeeded task the outputs decide the state; for a failed one the flag does; a cancelled
// one ignores the flag.
TEST(CanonicalOutputsTest, ResultStates) {
  auto coded = [](std::string code, std::string asset = "") {
    CanonicalOutput o = OutputAt(0, "image", "resource:r", "r");
    o.materialization_error_code = std::move(code);
    o.materialized_asset_id = std::move(asset);
    return o;
  };
  // One output that can still be mended keeps the whole task retryable, even beside one settled
  // for good.
  EXPECT_EQ(ResultState("succeeded", {coded("resource_foreign"), coded("persist_failed")}, false),
            "FAILED_RETRYABLE");
  EXPECT_EQ(ResultState("succeeded", {coded("resource_foreign")}, false), "FAILED_PERMANENT");
  EXPECT_EQ(ResultState("succeeded", {coded("")}, false), "PENDING_MATERIALIZATION");
  // A stored asset outweighs an error code left over from an earlier attempt.
  EXPECT_EQ(ResultState("succeeded", {coded("persist_failed", "generation_x")}, false), "READY");
  // Success without outputs is READY, as nothing is left to deliver.
  EXPECT_EQ(ResultState("succeeded", {}, false), "READY");
  EXPECT_EQ(ResultState("cancelled", {}, true), "NOT_AVAILABLE");
  EXPECT_EQ(ResultState("failed", {}, true), "FAILED_PERMANENT");
  EXPECT_EQ(ResultState("failed", {}, false), "FAILED_RETRYABLE");
}

TEST(CanonicalOutputsTest, DeliveryCompleteNeedsAnEntryForEveryExpectedOutput) {
  const std::string two = R"({"images":["https://a.example/0","https://a.example/1"]})";
  CanonicalOutput first = OutputAt(0, "image", "resource:r0", "r0");
  first.materialized_asset_id = "generation_0";
  // Index 1 has no stored entry yet, so one finished output out of two is not enough.
  EXPECT_FALSE(DeliveryComplete(two, {first}, "zadavu_image"));
  CanonicalOutput second = OutputAt(1, "image", "https://a.example/1");
  // Having an entry is not enough either: persist_failed leaves the output open, while
  // resource_foreign below settles it without an asset.
  second.materialization_error_code = "persist_failed";
  EXPECT_FALSE(DeliveryComplete(two, {first, second}, "zadavu_image"));
  second.materialization_error_code = "resource_foreign";
  EXPECT_TRUE(DeliveryComplete(two, {first, second}, "zadavu_image"));
  // A later stored entry of the same index replaces the earlier one.
  CanonicalOutput undone = first;
  // The copy keeps index 0 but has neither asset nor code, so it reopens an output that the first
  // entry had finished.
  undone.materialized_asset_id.clear();
  EXPECT_FALSE(DeliveryComplete(two, {first, second, undone}, "zadavu_image"));

  // A result without usable media is complete only once an entry with this code is stored. With
  // nothing stored, an image task stays open, whereas a text task expects no media and is complete
  // at once.
  CanonicalOutput unsupported;
  unsupported.materialization_error_code = "unsupported_result_shape";
  EXPECT_FALSE(DeliveryComplete("{}", {}, "zadavu_image"));
  EXPECT_TRUE(DeliveryComplete("{}", {unsupported}, "zadavu_image"));
  EXPECT_TRUE(DeliveryComplete(R"({"text":"x"})", {}, "zadavu_text"));
}

TEST(CanonicalOutputsTest, PayloadRoundTripsAndReportsWhatDidNotDecode) {
  // The address holds & < > so that the test covers their escaping on the way out and their return
  // on the way in.
  CanonicalOutput o = OutputAt(3, "video", "https://v.example/a?x=1&y=<2>", "r7");
  o.effect_key = "materialize:t:3";
  o.target_binding = TargetBinding{.node_id = "n1", .source = "zadavu"};
  const std::string payload = EncodeCanonicalOutput(o);
  // Compared as exact text, which fixes key order, the omission of empty members and the escapes.
  EXPECT_EQ(payload, R"({"outputIndex":3,"mediaType":"video",)"
                     R"("providerArtifactRef":"https://v.example/a?x=1\u0026y=\u003c2\u003e",)"
                     R"("resourceId":"r7","effectKey":"materialize:t:3",)"
                     R"("targetBinding":{"nodeId":"n1","source":"zadavu"}})");
  DecodedOutput back = DecodeOutputPayload(payload);
  EXPECT_FALSE(back.error);
  EXPECT_EQ(back.output, o);

  // The index is a string here, which is an error, yet the media type after it must still be read
  // and the unknown key must not matter.
  DecodedOutput bad = DecodeOutputPayload(R"({"outputIndex":"2","mediaType":"image","extra":1})");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.output.media_type, "image");
  EXPECT_FALSE(DecodeOutputPayload("  ").error);
  // Read again, from what the thread kept of each payload.
  EXPECT_EQ(DecodeOutputPayload(payload).output, o);
  EXPECT_FALSE(DecodeOutputPayload(payload).error);
  // The error has to come back on a repeated read too, not just the partly decoded output.
  ASSERT_TRUE(DecodeOutputPayload(R"({"outputIndex":"2","mediaType":"image","extra":1})").error);

  model::Result good, broken;
  good.id = "r-a";
  good.payload = payload;
  broken.id = "r-b";
  broken.payload = "{";
  // The good first row does not rescue the batch: one broken row gives an error in place of the
  // list.
  auto decoded = DecodeOutputResults({good, broken});
  ASSERT_FALSE(decoded);
  // Only the prefix is compared, because the cause after it is the decoder's own wording.
  EXPECT_TRUE(decoded.error().Text().starts_with("generation_output r-b: "))
      << decoded.error().Text();
}

TEST(CanonicalOutputsTest, BindOutputAndIntents) {
  CanonicalOutput o = OutputAt(1, "image", "", "r1");
  // The padded task id must be trimmed before it enters the key, or the same task would get two
  // different keys.
  CanonicalOutput bound = BindOutput(" t1 ", o, TargetBinding{});
  EXPECT_EQ(bound.effect_key, "materialize:t1:1");
  EXPECT_EQ(bound.provider_artifact_ref, "resource:r1");
  // An empty binding is stored as none at all, and an output without a target yields no intent.
  EXPECT_FALSE(bound.target_binding);
  EXPECT_TRUE(ZadavuBindingIntents("t1", {bound}).empty());

  bound = BindOutput("t1", o, TargetBinding{.node_id = "n1", .message_id = "m1"});
  bound.materialized_asset_id = "generation_z";
  auto intents = ZadavuBindingIntents(" t1 ", {bound});
  // Asserted rather than expected, since the lines below index the first element.
  ASSERT_EQ(intents.size(), 1u);
  EXPECT_EQ(intents[0].task_id, "t1");
  EXPECT_EQ(intents[0].asset_id, "generation_z");
  EXPECT_EQ(intents[0].materialize_effect_key, "materialize:t1:1");
  // Attach keys hold task, target and output index in that order, so each target of one output has
  // its own key.
  EXPECT_EQ(intents[0].attach_node_effect_key, "attach-node:t1:n1:1");
  EXPECT_EQ(intents[0].attach_message_effect_key, "attach-message:t1:m1:1");
}

}  // namespace
}  // namespace zolvex::task
