/*
 * Checks the outcome rules in two layers: ComputeOutcome as a pure function over tasks and facts
 * built by hand, then the facts as OutcomeFactsForTasks reads them from a store. The table test
 * starts each row from the same failed image task, lets the row change it and compares the whole
 * answer. The store tests write attempts, submissions, receipts and kept creates whose ids must
 * agree with one another, since the evidence is joined through them. The resend test uses both
 * layers and moves the fixture's clock across the end of the window.
 */
#include "tasks/task/outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/kernel/time_text.h"
#include "store/model/catalogue_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::task {
namespace {

// One row of the table: what to change on a fresh FailedImage, the other two inputs of
// ComputeOutcome, and the answer expected.
struct OutcomeCase {
  std::string name;
  std::function<void(model::Task&)> shape;
  // ComputeOutcome looks at this for a succeeded task alone; in the failed and cancelled rows it
  // has no effect on the answer.
  std::string_view result_state;
  OutcomeFacts facts;
  std::string_view phase;
  std::string_view regenerate;
  std::string_view reason;
  // Last and defaulted, so a row that leaves it out asserts that no deadline is reported.
  std::string deadline = "";
};

// A failed canvas image task with nothing known about its dispatch.
model::Task FailedImage() {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  // This type sends the task down the image branch of ComputeOutcome. Rows about video, text or
  // local jobs have to change it, or set an upscale operation.
  t.type = "zadavu_image";
  t.status = "failed";
  t.route_run = 1;
  return t;
}

// The diagnostics are optional, so a record is put in place before its code is written. Any
// earlier diagnostics of the task are replaced.
void ProviderCode(model::Task& t, std::string code) {
  t.failure_diagnostics = model::TaskFailureDiagnostics{};
  t.failure_diagnostics->provider_code = std::move(code);
}

// The order of the checks is what most needs keeping here: running and succeeded come first, then
// unreadable evidence, settlement, a rejected input, the recovery outcome, an unconfirmed
// submission and last the plain failure. Many rows meet two of these conditions at once and pin
// which one wins.
TEST(ComputeOutcomeTest, FirstMatchingRowOfTheOutcomeTables) {
  // Knowing nothing is not the same as nothing sent: with these defaults a plain failure gets
  // "confirm", because request_not_sent is false.
  const OutcomeFacts none;
  const OutcomeFacts unreadable{.unreadable = true};
  // Enough to make an image "retrievable" by itself, so rows that use it and expect something else
  // show that an earlier check decided.
  const OutcomeFacts accepted_reply{.dispatch_state = "accepted", .image_response_accepted = true};
  const std::vector<OutcomeCase> cases = {
      {"queued", [](model::Task& t) { t.status = "queued"; }, kResultNotAvailable, none, "running",
       "blocked", "task_running"},
      {"running while the evidence is unreadable", [](model::Task& t) { t.status = "running"; },
       kResultNotAvailable, unreadable, "running", "blocked", "task_running"},
      {"succeeded and delivered", [](model::Task& t) { t.status = "succeeded"; }, kResultReady,
       unreadable, "ready", "allowed", "result_ready"},
      {"succeeded without a deliverable result", [](model::Task& t) { t.status = "succeeded"; },
       kResultFailedPermanent, none, "failed", "confirm", "result_unrecoverable"},
      {"succeeded while delivery fetches", [](model::Task& t) { t.status = "succeeded"; },
       kResultPendingMaterialization, none, "fetching", "blocked", "result_fetching"},
      {"succeeded with a delivery to retry", [](model::Task& t) { t.status = "succeeded"; },
       kResultFailedRetryable, none, "retrievable", "blocked", "delivery_pending"},
      {"failed local depth capture", [](model::Task& t) { t.type = "depth_capture"; },
       kResultFailedPermanent, none, "failed", "allowed", "task_failed"},
      {"failed image whose reply was accepted", [](model::Task&) {}, kResultFailedRetryable,
       accepted_reply, "retrievable", "blocked", "image_recovery_pending"},
      {"the same image cancelled", [](model::Task& t) { t.status = "cancelled"; },
       kResultNotAvailable, accepted_reply, "failed", "confirm", "cancelled_result_unconfirmed"},
      {"image receipt but never sent", [](model::Task& t) { t.stage = "请求尚未提交"; },
       kResultFailedRetryable,
       OutcomeFacts{
           .dispatch_state = "not_sent", .has_image_receipt = true, .request_not_sent = true},
       "failed", "allowed", "task_failed"},
      {"image receipt with an unknown dispatch", [](model::Task&) {}, kResultFailedRetryable,
       OutcomeFacts{.has_image_receipt = true}, "retrievable", "blocked", "image_recovery_pending"},
      {"image stage submission_unknown", [](model::Task& t) { t.stage = "submission_unknown"; },
       kResultFailedPermanent, none, "retrievable", "blocked", "image_recovery_pending"},
      {"image refused without a job", [](model::Task&) {}, kResultFailedRetryable,
       OutcomeFacts{.dispatch_state = "rejected_no_job"}, "failed", "allowed", "task_failed"},
      {"video with a provider job although not sent",
       [](model::Task& t) {
         t.type = "zadavu_video";
         // A provider job id alone marks a submission as unconfirmed. It is tested before the
         // dispatch state, so the "not_sent" in this row's facts can't turn the hint into
         // "allowed".
         t.provider_request_id = "cgt-1";
       },
       kResultFailedRetryable, OutcomeFacts{.dispatch_state = "not_sent"}, "retrievable", "blocked",
       "provider_result_pending"},
      // A failure that does not block a retry still must not start a second
      // paid job while the first may deliver.
      {"video with a provider job and a throttled failure",
       [](model::Task& t) {
         t.type = "zadavu_video";
         t.provider_request_id = "cgt-2";
         t.error = "rate limited";
         // Input rejection is judged by the provider code in the diagnostics, not by this field,
         // so the row gets as far as the job id check.
         t.error_code = "throttled";
       },
       kResultFailedRetryable, none, "retrievable", "blocked", "provider_result_pending"},
      {"video_ type accepted upstream", [](model::Task& t) { t.type = "video_seedance"; },
       kResultFailedRetryable, OutcomeFacts{.dispatch_state = "accepted"}, "retrievable", "blocked",
       "provider_result_pending"},
      {"upscale image is a provider job, not an image submission",
       [](model::Task& t) { t.operation = "media.upscale.topaz"; }, kResultFailedRetryable,
       OutcomeFacts{.dispatch_state = "accepted", .image_response_accepted = true}, "retrievable",
       "blocked", "provider_result_pending"},
      {"text accepted upstream", [](model::Task& t) { t.type = "zadavu_text"; },
       kResultFailedRetryable, OutcomeFacts{.dispatch_state = "accepted"}, "failed", "confirm",
       "task_failed"},
      {"no facts and no stage", [](model::Task& t) { t.type = "zadavu_text"; },
       kResultFailedRetryable, none, "failed", "confirm", "task_failed"},
      {"SAFETY.INPUT. prefix", [](model::Task& t) { ProviderCode(t, "SAFETY.INPUT.nsfw"); },
       kResultFailedPermanent, accepted_reply, "failed", "confirm", "input_rejected"},
      {"moderation code in any case", [](model::Task& t) { ProviderCode(t, " Moderation_INPUT "); },
       kResultFailedPermanent, none, "failed", "confirm", "input_rejected"},
      {"risk code pattern",
       [](model::Task& t) { ProviderCode(t, "OutputVideoRiskDetection.Violence"); },
       kResultFailedPermanent, none, "failed", "confirm", "input_rejected"},
      {"lower-case safety prefix is no rejection",
       [](model::Task& t) { ProviderCode(t, "safety.input.nsfw"); }, kResultFailedPermanent, none,
       "failed", "confirm", "task_failed"},
      {"no result after recovery", [](model::Task& t) { t.recovery_outcome = "no_result"; },
       kResultFailedRetryable, OutcomeFacts{.dispatch_state = "not_sent"}, "failed", "allowed",
       "no_result"},
      {"an image never sent has no lost result",
       [](model::Task& t) {
         t.recovery_outcome = "no_result";
         // The stage is set for realism of the row; what NeverSent reads is request_not_sent in
         // the facts, which this table fills by hand. With it the reason changes from "no_result"
         // to "task_failed".
         t.stage = "请求尚未提交";
       },
       kResultFailedRetryable,
       OutcomeFacts{
           .dispatch_state = "not_sent", .has_image_receipt = true, .request_not_sent = true},
       "failed", "allowed", "task_failed"},
      // A request that could not resolve, connect or finish its handshake
      // on the frozen image road ends "rejected_no_job": still nothing left.
      {"an unsent image the route records as rejected has no lost result",
       [](model::Task& t) {
         // NeverSent is overruled by "accepted" and "submission_unknown" but not by
         // "rejected_no_job", so the reason is again "task_failed". The same dispatch state gives
         // the hint "allowed".
         t.recovery_outcome = "no_result";
         t.stage = "请求尚未提交";
       },
       kResultFailedRetryable,
       OutcomeFacts{.dispatch_state = "rejected_no_job",
                    .has_image_receipt = true,
                    .request_not_sent = true},
       "failed", "allowed", "task_failed"},
      {"a not-sent stage does not hide a dispatch that may have left",
       [](model::Task& t) {
         // Here the dispatch state overrules the flag twice: NeverSent turns false, which keeps
         // "no_result", and PlainFailureHint returns "confirm" before it comes to
         // request_not_sent.
         t.recovery_outcome = "no_result";
         t.stage = "请求尚未提交";
       },
       kResultFailedRetryable,
       OutcomeFacts{.dispatch_state = "submission_unknown", .request_not_sent = true}, "failed",
       "confirm", "no_result"},
      {"a not-sent stage does not hide a provider job",
       [](model::Task& t) {
         t.recovery_outcome = "no_result";
         t.stage = "请求尚未提交";
         // The job id has the same double effect as an unknown dispatch: it makes NeverSent false
         // and gives "confirm" before "rejected_no_job" is looked at.
         t.provider_request_id = "job-7";
       },
       kResultFailedRetryable,
       OutcomeFacts{.dispatch_state = "rejected_no_job", .request_not_sent = true}, "failed",
       "confirm", "no_result"},
      {"no result of an accepted job", [](model::Task& t) { t.recovery_outcome = "no_result"; },
       kResultFailedRetryable, accepted_reply, "failed", "confirm", "no_result"},
      {"unrecoverable", [](model::Task& t) { t.recovery_outcome = "unrecoverable"; },
       kResultFailedRetryable, accepted_reply, "failed", "confirm", "result_unrecoverable"},
      {"evidence unreadable", [](model::Task&) {}, kResultFailedRetryable, unreadable,
       "retrievable", "blocked", "evidence_unavailable"},
      {"usage completed in capitals", [](model::Task& t) { t.nolt_usage_state = " COMPLETED "; },
       kResultFailedRetryable, none, "retrievable", "blocked", "provider_result_pending"},
      {"usage completed, result lost",
       [](model::Task& t) {
         t.nolt_usage_state = "completed";
         // Settlement is checked before the recovery outcome. A completed usage means the job was
         // charged, so the reason is the charged one and not plain "no_result".
         t.recovery_outcome = "no_result";
       },
       kResultFailedRetryable, none, "failed", "confirm", "charged_result_unrecoverable"},
      {"usage completed, cancelled",
       [](model::Task& t) {
         t.nolt_usage_state = "completed";
         // Cancelling counts like a final recovery outcome here: without it a completed usage
         // would give "retrievable" and "blocked".
         t.status = "cancelled";
       },
       kResultNotAvailable, none, "failed", "confirm", "charged_result_unrecoverable"},
      {"usage failed with a blank billing state is still settling",
       [](model::Task& t) {
         t.nolt_usage_state = "failed";
         // A billing state set to blank differs from one never set. This row expects a settlement
         // still pending, while the next, which leaves the field alone, expects the failed usage
         // to be final.
         t.nolt_billing_state = "";
         // The spaces check that the deadline is trimmed before it is reported.
         t.nolt_reconcile_deadline = " 2026-03-01T08:00:00Z ";
       },
       kResultFailedRetryable, accepted_reply, "failed", "blocked", "settlement_pending",
       "2026-03-01T08:00:00Z"},
      {"usage failed and settled: refunded",
       [](model::Task& t) {
         t.nolt_usage_state = "failed";
         // With the usage failed and nothing pending, RefundedReason picks the reason: no
         // rejection code is present, so the recovery outcome gives "no_result". The hint is
         // "allowed" although the facts hold an accepted reply, because settlement is decided
         // before they count.
         t.recovery_outcome = "no_result";
       },
       kResultFailedRetryable, accepted_reply, "failed", "allowed", "no_result"},
      {"billing refunded", [](model::Task& t) { t.nolt_billing_state = "Refunded"; },
       kResultFailedRetryable, accepted_reply, "failed", "allowed", "task_failed"},
      {"billing refunded after a refused input",
       [](model::Task& t) {
         t.nolt_billing_state = "refunded";
         // The same kind of code without a refund asks for confirmation. The refund is checked
         // first and changes the hint to "allowed", while the rejection still supplies the reason.
         ProviderCode(t, "moderation_output");
       },
       kResultFailedRetryable, none, "failed", "allowed", "input_rejected"},
      {"billing settled while the image may still come",
       [](model::Task& t) { t.nolt_billing_state = "settled"; }, kResultFailedRetryable, none,
       "retrievable", "blocked", "image_recovery_pending"},
      {"billing settled and unrecoverable",
       [](model::Task& t) {
         // A settled bill is treated like a completed usage unless the usage failed, so a result
         // that can't be recovered was paid for and the hint is "confirm".
         t.nolt_billing_state = "settled";
         t.recovery_outcome = "unrecoverable";
       },
       kResultFailedRetryable, none, "failed", "confirm", "charged_result_unrecoverable"},
      {"billing reserved is settling", [](model::Task& t) { t.nolt_billing_state = "reserved"; },
       kResultFailedRetryable, none, "failed", "blocked", "settlement_pending"},
  };
  for (const OutcomeCase& c : cases) {
    // The checks below don't stop the test, so the trace is what ties a failure to its row.
    SCOPED_TRACE(c.name);
    // Built anew for each row; a shared task would carry one row's changes into the next.
    model::Task t = FailedImage();
    c.shape(t);
    const model::TaskOutcome got = ComputeOutcome(t, c.result_state, c.facts);
    EXPECT_EQ(got.phase, c.phase);
    EXPECT_EQ(got.regenerate, c.regenerate);
    EXPECT_EQ(got.reason, c.reason);
    // Compared on all rows, so a deadline that turned up outside a pending settlement would fail
    // too.
    EXPECT_EQ(got.reconcile_deadline, c.deadline);
  }
}

// The code is trimmed, tested for the exact-case prefix, then lower-cased for the list and the
// risk pattern. "InputTextSensitiveContentDetected" passes as "input", "text", "sensitivecontent",
// and the leftover "detected" is ignored. "inputvideo" uses up two groups and has nothing left for
// the third, and "userinputtext…" fails at the first, as the pattern starts at the beginning.
TEST(ComputeOutcomeTest, InputRejectionCodes) {
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"content_policy_violation", true},
      {"VOD_IMAGE_INVALID_MEDIA", true},
      {"  invalid_params\t", true},
      {"SAFETY.INPUT.", true},
      {"InputTextSensitiveContentDetected", true},
      {"outputmediacopyrightrestricted.extra", true},
      {"inputaudiosensitivecontent", true},
      {"inputvideo", false},
      {"userinputtextsensitivecontentdetected", false},
      {"throttled", false},
      {"Safety.Input.x", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& [code, rejected] : cases) {
    EXPECT_EQ(IsInputRejectedCode(code), rejected) << "code " << code;
  }
}

