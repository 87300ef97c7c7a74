/*
 * Tests the diagnostics export from window checks to the finished zip. Service takes its inputs
 * from ServiceOptions: Collect gathers records with a coverage entry per collector, and Export
 * returns them as a named archive, which the helpers here unpack for inspection. Most service
 * tests use a fake store in memory, while the canary test uses a real database and trace recorder.
 * The free functions ScrubSecrets, Analyze and BuildBoundedZip are tested directly on small
 * inputs. Clock and id generator are fixed, so names and times can be compared exactly.
 */
#include "diagnostics/service.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>
#include <regex>

#include "diagnostics/repository_store.h"
#include "kernel/app_error.h"
#include "kernel/json.h"
#include "kernel/time_text.h"
#include "repository/core/test_store.h"
#include "supporttrace/recorder.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zolvex::diagnostics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad text fails the
// test and yields the default time instead of reading an empty result.
TimePoint At(const char* text) {
  auto t = ParseRfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : TimePoint{};
}

// Name to bytes of every entry, in archive order.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  // The seekable reader works from the directory at the end of the zip, which a memory source
  // permits because it can seek.
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  struct archive_entry* e;
  // Stops at the end and also at the first header that is not ARCHIVE_OK, so a damaged archive
  // shows up as missing entries.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[65536];
    // Signed, because archive_read_data reports errors as negative numbers. These end the loop
    // just as 0 does.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, n);
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// Gives up the order, and a repeated name keeps its last content. Indexing a missing name yields
// an empty string, so presence has to be tested with contains.
std::map<std::string, std::string> EntryMap(const std::string& zip) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : Unzip(zip)) m[k] = v;
  return m;
}

// Answers with fixed rows or a fixed error per read.
class FakeStore final : public Store {
 public:
  std::vector<model::Task> tasks;
  std::vector<model::TaskLog> logs;
  std::vector<model::ApiCallLog> calls;
  std::optional<Error> tasks_err, logs_err;

  Result<model::Task> TaskForUser(const std::string&, const std::string& id) override {
    for (const auto& t : tasks) {
      if (t.id == id) return t;
    }
    return Fail(kErrStoreNotFound);
  }
  // No project is ever found, which is what makes a request for canvas-9 alone fail in
  // TaskScopeChecks.
  Result<model::ZadavuProject> ZadavuProjectForUser(const std::string&,
                                                    const std::string&) override {
    return Fail(kErrStoreNotFound);
  }
  Result<std::vector<model::Task>> DiagnosticTasks(const std::string&, TimePoint, TimePoint,
                                                   const std::string&,
                                                   const std::string&) override {
    if (tasks_err) return Fail(*tasks_err);
    return tasks;
  }
  Result<std::vector<model::TaskLog>> DiagnosticTaskLogs(const std::string&, TimePoint, TimePoint,
                                                         const std::string&,
                                                         const std::string&) override {
    if (logs_err) return Fail(*logs_err);
    return logs;
  }
  Result<std::vector<model::ApiCallLog>> DiagnosticAPICallLogs(const std::string&, TimePoint,
                                                               TimePoint, const std::string&,
                                                               const std::string&) override {
    return calls;
  }
};

class FixedConfig final : public ModelConfigProvider {
 public:
  explicit FixedConfig(std::string doc) : doc_(std::move(doc)) {}
  Result<std::string> ReadLocalModelConfig() override { return doc_; }

 private:
  std::string doc_;
};

class FixedSecrets final : public SecretSource {
 public:
  std::vector<std::string> values;
  Result<std::vector<std::string>> SecretValues() override { return values; }
};

// Lends a recorder to the service through the Source interface. The pointer is not owned, so the
// recorder must outlive this object.
class RecorderSource final : public supporttrace::Source {
 public:
  explicit RecorderSource(supporttrace::Recorder* r) : r_(r) {}
  supporttrace::SnapshotResult Snapshot(const std::string& owner, TimePoint from,
                                        TimePoint to) override {
    return r_->Snapshot(owner, from, to);
  }

 private:
  supporttrace::Recorder* r_;
};

