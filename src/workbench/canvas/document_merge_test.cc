/*
 * Tests how edits to a canvas document are merged with what is already stored, and what happens
 * when another writer saves first. The early tests call the retry helper and the merge functions
 * directly. The later ones go through the service on a saved canvas, then read it back to see what
 * was stored. Two write paths are contrasted: a patch names a base revision and is merged onto
 * whatever is current, while a commit is refused with a 409 unless its revision is the current
 * one. A patch that loses the race between load and save is run again, four attempts in all.
 */
#include "workbench/canvas/document_merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/testing/gate.h"
#include "store/repository/canvas/canvas_store.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/errors.h"
#include "workbench/canvas/revision_retry.h"
#include "workbench/canvas/service.h"
#include "workbench/canvas/test_canvas.h"
#include "workbench/canvas/test_refusal.h"

namespace zolvex::canvas {
namespace {

// Records a failure and returns an empty array when the text does not parse to an array, so the
// calling test carries on to its own checks instead of reading a missing value.
json::array Arr(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v && v->is_array()) << text;
  return v && v->is_array() ? v->as_array() : json::array();
}

// Both the kind of error and its text count. A 409 about changed resources is not a revision
// conflict, and neither is a 400 or a plain error whose text merely sounds like one. Only a true
// answer makes an error worth retrying, since merging again cannot cure the others.
TEST(RevisionRetryTest, ConflictsAreTheStoreErrorAndNewerVersionRefusals) {
  struct Case {
    Error error;
    bool want;
  };
  const Case cases[] = {
      {repository::kErrZadavuRevisionChanged, true},
      {Conflict(kStaleMessage).ToError(), true},
      {Conflict("stale Revision of the board").ToError(), true},
      {Conflict("画布引用的资源已变化").ToError(), false},
      {CanvasError(400, "invalid_argument", "已有更新").ToError(), false},
      {Error::New("revision"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsZadavuRevisionConflict(c.error), c.want) << c.error.Text();
}

// The limit counts calls, not repeats: a callback that always conflicts runs four times, the first
// run included, and the last conflict is handed back to the caller.
TEST(RevisionRetryTest, RetriesOnlyConflictsAndAtMostFourTimes) {
  int calls = 0;
  Status conflict = RetryCanvasRevisionConflicts([&]() -> Status {
    ++calls;
    return Fail(Conflict(kStaleMessage));
  });
  EXPECT_FALSE(conflict);
  EXPECT_EQ(calls, 4);

  calls = 0;
  // An error that is not a conflict ends the loop at once, so the callback runs a single time.
  Status other = RetryCanvasRevisionConflicts([&]() -> Status {
    ++calls;
    return Fail(InvalidArgument("x"));
  });
  EXPECT_FALSE(other);
  EXPECT_EQ(calls, 1);

  calls = 0;
  // The helper also takes callbacks that return a value. Calls one and two fail with the store's
  // own error, and call three succeeds and returns 3, which comes through unchanged.
  Result<int> third = RetryCanvasRevisionConflicts([&]() -> Result<int> {
    if (++calls < 3) return Fail(repository::kErrZadavuRevisionChanged);
    return calls;
  });
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, 3);
}

TEST(NodeMergeTest, FinishedTaskOutputAndSettledUploadAreKept) {
  struct Case {
    const char* name;
    const char* server;
    const char* caller;
    // True when the server's finished output was carried into the caller's node, false when the
    // caller's metadata stands as sent.
    bool preserved;
    const char* want_meta;  // the merged node's metadata
  };
  // Task ids are matched with surrounding spaces ignored, yet the merged node keeps the caller's
  // spelling " t1 ". For a task the server's media and status win, errorDetails goes, and the
  // caller's prompt stays. For an upload the caller's metadata is not carried over: content "c"
  // and fileUpload disappear, and the server's taskType is not copied either.
  const Case cases[] = {
      {"finished task over a pending caller",
       R"({"id":"n","metadata":{"taskId":"t1","status":"success","storageKey":"k/1.png","mimeType":"image/png"}})",
       R"({"id":"n","title":"Mine","metadata":{"taskId":" t1 ","status":"loading","errorDetails":"x","prompt":"p"}})",
       true,
       R"({"taskId":" t1 ","status":"success","storageKey":"k/1.png","mimeType":"image/png","prompt":"p"})"},
      {"a caller still generating for the task takes its result over the earlier one it shows",
       R"({"id":"n","metadata":{"taskId":"t2","status":"success","storageKey":"k/2.mp4","mimeType":"video/mp4"}})",
       R"({"id":"n","metadata":{"taskId":"t2","status":"generating","storageKey":"k/1.mp4","mimeType":"video/mp4","prompt":"p2"}})",
       true,
       R"({"taskId":"t2","status":"success","storageKey":"k/2.mp4","mimeType":"video/mp4","prompt":"p2"})"},
      {"another task's output is not taken",
       R"({"id":"n","metadata":{"taskId":"t2","status":"success","storageKey":"k"}})",
       R"({"id":"n","metadata":{"taskId":"t1","status":"loading"}})", false,
       R"({"taskId":"t1","status":"loading"})"},
      {"a caller that already shows media keeps its own",
       R"({"id":"n","metadata":{"taskId":"t1","status":"success","storageKey":"k"}})",
       R"({"id":"n","metadata":{"taskId":"t1","status":"success","storageKey":"mine"}})", false,
       R"({"taskId":"t1","status":"success","storageKey":"mine"})"},
      {"settled upload over an uploading caller",
       R"({"id":"n","metadata":{"status":"success","assetId":"a1","bytes":5,"taskType":"x"}})",
       R"({"id":"n","metadata":{"fileUpload":"Uploading","status":"loading","content":"c"}})", true,
       R"({"status":"success","assetId":"a1","bytes":5})"},
      {"interrupted upload counts as in progress",
       R"({"id":"n","metadata":{"status":"success","storageKey":"s"}})",
       R"({"id":"n","metadata":{"fileUpload":"error","errorDetails":" 上传已中断，请重新选择文件上传 "}})",
       true, R"({"status":"success","storageKey":"s"})"},
      {"upload in progress over a server without media",
       R"({"id":"n","metadata":{"status":"success"}})",
       R"({"id":"n","metadata":{"fileUpload":{"status":"pending"}}})", false,
       R"({"fileUpload":{"status":"pending"}})"},
  };
  for (const Case& c : cases) {
    // The server's node comes first and the caller's second. Swapping them would turn round which
    // side's edits and output survive.
    MergedNode m = MergePatchedNode(TestJsonObject(c.server), TestJsonObject(c.caller));
    EXPECT_EQ(m.preserved, c.preserved) << c.name;
    EXPECT_TRUE(JsonDeepEqual(m.node["metadata"], TestJsonObject(c.want_meta)))
        << c.name << ": " << WriteJson(m.node["metadata"]);
  }
}

// A null pointer stands for a key that is absent. JSON null, an empty object, an empty array and
// an empty string all equal it, but the number 0 does not, so setting a field to 0 counts as a
// change.
TEST(PatchValueTest, EmptyValuesAreAlikeAndNumbersCompareByValue) {
  json::value absent_like[] = {nullptr, json::object(), json::array(), json::string()};
  for (const json::value& v : absent_like) {
    EXPECT_TRUE(SamePatchValue(nullptr, &v)) << WriteJson(v);
  }
  // The two big values are 2^53 + 1 and 2^53. As doubles both would round to 9007199254740992 and
  // look equal, so integers have to be compared as integers.
  json::value one = 1, one_double = 1.0, zero = 0, big = int64_t{9007199254740993},
              big_near = int64_t{9007199254740992};
  EXPECT_TRUE(SamePatchValue(&one, &one_double));
  EXPECT_FALSE(SamePatchValue(&zero, nullptr));
  EXPECT_FALSE(SamePatchValue(&big, &big_near));
  // Creation and update times do not make nodes differ, and neither does the progress text a
  // loading node carries in errorDetails.
  EXPECT_TRUE(SameNormalizedNode(
      TestJsonObject(
          R"({"id":"n","updatedAt":"a","metadata":{"status":"loading","errorDetails":"正在从任务中心恢复生成状态..."}})"),
      TestJsonObject(R"({"id":"n","createdAt":"b","metadata":{"status":"loading"}})")));
}

// Of the overlay only the title gets through. The id stays z1, the viewport keeps x at 1 rather
// than 9, and the revision is the 4 passed as an argument, not the overlay's 99. The base's
// remoteContentHash is dropped. The result is compared as text, so the order of the keys matters
// too.
TEST(CommitOverlayTest, TopLevelKeysReplaceWholeAndBookkeepingIsKept) {
  auto merged = MergeZadavuDocumentOverlay(
      R"({"id":"z1","title":"T","nodes":[{"id":"a"}],"viewport":{"x":1},"remoteContentHash":"h"})",
      R"({"title":"New","viewport":{"x":9},"id":"other","revision":99})", "z1", 4);
  ASSERT_TRUE(merged) << merged.error().Text();
  EXPECT_EQ(*merged,
            R"({"id":"z1","nodes":[{"id":"a"}],"revision":4,"title":"New","viewport":{"x":1}})");

  struct Case {
    const char* overlay;
    const char* message;
  };
  // Blank text and a literal null, with or without spaces around it, are refused as a missing
  // document. Valid JSON that is not an object gets the format message instead.
  for (const Case& c : {Case{"  ", "画布文档必填"}, Case{" null ", "画布文档必填"},
                        Case{"[1]", "画布文档格式错误"}}) {
    auto r = MergeZadavuDocumentOverlay("{}", c.overlay, "z1", 1);
    ASSERT_FALSE(r) << c.overlay;
    EXPECT_EQ(RefusalOf(r.error()), (Refusal{400, "invalid_argument", c.message}));
  }
}

// Fixture for tests that go through the service, working on canvas z1 of user u1.
class PatchTest : public HookedCanvasTest {
 protected:
  // The canvas from its top-level members rather than a node list.
  int64_t Canvas(std::string_view body) {
    // Saves at the canvas's current revision, so a test can call this several times in a row and
    // each save is accepted. The body is a list of members without outer braces. The title is
    // always "T", which the test of an unchanged document relies on. A failed save gives -1.
    auto saved = svc_.UpsertUserZadavuProject(
        "u1", fmt::format(R"({{"id":"z1","title":"T","revision":{},{}}})", Revision(), body));
    EXPECT_TRUE(saved) << saved.error().Text();
    return saved ? saved->revision : -1;
  }
  static DocumentPatch Retitle(int64_t base, std::string_view id, std::string_view title) {
    DocumentPatch p;
    p.base_revision = base;
    p.upsert_nodes.push_back(json::object{{"id", id}, {"title", title}});
    return p;
  }
};

TEST_F(PatchTest, AtTheCurrentRevisionOneNodeChangesAndNoDocumentComesBack) {
  int64_t rev = Canvas(R"("nodes":[{"id":"a","title":"A"},{"id":"b","title":"B"}])");
  // The spaces around the id are deliberate: the service has to find z1 all the same.
  auto r = svc_.PatchUserZadavuDocument("u1", " z1 ", Retitle(rev, "a", "A2"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->summary.revision, rev + 1);
  EXPECT_EQ(r->merged_from_revision, rev);
  EXPECT_FALSE(r->server_advanced);
  // The caller was up to date and its node was stored as sent, so it already knows the result and
  // no document is returned.
  EXPECT_FALSE(r->document);
  EXPECT_EQ(Node("a")["title"], "A2");
  EXPECT_EQ(Node("b")["title"], "B");
}

// The base revision is current here, so the merge is not caused by another writer. The caller's
// node still shows the task as loading while the stored one has its output. Title and position
// come from the caller, and status, storage key and width from the server.
TEST_F(PatchTest, PendingCallerNodeKeepsTheServersFinishedOutput) {
  int64_t rev = Canvas(
      R"("nodes":[{"id":"n","title":"Old","position":{"x":1,"y":2},)"
      R"("metadata":{"taskId":"t1","status":"success","storageKey":"u1/out.png","naturalWidth":640}}])");
  DocumentPatch p;
  p.base_revision = rev;
  p.upsert_nodes =
      Arr(R"([{"id":"n","title":"Mine","position":{"x":50,"y":60},)"
          R"("metadata":{"taskId":"t1","status":"loading","errorDetails":"生成中"}}])");
  auto r = svc_.PatchUserZadavuDocument("u1", "z1", p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->media_preserved);
  // The stored node now differs from the one the caller sent, so the document has to come back
  // even though the server had not advanced.
  ASSERT_TRUE(r->document);
  json::object n = Node("n");
  EXPECT_EQ(n["title"], "Mine");
  EXPECT_TRUE(JsonDeepEqual(n["position"], TestJsonObject(R"({"x":50,"y":60})")));
  json::object& meta = n["metadata"].as_object();
  EXPECT_EQ(meta["status"], "success");
  EXPECT_EQ(meta["storageKey"], "u1/out.png");
  EXPECT_EQ(meta["naturalWidth"], 640);
  EXPECT_FALSE(meta.contains("errorDetails"));
}

TEST_F(PatchTest, DeletingANodeDropsItsEdgesAndWinsOverAnUpsert) {
  int64_t rev = Canvas(
      R"("nodes":[{"id":"a"},{"id":"b"},{"id":"c"}],)"
      R"("connections":[{"id":"e1","fromNodeId":"a","toNodeId":"b"},)"
      R"({"id":"e2","fromNodeId":"c","toNodeId":" a "},{"id":"e3","fromNodeId":"b","toNodeId":"c"}])");
  DocumentPatch p;
  p.base_revision = rev;
  // Ids are trimmed and blank entries skipped. Deleting a removes e1, which starts there, and e2,
  // whose end is written " a ", leaving e3 between b and c. The upsert of the same id does not
  // bring the node back.
  p.delete_node_ids = {" a ", "  "};
  p.upsert_nodes = Arr(R"([{"id":"a","title":"back"}])");
  auto r = svc_.PatchUserZadavuDocument("u1", "z1", p);
  ASSERT_TRUE(r) << r.error().Text();
  json::object doc = Doc();
  EXPECT_TRUE(JsonDeepEqual(doc["nodes"], Arr(R"([{"id":"b"},{"id":"c"}])")))
      << WriteJson(doc["nodes"]);
  EXPECT_TRUE(
      JsonDeepEqual(doc["connections"], Arr(R"([{"id":"e3","fromNodeId":"b","toNodeId":"c"}])")))
      << WriteJson(doc["connections"]);
}

TEST_F(PatchTest, UnchangedDocumentWritesNothingAndIgnoredFieldsStayPut) {
  int64_t rev = Canvas(R"("nodes":[],"viewport":{"x":3})");
  const json::value viewport = Doc()["viewport"];
  DocumentPatch p;
  p.base_revision = rev;
  // The title equals the stored one, and viewport, revision and nodes are not taken from the
  // fields, so nothing is left to change. Nodes travel in upsert_nodes instead. With no change
  // there is no write, and the revision stays where it was.
  p.fields =
      TestJsonObject(R"({"title":"T","viewport":{"x":9},"revision":77,"nodes":[{"id":"x"}]})");
  auto r = svc_.PatchUserZadavuDocument("u1", "z1", p);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->summary.revision, rev);
  EXPECT_EQ(Revision(), rev);
  EXPECT_FALSE(r->document);
  EXPECT_TRUE(JsonDeepEqual(Doc()["viewport"], viewport));
}

// A null in the fields means removal of the key, except for activeChatId, where the null itself is
// stored.
TEST_F(PatchTest, NullFieldRemovesTheKeyButActiveChatIdStaysAsNull) {
  int64_t rev = Canvas(R"("nodes":[],"note":"n","activeChatId":"c1")");
  DocumentPatch p;
  p.base_revision = rev;
  p.fields = TestJsonObject(R"({"note":null,"activeChatId":null})");
  auto r = svc_.PatchUserZadavuDocument("u1", "z1", p);
  ASSERT_TRUE(r) << r.error().Text();
  json::object doc = Doc();
  EXPECT_FALSE(doc.contains("note"));
  // This must come before the next line: operator[] on a Boost.JSON object inserts a null for a
  // missing key, so is_null alone would pass even if the key had been removed.
  ASSERT_TRUE(doc.contains("activeChatId"));
  EXPECT_TRUE(doc["activeChatId"].is_null());
}

TEST_F(PatchTest, OldBaseRevisionMarksTheServerAdvancedAndReturnsTheDocument) {
  int64_t first = Canvas(R"("nodes":[{"id":"a","title":"A"}])");
  Canvas(R"("nodes":[{"id":"a","title":"A"}],"note":"x")");
  int64_t now = Canvas(R"("nodes":[{"id":"a","title":"Theirs"}])");
  // The patch is based on the first of three saves, so it is two revisions behind. It is merged
  // onto the latest one and stored as the next, and where both sides changed the title of a, the
  // patch wins.
  auto r = svc_.PatchUserZadavuDocument("u1", "z1", Retitle(first, "a", "Ours"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->server_advanced);
  EXPECT_EQ(r->merged_from_revision, now);
  ASSERT_TRUE(r->document);
  EXPECT_EQ(TestJsonObject(*r->document)["revision"], now + 1);
  EXPECT_EQ(Node("a")["title"], "Ours");
  // The overlap keeps the version it merged onto as a snapshot.
  EXPECT_TRUE(r->snapshot_captured);
  auto history = svc_.ZadavuHistory("u1", "z1");
  ASSERT_TRUE(history) << history.error().Text();
  // Looks through all snapshots rather than at one position, since the earlier saves may have left
  // snapshots of their own.
  bool kept = false;
  for (const auto& s : history->snapshots) kept = kept || s.reason == kReasonBeforeMerge;
  EXPECT_TRUE(kept);
}

TEST_F(PatchTest, RefusalsLeaveTheCanvasAlone) {
  int64_t rev = Canvas(R"("nodes":[])");
  DocumentPatch negative;
  negative.base_revision = -1;
  struct Case {
    const char* id;
    const char* user;
    DocumentPatch patch;
    Refusal want;
  };
  // Another user's canvas and an id that does not exist get the very same 404, so the answer does
  // not tell the two apart. A negative base revision is refused before any merge.
  const Case cases[] = {
      {"  ", "u1", Retitle(rev, "a", "x"), {400, "invalid_argument", "画布 ID 必填"}},
      {"z1", "u1", negative, {400, "invalid_argument", "画布版本无效"}},
      {"z1", "u2", Retitle(rev, "a", "x"), {404, "not_found", "画布不存在或无权访问"}},
      {"nope", "u1", Retitle(rev, "a", "x"), {404, "not_found", "画布不存在或无权访问"}},
  };
  for (const Case& c : cases) {
    auto r = svc_.PatchUserZadavuDocument(c.user, c.id, c.patch);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(RefusalOf(r.error()), c.want);
  }
  EXPECT_EQ(Revision(), rev);
}

// Forces the race in a fixed order: A loads and is held just before its save, B loads and saves,
// then A is let go. A's save then meets a newer revision and has to be run again.
TEST_F(PatchTest, AWriterSavingBetweenLoadAndSaveIsMergedOnRetry) {
  int64_t rev = Canvas(R"("nodes":[{"id":"a","title":"A"},{"id":"b","title":"B"}])");
  testing::Gate reached, release;
  std::atomic<int> held{0};
  // The marker is the title A writes, which sets its saves apart from B's. Were B's save to run
  // the hook as well, the count below would be 3 instead of 2.
  checks_->marker = "held-A";
  checks_->before_save = [&] {
    // Only the first save waits. The repeated one goes straight through, as nobody is left to hold
    // it for.
    if (held++ == 0) {
      reached.Open();
      release.Wait();
    }
  };
  // Starts out failed, so a thread that never ran cannot pass for a success.
  Result<DocumentPatchResult> a = Fail(Error::New("not run"));
  std::thread t([&] { a = svc_.PatchUserZadavuDocument("u1", "z1", Retitle(rev, "a", "held-A")); });
  ASSERT_TRUE(reached.Wait());
  auto b = svc_.PatchUserZadavuDocument("u1", "z1", Retitle(rev, "b", "B2"));
  // B's result is checked only after the join. A failed assertion leaves the test at once, and
  // destroying a thread that is still joinable ends the program. The join also makes it sound to
  // read a from this thread.
  release.Open();
  t.join();
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(held.load(), 2);  // the first save lost the race and was run again
  EXPECT_TRUE(a->server_advanced);
  // B's save moved the canvas from rev to rev + 1, and A's second attempt merged onto that.
  EXPECT_EQ(a->merged_from_revision, rev + 1);
  EXPECT_EQ(Node("a")["title"], "held-A");
  EXPECT_EQ(Node("b")["title"], "B2");
}

TEST_F(PatchTest, LosingFourRacesReturnsTheConflict) {
  int64_t rev = Canvas(R"("nodes":[{"id":"a","title":"A"},{"id":"b","title":"B"}])");
  int round = 0;
  checks_->marker = "held-A";
  // Each time A is about to save, another patch lands first, so every attempt of A is stale. The
  // inner titles B1 to B4 lack the marker, which keeps the hook from calling itself. They also
  // have to differ from round to round: a repeated title would change nothing, write nothing, and
  // let A's save succeed.
  checks_->before_save = [&] {
    ++round;
    auto other =
        svc_.PatchUserZadavuDocument("u1", "z1", Retitle(rev, "b", fmt::format("B{}", round)));
    EXPECT_TRUE(other) << other.error().Text();
  };
  auto a = svc_.PatchUserZadavuDocument("u1", "z1", Retitle(rev, "a", "held-A"));
  ASSERT_FALSE(a);
  EXPECT_EQ(RefusalOf(a.error()), (Refusal{409, "conflict", kStaleMessage}));
  EXPECT_EQ(round, kCanvasWriteAttempts);
  // A's edit left no trace, while the fourth inner patch is in place.
  EXPECT_EQ(Node("a")["title"], "A");
  EXPECT_EQ(Node("b")["title"], "B4");
}

// Which writers succeed depends on timing. With five writers and four attempts, one of them can
// lose to each of the other four and end with a conflict, so the test accepts refusals. What it
// requires is that results and stored canvas agree.
TEST_F(PatchTest, RacingPatchesOfDifferentNodesLoseNoLandedEdit) {
  constexpr int kWriters = 5;
  std::string nodes;
  for (int i = 0; i < kWriters; ++i) nodes += fmt::format(R"({}{{"id":"n{}"}})", i ? "," : "", i);
  int64_t rev = Canvas(fmt::format(R"("nodes":[{}])", nodes));
  testing::Gate start;
  std::vector<Result<DocumentPatchResult>> results(kWriters, Fail(Error::New("not run")));
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads wait.
    // The results vector already has its full size and each thread writes just its own element, so
    // no lock is needed.
    threads.emplace_back([&, i] {
      start.Wait();
      results[i] =
          svc_.PatchUserZadavuDocument("u1", "z1", Retitle(rev, fmt::format("n{}", i), "done"));
    });
  }
  // Opened once all threads exist, so that their patches overlap instead of running one after
  // another.
  start.Open();
  for (auto& t : threads) t.join();
  int landed = 0;
  for (int i = 0; i < kWriters; ++i) {
    json::object n = Node(fmt::format("n{}", i));
    if (results[i]) {
      ++landed;
      EXPECT_EQ(n["title"], "done") << i;
    } else {
      EXPECT_EQ(RefusalOf(results[i].error()), (Refusal{409, "conflict", kStaleMessage}));
      // A writer told of a conflict must not have changed its node.
      EXPECT_FALSE(n.contains("title")) << i;
    }
  }
  EXPECT_GE(landed, 1);
  // Each success is exactly one revision. A lost or doubled write would show up here even if the
  // nodes looked right.
  EXPECT_EQ(Revision(), rev + landed);
}

TEST_F(PatchTest, CommitReplacesTopLevelKeysAtTheGivenRevisionOnly) {
  int64_t rev = Canvas(R"("nodes":[{"id":"a"}])");
  auto titled = svc_.CommitUserZadavuDocument("u1", "z1", rev, R"({"title":"New"})");
  ASSERT_TRUE(titled) << titled.error().Text();
  EXPECT_EQ(titled->summary.revision, rev + 1);
  // The committed document is the canvas as a read of it gives it: the
  // operations answer with it instead of reading the canvas again.
  EXPECT_EQ(titled->document, *svc_.UserZadavuProject("u1", "z1"));
  // The overlay named only the title, so the nodes are still there.
  EXPECT_EQ(Doc()["nodes"].as_array().size(), 1u);
  // The commit above moved the canvas to rev + 1, so rev is now stale and this is refused rather
  // than merged. The same overlay goes through below once it names rev + 1.
  auto stale = svc_.CommitUserZadavuDocument("u1", "z1", rev, R"({"nodes":[]})");
  ASSERT_FALSE(stale);
  EXPECT_EQ(RefusalOf(stale.error()), (Refusal{409, "conflict", kStaleMessage}));
  auto emptied = svc_.CommitUserZadavuDocument("u1", "z1", rev + 1, R"({"nodes":[]})");
  ASSERT_TRUE(emptied) << emptied.error().Text();
  EXPECT_TRUE(Doc()["nodes"].as_array().empty());
}

TEST_F(PatchTest, ACommitOverTheCanvasAsReadStoresWhatTheCommitReadingItStores) {
  // Two canvases alike but for their ids, one committed as it is read, one
  // over the text a read gave; a stale revision is refused alike.
  const std::string body =
      R"("nodes":[{"id":"a","type":"image","metadata":{"status":"idle","f":1.5}},)"
      R"({"id":"b","type":"text","title":"乙"}],"connections":[{"id":"e","fromNodeId":"a",)"
      R"("toNodeId":"b"}],"viewport":{"x":3,"y":4,"k":2})";
  for (const char* id : {"z1", "z2"}) {
    ASSERT_TRUE(svc_.UpsertUserZadavuProject(
        "u1", fmt::format(R"({{"id":"{}","title":"T","revision":0,{}}})", id, body)));
  }
  // Makes texts of the two canvases comparable by rewriting the id, which is 9 characters with its
  // key and quotes. The search can resume at the same place because the replacement no longer
  // matches.
  auto as_z1 = [](std::string text) {
    for (size_t at = text.find(R"("id":"z2")"); at != std::string::npos;
         at = text.find(R"("id":"z2")", at)) {
      text.replace(at, 9, R"("id":"z1")");
    }
    return text;
  };
  // One revision serves both canvases: they were created alike and take the same commits in step.
  int64_t rev = *svc_.UserZadavuProjectRevision("u1", "z1");
  for (std::string_view overlay :
       {std::string_view(R"({"title":"新"})"),
        std::string_view(R"({"nodes":[{"id":"a","type":"image","metadata":{"status":"done"}}]})"),
        std::string_view(R"({"nodes":[],"connections":[],"extra":{"k":[1,2.5]}})")}) {
    SCOPED_TRACE(overlay);
    auto plain = svc_.CommitUserZadavuDocument("u1", "z1", rev, overlay);
    ASSERT_TRUE(plain) << plain.error().Text();
    // Read afresh in each round, since the text passed along has to be the canvas as it stands at
    // rev.
    const std::string current = *svc_.UserZadavuProject("u1", "z2");
    auto over = svc_.CommitUserZadavuDocumentOver("u1", "z2", rev, overlay, current);
    ASSERT_TRUE(over) << over.error().Text();
    EXPECT_EQ(over->summary.revision, plain->summary.revision);
    EXPECT_EQ(as_z1(over->document), plain->document);
    EXPECT_EQ(as_z1(*svc_.UserZadavuProject("u1", "z2")), *svc_.UserZadavuProject("u1", "z1"));
    rev = plain->summary.revision;
  }
  const std::string stored = *svc_.UserZadavuProject("u1", "z2");
  auto stale = svc_.CommitUserZadavuDocumentOver("u1", "z2", rev - 1, R"({"title":"旧"})", stored);
  ASSERT_FALSE(stale);
  EXPECT_EQ(RefusalOf(stale.error()), (Refusal{409, "conflict", kStaleMessage}));
  // The refused commit left the stored text exactly as it was.
  EXPECT_EQ(*svc_.UserZadavuProject("u1", "z2"), stored);
}

TEST_F(PatchTest, ADecodedCommitStoresWhatTheCommitOfItsWritingStores) {
  // Whole canvases as a batch edit commits them, and values whose writing
  // reads back as something else, which go through their writing.
  auto canvas = [](std::string_view id) {
    json::object doc = *ParseJsonObject(
        R"({"title":"T","nodes":[{"id":"a","type":"image","metadata":{"f":1.5,"w":2.0,)"
        R"("big":18446744073709551615,"s":"镜头 \u00e9"}},{"id":"b","type":"text"}],)"
        R"("connections":[{"id":"e","fromNodeId":"a","toNodeId":"b"}],"viewport":{"x":1,"y":2,"k":1}})");
    doc["id"] = id;
    return doc;
  };
  struct Case {
    std::string name;
    std::function<void(json::object&)> edit;
    // Whether the edited document, once written and parsed, equals itself. If not, what is stored
    // must be what its written text gives.
    bool reads_back;
  };
  const std::vector<Case> cases = {
      {"a node edited",
       [](json::object& d) { d["nodes"].as_array()[1].as_object()["title"] = "乙"; }, true},
      {"a double that is whole", [](json::object& d) { d["extra"] = 3.0; }, true},
      {"a key the writer mends",
       [](json::object& d) {
         // The bytes 0xff and 0xfe never occur in UTF-8, so these keys cannot be written as they
         // are held in memory.
         d["nodes"].as_array()[0].as_object()["metadata"].as_object()["k\xff"] = 1;
         d["nodes"].as_array()[0].as_object()["metadata"].as_object()["k\xfe"] = 2;
       },
       false},
      {"a negative zero", [](json::object& d) { d["extra"] = -0.0; }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pair of canvases, t1 and d1, then t2 and d2. The number is raised in
    // the first initializer, which is complete before the second one reads it.
    const std::string text_id = "t" + std::to_string(++n), decoded_id = "d" + std::to_string(n);
    for (const std::string& id : {text_id, decoded_id}) {
      json::object doc = canvas(id);
      doc["revision"] = 0;
      ASSERT_TRUE(svc_.UpsertUserZadavuProject("u1", WriteJson(doc)));
    }
    json::object edited = canvas(decoded_id);
    c.edit(edited);
    EXPECT_EQ(OverlayReadsBackAsItself(edited), c.reads_back);
    const int64_t rev = *svc_.UserZadavuProjectRevision("u1", decoded_id);
    auto decoded = svc_.CommitDecodedUserZadavuDocumentOver(
        "u1", decoded_id, rev, edited, *svc_.UserZadavuProject("u1", decoded_id));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    // The id is swapped before writing so that the plain commit gets the same content under its
    // own canvas id.
    edited["id"] = text_id;
    auto plain = svc_.CommitUserZadavuDocument("u1", text_id, rev, WriteJson(edited));
    ASSERT_TRUE(plain) << plain.error().Text();
    std::string from_decoded = decoded->document;
    const std::string from_id = R"("id":")" + decoded_id + R"(")";
    // Replacing a single occurrence is enough, as the ids inside the document are a, b and e.
    from_decoded.replace(from_decoded.find(from_id), from_id.size(),
                         R"("id":")" + text_id + R"(")");
    EXPECT_EQ(from_decoded, plain->document);
    EXPECT_EQ(decoded->summary.revision, plain->summary.revision);
  }
}

}  // namespace
// Content counts as media only when it looks like an address, whatever the case of its scheme and
// the spaces before it; ordinary text does not. An asset id inside the metadata counts, an empty
// storage key does not, and metadata that is a string rather than an object is not searched.
TEST(NodeHasMediaTest, Cases) {
  struct Case {
    const char* node;
    bool want;
  } cases[] = {
      {R"({"content":"a quiet street at dawn"})", false},
      {R"({"content":"  HTTPS://cdn.example/x.png"})", true},
      {R"({"metadata":{"assetId":"as1"}})", true},
      {R"({"storageKey":""})", false},
      {R"({"metadata":"resource:r1"})", false},
      {R"({"url":"/api/resources/r1"})", true},
  };
  for (const Case& c : cases) {
    auto o = ParseJsonObject(c.node);
    ASSERT_TRUE(o);
    EXPECT_EQ(NodeHasMedia(*o), c.want) << c.node;
  }
}

}  // namespace zolvex::canvas
