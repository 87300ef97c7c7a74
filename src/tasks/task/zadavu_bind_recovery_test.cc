/*
 * Checks the record of refused binds from its smallest part upwards: one target built from a
 * refusal, the stored text and its reading back, then whole passes where the outcome of one pass
 * is the input of the next. The last two tests turn a task's own fields and input JSON into
 * canvases, nodes and messages. No store or real canvas takes part; the canvas revision comes from
 * a lambda over local variables.
 */
#include "tasks/task/zadavu_bind_recovery.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zolvex::task {
namespace {

namespace json = boost::json;

json::object Details(json::value revision) {
  return json::object{{"zadavuBinding", json::object{{"revision", std::move(revision)}}}};
}

TEST(ZadavuBindRecovery, ARevisionBoundRefusalNeedsAPositiveRevision) {
  struct Case {
    const char* reason;
    json::object details;
    // No value means that no target is made at all; 0 means that a target is made but holds no
    // revision.
    std::optional<int64_t> recorded;
  };
  // 12.9 is cut to 12, and a revision of 0 or a missing one makes no target for a revision-bound
  // reason. The permanent node_mismatch ignores the 5 it is given and records 0.
  const std::vector<Case> cases = {
      {"node_deleted", Details(12.9), 12},
      {"node_task_mismatch", Details(7), 7},
      {"node_deleted", Details("12"), std::nullopt},
      {"node_deleted", Details(0), std::nullopt},
      {"node_deleted", json::object{}, std::nullopt},
      {"zadavu_mismatch", json::object{}, 0},
      {"node_mismatch", Details(5), 0},
      {"resource_not_ready", Details(5), std::nullopt},
  };
  for (const Case& c : cases) {
    auto t = NewZadavuBindRefusal("n1", 0, c.reason, c.details);
    // ASSERT leaves the test on a mismatch, so c.recorded is dereferenced below only when it holds
    // a value.
    ASSERT_EQ(t.has_value(), c.recorded.has_value())
        << c.reason << " " << json::serialize(c.details);
    if (t) {
      EXPECT_EQ(t->revision, *c.recorded) << c.reason;
    }
  }
}

TEST(ZadavuBindRecovery, TheStoredFormIsVersionFourOnly) {
  ZadavuBindRecovery r;
  r.version = 3;  // written as 4 whatever it held
  r.Upsert("n1", 0, "node_deleted", 12);
  // The padded id is trimmed before the lookup, so this call replaces reason and revision in
  // place: n1 keeps its first position and now carries 13.
  r.Upsert(" n1 ", 0, "node_task_mismatch", 13);  // the same target
  r.Upsert("n2", 1, "zadavu_mismatch", 0);
  auto text = EncodeZadavuBindRecovery(r);
  ASSERT_TRUE(text);
  // The whole text is compared, so key order counts too; n2 has revision 0 and therefore no
  // "revision" key.
  EXPECT_EQ(*text, R"(zadavu_bind:{"version":4,"targets":[{"nodeId":"n1","outputIndex":0,)"
                   R"("reason":"node_task_mismatch","revision":13},{"nodeId":"n2","outputIndex":1,)"
                   R"("reason":"zadavu_mismatch"}]})");
  auto [back, ok] = DecodeZadavuBindRecovery(*text);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back.targets.size(), 2u);

  // In turn: sound JSON of another version, JSON that breaks off, and a text without the prefix.
  for (
      const char* other :
      {R"(zadavu_bind:{"version":3,"targets":[{"nodeId":"n1","outputIndex":0,"reason":"zadavu_mismatch"}]})",
       "zadavu_bind:{", "no_result"}) {
    EXPECT_FALSE(DecodeZadavuBindRecovery(std::string(other)).second) << other;
  }
}

TEST(ZadavuBindRecovery, AnOldRecordIsClearedByAPassThatVisitsNothing) {
  ZadavuBindPass pass(std::string(
      R"(zadavu_bind:{"version":3,"targets":[{"nodeId":"n1","outputIndex":0,"reason":"zadavu_mismatch"}]})"));
  // Read as no record: nothing is refused.
  EXPECT_FALSE(pass.Skip("n1", 0, {}));
  auto done = pass.Finish();
  ASSERT_TRUE(done);
  // No target was added or removed here; the change comes from the constructor, which marks an
  // unreadable record dirty. With no target left the outcome is empty, which clears the stored
  // text.
  EXPECT_TRUE(done->changed);
  EXPECT_FALSE(done->outcome);
}