class ServiceTest : public ::testing::Test {
 protected:
  // Each call returns fresh options holding pointers to the fixture's store and clock, so a
  // service made from them must not outlive the fixture. Both environment hooks are empty, which
  // keeps the machine's variables out. The fixed id gives the bundle id its digits: 0a1b2c3d
  // becomes DIAG_0A1B2C3D.
  ServiceOptions Options() {
    ServiceOptions o;
    o.data_dir = dir_.path().string();
    o.store = &store_;
    o.clock = &clock_;
    o.env = FixedEnv({});
    o.env_names = [] { return std::vector<std::string>{}; };
    o.new_id = [] { return std::string("0a1b2c3d4e5f67890a1b2c3d4e5f6789"); };
    return o;
  }
  testing::TempDir dir_;
  testing::FakeClock clock_{At("2025-03-01T08:00:00Z")};
  FakeStore store_;
};

// Puts status, reason and message into one string so a test can compare all three at once. Errors
// that carry no AppError fall back to their own text.
std::string Message(const Error& e) {
  const AppError* app = FindAppError(e);
  return app ? std::to_string(app->status) + " " + app->reason + " " + app->message : e.Text();
}

TEST_F(ServiceTest, WindowBoundsAndMessages) {
  Service s(Options());
  // With the clock at 1 March 08:00, the first row spans exactly seven days and passes. The second
  // starts one nanosecond earlier and is refused. Equal ends count as an invalid range, just like
  // reversed ones.
  struct Case {
    std::string from, to, want;  // want "" for success
  } cases[] = {
      {"2025-02-22T08:00:00Z", "2025-03-01T08:00:00Z", ""},
      {"2025-02-22T07:59:59.999999999Z", "2025-03-01T08:00:00Z",
       "400 invalid_argument 诊断时间范围不能超过 7 天"},
      {"2025-03-01T07:00:00Z", "2025-03-01T06:00:00Z", "400 invalid_argument 诊断时间范围无效"},
      {"2025-03-01T07:00:00Z", "2025-03-01T07:00:00Z", "400 invalid_argument 诊断时间范围无效"},
      {"yesterday", "", "400 invalid_argument 诊断开始时间格式无效"},
      {"", "2025-03-01 07:00:00", "400 invalid_argument 诊断结束时间格式无效"},
      // A to in the future is cut to now, which a later from then passes.
      {"2025-03-01T09:00:00Z", "2025-03-01T10:00:00Z", "400 invalid_argument 诊断时间范围无效"},
  };
  for (const Case& c : cases) {
    auto w = s.NormalizeWindow(c.from, c.to);
    if (c.want.empty()) {
      EXPECT_TRUE(w) << c.from;
    } else {
      ASSERT_FALSE(w) << c.from;
      EXPECT_EQ(Message(w.error()), c.want) << c.from;
    }
  }
  // Midnight at +08:00 is 16:00 UTC on 1 March, which is after the fake now and is cut to 08:00.
  // The missing start is seven days before that cut end, not before the requested one.
  auto def = s.NormalizeWindow("", "2025-03-02T00:00:00+08:00");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->to, At("2025-03-01T08:00:00Z"));
  EXPECT_EQ(def->from, At("2025-02-22T08:00:00Z"));
}

TEST_F(ServiceTest, AuthorisationErrorsEndTheExportOtherErrorsOnlyTheirCollector) {
  Service s(Options());
  store_.tasks_err = Unauthorized("登录已过期").ToError();
  auto failed = s.Export("u1", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(FindAppError(failed.error())->status, 401);

  // An application error with status 500 and a plain error are treated alike: both collectors fail
  // with no records while the collection itself succeeds. The status decides whether the export
  // ends, not the error's type.
  store_.tasks_err = NewAppError(500, "数据库错误").ToError();
  store_.logs_err = Error::New("disk gone");
  auto c = s.Collect("u1", {});
  ASSERT_TRUE(c) << c.error().Text();
  for (const char* name : {"tasks", "taskLogs"}) {
    EXPECT_EQ(c->collectors[name].status, "failed") << name;
    EXPECT_EQ(c->collectors[name].reason, "collection_failed") << name;
    EXPECT_EQ(c->collectors[name].records, 0) << name;
  }
  EXPECT_EQ(c->collectors["upstreamCalls"].status, "complete");

  // Options without a store and a user name of blanks give the same answer, so neither gets as far
  // as collecting.
  EXPECT_EQ(Message(Service(ServiceOptions{}).Export("u1", {}).error()),
            "401 unauthorized 本地工作区尚未初始化");
  EXPECT_EQ(Message(s.Export("  ", {}).error()), "401 unauthorized 本地工作区尚未初始化");
}

TEST_F(ServiceTest, TaskScopeChecks) {
  model::Task t;
  t.id = "task-1";
  t.project_id = "canvas-1";
  t.status = "failed";
  store_.tasks = {t};
  Service s(Options());
  ExportRequest r;
  // The surrounding blanks must be trimmed before the lookup, as the fake store compares ids
  // exactly. The request names no project, so canvas-1 can only have come from the task.
  r.task_id = " task-1 ";
  auto c = s.Collect("u1", r);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->project_id, "canvas-1");
  EXPECT_EQ(c->collectors["tasks"].scope, "task_history");

  struct Case {
    std::string task, canvas, want;
  } cases[] = {
      {"missing", "", "400 invalid_argument 任务不存在或无权访问"},
      {"task-1", "canvas-2", "400 invalid_argument 任务不属于当前项目"},
      {"", "canvas-9", "400 invalid_argument 画布不存在或无权访问"},
      {std::string(97, 'a'), "", "400 invalid_argument 诊断上下文无效"},
  };
  for (const Case& tc : cases) {
    ExportRequest req;
    req.task_id = tc.task;
    req.project_id = tc.canvas;
    auto got = s.Collect("u1", req);
    ASSERT_FALSE(got) << tc.task;
    EXPECT_EQ(Message(got.error()), tc.want);
  }
}

