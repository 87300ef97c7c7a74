/*
 * Tests the managed media port against a real repository and, from ManagedSubmissionTest on,
 * against a fake managed service that counts the requests it gets. All tests work on task T1 and
 * attempt A1 of user u1. Many change rows directly with SQL to set an age or a state, then check
 * both the returned decision and what is stored or sent. Contexts carry a snapshot of the task, so
 * a test that changes the row builds a new context afterwards.
 */
#include "tasks/mediaattempt/managed_media_port.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "base/testing/fake_managed_service.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/image_replay.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/task_completion.h"
#include "tasks/managed/media_client.h"
#include "tasks/mediaattempt/media_attempt_test_support.h"

namespace zolvex::mediaattempt {
namespace {

// Holds a port over the base fixture's service and repository, with helpers that read rows back
// from the database, so that expectations see what was stored and not what was passed in.
class ManagedMediaPortTest : public MediaAttemptTest {
 protected:
  void SetUp() override {
    MediaAttemptTest::SetUp();
    // The base SetUp has to run first, since the port takes its service and repository. No codec
    // is given here, so tests that keep sealed creates use another port.
    port_ = std::make_unique<ManagedMediaPort>(service_.get(), repo_, Logger());
  }
  // Writes the submission row directly, without freezing a request. That is enough for Sent and
  // Project, which need the row's counters and settlement but never open its request.
  void Submission(int send_count) {
    model::ImageSubmission s;
    s.attempt_id = "A1";
    s.task_id = "T1";
    s.user_id = "u1";
    s.request_cipher = "sealed";
    s.send_count = send_count;
    ASSERT_TRUE(repository::CreateImageSubmission(repo_, s));
  }
  model::ImageSubmission Stored() {
    auto s = repository::ImageSubmission(repo_, "A1", "T1", "u1");
    EXPECT_TRUE(s) << s.error().Text();
    // The expectation above does not stop the test, so a failed read returns an empty submission
    // instead of dereferencing a missing one.
    return s ? *s : model::ImageSubmission{};
  }
  model::Task Row() { return *repository::Task(repo_, "T1"); }
  void Project(const std::string& answer) {
    port_->Project(CallContext(), generation::JsonMap(boost::json::parse(answer).as_object()));
  }

