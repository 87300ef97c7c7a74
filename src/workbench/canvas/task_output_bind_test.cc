/*
 * Checks how a finished task's output enters a canvas node, first on bare metadata objects and
 * then through the service over a stored canvas. The first group calls the node helpers,
 * ApplyGenerationBindMetadata, AlreadyBound and two of the CanBind predicates directly on JSON
 * literals. The BindTest group saves the node list kBindNodes, or one of its own, as canvas z1,
 * binds through svc_.BindTaskOutputToExistingNode and reads the node back from the store. Saves
 * are counted by revision: Canvas() answers the revision it saved, and each later expectation is
 * that number plus the writes that should have happened. Two race tests use the hook in checks_ to
 * slip a page save in between a bind's load and its save.
 */
#include "workbench/canvas/task_output_bind.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/gate.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/test_canvas.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

namespace json = boost::json;

// The starting metadata mixes a leftover stage, an outcome, a failure key that is present but
// null, error text and an effect key list with unusable entries. The whole object is compared
// afterwards, so a leftover key that survives fails the test just as a missing new one does.
TEST(GenerationBindMetadataTest, AFailedNodeBecomesResultReady) {
  json::object meta = TestJsonObject(R"({"status":"error","taskId":"t0","taskStage":"queued",)"
                                     R"("taskOutcome":{"phase":"failed"},"generationFailure":null,)"
                                     R"("errorDetails":"x","failedPromptFingerprint":"f",)"
                                     R"("generationEffectKeys":["k1",""," ",7],"prompt":"p"})");
  // No media type and no content are set here, and the expected object accordingly has neither a
  // node role nor a content key.
  TaskOutputBind b;
  b.task_id = "t1";
  b.task_type = "image";
  b.effect_key = "k2";
  b.storage_key = "resource:r";
  b.bytes = 9;
  ApplyGenerationBindMetadata(meta, b);
  // From the list "k1", "", " ", 7 just "k1" is kept, because blank strings and non-strings are
  // dropped, and "k2" is appended after it.
  EXPECT_EQ(meta,
            TestJsonObject(R"({"status":"success","taskId":"t1","prompt":"p",)"
                           R"("storageKey":"resource:r","bytes":9,"taskType":"image",)"
                           R"("taskStatus":"succeeded","taskProgress":100,)"
                           R"("taskOutcome":{"phase":"ready","regenerate":"allowed",)"
                           R"("reason":"result_ready"},"generationEffectKeys":["k1","k2"]})"));

  // The same key again is not listed twice.
  ApplyGenerationBindMetadata(meta, b);
  EXPECT_EQ(meta.at("generationEffectKeys"), (json::array{"k1", "k2"}));
}

// Keys describing the old video, such as hasAudio and videoPreview, must go when the storage key
// changes, or the node would show facts about a medium it no longer holds. Binding the same
// storage key again keeps them.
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
    json::object meta = TestJsonObject(before);
    TaskOutputBind b;
    b.task_id = "t1";
    b.media_type = "video";
    b.storage_key = c.storage_key;
    // The storyboard is merged key by key in both cases, not replaced: {a:1, b:1} with {b:2, c:3}
    // gives {a:1, b:2, c:3}.
    b.storyboard = json::object{{"b", 2}, {"c", 3}};
    ApplyGenerationBindMetadata(meta, b);
    EXPECT_EQ(meta.contains("hasAudio"), !c.dropped);
    EXPECT_EQ(meta.contains("videoPreview"), !c.dropped);
    EXPECT_EQ(meta.at("nodeRole"), "result");
    EXPECT_EQ(meta.at("storyboard"), (json::object{{"a", 1}, {"b", 2}, {"c", 3}}));
  }
}

