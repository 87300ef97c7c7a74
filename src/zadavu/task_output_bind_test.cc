/*
 * Checks the metadata write and the tolerant readers on small JSON literals, with no store or
 * service. The write is tested from a failed node to a finished one and with a video that is or is
 * not replaced, and the readers with each form a value may be stored in.
 */
#include "zadavu/task_output_bind.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>

#include "kernel/json.h"

namespace zolvex::zadavu {
namespace {

namespace json = boost::json;

// Bad JSON fails the test but still returns an empty object, so the caller runs on without
// dereferencing a missing result.
json::object MetaOf(std::string_view text) {
  auto parsed = ParseJsonObject(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : json::object();
}

// Compares the whole object, so a leftover failure key or an unexpected new one fails the test.
// The media type is left empty, which is why no nodeRole is expected.
TEST(GenerationBindMetadataTest, AFailedNodeBecomesResultReady) {
  json::object meta = MetaOf(R"({"status":"error","taskId":"t0","taskStage":"queued",)"
                             R"("taskOutcome":{"phase":"failed"},"generationFailure":null,)"
                             R"("errorDetails":"x","failedPromptFingerprint":"f",)"
                             R"("generationEffectKeys":["k1",""," ",7],"prompt":"p"})");
  TaskOutputBind b;
  b.task_id = "t1";
  b.task_type = "image";
  b.effect_key = "k2";
  b.storage_key = "resource:r";
  b.bytes = 9;
  ApplyGenerationBindMetadata(meta, b);
  EXPECT_EQ(meta, MetaOf(R"({"status":"success","taskId":"t1","prompt":"p",)"
                         R"("storageKey":"resource:r","bytes":9,"taskType":"image",)"
                         R"("taskStatus":"succeeded","taskProgress":100,)"
                         R"("taskOutcome":{"phase":"ready","regenerate":"allowed",)"
                         R"("reason":"result_ready"},"generationEffectKeys":["k1","k2"]})"));

  // The same key again is not listed twice.
  ApplyGenerationBindMetadata(meta, b);
  EXPECT_EQ(meta.at("generationEffectKeys"), (json::array{"k1", "k2"}));
}

// The two cases differ only in the storage key. The storyboard is merged in both, because it is
// not among the keys a new video erases.
TEST(GenerationBindMetadataTest, ANewVideoDropsWhatCameFromTheOldOne) {
  const std::string before =
      R"({"storageKey":"resource:old","durationMs":5,"hasAudio":true,"videoPreview":"v",)"
      R"("storyboard":{"a":1,"b":1}})";
  const struct {
    std::string name, storage_key;
    bool dropped;
  } cases[] = {{"new medium", "resource:new", true}, {"same medium", "resource:old", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object meta = MetaOf(before);
    TaskOutputBind b;
    b.task_id = "t1";
    b.media_type = "video";
    b.storage_key = c.storage_key;
    b.storyboard = json::object{{"b", 2}, {"c", 3}};
    ApplyGenerationBindMetadata(meta, b);
    EXPECT_EQ(meta.contains("hasAudio"), !c.dropped);
    EXPECT_EQ(meta.contains("videoPreview"), !c.dropped);
    EXPECT_EQ(meta.at("nodeRole"), "result");
    EXPECT_EQ(meta.at("storyboard"), (json::object{{"a", 1}, {"b", 2}, {"c", 3}}));
  }
}

TEST(NodeHelpersTest, MetadataAndRevisionReadEveryStoredForm) {
  EXPECT_EQ(NodeMetadata(MetaOf(R"({"metadata":{"a":1}})")), (json::object{{"a", 1}}));
  EXPECT_EQ(NodeMetadata(MetaOf(R"({"metadata":"{\"a\":1}"})")), (json::object{{"a", 1}}));
  // The text is valid JSON but an array, so it counts as no metadata.
  EXPECT_TRUE(NodeMetadata(MetaOf(R"({"metadata":"[1]"})")).empty());
  EXPECT_TRUE(NodeMetadata(MetaOf(R"({"metadata":null})")).empty());

  // The first number is 2^53 + 1, which a double cannot hold, so a detour through double would
  // show. The largest one is 2^64 - 1, beyond int64_t, and reads as 0.
  const struct {
    std::string doc;
    int64_t want;
  } cases[] = {
      {R"({"revision":9007199254740993})", 9007199254740993},
      {R"({"revision":7.9})", 7},
      {R"({"revision":"12"})", 12},
      {R"({"revision":"x"})", 0},
      {R"({"revision":18446744073709551615})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ZadavuRevisionValue(MetaOf(c.doc)), c.want) << c.doc;
}

}  // namespace
}  // namespace zolvex::zadavu
