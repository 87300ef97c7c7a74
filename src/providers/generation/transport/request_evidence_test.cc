/*
 * Checks the recorder, the failure capture and the call-log safety net by their stored results.
 * The recorder tests make a context, record exchanges under it and read a snapshot; the capture
 * tests read the diagnostics left on a task. Both use a fixed start time, so durations and
 * timestamps are exact. The call-log tests run against a real test store with its own clock, and
 * their hooks keep a copy of each row and log line for comparison.
 */
#include "providers/generation/transport/request_evidence.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/time_text.h"
#include "providers/failure/errors.h"
#include "providers/generation/references/reference_upload.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "system/outbound/errors.h"

namespace zolvex::generation {
namespace {

// The path is appended to the host as it is, so it must begin with a slash. No body reader is set,
// which makes the expected request size the length of the body.
outbound::HttpRequest Request(std::string method, std::string path, std::string body = "") {
  outbound::HttpRequest r;
  r.method = std::move(method);
  r.url = "https://p.example" + path;
  r.body = std::move(body);
  return r;
}

Error HTTPFailure(int status, std::string body = "") {
  failure::HTTPError e;
  e.status_code = status;
  e.body = std::move(body);
  return failure::NewHTTPError(std::move(e));
}

// The quarter second shows that fractions survive formatting, as the captured_at check expects.
TimePoint T0() { return *ParseRfc3339("2026-12-15T10:00:00.25Z"); }

// Stands in for what the transport fills in before the evidence is finished. The start time is T0,
// so a test sets the duration through the `now` it passes.
model::TaskRequestEvidence Prefilled(bool dispatched = true, int status = 200) {
  model::TaskRequestEvidence e;
  e.dispatched = dispatched;
  e.transport_phase = "response";
  e.transport_route = "direct";
  e.http_status = status;
  e.started_at = FormatRfc3339(T0());
  return e;
}

TEST(RequestEvidenceTest, OperationAndOutcomePerExchange) {
  struct Case {
    std::string name;
    outbound::HttpRequest request;
    std::string body;
    std::optional<Error> err;
    model::TaskRequestEvidence pre;
    bool upload;
    std::string operation, outcome;
  };
  // Both errors are wrapped, so the outcome is right only if the check looks through the wrapper.
  Error deadline = Error::Wrap("send", kErrDeadlineExceeded);
  Error canceled = Error::Wrap("send", kErrCanceled);
  model::TaskRequestEvidence limited = Prefilled();
  // The sole case with an outcome set beforehand; it must outlast the "transport_error" that its
  // plain error would otherwise give.
  limited.outcome = "response_limit";
  // The deadline and cancel rows pin the precedence: an unsent deadline is "not_dispatched", a
  // sent one "timeout", and an unsent cancel remains "cancelled". The upload row uses an image
  // edit path to show that the upload stage wins over the URL.
  std::vector<Case> cases = {
      {"edit", Request("POST", "/v1/images/edits", "12345"), "{}", std::nullopt, Prefilled(), false,
       "image_edit", "response_received"},
      {"generate", Request("POST", "/v1/images/generations"), "{}", std::nullopt, Prefilled(),
       false, "image_generate", "response_received"},
      {"poll", Request("GET", "/v1/tasks/1"), "{}", std::nullopt, Prefilled(), false,
       "query_or_download", "response_received"},
      {"submit", Request("POST", "/v1/videos"), "{}", std::nullopt, Prefilled(), false, "submit",
       "response_received"},
      {"delete", Request("DELETE", "/v1/tasks/1"), "{}", std::nullopt, Prefilled(), false, "other",
       "response_received"},
      {"upload", Request("POST", "/v1/images/edits"), "{}", std::nullopt, Prefilled(), true,
       "reference_put", "response_received"},
      {"not dispatched deadline", Request("POST", "/v1/videos"), "", deadline, Prefilled(false, 0),
       false, "submit", "not_dispatched"},
      {"dispatched deadline", Request("POST", "/v1/videos"), "", deadline, Prefilled(true, 0),
       false, "submit", "timeout"},
      {"cancelled", Request("POST", "/v1/videos"), "", canceled, Prefilled(false, 0), false,
       "submit", "cancelled"},
      {"http", Request("POST", "/v1/videos"), "",
       HTTPFailure(429, R"({"error":{"message":"busy"}})"), Prefilled(true, 429), false, "submit",
       "http_error"},
      {"transport", Request("GET", "/v1/tasks/1"), "", Error::New("connection reset"),
       Prefilled(true, 0), false, "query_or_download", "transport_error"},
      {"business", Request("POST", "/v1/videos"),
       R"({"success":false,"message":"余额不足 quota exhausted"})", std::nullopt, Prefilled(),
       false, "submit", "business_error"},
      {"limit", Request("GET", "/v1/tasks/1"), "", Error::New("上游响应超过 64MB 限制"), limited,
       false, "query_or_download", "response_limit"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder per case, so the snapshot below must hold exactly one request.
    auto [ctx, recorder] = WithTaskRequestEvidence(Context::Background());
    if (c.upload) {
      failure::ReferenceUploadMeta meta;
      meta.kind = "image";
      meta.stage = "put";
      meta.attempt = 2;
      // The upload details go into a child of the recorder's context, so both values are found in
      // one lookup chain.
      ctx = WithReferenceUploadMeta(ctx, meta);
    }
    // Started at 10:00:00.25 and ended at 10:00:01.75, which gives the 1500 ms expected below.
    RecordTaskRequestEvidence(ctx, c.request, c.body, c.err, c.pre,
                              T0() + std::chrono::milliseconds(1500));
    auto snap = recorder->Snapshot(false);
    ASSERT_EQ(snap.requests.size(), 1u);
    const auto& e = snap.requests[0];
    EXPECT_EQ(e.operation, c.operation);
    EXPECT_EQ(e.outcome, c.outcome);
    EXPECT_EQ(e.duration_ms, 1500);
    // The "edit" row has a five-byte body; most others are empty and expect 0.
    EXPECT_EQ(e.request_bytes, static_cast<int64_t>(c.request.body.size()));
    EXPECT_EQ(snap.execution_result, "failed");
    if (c.upload) {
      // The attempt number comes from the upload details, as the pre-filled evidence sets none.
      EXPECT_EQ(e.attempt, 2);
      EXPECT_FALSE(e.summary.empty());
    }
    if (c.name == "business") {
      // The summary has to carry the provider's own message taken from the body.
      EXPECT_NE(e.summary.find("余额不足"), std::string::npos) << e.summary;
    }
  }
  // Without a recorder nothing is kept and nothing fails.
  RecordTaskRequestEvidence(Context::Background(), Request("GET", "/x"), "", std::nullopt,
                            Prefilled(), T0());
}

TEST(RequestEvidenceTest, NinthRequestDropsTheSecondAndSnapshotCarriesMeta) {
  auto [ctx, recorder] = WithTaskRequestEvidence(Context::Background());
  for (int i = 1; i <= 9; ++i) {
    model::TaskRequestEvidence e = Prefilled();
    // The statuses 201 to 209 serve as labels that tell which requests survived.
    e.http_status = 200 + i;
    RecordTaskRequestEvidence(ctx, Request("GET", "/v1/tasks/1"), "{}", std::nullopt, e, T0());
  }
  auto snap = recorder->Snapshot(true);
  // Nine went in at a cap of 8: 201 stays as the first, 202 is dropped, and 203 moves up to second
  // place.
  ASSERT_EQ(snap.requests.size(), 8u);
  EXPECT_EQ(snap.requests[0].http_status, 201);
  EXPECT_EQ(snap.requests[1].http_status, 203);
  EXPECT_EQ(snap.requests[7].http_status, 209);
  EXPECT_EQ(snap.omitted_requests, 1);
  EXPECT_EQ(snap.execution_result, "completed");
  EXPECT_TRUE(snap.platform.starts_with("linux/")) << snap.platform;
  // Fails on an architecture the build-time list does not name.
  EXPECT_NE(snap.platform, "linux/unknown");
  EXPECT_FALSE(snap.version.empty());
  EXPECT_EQ(snap.source, "unknown");

  // A later route attempt keeps the earlier evidence.
  auto [next_ctx, next] = WithTaskRequestEvidence(Context::Background(), snap);
  // The eight requests taken over already fill the record, so this one pushes out 203. The omitted
  // count goes from 1 to 2 and 201 still leads.
  RecordTaskRequestEvidence(next_ctx, Request("GET", "/v1/tasks/1"), "{}", std::nullopt,
                            Prefilled(), T0());
  auto again = next->Snapshot(false);
  EXPECT_EQ(again.requests.size(), 8u);
  EXPECT_EQ(again.omitted_requests, 2);
  EXPECT_EQ(again.requests[0].http_status, 201);
}

TEST(RequestEvidenceTest, DiagnosticInputSummary) {
  auto [ctx, recorder] = WithTaskRequestEvidence(Context::Background());
  Input input;
  // Video mode together with the unset general quality makes the summary fall back to vquality,
  // hence "high" below.
  input.mode = "video";
  // Three Chinese characters, two spaces and six Latin letters make 11 code points; a byte count
  // would give 17.
  input.prompt = "一只猫 in rain";
  input.config.interface_type = "openai-video";
  input.config.model = "sora-2";
  input.config.size = "1280x720";
  input.config.vquality = "high";
  Media image;
  image.bytes = 10;
  image.width = 3;
  image.height = 4;
  // More than the 16 size entries kept, so the full count and the capped list can be told apart.
  input.reference_images.resize(20, image);
  input.reference_videos.resize(1);
  modelcatalog::ImageCapabilityConfig cap;
  cap.references.max_images = 4;
  cap.references.max_image_bytes = 1000;
  // Having a capability at all is what sets image_limits_recorded.
  input.image_capability = cap;
  RecordTaskDiagnosticInput(ctx, input);
  auto snap = recorder->Snapshot(false);
  ASSERT_TRUE(snap.input);
  EXPECT_EQ(snap.input->protocol, "openai-video");
  EXPECT_EQ(snap.input->quality, "high");
  EXPECT_EQ(snap.input->prompt_chars, 11);
  EXPECT_EQ(snap.input->image_count, 20);
  EXPECT_EQ(snap.input->video_count, 1);
  EXPECT_EQ(snap.input->images.size(), 16u);
  EXPECT_EQ(snap.input->images[0].width, 3);
  EXPECT_TRUE(snap.input->image_limits_recorded);
  EXPECT_EQ(snap.input->max_images, 4);
}

TEST(RequestEvidenceTest, CaptureBySourceAndErrorKind) {
  // Goes last in the task's requests, because capture looks at the outcome of the last one alone.
  model::TaskRequestEvidence limit_hit = Prefilled(true, 200);
  limit_hit.outcome = "response_limit";
  limit_hit.request_id = "req-limit";
  struct Case {
    std::string name;
    Error err;
    std::string source;
    std::string task_stage;
    std::string provider_request_id;
    bool last_hit_limit;
    std::string want_source, want_stage;
    int want_status;
  };
  Error dns = outbound::NewDNSResolutionError(Error::New("lookup p.example: no such host"));
  // Rows sharing an error differ in one condition each: the DNS rows by task stage and provider
  // id, the 400 rows by source. "limit then http" shows an HTTP error replacing source and status
  // while the size-check stage remains.
  std::vector<Case> cases = {
      {"disk full", Error::New("write local resource: no space left on device"), "local_result",
       "保存结果", "", false, "local_result", "保存生成结果（磁盘空间不足）", 0},
      {"local result", Error::New("decode failed"), "local_result", "x", "", false, "local_result",
       "本地结果处理", 0},
      {"limit", Error::New("上游响应超过 64MB 限制"), "unknown", "x", "", true, "local_response",
       "本地响应大小校验", 200},
      {"limit then http", HTTPFailure(502, "bad gateway"), "unknown", "x", "", true,
       "upstream_http", "本地响应大小校验", 502},
      {"dns fetching", dns, "unknown", "正在取回生成结果", "", false, "local_network",
       "取回生成结果（DNS 解析）", 0},
      {"dns query", dns, "unknown", "x", "task-9", false, "local_network", "查询原任务（DNS 解析）",
       0},
      {"dns plain", dns, "unknown", "x", "", false, "local_network", "解析模型服务域名", 0},
      {"persist", failure::NewVideoPersistError("v", Error::New("disk")), "unknown", "x", "", false,
       "local_result", "保存视频结果", 0},
      {"validation", NewAppError(400, "参数无效"), "unknown", "x", "", false, "local_validation",
       "x", 0},
      {"validation ignored for local result", NewAppError(400, "参数无效"), "local_result", "x", "",
       false, "local_result", "本地结果处理", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Task task;
    task.id = "t1";
    task.stage = c.task_stage;
    task.provider_request_id = c.provider_request_id;
    if (c.last_hit_limit) {
      task.failure_diagnostics = model::TaskFailureDiagnostics{};
      // An ordinary exchange comes first, so a capture that read the first request would miss the
      // limit.
      task.failure_diagnostics->requests = {Prefilled(), limit_hit};
    }
    CaptureTaskFailureDiagnostics(task, c.err, c.source, T0());
    ASSERT_TRUE(task.failure_diagnostics);
    EXPECT_EQ(task.failure_diagnostics->source, c.want_source);
    EXPECT_EQ(task.failure_diagnostics->stage, c.want_stage);
    // The limit row expects 200 from the recorded request, since its error carries no status; rows
    // without requests or an HTTP error expect 0.
    EXPECT_EQ(task.failure_diagnostics->http_status, c.want_status);
    EXPECT_EQ(task.failure_diagnostics->captured_at, "2026-12-15T10:00:00.25Z");
    EXPECT_TRUE(task.failure_diagnostics->platform.starts_with("linux/"));
  }
  model::Task untouched;
  // Without an error the task must stay as it was, with no empty record attached.
  CaptureTaskFailureDiagnostics(untouched, std::nullopt, "unknown", T0());
  EXPECT_FALSE(untouched.failure_diagnostics);
}

TEST(RequestEvidenceTest, CaptureScrubsSecretsFromStoredTexts) {
  model::Task task;
  task.id = "t1";
  // A 400 application error replaces the summary with its own message late in the capture, so this
  // fails if scrubbing ran before that step.
  Error err = NewAppError(400, "key sk-live-abcdef123 is not valid");
  CaptureTaskFailureDiagnostics(task, err, "unknown", T0(), {"sk-live-abcdef123"});
  ASSERT_TRUE(task.failure_diagnostics);
  // Searches for the tail of the key, so a key that was partly masked is caught too.
  EXPECT_EQ(task.failure_diagnostics->summary.find("abcdef123"), std::string::npos)
      << task.failure_diagnostics->summary;
}

// Supplies a failed task and working hooks over the test store. Rows go both to the table and to
// written_, and the two must stay in step.
class FailedAttemptLogTest : public repository::StoreTest {
 protected:
  model::Task FailedTask(std::string provider_request_id = "") {
    model::Task t;
    t.id = "t1";
    t.user_id = "u1";
    t.type = "zadavu_image";
    t.status = std::string(model::kTaskStatusFailed);
    t.provider_request_id = std::move(provider_request_id);
    // The channel and model expected in the row come from this text.
    t.input_json = R"({"mode":"image","config":{"channelId":"ch-1","model":"gpt-image-1"}})";
    // Started at the clock's current time, so advancing the clock afterwards sets the duration.
    t.started_at = clock_.Now();
    t.created_at = clock_.Now();
    t.updated_at = t.created_at;
    return t;
  }
  FailedAttemptLogHooks Hooks() {
    // plain_input stays unset, so the task's input is used as it stands.
    FailedAttemptLogHooks h;
    h.user_text = [](const Error& e) { return "失败：" + e.Text(); };
    // Captures the fixture, so the hooks must not outlive it. The counter gives each row its own
    // id.
    h.store_row = [this](model::ApiCallLog row) -> Status {
      row.id = "row-" + std::to_string(++stored_);
      written_.push_back(row);
      return repository::Create(repo_, row);
    };
    h.log = [this](std::string_view line) { lines_.emplace_back(line); };
    h.secrets = {"sk-canary-777777"};
    return h;
  }
  // What was written, after checking the file holds exactly that many rows.
  std::vector<model::ApiCallLog> Rows() {
    // A test that empties the table must also clear written_, or this comparison fails.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM api_call_logs"), static_cast<int64_t>(written_.size()));
    return written_;
  }
  int stored_ = 0;
  std::vector<model::ApiCallLog> written_;
  std::vector<std::string> lines_;
};

TEST_F(FailedAttemptLogTest, PreflightRowOnceAndNoSecret) {
  model::Task task = FailedTask();
  // Happens after the task's start time was taken, which gives the 1200 ms checked below.
  clock_.Advance(std::chrono::milliseconds(1200));
  Error err = Error::New("channel key sk-canary-777777 refused locally");
  EnsureFailedProviderAttemptLogged(&repo_, err, Hooks(), task, clock_.Now());
  // The second call finds the row written by the first and must add nothing.
  EnsureFailedProviderAttemptLogged(&repo_, err, Hooks(), task, clock_.Now());
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].path, "/task/provider-preflight");
  EXPECT_EQ(rows[0].error_code, "request_not_sent");
  EXPECT_EQ(rows[0].method, "INTERNAL");
  EXPECT_EQ(rows[0].api_format, "internal");
  EXPECT_EQ(rows[0].channel_id, "ch-1");
  EXPECT_EQ(rows[0].capability, "image");
  EXPECT_EQ(rows[0].model, "gpt-image-1");
  EXPECT_EQ(rows[0].duration_ms, 1200);
  EXPECT_EQ(rows[0].error.find("sk-canary"), std::string::npos) << rows[0].error;
  // Together with the check above, this shows that the key was replaced and the error text not
  // simply left out.
  EXPECT_NE(rows[0].error.find("[REDACTED]"), std::string::npos);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(FailedAttemptLogTest, PathByErrorKindAndLoggedFailures) {
  struct Case {
    std::string provider_request_id;
    Error err;
    std::string path, code;
    int status;
  };
  // The first row has a blank provider id and would be "request_not_sent" if the HTTP error were
  // not tested first. The second has an id and no HTTP error, so its status stays 0.
  for (Case c :
       {Case{"", HTTPFailure(503), "/task/provider-request", "provider_request_unlogged", 503},
        Case{"job-1", Error::New("poll lost"), "/task/provider-state", "provider_state_unlogged",
             0}}) {
    SCOPED_TRACE(c.path);
    // The tasks share the id "t1", so a row left from the previous case would suppress the next
    // write.
    Exec("DELETE FROM api_call_logs");
    written_.clear();
    EnsureFailedProviderAttemptLogged(&repo_, c.err, Hooks(), FailedTask(c.provider_request_id),
                                      clock_.Now());
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, c.path);
    EXPECT_EQ(rows[0].error_code, c.code);
    EXPECT_EQ(rows[0].status_code, c.status);
  }
  FailedAttemptLogHooks failing = Hooks();
  // Fails the write while the lookup still works, which separates this warning from the lookup
  // warning further down.
  failing.store_row = [](model::ApiCallLog) -> Status { return Fail("disk said no"); };
  Exec("DELETE FROM api_call_logs");
  EnsureFailedProviderAttemptLogged(&repo_, Error::New("x"), failing, FailedTask(), clock_.Now());
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "provider attempt log write failed: task_id=t1 error=disk said no");
  // Without the table the lookup itself fails, and the function must warn and stop before it
  // writes.
  Exec("DROP TABLE api_call_logs");
  EnsureFailedProviderAttemptLogged(&repo_, Error::New("x"), Hooks(), FailedTask(), clock_.Now());
  ASSERT_EQ(lines_.size(), 2u);
  // Compares the beginning only, as the rest is the database's own error text.
  EXPECT_TRUE(lines_[1].starts_with("provider attempt log lookup failed: task_id=t1 error="));
}

}  // namespace
}  // namespace zolvex::generation