  std::unique_ptr<ManagedMediaPort> port_;
};

TEST_F(ManagedMediaPortTest, SentReadsTheAttemptsSubmission) {
  auto none = port_->Sent(CallContext());
  ASSERT_TRUE(none) << none.error().Text();
  // A missing row is an answer, not an error: the same call turns true below once a row with a
  // send count of 1 exists.
  EXPECT_FALSE(*none);
  Submission(1);
  auto sent = port_->Sent(CallContext());
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_TRUE(*sent);
  // Without a task and attempt there is nothing to ask about.
  auto orphan = port_->Sent(Context::Background());
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().Is(generation::kErrImageReplayOwnerMissing));
}

// A create of the older managed endpoints is kept, sealed, for its attempt
// before it first leaves; from then on only the kept bytes go, and only
// under the path and key they were kept with.
TEST_F(ManagedMediaPortTest, AnOlderEndpointCreateIsKeptSealedAndSentOnlyAsKept) {
  // This port gets a codec on the test directory, because the test looks at the sealed form of the
  // row.
  ManagedMediaPort port(service_.get(), repo_, Logger(),
                        localcrypto::TaskCodec{dir_.path().string()});
  const Context ctx = CallContext();
  constexpr char kPath[] = "/video-subtitle-erase/tasks";
  auto none = port.LegacyCreateKept(ctx);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(*none);

  const std::string first = R"({"model":"m","video_url":"https://storage.example/one"})";
  auto sent = port.KeepLegacyCreate(ctx, kPath, "key-1", first);
  ASSERT_TRUE(sent) << sent.error().Text();
  // On the first call the body has gone through sealing and opening, and must come back byte for
  // byte.
  EXPECT_EQ(*sent, first);
  auto kept = port.LegacyCreateKept(ctx);
  ASSERT_TRUE(kept && *kept);
  auto row = repository::ManagedLegacyCreate(repo_, "A1", "T1");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_TRUE(row->request_cipher.starts_with("enc:")) << row->request_cipher;
  // The address inside the body must not be readable in the stored row.
  EXPECT_EQ(row->request_cipher.find("storage.example"), std::string::npos);

  // A body built anew after a restart (a fresh upload, a new address): the
  // kept bytes go instead.
  auto again =
      port.KeepLegacyCreate(ctx, kPath, "key-1", R"({"model":"m","video_url":"https://two"})");
  ASSERT_TRUE(again) << again.error().Text();
  // The second body is dropped without an error: the caller learns what to send only from the
  // returned text.
  EXPECT_EQ(*again, first);
  // Under another key or path nothing goes.
  EXPECT_FALSE(port.KeepLegacyCreate(ctx, kPath, "key-2", first));
  // The path differs while key and body agree, so the path alone is enough to refuse.
  EXPECT_FALSE(port.KeepLegacyCreate(ctx, "/media-upscale/tasks", "key-1", first));
  // Without a task and attempt nothing is kept, and nothing goes.
  EXPECT_FALSE(port.KeepLegacyCreate(Context::Background(), kPath, "key-1", first));
}

// Header and body agree on the key "key-1" and the protocol is set, but that does not let the
// request go: Begin has to end with an error, not with false, which would mean "send".
TEST_F(ManagedMediaPortTest, AManagedRequestIsNeverSentUnfrozen) {
  outbound::HttpRequest r;
  r.method = "POST";
  r.url = "https://managed.example/v1/media/tasks";
  r.headers.Set("X-NoltAPI-Media-Protocol", "managed-media-v1");
  r.headers.Set("Idempotency-Key", "key-1");
  r.body = R"({"task_ref":"key-1","media_type":"video"})";
  Exec("UPDATE tasks SET input_json = ? WHERE id = 'T1'",
       {std::string(R"({"config":{"credentialRef":"zolvex"}})")});
  Context ctx = CallContext();
  // The context is given the task as read after the update, so Begin sees the new input.
  ctx = generation::WithTaskContext(ctx, Row());
  auto begun = port_->Begin(ctx, r);
  ASSERT_FALSE(begun) << "a managed submission was let go without its frozen row";
  // The refusal leaves no row behind either, so Sent would still answer false for this attempt.
  EXPECT_FALSE(repository::ImageSubmission(repo_, "A1", "T1", "u1"));
}

TEST_F(ManagedMediaPortTest, AnswersBecomeTheTasksSettlementAndStage) {
  // Project records a settlement on the attempt's submission, so the row has to exist before any
  // answer arrives.
  Submission(1);
  Exec("UPDATE tasks SET stage = ? WHERE id = 'T1'", {std::string(kStageConnectingUpstream)});

  // An image answer: the job id, the billing state and its deadline only.
  Project(R"({"task_ref":"k","media_type":"image","status":"queued","task_id":" job-9 ",)"
          R"("billing_state":"reserved","usage_state":"pending","reconcile_deadline":1800000000})");
  model::Task t = Row();
  // The answer's " job-9 " is stored without its surrounding spaces.
  EXPECT_EQ(t.image_job_id, "job-9");
  EXPECT_EQ(t.stage, "图片生成中");
  EXPECT_EQ(t.nolt_billing_state.value_or(""), "reserved");
  // The image answer did carry a usage state, "pending", but that is written only for other media
  // types.
  EXPECT_FALSE(t.nolt_usage_state.has_value());
  EXPECT_EQ(t.nolt_reconcile_deadline.value_or(""), "2027-01-15T08:00:00Z");
  // A reserved amount is no final charge, so no quota is settled yet.
  EXPECT_FALSE(Stored().settled_quota.has_value());

  // Only exactly "settled" or "refunded" records the charge.
  Project(R"({"media_type":"video","status":"in_progress","billing_state":"Settled",)"
          R"("charged_quota":5})");
  // The capital S in "Settled" is enough to keep the charge of 5 out.
  EXPECT_FALSE(Stored().settled_quota.has_value());
  // The stage moved on already: a later answer leaves it.
  EXPECT_EQ(Row().stage, "图片生成中");

  Project(R"({"media_type":"video","status":"completed","billing_state":"settled",)"
          R"("usage_state":"Settled","charged_quota":0})");
  // Zero is a real settled charge and differs from an empty field, which would mean that nothing
  // was recorded.
  EXPECT_EQ(Stored().settled_quota, 0);
  t = Row();
  EXPECT_EQ(t.nolt_billing_state.value_or(""), "settled");
  // The usage state came as "Settled" and is stored in lower case, while the billing state that
  // guards the charge is compared exactly as sent.
  EXPECT_EQ(t.nolt_usage_state.value_or(""), "settled");
  // The later answers carry no deadline, and that clears the 2027 date the first one wrote.
  EXPECT_FALSE(t.nolt_reconcile_deadline.has_value());
}

// A deadline beyond what a time point can name is kept at the range's end
// rather than wrapping to an unrelated date.
TEST_F(ManagedMediaPortTest, AFarOffReconcileDeadlineIsHeldAtTheRangesEnd) {
  for (auto [seconds, want] : {std::pair{"99999999999", "2262-04-11T23:47:16Z"},
                               std::pair{"-99999999999", "1677-09-21T00:12:43Z"}}) {
    Project(std::string(R"({"media_type":"image","status":"queued","reconcile_deadline":)") +
            seconds + "}");
    EXPECT_EQ(Row().nolt_reconcile_deadline.value_or(""), want) << seconds;
  }
}

// A managed video task of the fixture's attempt, its submissions going to
// the fake managed service.
class ManagedSubmissionTest : public ManagedMediaPortTest {
 protected:
  void SetUp() override {
    ManagedMediaPortTest::SetUp();
    Exec("UPDATE tasks SET input_json = ? WHERE id = 'T1'",
         {std::string(R"({"mode":"video","prompt":"waves","config":{"credentialRef":"zolvex"}})")});
  }
  // Built from the task and attempt ids alone, so each run of the attempt names the same
  // submission and can query it after a restart.
  std::string Key() const { return SubmissionKey("T1", "A1"); }
  // Tests vary the reference link to play a run that uploaded its files again; the rest of the
  // body stays the same, so a changed link shows which body was sent.
  std::string Body(std::string_view ref, std::string_view type, std::string_view link) const {
    boost::json::object reference{{"kind", "image"}, {"role", "first_frame"}, {"url", link}};
    boost::json::object input{{"prompt", "waves"},
                              {"references", boost::json::array{std::move(reference)}}};
    boost::json::object body{
        {"task_ref", ref}, {"media_type", type}, {"model", "video-1"}, {"operation", "generate"}};
    body["input"] = std::move(input);
    return boost::json::serialize(body);
  }
  // The header carries the right key whatever the body says, so a test can pass a body that
  // disagrees with it.
  outbound::HttpRequest ManagedRequest(std::string body) const {
    outbound::HttpRequest r;
    r.method = "POST";
    r.url = managed_.Origin() + "/v1/media/tasks";
    r.headers.Set("Authorization", "Bearer sk-managed-7");
    r.headers.Set("X-NoltAPI-Media-Protocol", "managed-media-v1");
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Idempotency-Key", Key());
    r.body = std::move(body);
    return r;
  }
  // The task's call: the stored task, the managed client and the test
  // origin of the managed service.
  Context Managed() {
    // The runtime points the service address at the fake server, so that requests built from this
    // context stay inside the test.
    generation::CallRuntime runtime;
    runtime.endpoints.zolvex_video_base_url = managed_.Origin();
    Context ctx = generation::WithRuntime(CallContext(), runtime);
    ctx = generation::WithMediaClientFactory(ctx, managed::MediaClientFactoryFor());
    // Row() is read at each call. Contexts made after an Exec therefore carry the changed task,
    // while one made earlier keeps the old state.
    return generation::WithTaskContext(ctx, Row());
  }
  // The submission sent once, `age` ago.
  std::string SentSubmission(Duration age) {
    outbound::HttpRequest r = ManagedRequest(Body(Key(), "video", "https://cdn.example/a.png"));
    auto begun = port_->Begin(Managed(), r);
    // Begin must return false here, which means that this call won the claim. The check is an
    // EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(begun && !*begun) << (begun ? "already sent" : begun.error().Text());
    Exec("UPDATE image_submissions SET created_at = ?", {clock_.Now() - age});
    return r.body;
  }
  // Counts creates on the managed endpoint only; those on the older endpoints have their own
  // route.
  size_t Posts() const { return managed_.Requests("POST /v1/media/tasks").size(); }

  testing::FakeManagedService managed_;
};

// The first three bodies fail on their own: a foreign key, an unsupported type and text that is
// not JSON. The fourth is well formed, but says "image" for a task whose input says video, and
// gets a different message.
TEST_F(ManagedSubmissionTest, FreezingChecksTheBodyAgainstTheKeyAndTheTask) {
  struct Case {
    std::string body;
    std::string message;
  };
  for (const Case& c :
       {Case{Body("other-key", "video", "https://cdn.example/a.png"),
             "媒体请求的持久化身份或类型无效"},
        Case{Body(Key(), "text", "https://cdn.example/a.png"), "媒体请求的持久化身份或类型无效"},
        Case{"not json", "媒体请求的持久化身份或类型无效"},
        Case{Body(Key(), "image", "https://cdn.example/a.png"), "媒体请求与原始任务类型不一致"}}) {
    outbound::HttpRequest r = ManagedRequest(c.body);
    auto begun = port_->Begin(Managed(), r);
    ASSERT_FALSE(begun) << c.body;
    EXPECT_EQ(begun.error().Text(), c.message) << c.body;
    // Nothing may be frozen on a refusal. A row left by one case would also be found by the next,
    // as all of them use the same attempt.
    EXPECT_FALSE(repository::ImageSubmission(repo_, "A1", "T1", "u1"));
  }
}

TEST_F(ManagedSubmissionTest, ARunStartedAgainSendsTheBodyFrozenTheFirstTime) {
  // The first run froze its submission and stopped before the send claim.
  const std::string first = Body(Key(), "video", "https://cdn.example/first.png");
  // Preparing without Begin freezes the request but claims nothing, which is the state a run
  // leaves when it stops between the two steps.
  auto frozen = service_->PrepareImageSubmission(Managed(), ManagedRequest(first));
  ASSERT_TRUE(frozen && frozen->durable) << (frozen ? "not durable" : frozen.error().Text());
  EXPECT_EQ(frozen->submission.send_count, 0);
  auto sent = port_->Sent(Managed());
  ASSERT_TRUE(sent);
  // A frozen row alone does not count as sent, so the next run is still free to claim it.
  EXPECT_FALSE(*sent);

  // The run again uploaded its references to new links; what leaves is
  // what was frozen.
  outbound::HttpRequest again =
      ManagedRequest(Body(Key(), "video", "https://cdn.example/second.png"));
  auto begun = port_->Begin(Managed(), again);
  ASSERT_TRUE(begun) << begun.error().Text();
  EXPECT_FALSE(*begun);
  // Begin replaced the body in the caller's request: it came in with second.png and leaves with
  // first.png.
  EXPECT_EQ(again.body, first);
  model::ImageSubmission row = Stored();
  // The claim raised the count from 0 to 1, although no request has reached the service.
  EXPECT_EQ(row.send_count, 1);
  auto wire = service_->ImageSubmissionWire(row);
  ASSERT_TRUE(wire) << wire.error().Text();
  EXPECT_EQ(wire->replay_protocol, "managed-media-v1");
  EXPECT_EQ(wire->media_type, "video");
  // The query copy keeps everything to ask with, but not the body.
  ASSERT_FALSE(row.query_cipher.empty());
  // The query copy has to hold the credential in order to ask later, so the check is that it
  // cannot be read there in plain text.
  EXPECT_EQ(row.query_cipher.find("sk-managed-7"), std::string::npos);
  EXPECT_TRUE(service_->IsManagedImageSubmission(row, Row()));

  // From now on nothing sends it again.
  outbound::HttpRequest third =
      ManagedRequest(Body(Key(), "video", "https://cdn.example/third.png"));
  auto after = port_->Begin(Managed(), third);
  ASSERT_TRUE(after) << after.error().Text();
  // True tells the caller to wait on the task reference. The count below stays at 1, so this call
  // made no second claim.
  EXPECT_TRUE(*after);
  EXPECT_EQ(Stored().send_count, 1);
  sent = port_->Sent(Managed());
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
}

TEST_F(ManagedSubmissionTest, ARunKilledAfterItsSendClaimIsNeverSentAgain) {
  // The first run claimed its send in the database and died before any
  // answer; the run started again only waits for the task.
  SentSubmission(std::chrono::minutes(5));
  // The route ends in the submission key, not in a job id: the run that died never learned one.
  const std::string query = "GET /v1/media/tasks/" + Key();
  managed_.Script(query, {testing::ManagedAnswer::Json(
                             200, R"({"task_ref":")" + Key() +
                                      R"(","media_type":"video","status":"completed",)"
                                      R"("outputs":[{"kind":"video","url":")" +
                                      managed_.Origin() + R"(/out/v.mp4"}]})")});
  generation::MediaClientSettings settings;
  settings.base_url = managed_.Origin();
  settings.api_key = "sk-managed-7";
  settings.allow_http_test = true;
  // The port is the client's only way to know about the earlier run. Through it Execute learns
  // that the submission has left already.
  settings.state = service_->ManagedPort();
  managed::MediaClient again(std::move(settings));
  generation::MediaRequest request;
  request.task_ref = Key();
  request.media_type = "video";
  request.model = "video-1";
  request.operation = "generate";
  request.prompt = "waves";
  auto result = again.Execute(Managed(), {}, request);
  ASSERT_TRUE(result) << result.error().Text();
  // No create and no model listing: with the send already claimed, Execute goes straight to the
  // single status query.
  EXPECT_EQ(Posts(), 0u);
  EXPECT_TRUE(managed_.Requests("GET /v1/models").empty());
  EXPECT_EQ(managed_.Requests(query).size(), 1u);
  EXPECT_EQ(Stored().send_count, 1);
}

