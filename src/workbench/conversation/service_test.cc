// The conversation service on a real workspace file: revisions, the replay
// of a save that already landed, tombstones, result writes by effect key,
// a caller's transaction and two writers racing for one revision.
#include "workbench/conversation/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>
#include <vector>

#include "base/kernel/json.h"
#include "store/repository/core/test_store.h"
#include "store/repository/creation/creation_conversation_store.h"

namespace zolvex::conversation {
namespace {

namespace json = boost::json;

constexpr char kUser[] = "u1";

// Folds a result into one comparable Error. Success becomes status 0 with reason "ok", and an
// error that is not an Error becomes status -1 with its text kept, so a test that meets an
// unexpected kind of failure prints it instead of dereferencing null.
template <class T>
Error ErrorOf(const Result<T>& r) {
  if (r) return Error{0, "ok", ""};
  const Error* e = r.error().template As<Error>();
  return e != nullptr ? *e : Error{-1, "foreign", r.error().Text()};
}

// Compares status and reason but not the message, which is only printed on a mismatch. Tests that
// care about the wording compare ErrorOf(...).message themselves.
MATCHER_P2(FailsWith, status, reason, "") {
  Error e = ErrorOf(arg);
  *result_listener << "got " << e.status << " " << e.reason << " " << e.message;
  return e.status == status && e.reason == reason;
}

class ConversationServiceTest : public repository::StoreTest {
 protected:
  // The base set-up runs first because the service is built over the fixture's repo_ and clock_.
  // The service holds the clock by pointer, so both must stay alive as long as service_ is used.
  void SetUp() override {
    StoreTest::SetUp();
    service_ = Service::New(&repo_, clock_);
  }
  // Reads the row through the repository, not the service, so tests can also see what the service
  // refuses to answer, such as a tombstone's stored text or the revision of a damaged row.
  model::CreationConversation Row(const std::string& id) {
    auto row = repository::CreationConversation(repo_, kUser, id);
    EXPECT_TRUE(row) << row.error().Text();
    return row ? *row : model::CreationConversation{};
  }
  // A conversation at revision 1 with one message that started task t1.
  Record Seed(std::string_view extra = "") {
    // `extra` is spliced inside the message object, after "taskIds", so it must be empty or begin
    // with a comma, as in `,"resultUrls":["u2"]`.
    std::string doc = R"({"id":"c1","messages":[{"id":"m1","role":"assistant","taskIds":["t1"])" +
                      std::string(extra) + "}]}";
    auto put = service_.Put(kUser, "c1", 0, doc);
    EXPECT_TRUE(put) << put.error().Text();
    return put ? *put : Record{};
  }
  // Gives a copy of the first message, so callers may index it freely without touching the stored
  // text. The document must hold at least one message.
  json::object Message(const std::string& stored) {
    auto doc = ParseJsonObject(stored);
    EXPECT_TRUE(doc);
    return doc ? (*doc)["messages"].get_array()[0].get_object() : json::object{};
  }
  Service service_;
};

TEST_F(ConversationServiceTest, AFirstSaveAndItsRepeatWriteOneRevision) {
  // The stored form is normalised: the id is trimmed, and the missing messages and title are
  // filled in. The exact text matters because the hash that recognises a repeat is taken over this
  // form.
  auto first = service_.Put(kUser, "c1", 0, R"({"id":" c1 "})");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->document, R"({"id":"c1","messages":[],"title":"新创作"})");
  EXPECT_EQ(Row("c1").document, first->document);

  // With the clock moved on, a second write would carry a later time. An equal updated_at
  // therefore shows that the repeat answered the existing row.
  clock_.Advance(std::chrono::seconds(5));
  auto again = service_.Put(kUser, "c1", 0, R"({ "id": "c1" })");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->revision, 1);
  EXPECT_EQ(again->updated_at, first->updated_at);

