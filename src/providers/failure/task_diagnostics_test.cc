/*
 * Runs hand-built failure records and plain texts through the two SanitizeTaskDiagnostics
 * overloads and compares what comes out with literal values. Most record tests start from a
 * request whose values are all accepted and spoil one thing, so a wrong result points at one rule.
 * Two tests compare the gate with itself instead: a record sanitised again must match its first
 * answer, whether it is the original or the sanitised copy that goes back in. The last two tests
 * cover the text overload, which hides parts of a text but does not shorten it.
 */
#include "providers/failure/task_diagnostics.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/kernel/json.h"

namespace zolvex::failure {
namespace {

using model::TaskFailureDiagnostics;
using model::TaskRequestEvidence;

// A request whose fields the gate leaves as they are, apart from the id the caller chooses. Tests
// that spoil one field rely on the others being acceptable here.
TaskRequestEvidence Request(std::string id) {
  TaskRequestEvidence r;
  r.operation = "submit";
  r.method = "POST";
  r.transport_phase = "response";
  r.transport_route = "direct";
  r.outcome = "http_error";
  r.attempt = 1;
  r.http_status = 502;
  r.request_id = std::move(id);
  r.started_at = "2026-12-15T03:04:05.123Z";
  return r;
}

TEST(SanitizeTaskDiagnosticsTest, NoneStaysNone) {
  EXPECT_FALSE(SanitizeTaskDiagnostics(std::nullopt).has_value());
}

TEST(SanitizeTaskDiagnosticsTest, KeepsTheLastEightRequestsAndCountsTheRest) {
  // Eleven requests against a limit of eight drop the three oldest, and the two already counted as
  // omitted are added: 2 + 3 = 5. The first one kept is therefore number 4. The ids are not
  // padded, so number 11 reads "req-0011".
  TaskFailureDiagnostics d;
  d.omitted_requests = 2;
  for (int i = 1; i <= 11; ++i) d.requests.push_back(Request("req-00" + std::to_string(i)));
  auto out = SanitizeTaskDiagnostics(d);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->requests.size(), 8u);
  EXPECT_EQ(out->requests.front().request_id, "req-004");
  EXPECT_EQ(out->requests.back().request_id, "req-0011");
  EXPECT_EQ(out->omitted_requests, 5);
  EXPECT_EQ(d.requests.size(), 11u);  // the given record is untouched
}

TEST(SanitizeTaskDiagnosticsTest, RequestFieldsKeepOnlyTheirVocabulary) {
  // One spoiled field and the check of what became of it. The lambdas capture nothing, which is
  // what lets them convert to these plain function pointers.
  struct Case {
    void (*set)(TaskRequestEvidence&);
    void (*check)(const TaskRequestEvidence&);
  };
  // The rows show three fallbacks: a word outside its vocabulary turns into "unknown" (matching is
  // case-sensitive, "get" and "Submit" fail), a number out of range turns into 0, and a malformed
  // time or a bare placeholder summary turns into "". For the status, 100 and 599 are kept and 600
  // is not, which pins both ends of the accepted range.
  const Case cases[] = {
      {[](TaskRequestEvidence& r) { r.method = "get"; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.method, "unknown"); }},
      {[](TaskRequestEvidence& r) { r.attempt = 5; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.attempt, 0); }},
      {[](TaskRequestEvidence& r) { r.attempt = -1; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.attempt, 0); }},
      {[](TaskRequestEvidence& r) { r.http_status = 600; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.http_status, 0); }},
      {[](TaskRequestEvidence& r) { r.http_status = 100; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.http_status, 100); }},
      {[](TaskRequestEvidence& r) { r.http_status = 599; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.http_status, 599); }},
      {[](TaskRequestEvidence& r) { r.transport_phase = ""; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.transport_phase, "unknown"); }},
      {[](TaskRequestEvidence& r) { r.operation = "Submit"; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.operation, "unknown"); }},
      {[](TaskRequestEvidence& r) { r.outcome = ""; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.outcome, "unknown"); }},
      {[](TaskRequestEvidence& r) { r.started_at = "2026-12-15 03:04:05Z"; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.started_at, ""); }},
      {[](TaskRequestEvidence& r) { r.summary = "[already structured]"; },
       [](const TaskRequestEvidence& r) { EXPECT_EQ(r.summary, ""); }},
  };
  for (const Case& c : cases) {
    // A new record for each row, so that a field spoiled by one case cannot reach the next.
    TaskFailureDiagnostics d;
    d.requests.push_back(Request("req-0001"));
    c.set(d.requests[0]);
    auto out = SanitizeTaskDiagnostics(d);
    ASSERT_TRUE(out);
    c.check(out->requests[0]);
  }
}