// Writes the rows that the facts are read from, on top of the task store fixture. Its helpers
// assert inside themselves, which ends the helper but not the test that called it.
class OutcomeFactsTest : public repository::TaskStoreTest {
 protected:
  // Stores a task at route run 2 by default, so that an attempt written for run 1 belongs to an
  // older run. The status can be any, also "queued" or "succeeded", for tasks whose evidence
  // should be left alone.
  model::Task Ended(std::string id, std::string status = "failed", int route_run = 2) {
    model::Task t = NewTask(std::move(id), status);
    t.type = "zadavu_image";
    t.route_run = route_run;
    Put(t);
    return t;
  }
  void Attempt(const std::string& task, int run, int number, std::string state) {
    model::RouteAttempt a;
    // The id follows from the other arguments: task "accepted", run 2, number 2 gives
    // "accepted-r2-a2". Submissions and kept creates are tied to an attempt by spelling out this
    // id, so a change of the format must be made there as well.
    a.id = task + "-r" + std::to_string(run) + "-a" + std::to_string(number);
    a.task_id = task;
    a.route_run = run;
    a.attempt_number = number;
    a.status = "selected";
    a.dispatch_state = std::move(state);
    a.started_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, a));
  }
  // The user is a parameter so that a test can store a submission that isn't the task owner's; its
  // accepted reply must then not count.
  void Submission(const std::string& task, const std::string& attempt, std::string user,
                  bool accepted) {
    model::ImageSubmission s;
    s.attempt_id = attempt;
    s.task_id = task;
    s.user_id = std::move(user);
    s.response_accepted = accepted;
    s.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, s));
  }
  // A logged image create for the task. It is tied to the task and not to an attempt, so it can
  // give has_image_receipt where no attempt exists.
  void Receipt(const std::string& task) {
    model::ApiCallLog l;
    l.id = "log-" + task;
    l.user_id = "u1";
    l.task_id = task;
    l.capability = "image";
    l.request_kind = "create";
    l.method = "POST";
    l.status = "succeeded";
    l.status_code = 200;
    l.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, l));
  }
};