// An image upscale whose job completed with a video: the one completed
// answer settles the task. Parking it for recovery would ask the service
// again every pass and hear the same answer for ever.
TEST_F(ManagedSubmissionTest, AWrongKindUpscaleResultEndsTheTaskAfterOneQuery) {
  // The task has to become an image upscale before Begin, because freezing compares the request's
  // type with the task.
  Exec("UPDATE tasks SET input_json = ? WHERE id = 'T1'",
       {std::string(R"({"mode":"image","prompt":"超分","config":{"credentialRef":"zolvex"},)"
                    R"("upscale":{"factor":2}})")});
  outbound::HttpRequest r = ManagedRequest(R"({"task_ref":")" + Key() +
                                           R"(","media_type":"upscale","model":"up-1",)"
                                           R"("operation":"upscale","input":{"prompt":""}})");
  auto begun = port_->Begin(Managed(), r);
  ASSERT_TRUE(begun && !*begun) << (begun ? "already sent" : begun.error().Text());
  const std::string query = "GET /v1/media/tasks/" + Key();
  managed_.Script(query, {testing::ManagedAnswer::Json(
                             200, R"({"task_ref":")" + Key() +
                                      R"(","media_type":"upscale","status":"completed",)"
                                      R"("task_id":"job-5","outputs":[{"kind":"video","url":")" +
                                      managed_.Origin() + R"(/out/v.mp4"}]})")});
  generation::MediaClientSettings settings;
  settings.base_url = managed_.Origin();
  settings.api_key = "sk-managed-7";
  settings.allow_http_test = true;
  settings.state = service_->ManagedPort();
  // The job reports an output of kind "video" where "image" is expected. That mismatch is what
  // makes a completed answer fail here.
  settings.expected_output_kind = "image";
  managed::MediaClient client(std::move(settings));
  generation::MediaRequest request;
  request.task_ref = Key();
  request.media_type = "upscale";
  request.model = "up-1";
  request.operation = "upscale";
  Context ctx = Managed();
  generation::CallRuntime runtime = generation::RuntimeFromContext(ctx).first;
  // The runtime from Managed() names no port, so it is taken out of the context, given the
  // service's port and put back before the call.
  runtime.managed_media = service_->ManagedPort();
  ctx = generation::WithRuntime(ctx, runtime);
  auto result = generation::ExecuteManagedMedia(ctx, client, {}, request);
  ASSERT_FALSE(result);
  const Error& err = result.error();
  EXPECT_EQ(err.Text(), "超分结果与原素材类型不一致");
  // The service did answer, so the failure must not be classed as an unknown submission, which
  // would call for further queries.
  EXPECT_EQ(err.As<failure::SubmissionUnknownError>(), nullptr);
  EXPECT_TRUE(ImageTaskEnded(err));
  // Both decisions are checked, since the task has to count as ended and must also not be handed
  // to recovery.
  EXPECT_FALSE(service_->ShouldDeferImageRecovery(err, false, Row()));
  EXPECT_EQ(managed_.Requests(query).size(), 1u);
  EXPECT_EQ(Posts(), 0u);
}