TEST(SanitizeTaskDiagnosticsTest, RecordFieldsAndTokens) {
  TaskFailureDiagnostics d;
  d.version = "1.4.2";
  // The fallbacks differ by field at this level too: a bad platform or execution result is
  // emptied, while an unlisted failed operation becomes "unknown". The record's transport phase is
  // not set here and stays empty, whereas an empty phase inside a request becomes "unknown".
  d.platform = "C:\\Users\\me\\app";
  d.execution_result = "Completed";
  d.source = "upstream_http";
  d.provider_code = "InvalidParameter";
  d.failed_operation = "upload";
  d.captured_at = "2026-12-15T03:04:05.123Z";
  d.input.emplace();
  // Each of these three breaks a different token rule: the protocol holds "://", the model holds a
  // secret-like word, and the size is 121 characters, one more than a token may have. The 20
  // images below are cut to 16.
  d.input->protocol = "https://h.example/v1";
  d.input->model = "my-token-1";
  d.input->size = std::string(121, 'a');
  d.input->quality = "hd";
  d.input->images.resize(20);
  auto out = SanitizeTaskDiagnostics(d);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->version, "1.4.2");
  EXPECT_EQ(out->platform, "");
  EXPECT_EQ(out->execution_result, "");
  EXPECT_EQ(out->provider_code, "InvalidParameter");
  EXPECT_EQ(out->failed_operation, "unknown");
  EXPECT_EQ(out->transport_phase, "");
  EXPECT_EQ(out->captured_at, "2026-12-15T03:04:05.123Z");
  EXPECT_EQ(out->input->protocol, "");
  EXPECT_EQ(out->input->model, "");
  EXPECT_EQ(out->input->size, "");
  EXPECT_EQ(out->input->quality, "hd");
  EXPECT_EQ(out->input->images.size(), 16u);

  // A build named by its version and commit keeps its name; anything
  // else holding "+" is no version.
  for (const auto& [version, kept] :
       std::vector<std::pair<std::string, std::string>>{{"0.1.0+614a0363", "0.1.0+614a0363"},
                                                        {"dev", "dev"},
                                                        {"0.1.0+", ""},
                                                        {"+614a0363", ""},
                                                        {"0.1.0+61+4a", ""},
                                                        {"0.1.0+sk-abc", ""},
                                                        {"0.1.0+" + std::string(120, 'a'), ""}}) {
    // Only the version changes between rounds. In the last row the part after "+" has 120
    // characters, as many as a token may have, but the whole name has 126 and is refused.
    d.version = version;
    EXPECT_EQ(SanitizeTaskDiagnostics(d)->version, kept) << version;
  }

  // The provider code is unchanged from above, where it was kept under "upstream_http". Under a
  // local source it is emptied, so its fate depends on the source and not on its own form.
  d.source = "local_network";
  d.captured_at = "2026-12-15 03:04:05Z";
  out = SanitizeTaskDiagnostics(d);
  EXPECT_EQ(out->provider_code, "");
  EXPECT_EQ(out->captured_at, "");
  d.source = "";
  EXPECT_EQ(SanitizeTaskDiagnostics(d)->source, "unknown");
}