  // Same expected revision as the first save but another title, so the hash differs and this is a
  // conflict, not a repeat.
  EXPECT_THAT(service_.Put(kUser, "c1", 0, R"({"id":"c1","title":"别的"})"),
              FailsWith(409, "conflict"));
  // Expecting revision 5 of a conversation that has no row is a conflict, and no row may be
  // created by it.
  EXPECT_THAT(service_.Put(kUser, "c9", 5, R"({"id":"c9"})"), FailsWith(409, "conflict"));
  EXPECT_FALSE(repository::CreationConversation(repo_, kUser, "c9"));
  EXPECT_THAT(service_.Put(kUser, "c1", -1, R"({"id":"c1"})"), FailsWith(400, "invalid_argument"));
  EXPECT_EQ(ErrorOf(service_.Put(kUser, "c1", -1, R"({"id":"c1"})")).message, "对话版本无效");
  EXPECT_EQ(Row("c1").revision, 1);
}

TEST_F(ConversationServiceTest, SavesMoveTheRevisionOnlyFromTheOneTheyRead) {
  ASSERT_TRUE(service_.Put(kUser, "", 0, R"({"id":"c1"})"));
  ASSERT_TRUE(service_.Put(kUser, "c1", 1, R"({"id":"c1","title":"二"})"));
  ASSERT_TRUE(service_.Put(kUser, "c1", 2, R"({"id":"c1","title":"三"})"));
  auto fourth = service_.Put(kUser, "c1", 3, R"({"id":"c1","title":"四"})");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->revision, 4);
  // A repeat is recognised although the members come in another order: the stored revision 4 is
  // the expected 3 plus one, and the normalised content is the same.
  auto repeated = service_.Put(kUser, "c1", 3, R"({"title":"四","id":"c1"})");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->revision, 4);
  EXPECT_THAT(service_.Put(kUser, "c1", 3, R"({"id":"c1","title":"五"})"),
              FailsWith(409, "conflict"));
  // The content equals what is stored, but a save from revision 2 could only have produced 3, not
  // 4. Matching content alone does not make a repeat.
  EXPECT_THAT(service_.Put(kUser, "c1", 2, R"({"id":"c1","title":"四"})"),
              FailsWith(409, "conflict"));
  auto got = service_.Get(kUser, "c1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->revision, 4);
  EXPECT_NE(got->document.find("四"), std::string::npos);
}

TEST_F(ConversationServiceTest, DeletionLeavesAFinalTombstone) {
  // Deleting an id that was never saved, from revision 0, still writes a tombstone at revision 1,
  // which is what makes the later save of that id fail.
  auto tomb = service_.Delete(kUser, "gone", 0);
  ASSERT_TRUE(tomb) << tomb.error().Text();
  EXPECT_TRUE(tomb->deleted);
  EXPECT_EQ(tomb->revision, 1);
  EXPECT_TRUE(tomb->document.empty());
  EXPECT_EQ(Row("gone").document, "{}");

  auto list = service_.List(kUser);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->conversations.empty());
  EXPECT_EQ(list->deleted_ids, std::vector<std::string>{"gone"});
  EXPECT_THAT(service_.Get(kUser, "gone"), FailsWith(404, "not_found"));
  // The expected revision matches the tombstone's, yet the save is refused: deletion is checked
  // apart from the revision.
  EXPECT_THAT(service_.Put(kUser, "gone", 1, R"({"id":"gone"})"),
              FailsWith(409, "conversation_deleted"));
  // Once the row is a tombstone the expected revision no longer counts: 7 is accepted and the
  // answer stays at revision 1.
  auto twice = service_.Delete(kUser, "gone", 7);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->revision, 1);
  EXPECT_THAT(service_.Delete(kUser, "never", 2), FailsWith(404, "not_found"));

  ASSERT_TRUE(service_.Put(kUser, "c1", 0, R"({"id":"c1","title":"留"})"));
  EXPECT_THAT(service_.Delete(kUser, "c1", 0), FailsWith(409, "conflict"));
  auto deleted = service_.Delete(kUser, "c1", 1);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->revision, 2);
  EXPECT_TRUE(deleted->deleted);
  // Deleting a live conversation keeps its text in the row, unlike the "{}" written for an id that
  // had none. The answered record still carries no document.
  EXPECT_NE(Row("c1").document.find("留"), std::string::npos);
  json::value view = RecordValue(*deleted);
  EXPECT_FALSE(view.as_object().contains("document"));
  EXPECT_TRUE(view.as_object().at("deleted").as_bool());
  EXPECT_FALSE(RecordValue(Record{"x", 1, {}, false, "{}"}).as_object().contains("deleted"));
}