TEST_F(ManagedSubmissionTest, TheQueryIsRebuiltFromTheFrozenRequestAlone) {
  SentSubmission(std::chrono::hours(1));
  // Nothing of the original request is passed in: address, key, type and credential all come from
  // the stored row.
  ManagedQueryOutcome q = service_->ManagedTaskQuery(Managed(), Stored(), Row());
  ASSERT_FALSE(q.err) << q.err->Text();
  ASSERT_TRUE(q.managed);
  ASSERT_TRUE(q.query);
  EXPECT_EQ(q.query->key, Key());
  EXPECT_EQ(q.query->kind, "video");
  EXPECT_FALSE(q.query->legacy);
  EXPECT_EQ(q.query->client->Settings().base_url, managed_.Origin() + "/v1");
  // The credential was frozen as part of an Authorization header; the query client gets it without
  // the "Bearer " prefix, and the request below carries the full header again.
  EXPECT_EQ(q.query->client->Settings().api_key, "sk-managed-7");

  const std::string route = "GET /v1/media/tasks/" + Key();
  managed_.Script(route, {testing::ManagedAnswer::Json(
                             200, R"({"task_ref":")" + Key() +
                                      R"(","media_type":"video","status":"in_progress",)"
                                      R"("task_id":"job-77","usage_state":"reserved"})")});
  // The rebuilt client is also wired to the port, so asking is enough to update the task; the test
  // calls no Project itself.
  auto asked = q.query->client->QueryTask(Managed(), q.query->key, q.query->kind);
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(asked->status, "in_progress");
  // The answer reached the task through the projection.
  EXPECT_EQ(Row().image_job_id, "job-77");
  EXPECT_EQ(Row().nolt_usage_state.value_or(""), "reserved");
  EXPECT_EQ(managed_.Requests(route).at(0).Header("Authorization"), "Bearer sk-managed-7");

  // An ordinary image row is no managed query.
  Exec("UPDATE tasks SET input_json = '{}' WHERE id = 'T1'");
  // The managed row is removed first, so that the attempt can hold an ordinary image submission
  // instead.
  Exec("DELETE FROM image_submissions");
  ASSERT_TRUE(Freeze(ImageRequest()));
  // This variant is given only the task and finds the submission itself. For an ordinary row it
  // reports neither a query nor an error, so the caller can tell "not managed" from "failed".
  ManagedQueryOutcome plain = service_->ManagedTaskRecoveryQuery(Managed(), Row());
  EXPECT_FALSE(plain.managed);
  EXPECT_FALSE(plain.query);
  EXPECT_FALSE(plain.err);
}

