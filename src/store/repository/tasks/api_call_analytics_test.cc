/*
 * Checks the call log reads against a real test store. Log writes rows with rising creation times,
 * so the order of the calls in a test is also their age, and a test that needs a tie or another
 * owner alters a copy or updates the row afterwards. Most expectations pair a row that must be
 * found with near misses that differ from it in one condition of the query.
 */
#include "store/repository/tasks/api_call_analytics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "store/repository/core/test_store.h"
#include "store/sqldb/record.h"

namespace zolvex::repository {
namespace {

using model::ApiCallLog;
using std::chrono::seconds;

class ApiCallAnalyticsTest : public StoreTest {
 protected:
  // Each call is logged one second after the previous one.
  ApiCallLog Log(const std::string& id, const std::string& task, const std::string& capability,
                 const std::string& kind, const std::string& method, const std::string& status,
                 int status_code, const std::string& provider_id = "") {
    // Without this step the rows would share one instant, and the tests for the newest row would
    // be settled by id instead.
    clock_.Advance(seconds(1));
    ApiCallLog l;
    l.id = id;
    l.user_id = "u1";
    l.channel_id = "ch1";
    l.task_id = task;
    l.capability = capability;
    l.request_kind = kind;
    l.method = method;
    l.status = status;
    l.status_code = status_code;
    l.provider_request_id = provider_id;
    l.created_at = clock_.Now();
    auto st = sqldb::Insert(*db_, l);
    EXPECT_TRUE(st) << st.error().Text();
    // Returned so that a test can insert an altered copy with the same created_at, or update the
    // row by its id.
    return l;
  }
};

TEST_F(ApiCallAnalyticsTest, LatestRequestIdSkipsFailedCreateCalls) {
  // Nothing usable yet: "a" is a failed create, "b" a failed call whose empty kind is treated as a
  // create, and "c" succeeded without an id.
  Log("a", "t1", "video", "create", "POST", "failed", 500, "job-create");
  Log("b", "t1", "video", "", "POST", "failed", 500, "job-legacy");
  Log("c", "t1", "video", "poll", "GET", "succeeded", 200, "");
  auto none = LatestProviderRequestIDForTask(repo_, "t1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kErrNotFound));

  // A failed poll still counts, since the filter drops failed creates and not failed calls in
  // general. The padding shows that the result is trimmed.
  Log("d", "t1", "video", "poll", "GET", "failed", 502, "  job-poll \n");
  auto latest = LatestProviderRequestIDForTask(repo_, "t1");
  ASSERT_TRUE(latest) << latest.error().Text();
  EXPECT_EQ(*latest, "job-poll");

  Log("e", "t1", "video", "create", "POST", "succeeded", 200, "job-new");
  EXPECT_EQ(LatestProviderRequestIDForTask(repo_, "t1").value_or(""), "job-new");

  // Of two calls at one instant the first by id counts, whichever came in
  // first; a newer call without an id does not hide them.
  ApiCallLog later = Log("h", "t1", "video", "poll", "GET", "succeeded", 200, "job-h");
  // The copy keeps the instant of "h" but sorts before it by id, although it is inserted later.
  later.id = "g";
  later.provider_request_id = "job-g";
  ASSERT_TRUE(sqldb::Insert(*db_, later));
  Log("i", "t1", "video", "poll", "GET", "succeeded", 200, "");
  EXPECT_EQ(LatestProviderRequestIDForTask(repo_, "t1").value_or(""), "job-g");
  EXPECT_TRUE(LatestProviderRequestIDForTask(repo_, "t2").error().Is(kErrNotFound));
}

TEST_F(ApiCallAnalyticsTest, HasLogForTask) {
  Log("a", "t1", "text", "create", "POST", "succeeded", 200);
  // The fallback is the opposite of the expected value, so a failed read cannot pass as the right
  // answer.
  EXPECT_EQ(HasAPICallLogForTask(repo_, "t1").value_or(false), true);
  EXPECT_EQ(HasAPICallLogForTask(repo_, "t2").value_or(true), false);
  // Blanks never reach the database, so even an absent one answers.
  auto blank = HasAPICallLogForTask(Repository{}, "  ");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(*blank);
}

TEST_F(ApiCallAnalyticsTest, ImageReceiptIsSingleOrRefusedOrAmbiguous) {
  struct Case {
    const char* name;
    std::vector<std::optional<int>> codes;  // nullopt: no answer stored (NULL)
    bool want_receipt;
    bool want_ambiguous;
  };
  // One receipt is wanted back whatever its code. With several, {500, 429} has none open and gives
  // no receipt, while {0, 503} has one open and is ambiguous.
  const std::vector<Case> cases = {
      {"none", {}, false, false},
      {"one refused", {500}, true, false},
      {"one unanswered", {std::nullopt}, true, false},
      {"all refused", {500, 429}, false, false},
      {"one without code", {500, std::nullopt}, false, true},
      {"one zero", {0, 503}, false, true},
      {"one accepted", {201, 500}, false, true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A task of its own per case keeps the rows of earlier cases out of the counts, as they share
    // one store.
    const std::string task = "t" + std::to_string(i);
    for (size_t k = 0; k < c.codes.size(); ++k) {
      std::string id = task + "-" + std::to_string(k);
      // The status is "failed" even for code 201, which shows that the code decides and not the
      // status text.
      Log(id, task, "image", "create", "POST", "failed", c.codes[k].value_or(0));
      // Log takes a plain int, so a missing answer has to be turned into NULL afterwards.
      if (!c.codes[k]) Exec("UPDATE api_call_logs SET status_code = NULL WHERE id = ?", {id});
    }
    // Calls that are not create receipts, or belong to someone else, never count.
    Log(task + "-poll", task, "image", "poll", "GET", "succeeded", 200);
    Log(task + "-get", task, "image", "create", "GET", "succeeded", 200);
    // If this accepted call of another user were counted, "all refused" would turn ambiguous and
    // "none" would find a receipt.
    ApiCallLog other = Log(task + "-other", task, "image", "create", "POST", "succeeded", 200);
    Exec("UPDATE api_call_logs SET user_id = 'u2' WHERE id = ?", {other.id});

    auto r = ImageCreateReceipt(repo_, "u1", task);
    if (c.want_ambiguous) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kErrImageCreateReceiptAmbiguous));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->has_value(), c.want_receipt);
    if (c.want_receipt) {
      EXPECT_EQ((*r)->id, task + "-0");
    }
  }
}

TEST_F(ApiCallAnalyticsTest, VideoRootByTaskOrByJob) {
  Log("old", "t1", "video", "create", "POST", "succeeded", 200, "job-1");
  Log("new", "t1", "video", "create", "POST", "succeeded", 200, "job-2");
  // The newest row of the task, but a poll, so the root must still be "new".
  Log("poll", "t1", "video", "poll", "GET", "succeeded", 200, "job-2");
  Log("free", "", "video", "create", "POST", "succeeded", 200, "job-9");

  ApiCallLog entry;
  entry.task_id = "t1";
  // Matches no logged call, so finding "new" proves that the task id alone chose the row.
  entry.provider_request_id = "job-other";
  auto by_task = VideoAPICallRoot(repo_, entry);
  ASSERT_TRUE(by_task) << by_task.error().Text();
  EXPECT_EQ((*by_task)->id, "new");

  ApiCallLog job;
  job.user_id = "u1";
  job.channel_id = "ch1";
  job.provider_request_id = "job-9";
  auto by_job = VideoAPICallRoot(repo_, job);
  ASSERT_TRUE(by_job) << by_job.error().Text();
  EXPECT_EQ((*by_job)->id, "free");

  // Each round changes one field of a key that was just found, so a lookup by provider request id
  // alone would fail here.
  for (auto change : {&ApiCallLog::user_id, &ApiCallLog::channel_id}) {
    ApiCallLog miss = job;
    miss.*change = "someone-else";
    auto r = VideoAPICallRoot(repo_, miss);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrNotFound));
  }
}

}  // namespace
}  // namespace zolvex::repository