TEST_F(ServiceTest, ExportLayoutNamesAndRecordLimit) {
  // One task more than the 100 that are kept. Task i is i minutes old, so task-100 is the oldest,
  // and it is still well inside the default seven days.
  for (int i = 0; i < 101; ++i) {
    model::Task t;
    t.id = "task-" + std::to_string(i);
    t.status = "succeeded";
    t.created_at = t.updated_at = clock_.Now() - minutes(i);
    store_.tasks.push_back(t);  // newest first, as the store answers
  }
  Service s(Options());
  auto b = s.Export("u1", {});
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_TRUE(std::regex_match(
      b->file_name, std::regex("zolvex-diagnostics-20250301-080000-DIAG_[0-9A-F]{8}\\.zip")))
      << b->file_name;
  EXPECT_EQ(b->bundle_id, "DIAG_0A1B2C3D");

  auto entries = Unzip(b->data);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.first);
  // The comparison covers order as well as names, so a new or moved archive entry needs a change
  // here.
  std::vector<std::string> want = {"manifest.json",
                                   "README.txt",
                                   "client/events.jsonl",
                                   "backend/events.jsonl",
                                   "context/client-coverage.json",
                                   "backend/event-coverage.json",
                                   "backend/assistant-turns.jsonl",
                                   "backend/assistant-runtime.jsonl",
                                   "backend/resources.jsonl",
                                   "findings.json",
                                   "backend/tasks.jsonl",
                                   "backend/zadavu-bindings.jsonl",
                                   "backend/task-logs.jsonl",
                                   "backend/upstream-calls.jsonl",
                                   "context/runtime.json",
                                   "context/environment.json"};
  EXPECT_EQ(names, want);  // no model configuration, update log, boot log or dumps

  auto m = EntryMap(b->data);
  auto manifest = ParseJsonObject(m["manifest.json"]);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->at("schemaVersion").as_int64(), 3);
  EXPECT_EQ(manifest->at("redactionVersion").as_int64(), 1);
  EXPECT_EQ(manifest->at("bundleId").as_string(), "DIAG_0A1B2C3D");
  EXPECT_TRUE(manifest->at("truncated").as_bool());
  EXPECT_EQ(manifest->at("counts").at("tasks").as_int64(), 100);
  const auto& tasks = manifest->at("collectors").at("tasks").as_object();
  EXPECT_EQ(tasks.at("status").as_string(), "truncated");
  EXPECT_EQ(tasks.at("reason").as_string(), "record_limit");
  EXPECT_EQ(tasks.at("omittedAtLeast").as_int64(), 1);
  EXPECT_EQ(tasks.at("records").as_int64(), 100);
  EXPECT_EQ(m["context/client-coverage.json"], "null\n");

  // Oldest first: the 100 newest, task-99 leading, task-0 last.
  const std::string& lines = m["backend/tasks.jsonl"];
  // Each record ends in a newline, so counting newlines counts records.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 100);
  // The quotes are part of the search text. Without them, looking for task-9 or task-10 would also
  // match longer ids.
  EXPECT_EQ(lines.find("\"task-100\""), std::string::npos);
  EXPECT_LT(lines.find("\"task-99\""), lines.find("\"task-0\""));
  EXPECT_EQ(m["README.txt"].substr(0, m["README.txt"].find('\n')), "Zolvex 用户诊断包");
}