// The last argument of ResolveMissingManagedSubmission says whether the user asked. An empty
// outcome without resubmission means that nothing was decided and nothing was sent.
TEST_F(ManagedSubmissionTest, ALostSubmissionIsSentAgainOnlyOnTheUsersRequest) {
  const std::string frozen = SentSubmission(std::chrono::hours(2));
  auto automatic = service_->ResolveMissingManagedSubmission(Managed(), Row(), false);
  ASSERT_TRUE(automatic) << automatic.error().Text();
  EXPECT_TRUE(automatic->outcome.empty());
  EXPECT_FALSE(automatic->resubmitted);
  EXPECT_EQ(Posts(), 0u);

  const std::string queued =
      R"({"task_ref":")" + Key() + R"(","media_type":"video","status":"queued"})";
  const std::string failed =
      R"({"task_ref":")" + Key() + R"(","media_type":"video","status":"failed"})";
  struct Case {
    testing::ManagedAnswer answer;
    std::string outcome;  // "" with resubmitted, or "error"
    bool resubmitted = false;
  };
  // Status alone does not decide: a 200 can mean running again or failed, and a 409 is final only
  // with the conflict code. A busy or rate-limited service gives an error and no outcome, so the
  // submission is not written off.
  const std::vector<Case> cases = {
      {testing::ManagedAnswer::Json(200, queued), "", true},
      {testing::ManagedAnswer::Json(200, failed), "no_result"},
      {testing::ManagedAnswer::Json(409, R"({"error":{"code":"idempotency_conflict"}})"),
       "unrecoverable"},
      {testing::ManagedAnswer::Json(409, R"({"error":{"code":"busy"}})"), "error"},
      {testing::ManagedAnswer::Json(429, R"({"error":{"message":"slow down"}})"), "error"},
      {testing::ManagedAnswer::Json(413, R"({"error":{"message":"too big"}})"), "no_result"},
      {testing::ManagedAnswer::Json(404, R"({"error":{"message":"gone"}})"), "unrecoverable"},
  };
  size_t posts = 0;
  // All cases run on the same frozen row, so each also shows that the resend before it did not use
  // the row up.
  for (const Case& c : cases) {
    managed_.Script("POST /v1/media/tasks", {c.answer});
    auto decided = service_->ResolveMissingManagedSubmission(Managed(), Row(), true);
    ++posts;
    // Exactly one create per decision: a repeat inside the call, for example after the 429, would
    // show here.
    ASSERT_EQ(Posts(), posts) << c.answer.status;
    if (c.outcome == "error") {
      EXPECT_FALSE(decided) << c.answer.status;
      continue;
    }
    ASSERT_TRUE(decided) << c.answer.status << " " << decided.error().Text();
    EXPECT_EQ(decided->outcome, c.outcome) << c.answer.status;
    EXPECT_EQ(decided->resubmitted, c.resubmitted) << c.answer.status;
  }
  // Every resend is the frozen request under its own key.
  for (const auto& post : managed_.Requests("POST /v1/media/tasks")) {
    EXPECT_EQ(post.Header("Idempotency-Key"), Key());
    EXPECT_EQ(post.Header("Authorization"), "Bearer sk-managed-7");
    // The body equals what SentSubmission returned, byte for byte, for each of the seven posts.
    EXPECT_EQ(post.body, frozen);
  }

  // A day later it can no longer be sent: the request is concluded lost.
  Exec("UPDATE image_submissions SET created_at = ?", {clock_.Now() - std::chrono::hours(23)});
  auto late = service_->ResolveMissingManagedSubmission(Managed(), Row(), true);
  ASSERT_TRUE(late) << late.error().Text();
  // At 2 hours the row could still be resent; at 23 hours it is given up, and the post count stays
  // where the loop left it.
  EXPECT_EQ(late->outcome, "unrecoverable");
  EXPECT_EQ(Posts(), posts);
  // A task the service answered about before is not lost.
  Exec("UPDATE tasks SET nolt_billing_state = 'reserved' WHERE id = 'T1'");
  auto answered = service_->ResolveMissingManagedSubmission(Managed(), Row(), true);
  ASSERT_TRUE(answered) << answered.error().Text();
  // The row is still 23 hours old, so only the stored billing state turns "unrecoverable" into no
  // decision.
  EXPECT_TRUE(answered->outcome.empty());
}