TEST_F(OutcomeFactsTest, FactsComeFromTheCurrentRouteRunAndTheTasksOwnSubmission) {
  std::vector<model::Task> tasks = {
      Ended("accepted"),   Ended("older-run"),        Ended("foreign-row"),       Ended("receipt"),
      Ended("never-sent"), Ended("queued", "queued"), Ended("done", "succeeded"),
  };
  // Changed on the copy in memory after the row was stored. That is enough, because the stage is
  // compared on the tasks passed in and not read again.
  tasks[4].stage = "请求尚未提交";
  // Two attempts in one run: the facts must come from number 2, the later one.
  Attempt("accepted", 2, 1, "not_sent");
  Attempt("accepted", 2, 2, "accepted");
  Submission("accepted", "accepted-r2-a2", "u1", true);
  // The task is at run 2, so this attempt is skipped, and its submission with it, since the reply
  // is considered only for an attempt of the current run.
  Attempt("older-run", 1, 1, "accepted");
  Submission("older-run", "older-run-r1-a1", "u1", true);
  // The attempt is current, so its dispatch state stands; the submission belongs to "u2" and
  // leaves image_response_accepted false.
  Attempt("foreign-row", 2, 1, "accepted");
  Submission("foreign-row", "foreign-row-r2-a1", "u2", true);
  Receipt("receipt");
  Attempt("queued", 1, 1, "accepted");

  const auto facts = OutcomeFactsForTasks(repo_, tasks, "请求尚未提交");
  ASSERT_EQ(facts.size(), tasks.size());
  EXPECT_EQ(facts.at("accepted"),
            (OutcomeFacts{.dispatch_state = "accepted", .image_response_accepted = true}));
  EXPECT_EQ(facts.at("older-run"), OutcomeFacts{});
  EXPECT_EQ(facts.at("foreign-row"), OutcomeFacts{.dispatch_state = "accepted"});
  EXPECT_EQ(facts.at("receipt"), OutcomeFacts{.has_image_receipt = true});
  // No evidence row exists for this task: the flag comes from the stage alone.
  EXPECT_EQ(facts.at("never-sent"), OutcomeFacts{.request_not_sent = true});
  // Only ended tasks are looked up.
  EXPECT_EQ(facts.at("queued"), OutcomeFacts{});
  EXPECT_EQ(facts.at("done"), OutcomeFacts{});
}