// Metadata may be stored as an object or as JSON text. Text that parses to something other than an
// object, here an array, gives an empty object just as null does.
TEST(NodeHelpersTest, MetadataAndRevisionReadEveryStoredForm) {
  EXPECT_EQ(NodeMetadata(TestJsonObject(R"({"metadata":{"a":1}})")), (json::object{{"a", 1}}));
  EXPECT_EQ(NodeMetadata(TestJsonObject(R"({"metadata":"{\"a\":1}"})")), (json::object{{"a", 1}}));
  EXPECT_TRUE(NodeMetadata(TestJsonObject(R"({"metadata":"[1]"})")).empty());
  EXPECT_TRUE(NodeMetadata(TestJsonObject(R"({"metadata":null})")).empty());

  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this row fails if integers are
  // read by way of a double. 18446744073709551615 is the largest unsigned 64-bit value; it does
  // not fit int64_t and reads as 0 instead of wrapping to -1. A fraction is cut, so 7.9 gives 7,
  // and numeric text is accepted.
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
  for (const auto& c : cases)
    EXPECT_EQ(ZadavuRevisionValue(TestJsonObject(c.doc)), c.want) << c.doc;
}

// Covers the three things that happen to the history in one image bind: entries on the removed
// list are dropped, the image being replaced is filed, and the new image is filed last.
TEST(GenerationBindMetadataTest, ImageOutputsFileTheLeavingAndTheNewImage) {
  TaskOutputBind b;
  b.task_id = "t1";
  b.media_type = "image";
  // Index 1 differs from the index 0 stored in the node, so the two images are different outputs
  // of one task and the new entry gets the id "t1:1".
  b.output_index = 1;
  b.storage_key = "resource:new";
  b.asset_id = "a-new";
  b.task_prompt = "a dog";
  b.task_completed_at = "2026-03-01T00:00:00Z";

  // The node already showed an output of the same task: that image is filed
  // by its storage key, not under the task's identity.
  json::object meta = TestJsonObject(
      R"({"taskId":"t1","taskOutputIndex":0,"storageKey":"resource:old","prompt":"a cat",)"
      R"("imageHistory":[{"id":"gone","storageKey":"resource:gone"}],)"
      R"("imageHistoryRemovedIds":["gone","t1:1"]})");
  // The removed list names both "gone" and "t1:1". The entry "gone" is filtered out, yet "t1:1" is
  // filed all the same because it is the output being bound. With no content in the bind, each
  // entry's address is built from its storage key: "resource:old" becomes
  // "/api/resources/old/file".
  ApplyGenerationBindMetadata(meta, b);
  EXPECT_EQ(meta.at("imageHistory"),
            (json::array{json::object{{"id", "storage:resource:old"},
                                      {"storageKey", "resource:old"},
                                      {"content", "/api/resources/old/file"},
                                      {"prompt", "a cat"}},
                         json::object{{"id", "t1:1"},
                                      {"taskId", "t1"},
                                      {"outputIndex", 1},
                                      {"storageKey", "resource:new"},
                                      {"content", "/api/resources/new/file"},
                                      {"assetId", "a-new"},
                                      {"prompt", "a dog"},
                                      {"createdAt", "2026-03-01T00:00:00Z"}}}))
      << WriteJson(meta.at("imageHistory"));

  // Two cases in which the history must stay exactly as it was, although the bind carries a new
  // storage key. Other metadata keys may change; the check is on imageHistory alone.
  const struct {
    std::string name, meta, media_type;
  } untouched[] = {
      {"batch root", R"({"isBatchRoot":true,"imageHistory":[{"id":"x","storageKey":"k"}]})",
       "image"},
      {"video output", R"({"imageHistory":[{"id":"x","storageKey":"k"}]})", "video"},
  };
  for (const auto& c : untouched) {
    SCOPED_TRACE(c.name);
    json::object m = TestJsonObject(c.meta);
    b.media_type = c.media_type;
    ApplyGenerationBindMetadata(m, b);
    EXPECT_EQ(m.at("imageHistory"), TestJsonObject(c.meta).at("imageHistory"));
  }
}

// Text counts as a success, with the same status keys as media, but it gets no result role, no
// result origin and no image history entry.
TEST(GenerationBindMetadataTest, ATextOutputIsNoResult) {
  json::object meta;
  TaskOutputBind b;
  b.task_id = "t1";
  b.media_type = "text";
  b.content = "once upon a time";
  ApplyGenerationBindMetadata(meta, b);
  EXPECT_EQ(meta.at("content"), "once upon a time");
  EXPECT_EQ(meta.at("status"), "success");
  EXPECT_EQ(meta.at("taskStatus"), "succeeded");
  EXPECT_FALSE(meta.contains("nodeRole"));
  EXPECT_FALSE(meta.contains("resultOrigin"));
  EXPECT_FALSE(meta.contains("imageHistory"));
}

// The base bind for the tests below. Its canvas, node and task match node "n1" of kBindNodes, so
// it is accepted there unchanged, and each test alters just the fields its case is about.
TaskOutputBind BoundOutput() {
  TaskOutputBind b;
  b.zadavu_id = "z1";
  b.node_id = "n1";
  b.task_id = "t1";
  b.effect_key = "attach-node:t1:n1:0";
  b.media_type = "image";
  b.asset_id = "a1";
  b.storage_key = "resource:r1";
  b.content = "/api/resources/r1/file";
  return b;
}

// Starts from metadata in which all facts agree and breaks one fact per row. A wrong "true" here
// would make the service skip a bind that still has something to write.
TEST(BindTestsTest, AlreadyBoundNeedsEveryFactInPlace) {
  // The text has no closing brace, so that a case can append its keys before the brace is added.
  // The spaces inside " a1 ", " success " and " t1 " show that these values are compared after
  // trimming.
  const std::string bound =
      R"({"generationEffectKeys":["attach-node:t1:n1:0"],"assetId":" a1 ",)"
      R"("storageKey":"resource:r1","content":"/api/resources/r1/file","status":" success ",)"
      R"("taskId":" t1 ","taskOutcome":{"phase":"ready","regenerate":"allowed"})";
  // The two null rows differ on purpose: a null taskOutcome counts as no outcome, while
  // generationFailure blocks by its mere presence, whatever its value.
  const struct {
    std::string name, extra;  // keys added to the bound metadata
    bool want;
  } cases[] = {
      {"in place", "", true},
      {"effect key missing", R"(,"generationEffectKeys":[])", false},
      {"other asset", R"(,"assetId":"a2")", false},
      {"other storage key", R"(,"storageKey":"resource:r2")", false},
      {"other content", R"(,"content":"/x")", false},
      {"not success", R"(,"status":"error")", false},
      {"other task", R"(,"taskId":"t2")", false},
      {"failed outcome", R"(,"taskOutcome":{"phase":"failed","regenerate":"allowed"})", false},
      {"blocked regeneration", R"(,"taskOutcome":{"phase":"ready","regenerate":"blocked"})", false},
      {"outcome not an object", R"(,"taskOutcome":"ready")", false},
      {"null outcome", R"(,"taskOutcome":null)", true},
      {"failure marker, even null", R"(,"generationFailure":null)", false},
      {"preflight marker", R"(,"generationPreflightError":{})", false},
      {"outcome source", R"(,"taskOutcomeSource":"scan")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Later duplicate keys win when the text is parsed.
    json::object meta = TestJsonObject(bound + c.extra + "}");
    EXPECT_EQ(AlreadyBound(meta, BoundOutput()), c.want);
  }

  // Subtitles in the bind require the key in the metadata, but their contents are not compared: an
  // empty object in the node is enough for a bind that carries boxes.
  TaskOutputBind sb = BoundOutput();
  sb.smart_erase_subtitles = json::object{{"boxes", json::array{1}}};
  EXPECT_FALSE(AlreadyBound(TestJsonObject(bound + "}"), sb));
  EXPECT_TRUE(AlreadyBound(TestJsonObject(bound + R"(,"smartEraseSubtitles":{}})"), sb));
}

// Both predicates let a video into a node that is not linked to its task, so the rows pin down how
// little such a node may already hold.
TEST(BindTestsTest, EmptyVideoNodes) {
  TaskOutputBind b;
  b.task_id = "t9";
  b.media_type = "video";
  b.allow_empty_video = true;
  // An empty string and null count as no media, but a blank " " and a non-string 0 count as
  // values. In doubt the node is taken as occupied, so that its media is not overwritten. The type
  // is trimmed before it is compared, and a missing type does not pass as video.
  const struct {
    std::string name, node;
    bool empty_render;
  } cases[] = {
      {"empty", R"({"type":" video ","metadata":{"content":"","url":null}})", true},
      {"metadata as text", R"({"type":"video","metadata":"{\"prompt\":\"p\"}"})", true},
      {"url on the node", R"({"type":"video","url":"https://h/v.mp4"})", false},
      {"task in metadata", R"({"type":"video","metadata":{"taskId":"t0"}})", false},
      {"blank storage key is a value", R"({"type":"video","metadata":{"storageKey":" "}})", false},
      {"non-string asset", R"({"type":"video","metadata":{"assetId":0}})", false},
      {"image node", R"({"type":"image"})", false},
      {"no type", R"({})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanBindEmptyRenderNode(TestJsonObject(c.node), b), c.empty_render);
  }
  // The node is empty in both checks here; the bind is refused once for lack of the caller's flag
  // and once because the output is an image.
  TaskOutputBind unvouched = b;
  unvouched.allow_empty_video = false;
  EXPECT_FALSE(CanBindEmptyRenderNode(TestJsonObject(R"({"type":"video"})"), unvouched));
  TaskOutputBind image = b;
  image.media_type = "image";
  EXPECT_FALSE(CanBindEmptyRenderNode(TestJsonObject(R"({"type":"video"})"), image));

  // A node submitted for this very request, without the caller's flag.
  unvouched.pending_client_operation_id = "op-9";
  // The node's stored operation id carries spaces, so the match with "op-9" depends on trimming.
  const json::object pending =
      TestJsonObject(R"({"type":"video","metadata":{"taskClientOperationId":" op-9 "}})");
  EXPECT_TRUE(CanBindPendingVideoNode(pending, unvouched));
  EXPECT_FALSE(unvouched.allow_empty_video);
  unvouched.pending_client_operation_id = "op-8";
  EXPECT_FALSE(CanBindPendingVideoNode(pending, unvouched));
  // Two empty ids are equal as strings but must not count as a match, or a request without an
  // operation id could enter a node that has none.
  unvouched.pending_client_operation_id = "";
  EXPECT_FALSE(CanBindPendingVideoNode(
      TestJsonObject(R"({"type":"video","metadata":{"taskClientOperationId":""}})"), unvouched));
}

// ---- The bind over a real canvas

constexpr char kBindNodes[] =
    R"({"id":"n1","type":"image","title":"N1","metadata":{"taskId":"t1","status":"loading",)"
    R"("taskStatus":"running","taskStage":"polling","storageKey":"resource:prev",)"
    R"("prompt":"a cat"}},)"
    R"({"id":"other","type":"image","title":"O","metadata":{"taskId":" t2 "}},)"
    R"({"id":"free","type":"text","title":"F","metadata":{}},)"
    R"({"id":"v-empty","type":"video","title":"V","metadata":{}},)"
    R"({"id":"v-url","type":"video","title":"VU","metadata":{"url":"https://h/v.mp4"}},)"
    R"({"id":"v-pending","type":"video","title":"VP","metadata":{"taskClientOperationId":"op-9"}},)"
    R"({"id":"failed","type":"image","title":"E","metadata":{"taskId":"t1","status":"error",)"
    R"("taskOutcome":{"phase":"failed","regenerate":"allowed","reason":"provider_failed"},)"
    R"("generationFailure":{"code":"x"},"errorDetails":"boom","generationErrorCode":"E1"}})";

class BindTest : public HookedCanvasTest {
 protected:
  // Returns a copy, so that the result outlives a temporary node, as in Meta(Node("n1")). It needs
  // metadata stored as an object; a missing key makes at() throw.
  static json::object Meta(const json::object& node) { return node.at("metadata").as_object(); }
};

// Each refusal is checked for status, reason, message and code. All cases run on one saved canvas,
// which works because none of them may write; the revision check at the end proves it for the
// whole table.
TEST_F(BindTest, RefusalsSaveNothingAndCarryTheRevisionRead) {
  const int64_t rev = Canvas(kBindNodes);
  // Builds a bind for the given node and lets the case change it. The second parameter is generic
  // because each case passes its own lambda.
  auto on = [](std::string node, auto change) {
    TaskOutputBind b = BoundOutput();
    b.node_id = std::move(node);
    change(b);
    return b;
  };
  auto same = [](TaskOutputBind&) {};
  auto video = [](TaskOutputBind& b) {
    b.task_id = "t9";
    b.media_type = "video";
    b.allow_empty_video = true;
  };
  // The two 409 messages tell apart a node that names another task ("other" holds " t2 ") from one
  // that names no task ("free", "v-url", "v-pending"). In " n1" the leading space must not be
  // trimmed away, so that bind finds no node.
  const struct {
    std::string name;
    TaskOutputBind bind;
    Refusal want;
    int code;
  } cases[] = {
      {"other task", on("other", same), {409, "node_task_mismatch", kBindOtherTaskMessage}, 0},
      {"no task on the node",
       on("free", same),
       {409, "node_task_mismatch", kBindUnlinkedNodeMessage},
       0},
      {"missing node", on("gone", same), {404, "node_deleted", kBindNodeDeletedMessage}, 0},
      {"node ids are exact", on(" n1", same), {404, "node_deleted", kBindNodeDeletedMessage}, 0},
      {"video node with media",
       on("v-url", video),
       {409, "node_task_mismatch", kBindUnlinkedNodeMessage},
       0},
      {"pending node of another request",
       on("v-pending",
          [](TaskOutputBind& b) {
            b.task_id = "t9";
            b.media_type = "video";
            b.pending_client_operation_id = "op-8";
          }),
       {409, "node_task_mismatch", kBindUnlinkedNodeMessage},
       0},
      {"blank task",
       on("n1", [](TaskOutputBind& b) { b.task_id = " "; }),
       {400, "invalid_argument", kBindMissingIdentityMessage},
       400},
      {"blank canvas",
       on("n1", [](TaskOutputBind& b) { b.zadavu_id = ""; }),
       {400, "invalid_argument", kBindMissingIdentityMessage},
       400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc_.BindTaskOutputToExistingNode("u1", c.bind);
    ASSERT_FALSE(r);
    EXPECT_EQ(RefusalOf(r.error()), c.want);
    const AppError* a = FindAppError(r.error());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->code, c.code);
    // Code 0 marks the refusals decided against the stored canvas. They carry its revision, which
    // lets a caller see which state the refusal was based on. The cases with code 400 lack an
    // identity, and their details are not checked.
    if (c.code == 0) {
      ASSERT_TRUE(a->details);
      EXPECT_EQ(*a->details, (json::object{{"revision", rev}}));
    }
  }
  EXPECT_EQ(Revision(), rev);
}

// The plain successful path: node "n1" names task t1, is still polling and shows an earlier image.
TEST_F(BindTest, TheOutputEntersTheNodeThatAskedForIt) {
  const int64_t rev = Canvas(kBindNodes);
  TaskOutputBind b = BoundOutput();
  b.task_type = "image";
  b.task_prompt = "a cat, sitting";
  b.bytes = 2048;
  b.width = 1024;
  b.height = 768;
  auto r = svc_.BindTaskOutputToExistingNode("u1", b);
  ASSERT_TRUE(r) << r.error().Text();
  // One bind is one save, and the revision in the result must be the one now stored.
  EXPECT_EQ(r->revision, rev + 1);
  EXPECT_EQ(Revision(), rev + 1);
  EXPECT_TRUE(r->also_changed.empty());

  json::object node = Node("n1");
  // The returned node must equal the one read back from the store, so a caller can use it without
  // loading the canvas again.
  EXPECT_EQ(r->node, node);
  json::object m = Meta(node);
  EXPECT_EQ(m.at("storageKey"), "resource:r1");
  EXPECT_EQ(m.at("assetId"), "a1");
  EXPECT_EQ(m.at("naturalWidth"), 1024);
  EXPECT_EQ(m.at("status"), "success");
  EXPECT_EQ(m.at("taskStatus"), "succeeded");
  EXPECT_EQ(m.at("taskProgress"), 100);
  // The stage belongs to the running task and has to disappear once the task has succeeded.
  EXPECT_FALSE(m.contains("taskStage"));
  EXPECT_EQ(m.at("generationEffectKeys"), (json::array{"attach-node:t1:n1:0"}));
  // The earlier image is filed first, under its storage key, since the node's task id is the one
  // being bound and "t1:0" must stay free for the new output. The new entry takes its prompt from
  // the bind ("a cat, sitting"), not from the node ("a cat").
  const json::array& history = m.at("imageHistory").as_array();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].as_object().at("id"), "storage:resource:prev");
  EXPECT_EQ(history[1].as_object().at("id"), "t1:0");
  EXPECT_EQ(history[1].as_object().at("prompt"), "a cat, sitting");
  // The node object itself is left as it was.
  EXPECT_FALSE(node.contains("storageKey"));
}

// Task "render-1" is named by neither node, so each row is let in by one exception alone: the
// caller's flag for "v-empty" and the matching operation id for "v-pending".
TEST_F(BindTest, EmptyAndPendingVideoNodesTakeAnOutputOfAnotherTask) {
  Canvas(kBindNodes);
  const struct {
    std::string node;
    bool allow_empty;
    std::string pending;
  } cases[] = {{"v-empty", true, ""}, {"v-pending", false, "op-9"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    TaskOutputBind b = BoundOutput();
    b.node_id = c.node;
    b.task_id = "render-1";
    // An empty effect key does not stop a bind.
    b.effect_key = "";
    b.media_type = "video";
    b.allow_empty_video = c.allow_empty;
    b.pending_client_operation_id = c.pending;
    b.duration_ms = 5000;
    auto r = svc_.BindTaskOutputToExistingNode("u1", b);
    ASSERT_TRUE(r) << r.error().Text();
    json::object m = Meta(Node(c.node));
    EXPECT_EQ(m.at("taskId"), "render-1");
    EXPECT_EQ(m.at("durationMs"), 5000);
    // A video output files nothing in the image history.
    EXPECT_FALSE(m.contains("imageHistory"));
  }
}

// The page marks a node with its request's operation before it asks, and
// links the task it got afterwards; a page gone between the two leaves the
// node naming its earlier task.
TEST_F(BindTest, ANodeWaitingForTheRequestTakesItsOutputThoughItsLinkWasNeverSaved) {
  // All three nodes name the task "t-old" and hold media, so neither a task match nor an empty
  // node can explain a bind. They differ in status and operation id, the two facts that decide
  // here.
  Canvas(R"({"id":"waits","type":"video","title":"W","metadata":{"taskId":"t-old",)"
         R"("status":"generating","clientOperationId":"op-7","storageKey":"resource:old"}},)"
         R"({"id":"other-op","type":"video","title":"O","metadata":{"taskId":"t-old",)"
         R"("status":"generating","clientOperationId":"op-6","storageKey":"resource:old"}},)"
         R"({"id":"moved-on","type":"video","title":"M","metadata":{"taskId":"t-old",)"
         R"("status":"success","clientOperationId":"op-7","storageKey":"resource:old"}})");
  // The order matters for "waits": its refused case must come before the one that binds, because
  // afterwards the node names "t-new" and no longer waits.
  const struct {
    std::string node, pending;
    bool binds;
  } cases[] = {
      {"waits", "", false},         // a task that names no request of its own
      {"other-op", "op-7", false},  // the node waits for another request
      {"moved-on", "op-7", false},  // the node no longer waits
      {"waits", "op-7", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node + " " + c.pending);
    TaskOutputBind b = BoundOutput();
    b.node_id = c.node;
    b.task_id = "t-new";
    b.effect_key = "attach-node:t-new:" + c.node + ":0";
    b.media_type = "video";
    b.pending_client_operation_id = c.pending;
    auto r = svc_.BindTaskOutputToExistingNode("u1", b);
    if (!c.binds) {
      ASSERT_FALSE(r);
      EXPECT_EQ(RefusalOf(r.error()).reason, "node_task_mismatch");
      // A refusal leaves the earlier medium in place, which also keeps the node fit for a later
      // row.
      EXPECT_EQ(Meta(Node(c.node)).at("storageKey"), "resource:old");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    json::object m = Meta(Node(c.node));
    EXPECT_EQ(m.at("taskId"), "t-new");
    EXPECT_EQ(m.at("storageKey"), "resource:r1");
    EXPECT_EQ(m.at("status"), "success");
  }
}

// Repeating a bind must be harmless, since the same output can arrive twice. The second call
// answers with the current revision and the saved node but writes nothing.
TEST_F(BindTest, TheSameOutputTwiceSavesOnceUnlessAFailureCameBetween) {
  const int64_t rev = Canvas(kBindNodes);
  auto first = svc_.BindTaskOutputToExistingNode("u1", BoundOutput());
  ASSERT_TRUE(first) << first.error().Text();
  auto second = svc_.BindTaskOutputToExistingNode("u1", BoundOutput());
  ASSERT_TRUE(second) << second.error().Text();
  // Still rev + 1, and the stored revision agrees, so the second call made no save.
  EXPECT_EQ(second->revision, rev + 1);
  EXPECT_EQ(Revision(), rev + 1);
  EXPECT_EQ(second->node, first->node);
  EXPECT_TRUE(second->also_changed.empty());

  // The bound output is in the "failed" node too, but the node still shows
  // the failure: the bind rewrites it.
  TaskOutputBind again = BoundOutput();
  again.node_id = "failed";
  // This bind writes and takes the canvas to rev + 2. The one after it finds the output in place
  // and no failure left, so it answers rev + 2 again and not rev + 3.
  ASSERT_TRUE(svc_.BindTaskOutputToExistingNode("u1", again));
  auto third = svc_.BindTaskOutputToExistingNode("u1", again);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->revision, rev + 2);
  json::object m = Meta(Node("failed"));
  EXPECT_EQ(
      m.at("taskOutcome"),
      (json::object{{"phase", "ready"}, {"regenerate", "allowed"}, {"reason", "result_ready"}}));
  for (std::string_view k : {"generationFailure", "errorDetails", "generationErrorCode"})
    EXPECT_FALSE(m.contains(k)) << k;
}

// The repair edits the same document the bind is about to save, so its change to "other" and the
// bound output land together in one revision, rev + 1.
TEST_F(BindTest, TheRepairRunsBeforeTheSaveAndReportsOtherNodes) {
  const int64_t rev = Canvas(kBindNodes);
  int calls = 0;
  BindMediaRepair repair = [&](json::object& doc, std::string_view bound) {
    ++calls;
    EXPECT_EQ(bound, "n1");
    // The pointer leads into the document passed in, so writing through it changes what will be
    // saved.
    json::object* other = FindCanvasNode(doc.at("nodes").as_array(), "other");
    other->at("metadata").as_object()["assetId"] = "a-fixed";
    // The list returned here is what the caller later finds in also_changed; the bound node itself
    // does not belong in it.
    return std::vector<writechange::Node>{{"other", "O", {"assetId"}}};
  };
  auto r = svc_.BindTaskOutputToExistingNode("u1", BoundOutput(), repair);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->also_changed, (std::vector<writechange::Node>{{"other", "O", {"assetId"}}}));
  EXPECT_EQ(Meta(Node("other")).at("assetId"), "a-fixed");
  EXPECT_EQ(r->revision, rev + 1);

  // Nothing to write: no repair either.
  ASSERT_TRUE(svc_.BindTaskOutputToExistingNode("u1", BoundOutput(), repair));
  // The second bind finds its output in place and returns before the repair, so the count stays at
  // one.
  EXPECT_EQ(calls, 1);
}

// The bind is stopped after its load and before its save, while a page save raises the revision to
// rev + 1. The bind's first save is then stale; it must load again and save on top of the page's
// edit, giving rev + 2 with both changes kept.
TEST_F(BindTest, ABindHeldAgainstAPageSaveRetriesAndKeepsBoth) {
  const int64_t rev = Canvas(kBindNodes);
  testing::Gate reached, release;
  std::atomic<int> saves{0};
  // The marker keeps the hook off the page save, whose document still holds "resource:prev".
  // Without it the page save could run the hook too and be counted as one of the bind's attempts.
  checks_->marker = "resource:r1";  // only the bind's documents hold it
  // Only the first save waits; the retry passes straight through. The hook runs before the storage
  // lock is taken, so the held bind does not block the page save. The counter is atomic because
  // the bind runs in another thread.
  checks_->before_save = [&] {
    if (saves++ == 0) {
      reached.Open();
      release.Wait();
    }
  };
  // Starts as a failure, so the success check below can pass only if the thread stored a result.
  // It is read after the join.
  Result<TaskOutputBindResult> bound = Fail(Error::New("not run"));
  std::thread t([&] { bound = svc_.BindTaskOutputToExistingNode("u1", BoundOutput()); });
  ASSERT_TRUE(reached.Wait());
  RetitleOther("page edit");
  release.Open();
  t.join();
  ASSERT_TRUE(bound) << bound.error().Text();
  // One save lost to the page edit and one that went through.
  EXPECT_EQ(saves.load(), 2);
  EXPECT_EQ(bound->revision, rev + 2);
  EXPECT_EQ(Node("other").at("title"), "page edit");
  EXPECT_EQ(Meta(Node("n1")).at("storageKey"), "resource:r1");
}

// A page save gets in ahead of each attempt, so the bind loses every time and must give up with
// the conflict instead of looping on.
TEST_F(BindTest, FourLostRacesReturnTheLastConflict) {
  Canvas(kBindNodes);
  int rounds = 0;
  checks_->marker = "resource:r1";
  // The title changes with each round, from "O1" to "O4", so every page save is a real edit. These
  // documents do not contain the marker, so the nested save does not run the hook again.
  checks_->before_save = [&] { RetitleOther(fmt::format("O{}", ++rounds)); };
  auto r = svc_.BindTaskOutputToExistingNode("u1", BoundOutput());
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsZadavuRevisionConflict(r.error())) << r.error().Text();
  EXPECT_EQ(rounds, kCanvasWriteAttempts);
  EXPECT_EQ(Node("other").at("title"), "O4");
  // No attempt got through, so the node still shows its earlier image.
  EXPECT_EQ(Meta(Node("n1")).at("storageKey"), "resource:prev");
}

// No canvas is saved beforehand. The failure must not look like a revision conflict, which would
// invite a retry, and the bind must not create the canvas.
TEST_F(BindTest, AMissingCanvasIsTheLoadError) {
  auto r = svc_.BindTaskOutputToExistingNode("u1", BoundOutput());
  ASSERT_FALSE(r);
  EXPECT_FALSE(IsZadavuRevisionConflict(r.error()));
  EXPECT_FALSE(svc_.UserZadavuProject("u1", "z1"));
}

}  // namespace
}  // namespace zolvex::canvas