// A create of the older endpoints that left and brought no job id back is
// sent again only through the user's resend: exactly its kept bytes under
// its kept key, within 23 hours of keeping it, and only while the task
// knows no job.
TEST_F(ManagedSubmissionTest, AnUnansweredOlderEndpointCreateIsResentOnlyAsKeptWithinItsWindow) {
  constexpr char kPath[] = "/media-upscale/tasks";
  constexpr char kCreate[] = "POST /v1/media-upscale/tasks";
  generation::Config config;
  config.base_url = managed_.Origin() + "/v1";
  config.api_key = "sk-managed-7";
  // Reads the task again on each call, so each check reflects the SQL run just before it. The
  // result is the time the create was kept, or nothing if there is none to resend.
  auto unanswered = [&] {
    auto got = service_->UnansweredLegacyCreate(Context::Background(), Row());
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : std::nullopt;
  };
  EXPECT_EQ(unanswered(), std::nullopt);
  const std::string body =
      R"({"model":"topaz-proteus","upscale_factor":2,"video_url":"https://s/1"})";
  // Kept through the service's own port and not port_, since the service has to open the row again
  // for the resend.
  ASSERT_TRUE(service_->ManagedPort()->KeepLegacyCreate(CallContext(), kPath, Key(), body));
  // Kept, but it never left: nothing to resend.
  EXPECT_EQ(unanswered(), std::nullopt);
  // The attempt's dispatch state is what separates a create that was only kept from one that left
  // without an answer.
  Exec("UPDATE route_attempts SET dispatch_state = 'submission_unknown' WHERE id = 'A1'");
  EXPECT_EQ(unanswered(), clock_.Now());

  managed_.Script(kCreate, {testing::ManagedAnswer::Json(200, R"({"task_id":"u9"})")});
  auto job = service_->ResendLegacyCreate(Managed(), Row(), config);
  ASSERT_TRUE(job) << job.error().Text();
  EXPECT_EQ(*job, "u9");
  auto posts = managed_.Requests(kCreate);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, body);
  EXPECT_EQ(posts[0].Header("Idempotency-Key"), Key());
  EXPECT_EQ(posts[0].Header("Authorization"), "Bearer sk-managed-7");
  // The older endpoints are called without the managed protocol header, unlike the requests built
  // by ManagedRequest.
  EXPECT_EQ(posts[0].Header("X-NoltAPI-Media-Protocol"), "");

  // An answer without a usable job id is no job.
  managed_.Script(kCreate, {testing::ManagedAnswer::Json(200, R"({"task_id":"../u9"})")});
  // The first resend returned "u9" but did not store it on the task, so this second one is still
  // allowed and reaches the service. "../u9" is refused because it is not a plain id.
  auto bad = service_->ResendLegacyCreate(Managed(), Row(), config);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "超分任务 ID 无效");

  // Once the task knows its job, or a day after keeping, nothing goes.
  const size_t sent = managed_.Requests(kCreate).size();
  Exec("UPDATE tasks SET provider_request_id = 'u9' WHERE id = 'T1'");
  EXPECT_EQ(unanswered(), std::nullopt);
  auto known = service_->ResendLegacyCreate(Managed(), Row(), config);
  ASSERT_FALSE(known);
  // The resend checks the task itself and does not rely on the caller having asked
  // UnansweredLegacyCreate first.
  EXPECT_TRUE(known.error().Is(kErrNoUnansweredCreate)) << known.error().Text();
  // The job id is cleared again so that only the age can cause the next refusal, which has its own
  // error.
  Exec("UPDATE tasks SET provider_request_id = '' WHERE id = 'T1'");
  // Exactly 23 hours already counts as too late: the end of the window is not part of it.
  Exec("UPDATE managed_legacy_creates SET created_at = ?", {clock_.Now() - std::chrono::hours(23)});
  auto late = service_->ResendLegacyCreate(Managed(), Row(), config);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrKeptCreateWindowOver)) << late.error().Text();
  EXPECT_EQ(managed_.Requests(kCreate).size(), sent);
}