// A create the managed service's older endpoints never answered (kept by
// the current attempt, which left, and no job id known) offers its resend
// for 23 hours after it was kept; the outcome carries until when.
TEST_F(OutcomeFactsTest, AnUnansweredKeptCreateOffersItsResendWithinItsWindow) {
  // An upscale with a video type is not an image submission, which matters because a resend is
  // offered for provider jobs alone. An empty job leaves the create unanswered.
  auto upscale = [&](std::string id, std::string status, std::string job) {
    model::Task t = NewTask(std::move(id), status);
    t.type = "zadavu_video";
    t.operation = "media.upscale.video";
    t.route_run = 2;
    t.provider_request_id = std::move(job);
    Put(t);
    return t;
  };
  // Keeps a create for the given attempt. Its creation time, the clock's present time, is where
  // the 23 hours start.
  auto kept = [&](const std::string& task, const std::string& attempt) {
    model::ManagedLegacyCreate k;
    k.attempt_id = attempt;
    k.task_id = task;
    k.request_cipher = "enc:v1:sealed";
    k.created_at = clock_.Now();
    ASSERT_TRUE(repository::Create(repo_, k));
  };
  // The first task meets all conditions for a resend and each other one misses a single condition:
  // the attempt is of an older run, a job id is known ("u1" is a job here, not a user), the task
  // was cancelled, or no create was kept.
  std::vector<model::Task> tasks = {
      upscale("unanswered", "failed", ""), upscale("older-run", "failed", ""),
      upscale("answered", "failed", "u1"), upscale("cancelled", "cancelled", ""),
      upscale("plain", "failed", "")};
  for (const char* id : {"unanswered", "answered", "cancelled", "plain"}) {
    Attempt(id, 2, 1, "submission_unknown");
  }
  for (const char* id : {"unanswered", "answered", "cancelled"}) {
    kept(id, std::string(id) + "-r2-a1");
  }
  // Run 1 against the task's run 2: the kept create is ignored together with its attempt.
  Attempt("older-run", 1, 1, "submission_unknown");
  kept("older-run", "older-run-r1-a1");
  // Taken before the clock is moved, so it stays the fixed end of the window for the checks
  // further down.
  const TimePoint until = clock_.Now() + std::chrono::hours(23);

  // Reads the facts again at each call, so a moved clock takes effect. The empty result state does
  // no harm, as none of these tasks succeeded.
  auto outcomes = [&] {
    const auto facts = OutcomeFactsForTasks(repo_, tasks, "请求尚未提交");
    std::map<std::string, model::TaskOutcome> out;
    for (const model::Task& t : tasks) out[t.id] = ComputeOutcome(t, "", facts.at(t.id));
    return std::pair{facts, out};
  };
  auto [facts, shown] = outcomes();
  EXPECT_EQ(facts.at("unanswered").resend_until, until);
  EXPECT_EQ(facts.at("older-run").resend_until, std::nullopt);
  EXPECT_EQ(facts.at("plain").resend_until, std::nullopt);
  EXPECT_EQ(shown["unanswered"].reason, "provider_result_pending");
  EXPECT_EQ(shown["unanswered"].regenerate, "blocked");
  EXPECT_EQ(shown["unanswered"].resend_until, FormatRfc3339Seconds(until));
  // A known job is followed by its id; a cancelled task is not resent; a
  // task of an older run or without a kept create has nothing to resend.
  for (const char* id : {"answered", "cancelled", "older-run", "plain"}) {
    // For "answered" and "cancelled" the facts do hold a time; it is ComputeOutcome that keeps it
    // out of the outcome.
    EXPECT_EQ(shown[id].resend_until, "") << id;
  }
  EXPECT_EQ(shown["cancelled"].reason, "cancelled_result_unconfirmed");

  // The window ends 23 hours after the create was kept.
  clock_.Advance(std::chrono::hours(23) - std::chrono::seconds(1));
  // One second before the end the offer still stands, with the same time as at the start.
  EXPECT_EQ(outcomes().second["unanswered"].resend_until, FormatRfc3339Seconds(until));
  // Now the clock equals the end exactly. The offer needs a time strictly before it, so the window
  // counts as over.
  clock_.Advance(std::chrono::seconds(1));
  auto [late_facts, late] = outcomes();
  EXPECT_EQ(late_facts.at("unanswered").resend_until, std::nullopt);
  EXPECT_EQ(late["unanswered"].resend_until, "");
  // Then nothing can bring its job back: concluded at once, with a new
  // generation offered after the user's confirmation, not a wait for a
  // result that cannot come. A known job is still waited for.
  EXPECT_TRUE(late_facts.at("unanswered").resend_window_over);
  EXPECT_EQ(late["unanswered"].phase, "failed");
  EXPECT_EQ(late["unanswered"].reason, "result_unrecoverable");
  EXPECT_EQ(late["unanswered"].regenerate, "confirm");
  // Its window is over as well, but the known job id means the create was answered, so that flag
  // isn't consulted.
  EXPECT_EQ(late["answered"].reason, "provider_result_pending");
  EXPECT_EQ(late["answered"].regenerate, "blocked");
  // Cancellation is decided before the window is looked at, so the passing of time changes nothing
  // here.
  EXPECT_EQ(late["cancelled"].reason, "cancelled_result_unconfirmed");
}

