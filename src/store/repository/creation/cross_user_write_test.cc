// Writes by one user that name another user's rows. User A owns a canvas
// with a unit link, a creation run with a submission, an assistant turn and
// an agent lesson; user B calls each store write with A's ids. Every case
// dumps the rows it must not touch before and after the call.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/repository/canvas/canvas_delete.h"
#include "store/repository/core/test_store.h"
#include "store/repository/creation/agent_memory_store.h"
#include "store/repository/creation/assistant_turn_store.h"
#include "store/repository/creation/creation_store.h"

namespace zolvex::repository {
namespace {

constexpr char kUserA[] = "user-a";
constexpr char kUserB[] = "user-b";

// Both tests start from the rows SetUp stores. The three builders fix the ids and take the user as
// argument, so a record built for B collides with A's stored row on id and differs from it in
// owner and text.
class CrossUserWriteTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be asked for here before the store is used.
    if (HasFatalFailure()) return;
    Exec("INSERT INTO zadavu_projects (id, user_id, revision) VALUES ('canvas-a', ?, 3)", {kUserA});
    Exec(
        "INSERT INTO zadavu_unit_links (id, project_id, zadavu_id, unit_id, role) VALUES "
        "('link-a', 'project-a', 'canvas-a', 'unit-a', 'scene')");

    // The run goes in before the submission, which names it through run_id "run-a".
    model::CreationRun run;
    run.id = "run-a";
    run.user_id = kUserA;
    run.client_key = "key-a";
    run.create_hash = "hash-a";
    ASSERT_TRUE(CreateCreationRun(repo_, run));
    model::CreationSubmission sub = Submission(kUserA);
    ASSERT_TRUE(SaveCreationSubmission(repo_, sub));

    model::AssistantTurn turn = Turn(kUserA);
    auto inserted = InsertAssistantTurn(repo_, turn);
    // Two things are checked: the call succeeded, and the value it returned is true.
    ASSERT_TRUE(inserted && *inserted);

    model::AgentLesson lesson = Lesson(kUserA);
    ASSERT_TRUE(SaveAgentLesson(repo_, lesson));
    // A later write stamped from this clock gets another time than the seeded rows, so even a
    // rewrite with equal values would show in a dump.
    clock_.Advance(std::chrono::minutes(1));
  }

  // For user-b this gives id "submission-a" and run "run-a" as for A, but item_key "item-user-b".
  static model::CreationSubmission Submission(const std::string& user) {
    model::CreationSubmission s;
    s.id = "submission-a";
    s.user_id = user;
    s.run_id = "run-a";
    s.item_key = "item-" + user;
    // The first raw string ends right after an opening quote and the second begins with the
    // closing one: user-a gives {"by":"user-a"}.
    s.request_json = R"({"by":")" + user + R"("})";
    return s;
  }
  static model::AssistantTurn Turn(const std::string& user) {
    model::AssistantTurn t;
    t.turn_id = "turn-a";
    t.user_id = user;
    t.zadavu_id = "canvas-a";
    t.state = "settled";
    t.document = R"({"by":")" + user + R"("})";
    t.change_json = "{}";
    return t;
  }
  // Topic and lesson text carry the author's name, so an overwrite by B would change more than the
  // author column.
  static model::AgentLesson Lesson(const std::string& author) {
    model::AgentLesson l;
    l.id = "lesson-a";
    l.author_user_id = author;
    l.status = "approved";
    l.topic = "topic of " + author;
    l.lesson = "lesson of " + author;
    return l;
  }

  // Every row of the tables, in a stable order, as text.
  std::string Dump(const std::vector<std::string>& tables) {
    std::string out;
    for (const std::string& table : tables) {
      // All columns are read, times and revisions included. Ordering by rowid keeps a row updated
      // in place at its position, so two dumps differ only when the stored data does.
      auto rows = db_->QueryRows("SELECT * FROM " + table + " ORDER BY rowid");
      EXPECT_TRUE(rows) << rows.error().Text();
      // EXPECT does not stop the function, so a failed query is skipped here before its rows are
      // dereferenced.
      if (!rows) continue;
      out += table + ":\n";
      for (const auto& row : rows->rows) {
        for (size_t i = 0; i < row.size(); ++i) {
          // SQL NULL prints as a word and an empty text as nothing, so a column that moves from
          // one to the other changes the dump.
          out += " " + rows->columns[i] + "=" + (row[i].is_null() ? "NULL" : row[i].AsText());
        }
        out += "\n";
      }
    }
    return out;
  }
};