TEST(ZadavuBindRecovery, ARevisionBoundRefusalWaitsForTheCanvasToChange) {
  ZadavuBindPass first(std::nullopt);
  EXPECT_TRUE(first.Refused("n1", 0, "node_task_mismatch", Details(7)));
  EXPECT_FALSE(first.Refused("n1", 0, "output_not_ready", Details(7)));
  // Skip marks n1 as seen, and Finish keeps only seen targets, so the refusal reaches the stored
  // outcome.
  first.Skip("n1", 0, {});
  auto stored = first.Finish();
  ASSERT_TRUE(stored && stored->changed && stored->outcome);

  int64_t canvas = 7;
  bool read_fails = false;
  // Captures by reference, so the later assignments to canvas and read_fails change what the next
  // call answers.
  auto revision = [&]() -> Result<int64_t> {
    if (read_fails) return Fail("disk gone");
    return canvas;
  };
  EXPECT_TRUE(ZadavuBindPass(stored->outcome).Skip("n1", 0, revision));
  canvas = 8;
  // The refusal was recorded at revision 7 and the canvas now reads 8, so the bind may be tried
  // again.
  EXPECT_FALSE(ZadavuBindPass(stored->outcome).Skip("n1", 0, revision));
  canvas = 7;
  read_fails = true;
  // The revision would match again, but a failed read counts as not refused.
  EXPECT_FALSE(ZadavuBindPass(stored->outcome).Skip("n1", 0, revision));

  // A permanent refusal stays whatever the canvas does; one not visited
  // any more is dropped.
  ZadavuBindPass second(stored->outcome);
  second.Refused("n2", 0, "zadavu_mismatch", {});
  // read_fails is still true here, so this holds only because a permanent refusal does not depend
  // on the revision.
  EXPECT_TRUE(second.Skip("n2", 0, revision));
  auto rewritten = second.Finish();
  ASSERT_TRUE(rewritten && rewritten->changed && rewritten->outcome);
  auto [left, ok] = DecodeZadavuBindRecovery(rewritten->outcome);
  ASSERT_TRUE(ok);
  ASSERT_EQ(left.targets.size(), 1u);
  EXPECT_EQ(left.targets[0].node_id, "n2");

  // A pass that changes nothing stores nothing.
  ZadavuBindPass quiet(rewritten->outcome);
  // Needed for its mark: without this visit Finish would drop n2 and report a change.
  quiet.Skip("n2", 0, revision);
  auto same = quiet.Finish();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
}

TEST(ZadavuBindRecovery, TheCanvasesOfATask) {
  model::Task t;
  t.id = "t1";
  t.type = "zadavu_image";
  t.project_id = "P";
  auto ids = [&](std::string input) {
    t.input_json = std::move(input);
    auto r = TaskZadavuIDs({}, {}, t);
    EXPECT_TRUE(r);
    // EXPECT does not stop the test, so a failed result must not be dereferenced here.
    return r ? *r : std::vector<std::string>{};
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(R"({"metadata":{"source":"zadavu","domainProjectId":"P"}})"), V{});
  // The project comes first, then the canvas named in the metadata; when both are P, as in the
  // next case, it is listed once. The parentheses keep the macro from splitting its arguments at
  // the comma inside the braces.
  EXPECT_EQ(ids(R"({"metadata":{"source":"zadavu","zadavuId":"C"}})"), (V{"P", "C"}));
  EXPECT_EQ(ids(R"({"metadata":{"source":"zadavu","zadavuId":"P"}})"), V{"P"});
  EXPECT_EQ(ids(R"({"metadata":{"source":"create-page"}})"), V{});
}

TEST(ZadavuBindRecovery, ACanvasTextTaskBindsOutputZeroToItsInputNode) {
  model::Task t;
  t.id = "t1";
  t.type = "zadavu_text";
  t.input_json = R"({"metadata":{"nodeId":" n5 ","conversationId":"c","messageId":"m"}})";
  auto targets = ZadavuBindTargets({}, t);
  // No intents are passed, so this one target comes from the task's input alone, with the spaces
  // around n5 trimmed.
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].node_id, "n5");
  EXPECT_EQ(MessageBindTargets({}, t).size(), 1u);
}

}  // namespace
}  // namespace zolvex::task