// Two sizes are compared because one statement per task would show only as the page grows.
TEST_F(OutcomeFactsTest, APageIsReadInOneStatementWhateverItsSize) {
  for (int n : {3, 40}) {
    std::vector<model::Task> tasks;
    for (int i = 0; i < n; ++i) {
      // The page size is part of the id, so the second round's rows don't collide with the
      // first's.
      const std::string id = "p" + std::to_string(n) + "-" + std::to_string(i);
      tasks.push_back(Ended(id));
      Attempt(id, 2, 1, "accepted");
      // Accepted replies alternate, which lets the checks below catch evidence handed to the wrong
      // task.
      Submission(id, id + "-r2-a1", "u1", i % 2 == 0);
      Receipt(id);
    }
    // Started after the rows are written, so that just the reading of the facts is counted.
    repository::StatementRecorder recorder(*db_, "");
    const auto facts = OutcomeFactsForTasks(repo_, tasks, "请求尚未提交");
    EXPECT_EQ(recorder.statements().size(), 1u) << n << " tasks";
    EXPECT_TRUE(facts.at(tasks[0].id).image_response_accepted);
    EXPECT_FALSE(facts.at(tasks[1].id).image_response_accepted);
  }
  // Neither task has ended, so there is no id to look up and the read is skipped altogether. The
  // tasks needn't be stored for that.
  std::vector<model::Task> live = {NewTask("l1", "running"), NewTask("l2", "succeeded")};
  repository::StatementRecorder recorder(*db_, "");
  (void)OutcomeFactsForTasks(repo_, live, "请求尚未提交");
  EXPECT_TRUE(recorder.statements().empty());
}