TEST_F(ServiceTest, CanaryNeverLeavesAsPlainOrEscapedText) {
  const std::string canary = "sk-canary\"Zq7Lw9Pm3Xv5Tn1Rb8";  // a quote: escaped in JSON
  // Real workspace rows behind the repository store, a real trace journal.
  ASSERT_TRUE(repository::CopyStoreDatabase(dir_.path()));
  // The database file has to be copied into the folder before this opens it.
  auto db = database::Open("", "", dir_.path(), nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  repository::Repository repo = repository::Repository::New(db->get(), clock_);
  model::Task t;
  t.id = "task-canary";
  t.user_id = "u1";
  t.status = "failed";
  t.error = "Incorrect API key provided: " + canary;
  t.input_json = "{}";
  t.created_at = t.updated_at = clock_.Now() - minutes(5);
  ASSERT_TRUE(sqldb::Insert(**db, t));
  int n = 0;
  // Two shapes of payload. The canary's quote is not escaped in the first, so that text is not
  // valid JSON and redaction cannot depend on parsing it. The second is a plain header line.
  for (std::string payload :
       {std::string("{\"api_key\": \"") + canary + "\"}", "Authorization: Bearer " + canary}) {
    model::TaskLog l;
    l.id = "log-" + std::to_string(++n);
    l.user_id = "u1";
    l.task_id = t.id;
    l.level = "error";
    l.message = "provider said " + canary;
    l.payload = payload;
    l.created_at = clock_.Now() - minutes(4);
    ASSERT_TRUE(sqldb::Insert(**db, l));
  }
  auto recorder = supporttrace::Recorder::New((dir_.path() / "diagnostics").string(), clock_);
  ASSERT_TRUE(recorder) << recorder.error().Text();
  // The same user as the export and the same task as the row, so the event belongs to what u1 may
  // collect.
  supporttrace::Fields f;
  f.user_id = "u1";
  f.task_id = t.id;
  (*recorder)->Event(Context::Background(), "generation.persist", f);
  RecorderSource trace(recorder->get());

  auto store = NewRepositoryStore(repo);
  // The key appears in three places: JSON-escaped as apiKey, and percent-encoded, with %22 for the
  // quote, both in the user part and in the query of the base URL.
  FixedConfig config(
      std::string(R"({"textModel":"gpt","channels":[{"id":"c1","name":"main","apiKey":")") +
      "sk-canary\\\"Zq7Lw9Pm3Xv5Tn1Rb8" + R"(","baseUrl":"https://user:)" +
      "sk-canary%22Zq7Lw9Pm3Xv5Tn1Rb8" + R"(@api.example.com/v1?key=)" +
      "sk-canary%22Zq7Lw9Pm3Xv5Tn1Rb8" + R"(","models":["gpt"]}]})");
  FixedSecrets secrets;
  secrets.values = {canary, "short"};
  ServiceOptions o = Options();
  o.store = store.get();
  o.config = &config;
  o.secrets = &secrets;
  o.trace_source = &trace;
  // A second secret that merely starts with the canary. It is not in the secret source, so the
  // service can learn it from the environment alone, and the client event below quotes it.
  o.env = FixedEnv({{"OPENAI_API_KEY", canary + "-env"}, {"HOME", "/home/u"}});
  o.env_names = [] { return std::vector<std::string>{"OPENAI_API_KEY", "HOME"}; };
  Service s(o);

  ExportRequest r;
  ClientEvent e;
  e.id = "ev-1";
  e.level = "error";
  e.message = "request failed with key " + canary + "-env";
  e.timestamp = FormatRfc3339(clock_.Now() - minutes(1));
  r.client_events = {e};
  r.description = "my key is " + canary;
  auto b = s.Export("u1", r);
  ASSERT_TRUE(b) << b.error().Text();
  auto m = EntryMap(b->data);
  EXPECT_TRUE(m.contains("context/model-config.json"));
  // These checks prove that the records did reach the archive. Without them, the search for the
  // canary would also succeed on empty files.
  EXPECT_NE(m["backend/tasks.jsonl"].find("task-canary"), std::string::npos);
  EXPECT_NE(m["backend/events.jsonl"].find("generation.persist"), std::string::npos);
  std::string escaped;
  // AppendJsonString adds surrounding quotes, which the substr below removes. What remains is the
  // canary as it looks inside a longer JSON string.
  AppendJsonString(escaped, canary);
  // The third needle is the part after the quote. It catches a replacement that stops at the
  // quote, and it also matches the percent-encoded copies, which end in the same characters.
  for (const std::string& needle :
       {canary, escaped.substr(1, escaped.size() - 2), std::string("Zq7Lw9Pm3Xv5Tn1Rb8")}) {
    for (const auto& [name, bytes] : m) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << name << ": " << bytes;
    }
  }
  EXPECT_NE(m["backend/task-logs.jsonl"].find("[REDACTED]"), std::string::npos);
}