TEST_F(ManagedSubmissionTest, ExpiryKeepsAQueryCopyOfEveryManagedRow) {
  // At 30 hours this row is past expiry, like the ordinary rows of 25 hours below, so one pass has
  // to treat both kinds.
  SentSubmission(std::chrono::hours(30));
  // A managed row frozen before query copies were kept.
  Exec("UPDATE image_submissions SET query_cipher = ''");
  // More expired rows of an ordinary image task than one batch holds.
  Exec(
      "INSERT INTO tasks (id, user_id, type, status, route_run, operation, input_json) VALUES "
      "('T2', 'u1', 'zadavu_image', 'failed', 1, '', '{}')");
  // Sealed with a codec on the same directory, so the expiry pass can open these rows and see that
  // their protocol is not the managed one.
  auto sealed = SealWireRequest(localcrypto::TaskCodec{dir_.path().string()},
                                WireRequest{.url = "https://img.example/v1/images/generations",
                                            .body = "{}",
                                            .replay_protocol = "idempotency-key-v1"});
  ASSERT_TRUE(sealed);
  for (int i = 0; i < 230; ++i) {
    model::ImageSubmission s;
    s.attempt_id = "old-" + std::to_string(i);
    s.task_id = "T2";
    s.user_id = "u1";
    s.request_cipher = *sealed;
    s.created_at = clock_.Now() - std::chrono::hours(25);
    ASSERT_TRUE(repository::CreateImageSubmission(repo_, s));
  }
  // A single call has to work through all 231 expired rows, going on after its first batch.
  ASSERT_TRUE(service_->ExpireImageSubmissionRequests(Context::Background()));
  auto left = repository::ExpiredImageSubmissionRequests(repo_);
  ASSERT_TRUE(left) << left.error().Text();
  EXPECT_TRUE(left->empty());
  model::ImageSubmission managed = Stored();
  EXPECT_FALSE(HoldsFrozenRequest(managed.request_cipher));
  // The copy was emptied above, so it must have been made during expiry, from the request before
  // that was dropped. In the other order there would be nothing left to build it from.
  ASSERT_FALSE(managed.query_cipher.empty());
  // The query still works from the copy alone.
  ManagedQueryOutcome q = service_->ManagedTaskQuery(Managed(), managed, Row());
  // With the frozen request gone, a wrong or partial copy would fail here and not only when a
  // user's task is recovered.
  ASSERT_FALSE(q.err) << q.err->Text();
  ASSERT_TRUE(q.query);
  EXPECT_EQ(q.query->key, Key());
  auto ordinary = repository::ImageSubmission(repo_, "old-7", "T2", "u1");
  ASSERT_TRUE(ordinary);
  // Ordinary rows lose their request without a copy, so the copy really depends on the row's
  // protocol.
  EXPECT_TRUE(ordinary->query_cipher.empty());
}

// Three tasks have a kind of their own, and it must hold against a different or empty answered
// type. The default tasks show the reverse: with no kind to go by, the answered type decides.
TEST(ManagedMediaStageTest, TheTaskKindWinsOverTheAnsweredType) {
  model::Task erase;
  // The input is left empty and does not parse, so the stage comes from the operation alone, with
  // no model name.
  erase.operation = "media.video.privacy_protect";
  EXPECT_EQ(ManagedMediaActiveStage("video", erase), "正在进行隐私打码");
  model::Task upscale;
  upscale.operation = "media.upscale.topaz";
  EXPECT_EQ(ManagedMediaActiveStage("video", upscale), "超分处理中");
  model::Task video;
  video.type = "zadavu_video";
  EXPECT_EQ(ManagedMediaActiveStage("", video), "视频生成中");
  EXPECT_EQ(ManagedMediaActiveStage("audio", model::Task{}), "音频生成中");
  EXPECT_EQ(ManagedMediaActiveStage("upscale", model::Task{}), "超分处理中");
  EXPECT_EQ(ManagedMediaActiveStage("image", model::Task{}), "图片生成中");
}

}  // namespace
}  // namespace zolvex::mediaattempt