// The tokens' and summaries' answers are kept per thread for the texts
// seen lately: a record sanitised again, after other texts and after more
// texts than are kept, reads as it did the first time in a fresh thread.
TEST(SanitizeTaskDiagnosticsTest, AKeptAnswerIsTheFirstAnswer) {
  // The fields repeat with different periods (2, 3, 4, 5, 7 and 9), so accepted and refused values
  // meet in changing combinations. Some texts recur often, such as the seven stages, while others
  // appear in one record, which mixes kept answers with new ones.
  std::vector<TaskFailureDiagnostics> records;
  for (int i = 0; i < 300; ++i) {
    TaskFailureDiagnostics d;
    d.version = i % 3 == 0 ? "0.1.0+abc" + std::to_string(i) : "0.1.0+sk-" + std::to_string(i);
    d.platform = i % 2 == 0 ? "linux/amd64" : "/home/me/" + std::to_string(i);
    d.source = "upstream_http";
    d.summary = i % 4 == 0 ? "[internal] " + std::to_string(i)
                           : "Authorization: Bearer sk-" + std::to_string(i) + " 超时";
    d.stage = "正在连接上游 " + std::to_string(i % 7);
    d.requests = {Request("req-" + std::to_string(i))};
    d.requests[0].summary = "https://h.example/x?sig=" + std::to_string(i);
    d.input.emplace();
    d.input->model = i % 5 == 0 ? "https://m.example" : "img-" + std::to_string(i % 9);
    records.push_back(std::move(d));
  }
  // Comparing the written JSON checks the serialised record as a whole, so a kept answer handed to
  // the wrong field shows up as a difference.
  auto written = [](const TaskFailureDiagnostics& d) {
    return WriteJson(json::value_from(*SanitizeTaskDiagnostics(d)));
  };
  std::vector<std::string> first(records.size());
  // A new thread starts with empty thread-local stores, so these answers are computed without help
  // from earlier records. Joining at once keeps the threads from overlapping and makes first[i]
  // visible to this thread before it is read.
  for (size_t i = 0; i < records.size(); ++i) {
    std::thread([&, i] { first[i] = written(records[i]); }).join();
  }
  // Going forward through 300 records pushes early texts out of the stores. Turning back at the
  // end asks first for the texts seen last, so both recomputed and kept answers are compared with
  // the first ones.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(written(records[i]), first[i]) << i;
    for (size_t i = records.size(); i-- > 0;) EXPECT_EQ(written(records[i]), first[i]) << i;
  }
}

TEST(SanitizeTaskDiagnosticsTest, ASanitisedRecordPassesAgainUnchanged) {
  TaskFailureDiagnostics d;
  d.version = "1.4.2";
  d.source = "upstream_response";
  // The exact wording of the summary is left open. What counts is that the local path is gone and
  // that a second pass finds nothing more to change.
  d.summary = "upstream said no https://h.example/x?sig=1 at /home/me/a.png";
  d.provider_code = "rate_limited";
  d.request_id = "req-123456";
  d.requests.push_back(Request("req-0001"));
  auto once = SanitizeTaskDiagnostics(d);
  auto twice = SanitizeTaskDiagnostics(once);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->summary, once->summary);
  EXPECT_EQ(once->summary.find("/home/me"), std::string::npos);
  EXPECT_EQ(twice->requests[0].request_id, "req-0001");
  EXPECT_EQ(twice->request_id, "req-123456");
}

}  // namespace
}  // namespace zolvex::failure

namespace zolvex::failure {
namespace {

TEST(SanitizeTaskDiagnosticTextTest, HidesSecretsSignedValuesAndPathsAndKeepsTheRest) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"上游返回 401：invalid api_key=sk-live-123 for model x",
       "上游返回 401：invalid [已隐藏] for model x"},
      {"request failed\nAuthorization: Bearer abc.def\nstatus 500",
       "request failed\n[已隐藏]\nstatus 500"},
      {"下载失败 https://cdn.example/out.png?X-Amz-Signature=deadbeef&size=2",
       "下载失败 https://cdn.example/out.png&size=2"},
      {"open /home/ada/.config/zolvex/data/x.png: permission denied",
       "open [路径已隐藏]: permission denied"},
      {"图片生成等待超时，请稍后重试。", "图片生成等待超时，请稍后重试。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The string_view picks the text overload; the record overload shares its name.
    EXPECT_EQ(SanitizeTaskDiagnostics(std::string_view(c.text)), c.want);
  }
}

TEST(SanitizeTaskDiagnosticTextTest, LongTextsAreNotCut) {
  // 5000 bytes is also more than KeptAnswers::kMaxKept (4096), so the text is longer than that
  // store would hold.
  std::string text(5000, 'x');
  EXPECT_EQ(SanitizeTaskDiagnostics(std::string_view(text)), text);
}

}  // namespace
}  // namespace zolvex::failure