TEST(ScrubSecretsTest, PlainEscapedShortAndOverlapping) {
  // Eight characters are enough to be replaced, while the seven-character secret two lines down
  // stays in the text.
  EXPECT_EQ(ScrubSecrets("a 12345678 b", {"12345678"}), "a [REDACTED] b");
  EXPECT_EQ(ScrubSecrets(R"("k\"e/y12345")", {"k\"e/y12345"}), R"("[REDACTED]")");
  EXPECT_EQ(ScrubSecrets("1234567 stays", {"1234567"}), "1234567 stays");
  // The longer secret has to win. Replacing abcdefgh first would break up the longer match and
  // leave its last two characters behind as xx[REDACTED]xx.
  EXPECT_EQ(ScrubSecrets("xxabcdefghxx", {"abcdefghxx", "abcdefgh"}), "xx[REDACTED]");
}

// A baseline on which Analyze finds nothing wrong. Tests add one deviation at a time, so that each
// finding can be traced to it.
Collection EmptyComplete() {
  Collection c;
  for (const char* name : {"tasks", "taskLogs", "environment"}) SetCoverage(c, name, 0, 0, nullptr);
  return c;
}

// The fallback finding points at the manifest because there is no record to cite.
TEST(AnalyzeTest, EmptyCompleteCollectionHasOnlyTheFallback) {
  auto f = Analyze(EmptyComplete());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "finding-001");
  EXPECT_EQ(f[0].reason, "no_confirmed_failure");
  EXPECT_EQ(f[0].evidence_refs, std::vector<std::string>{"manifest.json"});
}

TEST(AnalyzeTest, FailedTaskRules) {
  struct Case {
    std::string source;
    int http;
    std::string status, want;
  } cases[] = {
      {"upstream_response", 200, "failed", "upstream_business_failed"},
      {"upstream_response", 0, "failed", "upstream_business_failed"},
      {"upstream_response", 502, "failed", "upstream_request_failed"},
      {"upstream_http", 200, "failed", "failed_task_cause_unknown"},
      {"upstream_response", 502, "cancelled", "no_confirmed_failure"},
  };
  for (const Case& tc : cases) {
    Collection c = EmptyComplete();
    TaskRecord t;
    t.id = "t1";
    t.status = tc.status;
    t.failure_diagnostics.emplace();
    t.failure_diagnostics->source = tc.source;
    t.failure_diagnostics->http_status = tc.http;
    c.tasks.push_back(t);
    auto f = Analyze(c);
    ASSERT_EQ(f.size(), 1u) << tc.source;
    EXPECT_EQ(f[0].reason, tc.want) << tc.source << " " << tc.http;
    if (tc.status == "failed") {
      EXPECT_EQ(f[0].evidence_refs, std::vector<std::string>{"backend/tasks.jsonl#t1"});
    }
  }
}