TEST_F(ConversationServiceTest, AResultIsWrittenOncePerEffectKey) {
  Record seeded = Seed(R"(,"resultUrls":["u2"])");
  // The addresses exercise the merge: "u2" is already in the message and keeps its place, the
  // blank is dropped and the second "u1" is ignored, giving ["u2","u1"].
  AttachInput in{"c1",   "m1",           "t1", "attach-message:t1:m1:0", {"u1", " ", "u1", "u2"},
                 "done", "  图片已生成 "};
  auto written = service_.AttachMessageResult(kUser, in);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_EQ(written->revision, 2);
  json::object m = Message(written->document);
  EXPECT_EQ(json::serialize(m["resultUrls"]), R"(["u2","u1"])");
  EXPECT_EQ(json::serialize(m["generationEffectKeys"]), R"(["attach-message:t1:m1:0"])");
  EXPECT_EQ(m["status"], "done");
  EXPECT_EQ(m["content"], "图片已生成");

  // The changed status under the same effect key must have no effect, which the identical document
  // and unchanged revision 2 show.
  in.status = "error";
  auto replay = service_.AttachMessageResult(kUser, in);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->revision, 2);
  EXPECT_EQ(replay->document, written->document);

  // The effect key is already recorded in the message, yet the wrong task is refused, so the task
  // check is not bypassed by a replay.
  AttachInput other = in;
  other.task_id = "t2";
  EXPECT_THAT(service_.AttachMessageResult(kUser, other), FailsWith(409, "message_task_mismatch"));
  // A page still holding revision 1 cannot save over the result written at revision 2, so a stale
  // document does not erase it.
  EXPECT_THAT(
      service_.Put(kUser, "c1", seeded.revision,
                   R"({"id":"c1","messages":[{"id":"m1","role":"assistant","taskIds":["t1"]}]})"),
      FailsWith(409, "conflict"));

  // Without an effect key every call writes; a repeated address is kept once.
  AttachInput plain{"c1", "m1", "t1", "", {"u3"}, "", ""};
  ASSERT_TRUE(service_.AttachMessageResult(kUser, plain));
  auto again = service_.AttachMessageResult(kUser, plain);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->revision, 4);
  EXPECT_EQ(json::serialize(Message(again->document)["resultUrls"]), R"(["u2","u1","u3"])");
  EXPECT_EQ(Message(again->document)["status"], "done");
}

TEST_F(ConversationServiceTest, ResultRefusalsWriteNothing) {
  Seed();
  struct Case {
    AttachInput in;
    int status;
    const char* message;
  };
  // The first case has a leading space and capital letters, so the check for embedded media must
  // trim and ignore case. Status names, by contrast, are case-sensitive: "Done" is refused. An
  // unknown message and an unknown conversation get the same answer.
  const Case cases[] = {
      {{"c1", "m1", "t1", "k", {" DATA:image/png;base64,AA"}, "done", ""},
       400,
       "结果不能包含临时媒体"},
      {{"c1", "m1", "t1", "k", {}, "Done", ""}, 400, "消息状态无效"},
      {{"c1", "m9", "t1", "k", {}, "", ""}, 404, "创作对话不存在"},
      {{"c9", "m1", "t1", "k", {}, "", ""}, 404, "创作对话不存在"},
      {{"c1", "", "t1", "k", {}, "", ""}, 400, "缺少消息标识"},
      {{"c1", "m1", "t 1", "k", {}, "", ""}, 400, "任务标识无效"},
  };
  for (const Case& c : cases) {
    auto got = service_.AttachMessageResult(kUser, c.in);
    EXPECT_EQ(ErrorOf(got).status, c.status) << c.message;
    EXPECT_EQ(ErrorOf(got).message, c.message);
  }
  EXPECT_EQ(Row("c1").revision, 1);
  ASSERT_TRUE(service_.Delete(kUser, "c1", 1));
  EXPECT_THAT(service_.AttachMessageResult(kUser, {"c1", "m1", "t1", "k", {}, "", ""}),
              FailsWith(409, "conversation_deleted"));
}