// The cases run in order on one seeded store, and each takes its own dump just before its call. A
// new case needs a table list that covers what the call could change, with A's id somewhere in it.
TEST_F(CrossUserWriteTest, AnotherUsersRowsStayAsTheyWere) {
  struct Case {
    const char* name;
    std::vector<std::string> untouched;
    // The lambdas capture by reference and use the fixture's repo_, so they are meant to be called
    // within this test body.
    std::function<Status()> call;
    // The refusal expected; none means the call succeeds changing nothing.
    std::optional<Error> refusal;
  };
  const std::vector<Case> cases = {
      // To B, A's canvas does not exist; deleting one that does not exist
      // succeeds.
      {"DeleteZadavuProject",
       {"zadavu_projects", "zadavu_unit_links"},
       [&] { return DeleteZadavuProject(repo_, kUserB, "canvas-a"); },
       std::nullopt},
      {"SaveCreationSubmission",
       {"creation_submissions"},
       [&] {
         model::CreationSubmission s = Submission(kUserB);
         return SaveCreationSubmission(repo_, s);
       },
       kErrNotFound},
      {"RevokeCreationSubmissions",
       {"creation_submissions"},
       [&] { return RevokeCreationSubmissions(repo_, kUserB, "run-a"); },
       std::nullopt},
      {"SaveAssistantTurn",
       {"assistant_turns"},
       [&] {
         model::AssistantTurn t = Turn(kUserB);
         return SaveAssistantTurn(repo_, t);
       },
       kErrNotFound},
      {"SaveAgentLesson",
       {"agent_lessons"},
       [&] {
         model::AgentLesson l = Lesson(kUserB);
         return SaveAgentLesson(repo_, l);
       },
       kErrNotFound},
      {"ApplyUserAgentMemoryCompact",
       {"agent_lessons"},
       [&] {
         // A's lesson id reaches the call twice, as the id of the record to write and in the list
         // of ids after it.
         std::vector<model::AgentLesson> write = {Lesson(kUserB)};
         return ApplyUserAgentMemoryCompact(repo_, kUserB, write, {"lesson-a"});
       },
       kErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = Dump(c.untouched);
    // Without this, two empty dumps would compare equal and the case would pass while proving
    // nothing. In the first case it is the project row that holds the id, as the link row has no
    // user column filled.
    ASSERT_NE(before.find(kUserA), std::string::npos) << before;
    Status st = c.call();
    if (c.refusal) {
      EXPECT_FALSE(st);
      // EXPECT_FALSE lets the test go on, so the error is read only when there is one.
      if (!st) {
        EXPECT_TRUE(st.error().Is(*c.refusal)) << st.error().Text();
      }
    } else {
      EXPECT_TRUE(st) << st.error().Text();
    }
    // Compared after refusals too: a call that reports an error but has already written part of
    // its work fails here.
    EXPECT_EQ(Dump(c.untouched), before);
  }
}

// The owner's own writes still go through the same paths.
TEST_F(CrossUserWriteTest, TheOwnerStillWritesItsRows) {
  // Same id as the seeded submission with a new body, so a count of 1 shows that the owner's save
  // reached the table.
  model::CreationSubmission sub = Submission(kUserA);
  sub.request_json = "{}";
  ASSERT_TRUE(SaveCreationSubmission(repo_, sub));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions WHERE request_json = '{}'"), 1);
  ASSERT_TRUE(RevokeCreationSubmissions(repo_, kUserA, "run-a"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM creation_submissions WHERE revoked_at IS NOT NULL"), 1);

  model::AssistantTurn turn = Turn(kUserA);
  turn.document = "{}";
  ASSERT_TRUE(SaveAssistantTurn(repo_, turn));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM assistant_turns WHERE document = '{}'"), 1);

  std::vector<model::AgentLesson> write = {Lesson(kUserA)};
  write[0].lesson = "compacted";
  ASSERT_TRUE(ApplyUserAgentMemoryCompact(repo_, kUserA, write, {}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_lessons WHERE lesson = 'compacted'"), 1);

  // The unit link is expected to go with its canvas: both counts fall from the one seeded row to
  // 0.
  ASSERT_TRUE(DeleteZadavuProject(repo_, kUserA, "canvas-a"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 0);
}

}  // namespace
}  // namespace zolvex::repository