TEST(AnalyzeTest, PairedEventsAndIncompleteCoverage) {
  Collection c = EmptyComplete();
  // Every event gets its own span id, so the pairs below share name, trace and task but not the
  // span.
  auto ev = [](std::string id, std::string phase, std::string status, TimePoint at,
               std::string task = "t1") {
    supporttrace::Event e;
    e.id = std::move(id);
    e.name = "zadavu.bind";
    e.phase = std::move(phase);
    e.status = std::move(status);
    e.trace_id = "tr";
    e.span_id = "sp-" + e.id;
    e.timestamp = at;
    e.fields.task_id = std::move(task);
    e.fields.reason = "revision_conflict";
    return e;
  };
  TimePoint t0 = At("2025-03-01T07:00:00Z");
  // Error a and success b fall on the same instant, so a stays a finding. Success d comes one
  // nanosecond after error c for task t2 and settles it. Start e has no end with its span and
  // becomes the second finding.
  c.backend_events = {ev("a", "end", "error", t0), ev("b", "end", "ok", t0),
                      ev("c", "end", "error", t0 + hours(1), "t2"),
                      ev("d", "end", "ok", t0 + hours(1) + nanoseconds(1), "t2"),
                      ev("e", "start", "", t0)};
  c.collectors["updateLog"].status = "unavailable";
  c.collectors["backendEvents"].status = "truncated";
  auto f = Analyze(c);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].evidence_refs[0], "backend/events.jsonl#a");  // same instant does not settle it
  EXPECT_EQ(f[0].stage, "zadavu_binding");
  EXPECT_EQ(f[1].reason, "operation_end_not_recorded");
  EXPECT_EQ(f[2].reason, "evidence_incomplete");
  // The list is ordered by collector name, although updateLog was set first above.
  EXPECT_EQ(f[2].missing_evidence,
            (std::vector<std::string>{"backendEvents:truncated", "updateLog:unavailable"}));
}

// Makes n logs with the oldest first and a message of random letters each. Repeated text would
// compress to almost nothing, and dropping logs would then hardly change the archive size. The
// fixed seed gives the same text on every run.
Collection WithTaskLogs(int n, size_t chars) {
  Collection c = EmptyComplete();
  SetCoverage(c, "taskLogs", n, kTaskLogLimit, nullptr);
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < n; ++i) {
    TaskLogRecord l;
    l.id = "log-" + std::to_string(i);
    for (size_t k = 0; k < chars; ++k) {
      // One xorshift step. The state must not be zero, since zero would map to itself for good.
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      l.message.push_back(static_cast<char>('a' + x % 26));
    }
    c.task_logs.push_back(std::move(l));
  }
  return c;
}

TEST(BoundedZipTest, JustOverTheCapLosesAQuarterOfTheTaskLogs) {
  Collection c = WithTaskLogs(40, 2000);
  auto whole = BuildZip("Zolvex", "DIAG_00000000", c, "2025-03-01T08:00:00Z");
  ASSERT_TRUE(whole);
  // The cap is one byte below the measured size, so a single round is needed. It drops 40 / 4 = 10
  // logs, and their 20000 random letters free far more than that byte. The collection is trimmed
  // in place, which the checks on c below depend on.
  auto fitted = BuildBoundedZip("Zolvex", "DIAG_00000000", c,
                                static_cast<int64_t>(whole->size()) - 1, "2025-03-01T08:00:00Z");
  ASSERT_TRUE(fitted) << fitted.error().Text();
  EXPECT_LT(fitted->size(), whole->size());
  EXPECT_EQ(c.task_logs.size(), 30u);
  EXPECT_EQ(c.task_logs.front().id, "log-10");  // the oldest went
  const CollectorCoverage& cov = c.collectors["taskLogs"];
  EXPECT_EQ(cov.status, "truncated");
  EXPECT_EQ(cov.reason, "bundle_byte_limit");
  EXPECT_EQ(cov.records, 30);
  EXPECT_EQ(cov.omitted_at_least, 10);
  // The manifest inside the archive must show the reduced count, so it has to be written again
  // after the trimming.
  auto manifest = ParseJsonObject(EntryMap(*fitted)["manifest.json"]);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->at("counts").at("taskLogs").as_int64(), 30);
  EXPECT_TRUE(manifest->at("truncated").as_bool());
}

// Tasks are not given up to fit the cap. The call fails with a message for the user, and all 100
// are still in the collection afterwards.
TEST(BoundedZipTest, TasksAloneOverTheCapFail) {
  Collection c = EmptyComplete();
  for (int i = 0; i < 100; ++i) {
    TaskRecord t;
    t.id = "task-" + std::to_string(i);
    t.error = std::string(300, static_cast<char>('a' + i % 26));
    c.tasks.push_back(t);
  }
  auto r = BuildBoundedZip("Zolvex", "DIAG_00000000", c, 4096, "2025-03-01T08:00:00Z");
  ASSERT_FALSE(r);
  EXPECT_EQ(Message(r.error()), "400 invalid_argument 诊断包超过大小限制，请缩短时间范围后重试");
  EXPECT_EQ(c.tasks.size(), 100u);
}

}  // namespace
}  // namespace zolvex::diagnostics