TEST_F(ConversationServiceTest, AWriteInsideTheCallersTransactionFollowsItsOutcome) {
  Seed();
  AttachInput in{"c1",   "m1", "t1", "attach-message:t1:m1:0", {"/api/resources/r1/file"},
                 "done", ""};
  const Error kAbort = Error{500, "abort", "abort"};
  // The write succeeds inside the transaction and the step then fails on purpose. The revision
  // must fall back to 1, which it would not if the service had committed in a transaction of its
  // own.
  Status rolled = repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    auto got = service_.WithTx(tx).AttachMessageResult(kUser, in);
    EXPECT_TRUE(got) << got.error().Text();
    return Fail(kAbort);
  });
  EXPECT_FALSE(rolled);
  EXPECT_EQ(Row("c1").revision, 1);

  Status committed = repo_.ImmediateTransaction([&](const repository::Repository& tx) -> Status {
    ZX_ASSIGN_OR_RETURN(Record r, service_.WithTx(tx).AttachMessageResult(kUser, in));
    EXPECT_EQ(r.revision, 2);
    return Ok();
  });
  EXPECT_TRUE(committed) << committed.error().Text();
  EXPECT_EQ(Row("c1").revision, 2);
  // Binding to a transaction supplies a store even to a default-made service, which is unavailable
  // until then.
  EXPECT_TRUE(Service().WithTx(repo_).Available());
}

TEST_F(ConversationServiceTest, OfTwoSavesFromOneRevisionOneWins) {
  ASSERT_TRUE(service_.Put(kUser, "c1", 0, R"({"id":"c1"})"));
  // Each round starts from the revision the last one left, so `round` is also the expected
  // revision: round 1 saves from 1 and leaves 2.
  for (int round = 1; round <= 5; ++round) {
    std::atomic<int> wins{0}, conflicts{0}, other{0};
    {
      // The inner scope ends by joining both threads, so the counters are final when checked below
      // and `round`, captured by reference, does not change under a running writer.
      std::vector<std::jthread> writers;
      for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
          // The title names the writer, as in "r1w0" and "r1w1". With equal documents the loser
          // would be recognised as a repeat and counted as a second win.
          std::string doc =
              R"({"id":"c1","title":"r)" + std::to_string(round) + "w" + std::to_string(w) + "\"}";
          auto got = service_.Put(kUser, "c1", round, doc);
          if (got) {
            ++wins;
          } else if (ErrorOf(got).reason == "conflict") {
            ++conflicts;
          } else {
            ++other;
          }
        });
      }
    }
    EXPECT_EQ(wins, 1);
    EXPECT_EQ(conflicts, 1);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(Row("c1").revision, round + 1);
  }
}

TEST_F(ConversationServiceTest, ADamagedRowIsReportedAndKept) {
  ASSERT_TRUE(service_.Put(kUser, "c1", 0, R"({"id":"c1"})"));
  // Written straight into the table, since a save through the service stores a normalised document
  // and not an empty one.
  Exec("UPDATE creation_conversations SET document = '' WHERE conversation_id = 'c1'");
  // One damaged row fails the whole list instead of being left out of it, so the loss is not
  // hidden from the user.
  for (auto e : {ErrorOf(service_.Get(kUser, "c1")), ErrorOf(service_.List(kUser))}) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.message, "对话记录损坏，已保留现场");
  }
  EXPECT_EQ(Row("c1").revision, 1);
}

TEST_F(ConversationServiceTest, ArgumentsAreJudgedBeforeTheStore) {
  Service absent;
  EXPECT_THAT(absent.List(kUser), FailsWith(503, "unavailable"));
  EXPECT_EQ(ErrorOf(absent.Put(kUser, "c1", 0, R"({"id":"c1"})")).message, "创作对话存储不可用");
  // The service has no store here either, yet the empty document is reported first. The call
  // above, with valid arguments, gets as far as the missing store.
  EXPECT_EQ(ErrorOf(absent.Put(kUser, "c1", 0, "")).message, "缺少对话内容");
  EXPECT_EQ(ErrorOf(service_.List(" ")).message, "缺少工作区身份");
  EXPECT_EQ(ErrorOf(service_.Get(kUser, "a/b")).message, "对话标识无效");
  EXPECT_EQ(ErrorOf(Service::New(nullptr, clock_).Get(kUser, "c1")).status, 503);
}

}  // namespace
}  // namespace zolvex::conversation