TEST_F(OutcomeFactsTest, AnUnreadableEvidenceStoreMarksEveryTaskAndShowsEndedOnesRetrievable) {
  std::vector<model::Task> tasks = {Ended("failed"), NewTask("running", "running"),
                                    NewTask("done", "succeeded"), Ended("cancelled", "cancelled")};
  // Takes away a table the evidence is read from, which makes the batch read fail as a whole.
  Exec("DROP TABLE route_attempts");
  const auto facts = OutcomeFactsForTasks(repo_, tasks, "请求尚未提交");
  // The flag covers the batch, so even the running and the succeeded task carry it.
  for (const model::Task& t : tasks) EXPECT_TRUE(facts.at(t.id).unreadable) << t.id;

  auto outcome = [&](const model::Task& t, std::string_view state) {
    return ComputeOutcome(t, state, facts.at(t.id));
  };
  EXPECT_EQ(outcome(tasks[0], kResultFailedRetryable).reason, "evidence_unavailable");
  EXPECT_EQ(outcome(tasks[0], kResultFailedRetryable).regenerate, "blocked");
  // The status is checked before the evidence, so a running or succeeded task shows its usual
  // outcome in spite of the flag.
  EXPECT_EQ(outcome(tasks[1], kResultNotAvailable).reason, "task_running");
  EXPECT_EQ(outcome(tasks[2], kResultReady).reason, "result_ready");
  // Unreadable evidence comes before the handling of cancelled tasks, so this one is "retrievable"
  // too and not "failed".
  EXPECT_EQ(outcome(tasks[3], kResultNotAvailable).phase, "retrievable");
}

}  // namespace
}  // namespace zolvex::task
