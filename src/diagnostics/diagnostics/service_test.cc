/*
 * Tests how a diagnostic bundle is gathered, scrubbed, analysed, cut to size and zipped, partly
 * through Service and partly by calling Analyze, BuildZip, BuildBoundedZip and ExportStartupBundle
 * directly. ServiceTest gives the Service a fake store, a temp directory, a fixed id and a clock
 * standing at 08:00 UTC on 1 March 2025, so names and times in the results can be compared
 * literally. A test puts rows or errors into the fake, then calls Collect to look at records and
 * collector coverage, or Export to unpack the archive that comes out. The two ServiceTest
 * credential tests instead run over a real repository store and trace recorder, then search each
 * archive entry for the planted value.
 */
#include "diagnostics/diagnostics/service.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "diagnostics/diagnostics/evidence.h"
#include "diagnostics/diagnostics/repository_store.h"
#include "diagnostics/supporttrace/recorder.h"
#include "store/repository/core/test_store.h"

namespace zolvex::diagnostics {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;

// Uses EXPECT rather than ASSERT because ASSERT returns without a value and so cannot stand in a
// function that returns one. A bad literal therefore marks the test as failed but execution goes
// on with a default TimePoint. The fixture also calls this while its clock is being constructed.
TimePoint At(const char* text) {
  auto t = ParseRfc3339(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : TimePoint{};
}

// Name to bytes of every entry, in archive order.
std::vector<std::pair<std::string, std::string>> Unzip(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  // libarchive reads straight from the caller's bytes, so zip has to stay alive and unchanged
  // until archive_read_free.
  struct archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  // Owned by the archive handle and refilled by each header read, which is why the path is copied
  // into out before the loop moves on.
  struct archive_entry* e;
  // Stops at the first result other than ARCHIVE_OK. The normal end of the archive is one such
  // result.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[65536];
    // Has to be signed: archive_read_data gives 0 at the end of an entry and a negative number on
    // error, and both must end the inner loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, n);
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// Loses the archive order, and a repeated name keeps only its last bytes; tests that care about
// order or duplicates call Unzip. Using [] on the result for a name that is not there gives an
// empty string, so presence is checked with contains or count.
std::map<std::string, std::string> EntryMap(const std::string& zip) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : Unzip(zip)) m[k] = v;
  return m;
}

// Answers with fixed rows or a fixed error per read.
class FakeStore final : public Store {
 public:
  // Rows come back whole and in the order the test stored them, whatever user, window or filter is
  // asked for. Tests with several tasks therefore add them newest first themselves.
  std::vector<model::Task> tasks;
  std::vector<model::TaskLog> logs;
  std::vector<model::ApiCallLog> calls;
  // When set, the error wins over the rows of the same read. Both can be changed between calls
  // because the Service holds a pointer to this store.
  std::optional<Error> tasks_err, logs_err;
  std::map<std::string, model::ZadavuProject> canvases;
  // Raised before the lookup, so reads that end in an error are counted too.
  int canvas_reads = 0;
  // Having a value does two jobs here: it makes the matching Offers method answer true, and it is
  // what the read returns. Left empty, the store behaves like one that lacks this kind of
  // evidence.
  std::optional<repository::DiagnosticMedia> media;
  std::optional<std::vector<model::AssistantTurn>> turns;

  // Searches the same rows that DiagnosticTasks returns, so a task scope check and the task
  // collector see one set of data.
  Result<model::Task> TaskForUser(const std::string&, const std::string& id) override {
    for (const auto& t : tasks) {
      if (t.id == id) return t;
    }
    return Fail(kErrStoreNotFound);
  }
  Result<model::ZadavuProject> ZadavuProjectForUser(const std::string&,
                                                    const std::string& id) override {
    ++canvas_reads;
    if (id == "cv-broken") return Fail(Error::New("disk read failed"));
    auto it = canvases.find(id);
    if (it == canvases.end()) return Fail(kErrStoreNotFound);
    return it->second;
  }
  bool OffersResources() const override { return media.has_value(); }
  Result<repository::DiagnosticMedia> DiagnosticResources(
      const std::string&, const std::vector<std::string>&) override {
    // Valid only once OffersResources has answered true; with media empty there is nothing to
    // dereference. DiagnosticAssistantTurns relies on OffersAssistantTurns in the same way.
    return *media;
  }
  bool OffersAssistantTurns() const override { return turns.has_value(); }
  Result<std::vector<model::AssistantTurn>> DiagnosticAssistantTurns(const std::string&, TimePoint,
                                                                     TimePoint, const std::string&,
                                                                     const std::string&) override {
    return *turns;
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
    // Has no error to inject, so this collector serves as the healthy neighbour when the task and
    // log reads are made to fail.
    return calls;
  }
};

// Returns the document exactly as the test wrote it, credentials included, so any cleaning seen in
// a bundle was done by the code under test.
class FixedConfig final : public ModelConfigProvider {
 public:
  explicit FixedConfig(std::string doc) : doc_(std::move(doc)) {}
  Result<std::string> ReadLocalModelConfig() override { return doc_; }

 private:
  std::string doc_;
};

// Plays the list of credentials the workspace knows. Values given here can be removed by exact
// match, while values left out can be caught only by pattern rules.
class FixedSecrets final : public SecretSource {
 public:
  std::vector<std::string> values;
  Result<std::vector<std::string>> SecretValues() override { return values; }
};

// Passes snapshot requests on to a recorder it does not own, so the recorder has to outlive this
// object and the Service that uses it.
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
  // The options carry raw pointers to the fixture's store and clock, so a Service built from them
  // must not outlive the fixture. Tests change the returned copy before building the Service when
  // they need further sources.
  ServiceOptions Options() {
    ServiceOptions o;
    o.data_dir = dir_.path().string();
    o.store = &store_;
    o.clock = &clock_;
    // Both the values and the list of names are empty, which keeps the variables of the machine
    // running the tests out of the results.
    o.env = FixedEnv({});
    o.env_names = [] { return std::vector<std::string>{}; };
    // The bundle id takes the first eight digits in upper case, so this value gives DIAG_0A1B2C3D.
    o.new_id = [] { return std::string("0a1b2c3d4e5f67890a1b2c3d4e5f6789"); };
    return o;
  }
  testing::TempDir dir_;
  // This instant is now for the fixture's tests: open windows end here, and a longest default
  // window starts at 2025-02-22T08:00:00Z.
  testing::FakeClock clock_{At("2025-03-01T08:00:00Z")};
  FakeStore store_;
};

// Folds status, reason and message into one string such as "401 unauthorized ...", so a single
// comparison checks the three together. An error with no AppError inside gives its plain text,
// which cannot match such a string by accident of a missing status.
std::string Message(const Error& e) {
  const AppError* app = FindAppError(e);
  return app ? std::to_string(app->status) + " " + app->reason + " " + app->message : e.Text();
}

// The limit is inclusive: 22 February 08:00 to 1 March 08:00 is exactly seven days and passes,
// while starting one nanosecond earlier is refused. An empty window, where from equals to, is
// refused just like a reversed one. Start and end have separate format messages, and a space in
// place of the T is already a format error.
TEST_F(ServiceTest, WindowBoundsAndMessages) {
  Service s(Options());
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
  // Midnight on 2 March at +08:00 is 16:00 UTC on 1 March, eight hours past the fake now. The end
  // is cut to 08:00 UTC first, and the missing start is then seven days before that cut end.
  auto def = s.NormalizeWindow("", "2025-03-02T00:00:00+08:00");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->to, At("2025-03-01T08:00:00Z"));
  EXPECT_EQ(def->from, At("2025-02-22T08:00:00Z"));
}

TEST_F(ServiceTest, AuthorisationErrorsEndTheExportOtherErrorsOnlyTheirCollector) {
  Service s(Options());
  // The Service was built before this line, yet the error takes effect because it reads through
  // its pointer to store_. A 401 has to abort the export, since evidence must not be handed to a
  // session that is no longer authorised.
  store_.tasks_err = Unauthorized("登录已过期").ToError();
  auto failed = s.Export("u1", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(FindAppError(failed.error())->status, 401);

  // One failure is an AppError with status 500 and the other a plain Error. Neither is about
  // authorisation, so Collect still succeeds and each failure is noted only in the coverage of its
  // own collector.
  store_.tasks_err = NewAppError(500, "数据库错误").ToError();
  store_.logs_err = Error::New("disk gone");
  auto c = s.Collect("u1", {});
  ASSERT_TRUE(c) << c.error().Text();
  for (const char* name : {"tasks", "taskLogs"}) {
    EXPECT_EQ(c->collectors[name].status, "failed") << name;
    EXPECT_EQ(c->collectors[name].reason, "collection_failed") << name;
    EXPECT_EQ(c->collectors[name].records, 0) << name;
  }
  // Ran without error and found no rows, which counts as complete rather than as failed.
  EXPECT_EQ(c->collectors["upstreamCalls"].status, "complete");

  // Default options have no store, which is reported as an uninitialised workspace instead of
  // being dereferenced.
  EXPECT_EQ(Message(Service(ServiceOptions{}).Export("u1", {}).error()),
            "401 unauthorized 本地工作区尚未初始化");
  // A user id made only of spaces counts as no user and gives the same answer, even though this
  // Service does have a store.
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
  // The surrounding spaces have to be trimmed before the lookup, because the fake compares ids
  // exactly.
  r.task_id = " task-1 ";
  auto c = s.Collect("u1", r);
  ASSERT_TRUE(c) << c.error().Text();
  // The request named no project, so this value was taken from the task row. The fake has no
  // canvas called canvas-1, which shows that a project id derived this way does not have to
  // resolve for Collect to succeed.
  EXPECT_EQ(c->project_id, "canvas-1");
  EXPECT_EQ(c->collectors["tasks"].scope, "task_history");

  // The second case names a canvas the store does not have either, yet the answer is about the
  // task not belonging to it, so the ownership message takes precedence. The third has no task and
  // falls to the canvas lookup. The 97-character id is refused as an invalid context, not reported
  // as an unknown task.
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
  // One more than the 100 tasks a bundle keeps, the smallest number that shows the limit. Task i
  // is i minutes old, so task-0 is the newest and task-100, at 100 minutes, is the one that must
  // go.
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
  // The date and time come from the fake clock; the pattern accepts only upper-case hex digits
  // after DIAG_.
  EXPECT_TRUE(std::regex_match(
      b->file_name, std::regex("zolvex-diagnostics-20250301-080000-DIAG_[0-9A-F]{8}\\.zip")))
      << b->file_name;
  EXPECT_EQ(b->bundle_id, "DIAG_0A1B2C3D");

  auto entries = Unzip(b->data);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.first);
  // Compared as an ordered list, so a moved, added or renamed entry fails here. Entries such as
  // backend/tasks.jsonl and backend/resources.jsonl are expected whether or not there is anything
  // to put in them.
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
  // A single truncated collector is enough to set the flag for the whole bundle.
  EXPECT_TRUE(manifest->at("truncated").as_bool());
  EXPECT_EQ(manifest->at("counts").at("tasks").as_int64(), 100);
  const auto& tasks = manifest->at("collectors").at("tasks").as_object();
  EXPECT_EQ(tasks.at("status").as_string(), "truncated");
  EXPECT_EQ(tasks.at("reason").as_string(), "record_limit");
  EXPECT_EQ(tasks.at("omittedAtLeast").as_int64(), 1);
  EXPECT_EQ(tasks.at("records").as_int64(), 100);
  // With no client coverage in the request the entry is still written, holding a JSON null and a
  // newline.
  EXPECT_EQ(m["context/client-coverage.json"], "null\n");

  // Oldest first: the 100 newest, task-99 leading, task-0 last.
  const std::string& lines = m["backend/tasks.jsonl"];
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 100);
  // The needle includes the quotes, so it matches the complete id only. In the order check below,
  // that keeps task-0 from being found inside a longer id.
  EXPECT_EQ(lines.find("\"task-100\""), std::string::npos);
  EXPECT_LT(lines.find("\"task-99\""), lines.find("\"task-0\""));
  EXPECT_EQ(m["README.txt"].substr(0, m["README.txt"].find('\n')), "Zolvex 用户诊断包");
}

TEST_F(ServiceTest, CanaryNeverLeavesAsPlainOrEscapedText) {
  // The quote gives the value several spellings: as it stands, with a backslash in JSON text, and
  // as %22 in a URL. A scrubber that knows only the plain form would let the other two through.
  const std::string canary = "sk-canary\"Zq7Lw9Pm3Xv5Tn1Rb8";  // a quote: escaped in JSON
  // Real workspace rows behind the repository store, a real trace journal.
  ASSERT_TRUE(repository::CopyStoreDatabase(dir_.path()));
  auto db = database::Open("", "", dir_.path(), nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  repository::Repository repo = repository::Repository::New(db->get(), clock_);
  model::Task t;
  t.id = "task-canary";
  t.user_id = "u1";
  t.status = "failed";
  // Puts the secret in the middle of ordinary prose, where no field name marks it as a credential.
  t.error = "Incorrect API key provided: " + canary;
  t.input_json = "{}";
  t.created_at = t.updated_at = clock_.Now() - minutes(5);
  ASSERT_TRUE(sqldb::Insert(**db, t));
  int n = 0;
  // Two shapes of the same leak: a JSON member with a telling name, and an authorization header
  // that is not JSON at all.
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
  supporttrace::Fields f;
  f.user_id = "u1";
  f.task_id = t.id;
  (*recorder)->Event(Context::Background(), "generation.persist", f);
  RecorderSource trace(recorder->get());

  auto store = NewRepositoryStore(repo);
  // The document is JSON text, so the key is written with a backslash before its quote. The same
  // secret also sits in baseUrl twice in percent-encoded form, as the password and as a query
  // value, so cleaning apiKey alone would not be enough.
  FixedConfig config(
      std::string(R"({"textModel":"gpt","channels":[{"id":"c1","name":"main","apiKey":")") +
      "sk-canary\\\"Zq7Lw9Pm3Xv5Tn1Rb8" + R"(","baseUrl":"https://user:)" +
      "sk-canary%22Zq7Lw9Pm3Xv5Tn1Rb8" + R"(@api.example.com/v1?key=)" +
      "sk-canary%22Zq7Lw9Pm3Xv5Tn1Rb8" + R"(","models":["gpt"]}]})");
  FixedSecrets secrets;
  // The second value has five characters, fewer than the eight ScrubSecrets needs before it
  // replaces anything, so a known secret list may hold entries that are not searched for.
  secrets.values = {canary, "short"};
  ServiceOptions o = Options();
  o.store = store.get();
  o.config = &config;
  o.secrets = &secrets;
  o.trace_source = &trace;
  // The variable holds the canary with a suffix, making a second secret that contains the first.
  // HOME is listed beside it as a variable with an ordinary value.
  o.env = FixedEnv({{"OPENAI_API_KEY", canary + "-env"}, {"HOME", "/home/u"}});
  o.env_names = [] { return std::vector<std::string>{"OPENAI_API_KEY", "HOME"}; };
  Service s(o);

  ExportRequest r;
  ClientEvent e;
  e.id = "ev-1";
  e.level = "error";
  // Carries the longer environment value, while the description below carries the bare canary, so
  // request text from the client is covered for both.
  e.message = "request failed with key " + canary + "-env";
  e.timestamp = FormatRfc3339(clock_.Now() - minutes(1));
  r.client_events = {e};
  r.description = "my key is " + canary;
  auto b = s.Export("u1", r);
  ASSERT_TRUE(b) << b.error().Text();
  auto m = EntryMap(b->data);
  // Present here because a config provider was set; the layout test sets none and expects no such
  // entry.
  EXPECT_TRUE(m.contains("context/model-config.json"));
  // Proves that the planted rows and the trace event reached the bundle. Without these checks the
  // search below would also pass on an archive that had simply left the records out.
  EXPECT_NE(m["backend/tasks.jsonl"].find("task-canary"), std::string::npos);
  EXPECT_NE(m["backend/events.jsonl"].find("generation.persist"), std::string::npos);
  // AppendJsonString adds the enclosing quotes, and the substr below drops them to leave just the
  // escaped body.
  std::string escaped;
  AppendJsonString(escaped, canary);
  // The third needle is the part after the quote. It reads the same however the quote is written,
  // so it catches the percent-encoded form and any other spelling the first two would miss.
  for (const std::string& needle :
       {canary, escaped.substr(1, escaped.size() - 2), std::string("Zq7Lw9Pm3Xv5Tn1Rb8")}) {
    for (const auto& [name, bytes] : m) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << name << ": " << bytes;
    }
  }
  EXPECT_NE(m["backend/task-logs.jsonl"].find("[REDACTED]"), std::string::npos);
}

// A provider payload as task logs keep it: {name: value} as JSON text,
// held as the text of a "body" member `depth` times over.
std::string PayloadInText(int depth, const std::string& name, const std::string& value) {
  std::string text = WriteJson(json::object{{name, value}});
  // Each pass escapes the quotes of the text before it. {"api_key":"K"} becomes
  // {"body":"{\"api_key\":\"K\"}"} after one pass, and after two the innermost quotes have three
  // backslashes before them. A pattern written for one level of escaping therefore does not match
  // the next.
  for (int i = 0; i < depth; ++i) text = WriteJson(json::object{{"body", text}});
  return text;
}

// A credential the workspace does not know, so only the pattern rules can
// stop it, inside JSON held in JSON text at one, two and three levels.
TEST_F(ServiceTest, UnknownCredentialInNestedJsonReachesNoTraceLineLogOrBundleMember) {
  // Contains only letters and digits, so no amount of JSON escaping alters it and one plain search
  // finds it at any depth.
  const std::string canary = "CanaryQx7Lw9Pm3Xv5Tn1";
  ASSERT_TRUE(repository::CopyStoreDatabase(dir_.path()));
  auto db = database::Open("", "", dir_.path(), nullptr);
  ASSERT_TRUE(db) << db.error().Text();
  repository::Repository repo = repository::Repository::New(db->get(), clock_);
  model::Task t;
  t.id = "task-nested";
  t.user_id = "u1";
  t.status = "failed";
  // Nested text after a prose prefix: the field as a whole does not parse as JSON, yet the
  // credential inside must still be recognised.
  t.error = "upstream said " + PayloadInText(2, "api_key", canary);
  t.input_json = "{}";
  t.created_at = t.updated_at = clock_.Now() - minutes(5);
  ASSERT_TRUE(sqldb::Insert(**db, t));

  auto recorder = supporttrace::Recorder::New((dir_.path() / "diagnostics").string(), clock_);
  ASSERT_TRUE(recorder) << recorder.error().Text();
  // Counts log rows and trace events alike, since each round of the loops adds one of both: eight
  // names at three depths give 24. The line counts at the end are checked against it.
  int logs = 0;
  for (const char* name : {"api_key", "token", "password", "access_token", "client_secret",
                           "x-api-key", "secret_key", "Authorization"}) {
    for (int depth = 1; depth <= 3; ++depth) {
      const std::string payload = PayloadInText(depth, name, canary);
      model::TaskLog l;
      l.id = "log-" + std::to_string(++logs);
      l.user_id = "u1";
      l.task_id = t.id;
      l.level = "error";
      // The same payload is stored with a prefix here and bare in the next field, so both free
      // text and a whole JSON document are tried.
      l.message = "provider request " + payload;
      l.payload = payload;
      l.created_at = clock_.Now() - minutes(4);
      ASSERT_TRUE(sqldb::Insert(**db, l));
      supporttrace::Fields f;
      f.user_id = "u1";
      f.task_id = t.id;
      // Trace fields that would normally be short labels are given the nested payload too, because
      // they go into the journal on disk as well as into the bundle.
      f.operation_id = payload;
      f.reason = payload;
      (*recorder)->Event(Context::Background(), "generation.persist", f);
    }
  }
  RecorderSource trace(recorder->get());
  auto store = NewRepositoryStore(repo);
  FixedSecrets secrets;
  // Has nothing in common with the canary, so matching against known values cannot be what removes
  // it.
  secrets.values = {"another-known-secret-1234"};
  ServiceOptions o = Options();
  o.store = store.get();
  o.secrets = &secrets;
  o.trace_source = &trace;
  Service s(o);

  ExportRequest r;
  ClientEvent e;
  e.id = "ev-1";
  e.level = "error";
  e.message = "request body " + PayloadInText(3, "token", canary);
  e.timestamp = FormatRfc3339(clock_.Now() - minutes(1));
  r.client_events = {e};
  r.description = "it sent " + PayloadInText(1, "password", canary);
  auto b = s.Export("u1", r);
  ASSERT_TRUE(b) << b.error().Text();
  // Comes after the export, which still takes its snapshot from the recorder, and before the
  // journal is opened, so that reading the file does not race with writing it.
  ASSERT_TRUE(CloseRecorder(recorder->get(), Context::Background()));

  std::ifstream journal(dir_.path() / "diagnostics" / "support-traces" / "events.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(journal, line)) {
    ++lines;
    EXPECT_EQ(line.find(canary), std::string::npos) << line;
  }
  // One journal line for each recorded event, 24 in total. Dropping an event would also keep the
  // canary out, so the count shows that events were cleaned and kept.
  EXPECT_EQ(lines, logs);
  auto m = EntryMap(b->data);
  ASSERT_FALSE(m.empty());
  for (const auto& [name, bytes] : m) {
    EXPECT_EQ(bytes.find(canary), std::string::npos) << name << ": " << bytes;
  }
  const std::string& exported = m["backend/task-logs.jsonl"];
  // The same holds for the exported rows: each log still has its line, and the marker checked
  // below shows that values were replaced within them.
  EXPECT_EQ(std::count(exported.begin(), exported.end(), '\n'), logs);
  EXPECT_NE(exported.find("[REDACTED]"), std::string::npos);
  EXPECT_NE(m["backend/events.jsonl"].find("generation.persist"), std::string::npos);
}

// Eight characters is the shortest value replaced: 12345678 goes and 1234567 stays. In the second
// case the secret contains a quote and the text holds its JSON-escaped form, which must match
// while the enclosing quotes survive. In the last, the longer secret has to win; replacing
// abcdefgh first would leave a trailing xx behind the marker.
TEST(ScrubSecretsTest, PlainEscapedShortAndOverlapping) {
  EXPECT_EQ(ScrubSecrets("a 12345678 b", {"12345678"}), "a [REDACTED] b");
  EXPECT_EQ(ScrubSecrets(R"("k\"e/y12345")", {"k\"e/y12345"}), R"("[REDACTED]")");
  EXPECT_EQ(ScrubSecrets("1234567 stays", {"1234567"}), "1234567 stays");
  EXPECT_EQ(ScrubSecrets("xxabcdefghxx", {"abcdefghxx", "abcdefgh"}), "xx[REDACTED]");
}

// A baseline with no records and no gaps in its coverage. Analyze finds nothing to report in it,
// so a test that adds records to it sees only the findings those records cause.
Collection EmptyComplete() {
  Collection c;
  for (const char* name : {"tasks", "taskLogs", "environment"}) SetCoverage(c, name, 0, 0, nullptr);
  return c;
}

// The result is never empty: with nothing else to say there is one finding, and since no record
// supports it, its evidence points at the manifest.
TEST(AnalyzeTest, EmptyCompleteCollectionHasOnlyTheFallback) {
  auto f = Analyze(EmptyComplete());
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].id, "finding-001");
  EXPECT_EQ(f[0].reason, "no_confirmed_failure");
  EXPECT_EQ(f[0].evidence_refs, std::vector<std::string>{"manifest.json"});
}

// For a failed task the source is looked at together with the status code. From upstream_response,
// 200 and a missing code of 0 both mean the provider answered but refused the work, while 502
// means the request itself failed. The same 200 from upstream_http leaves the cause unknown. A
// cancelled task is not a failure, even with a 502 on record.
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
    // The member starts out empty and has to be given a value before its fields can be set.
    t.failure_diagnostics.emplace();
    t.failure_diagnostics->source = tc.source;
    t.failure_diagnostics->http_status = tc.http;
    c.tasks.push_back(t);
    auto f = Analyze(c);
    // Exactly one: a specific finding takes the place of the fallback instead of joining it.
    // Checked with ASSERT because the next lines index the vector.
    ASSERT_EQ(f.size(), 1u) << tc.source;
    EXPECT_EQ(f[0].reason, tc.want) << tc.source << " " << tc.http;
    // References name the archive entry, then the record id after a hash sign. The cancelled case
    // is skipped because its fallback finding does not point at the task.
    if (tc.status == "failed") {
      EXPECT_EQ(f[0].evidence_refs, std::vector<std::string>{"backend/tasks.jsonl#t1"});
    }
  }
}

TEST(AnalyzeTest, PairedEventsAndIncompleteCoverage) {
  Collection c = EmptyComplete();
  auto ev = [](std::string id, std::string phase, std::string status, TimePoint at,
               std::string task = "t1") {
    supporttrace::Event e;
    e.id = std::move(id);
    e.name = "zadavu.bind";
    e.phase = std::move(phase);
    e.status = std::move(status);
    e.trace_id = "tr";
    // Built from the event id, so no two events share a span even though they share one trace.
    // That is why the start event e has no recorded end, although a and b are ends of the same
    // operation name and task.
    e.span_id = "sp-" + e.id;
    e.timestamp = at;
    e.fields.task_id = std::move(task);
    e.fields.reason = "revision_conflict";
    return e;
  };
  TimePoint t0 = At("2025-03-01T07:00:00Z");
  // For t1, the success b carries the same timestamp as the error a, so a stays a finding. For t2,
  // the success d comes one nanosecond after the error c and settles it, so c yields nothing. The
  // start e has no end. With the two coverage gaps set below, reported as one, that makes three
  // findings.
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
  // Listed by collector name, not in the order the test set them, and each entry carries the
  // status after a colon.
  EXPECT_EQ(f[2].missing_evidence,
            (std::vector<std::string>{"backendEvents:truncated", "updateLog:unavailable"}));
}

// Makes logs whose packed size follows their number closely, so a byte cap can be aimed at. log-0
// stands for the oldest, as records in a collection run from oldest to newest.
Collection WithTaskLogs(int n, size_t chars) {
  Collection c = EmptyComplete();
  SetCoverage(c, "taskLogs", n, kTaskLogLimit, nullptr);
  // A fixed non-zero seed for a xorshift generator: the same letters on each run, but with so
  // little repetition that compression gains little. It lives outside the loop so that messages do
  // not repeat each other.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < n; ++i) {
    TaskLogRecord l;
    l.id = "log-" + std::to_string(i);
    for (size_t k = 0; k < chars; ++k) {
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
  // One byte below the full size, the mildest cap that still forces a cut. The collection is
  // passed to be changed: afterwards c holds what the archive holds.
  auto fitted = BuildBoundedZip("Zolvex", "DIAG_00000000", c,
                                static_cast<int64_t>(whole->size()) - 1, "2025-03-01T08:00:00Z");
  ASSERT_TRUE(fitted) << fitted.error().Text();
  EXPECT_LT(fitted->size(), whole->size());
  // A single step drops a quarter of the list, 10 of 40, and that already fits, so the loop must
  // not go on to a second step.
  EXPECT_EQ(c.task_logs.size(), 30u);
  EXPECT_EQ(c.task_logs.front().id, "log-10");  // the oldest went
  const CollectorCoverage& cov = c.collectors["taskLogs"];
  EXPECT_EQ(cov.status, "truncated");
  EXPECT_EQ(cov.reason, "bundle_byte_limit");
  EXPECT_EQ(cov.records, 30);
  EXPECT_EQ(cov.omitted_at_least, 10);
  // The manifest is read back from the shrunk archive to show that it was written again with the
  // new counts, not carried over from the first packing.
  auto manifest = ParseJsonObject(EntryMap(*fitted)["manifest.json"]);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->at("counts").at("taskLogs").as_int64(), 30);
  EXPECT_TRUE(manifest->at("truncated").as_bool());
}

// Tasks are not among the lists that may be cut for size, so with nothing else to drop the call
// has to fail and ask for a shorter time range. The list is still complete afterwards.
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

// Every kind of evidence, with a secret in several of them and lists long
// enough that a cut list reuses compressed blocks of its first packing.
Collection EveryMember() {
  Collection c = WithTaskLogs(12, 12000);
  const std::string secret = "sk-test-secret-0123456789";
  c.secrets = {secret};
  // Log 0 is the oldest and leaves with the first cut, while log 10 is near the new end and stays
  // longer. The secret is thus met both in records that get dropped and in records that are packed
  // again.
  c.task_logs[0].message += secret;
  c.task_logs[10].message += secret;
  uint64_t x = 0x2545F4914F6CDD1Dull;
  // Takes x by reference, so each call continues the sequence and returns different text that
  // compresses poorly.
  auto noise = [&x](size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      s.push_back(static_cast<char>('a' + x % 26));
    }
    return s;
  };
  for (int i = 0; i < 10; ++i) {
    ClientEvent e;
    e.id = "ev-" + std::to_string(i);
    e.level = "error";
    e.message = noise(400) + (i == 7 ? secret : "");
    c.client_events.push_back(std::move(e));
  }
  for (int i = 0; i < 12; ++i) {
    supporttrace::Event e;
    e.id = "evt" + std::to_string(i);
    e.name = "generation.persist";
    // Even numbers are starts and odd ones ends, with two neighbours to a span: evt0 and evt1 have
    // span0, evt2 and evt3 have span1. The trace id is new noise for each event.
    e.phase = i % 2 ? "end" : "start";
    e.trace_id = noise(16);
    e.span_id = "span" + std::to_string(i / 2);
    e.timestamp = At("2025-03-01T07:00:00Z");
    c.backend_events.push_back(std::move(e));
  }
  for (int i = 0; i < 8; ++i) {
    APICallRecord a;
    a.id = "call-" + std::to_string(i);
    a.error = noise(300);
    c.api_calls.push_back(std::move(a));
  }
  for (int i = 0; i < 6; ++i) {
    AssistantRuntimeEvidence r;
    r.id = "rt-" + std::to_string(i);
    r.kind = "tool";
    r.reason = noise(200) + (i == 3 ? secret : "");
    c.assistant_evidence.push_back(std::move(r));
  }
  for (int i = 0; i < 5; ++i) {
    TaskRecord t;
    t.id = "task-" + std::to_string(i);
    t.error = "failed with " + secret;
    c.tasks.push_back(std::move(t));
    ResourceEvidence r;
    r.id = "res-" + std::to_string(i);
    r.kind = "image";
    c.resources.push_back(std::move(r));
    BootLogEntry b;
    b.id = "boot-" + std::to_string(i);
    b.state = "ready";
    b.phase = "ready";
    if (i == 1) b.reason = "failed near " + secret;
    c.boot_events.push_back(std::move(b));
  }
  // The second value is the line count and matches the three newlines in the text. The long first
  // line gives the shrink loop something to save, and the secret is on the second.
  c.update_log = updater::UpdateLogSummary{"available", 3, false,
                                           "one " + noise(3000) + "\ntwo " + secret + "\nthree\n"};
  c.model_config = ModelConfigSummary{};
  // Holds finished JSON text rather than a structure, so the secret has to be removed from it as
  // text.
  c.environment = R"({"home":")" + secret + R"("})";
  c.crashpad_reports.push_back({"a.dmp", 10, "2025-03-01T07:00:00Z"});
  for (const char* name :
       {"clientEvents", "backendEvents", "upstreamCalls", "assistantRuntime", "bootLog"})
    SetCoverage(c, name, 1, 0, nullptr);
  return c;
}

// However far the loop shrinks, the archive it packs from reused members
// holds exactly what an archive built afresh from the collection it ended
// with holds, with no secret in it. The caps close in on the smallest
// archive the loop can make, so every shrink step is taken on the way.
TEST(BoundedZipTest, ShrunkArchiveHoldsWhatAFreshBuildOfItsCollectionHolds) {
  // Kept const because BuildBoundedZip alters the collection it is given; each cap below starts
  // from a new copy.
  const Collection start = EveryMember();
  auto whole = BuildZip("Zolvex", "DIAG_00000000", start, "2025-03-01T08:00:00Z");
  ASSERT_TRUE(whole);
  std::set<std::string> cut;
  int fitted_caps = 0;
  int64_t cap = static_cast<int64_t>(whole->size()) - 1;
  // Closes in on the smallest workable cap by halving steps. From 100,000 the first try is 50,000;
  // if that fails the cap returns to 100,000 and the next try is 75,000, and if it works the next
  // is 25,000. The search ends once the step falls below 64 bytes.
  for (int64_t step = cap / 2; step >= 64; step /= 2) {
    cap -= step;
    SCOPED_TRACE("cap " + std::to_string(cap));
    Collection c = start;
    auto fitted = BuildBoundedZip("Zolvex", "DIAG_00000000", c, cap, "2025-03-01T08:00:00Z");
    if (!fitted) {  // what no step can drop is over this cap
      cap += step;
      continue;
    }
    ++fitted_caps;
    EXPECT_LE(static_cast<int64_t>(fitted->size()), cap);
    // Gathers the names over the whole search, since a mild cap cuts few collectors and only the
    // tight ones reach the rest.
    for (const auto& [name, cov] : c.collectors)
      if (cov.reason == "bundle_byte_limit") cut.insert(name);
    // Built from c after shrinking, so it shows what the entries should contain for the records
    // that are left. A block wrongly reused from an earlier packing would differ from it.
    auto fresh = BuildZip("Zolvex", "DIAG_00000000", c, "2025-03-01T08:00:00Z");
    ASSERT_TRUE(fresh);
    std::vector<std::pair<std::string, std::string>> got = Unzip(*fitted), want = Unzip(*fresh);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, want[i].first);
      // Compared inside EXPECT_TRUE so that a mismatch prints the entry name instead of two very
      // long strings.
      EXPECT_TRUE(got[i].second == want[i].second) << got[i].first << " differs";
      EXPECT_EQ(got[i].second.find(start.secrets[0]), std::string::npos) << got[i].first;
    }
  }
  // Keeps the test from passing when nearly each cap is refused and the comparisons above hardly
  // run.
  EXPECT_GE(fitted_caps, 5);
  // The exact set, so both a step never reached and a collector cut by mistake fail. Tasks and
  // resources are in the collection as well but must not appear here.
  EXPECT_EQ(cut,
            (std::set<std::string>{"assistantRuntime", "backendEvents", "bootLog", "clientEvents",
                                   "modelConfig", "taskLogs", "updateLog", "upstreamCalls"}));
}

model::Task CanvasTask(const std::string& id, const std::string& canvas, const std::string& nodes,
                       TimePoint at) {
  model::Task t;
  t.id = id;
  t.status = "succeeded";
  t.project_id = canvas;
  // nodes is pasted in unchanged, so it has to be a JSON array as text, such as ["a"]. The
  // position of an id in that array is what later becomes its output index.
  t.input_json = R"({"metadata":{"outputNodeIds":)" + nodes + "}}";
  t.created_at = t.updated_at = at;
  return t;
}

TEST_F(ServiceTest, CanvasBindingsReadEachCanvasOnceAndReportItsState) {
  model::ZadavuProject cv;
  cv.id = "cv1";
  cv.revision = 7;
  // Node a has the full set of metadata, including an operation id with a dot and an asset id
  // padded with spaces. Node d has only prose as its content, which must not be taken for media or
  // copied out.
  cv.payload_json =
      R"({"nodes":[{"id":"a","type":"image","metadata":{"taskId":"t1","status":"done",)"
      R"("taskClientOperationId":"op.1","assetId":" x "}},{"id":"d","content":"plain prose"}]})";
  store_.canvases["cv1"] = cv;
  model::ZadavuProject bad;
  bad.id = "cv-bad";
  bad.revision = 3;
  bad.payload_json = "not json";
  store_.canvases["cv-bad"] = bad;
  // Newest first, as the store answers.
  store_.tasks = {CanvasTask("t3", "cv-bad", R"(["n"])", clock_.Now() - minutes(1)),
                  CanvasTask("t2", "cv1", R"(["zz"])", clock_.Now() - minutes(2)),
                  CanvasTask("t1", "cv1", R"(["a","b/c","d"])", clock_.Now() - minutes(3)),
                  CanvasTask("t0", "", R"(["a"])", clock_.Now() - minutes(4))};
  Service s(Options());
  auto c = s.Collect("u1", {});
  ASSERT_TRUE(c) << c.error().Text();
  // One read for cv1 and one for cv-bad. Task t0 names no canvas and so causes neither a read nor
  // a binding.
  EXPECT_EQ(store_.canvas_reads, 2);  // cv1 once for both of its tasks
  // Oldest task first, the reverse of the store's order: a and d from t1, then zz from t2 and n
  // from t3. The id b/c yields no record.
  ASSERT_EQ(c->zadavu_bindings.size(), 4u);
  const ZadavuBindingRecord& a = c->zadavu_bindings[0];
  EXPECT_EQ(a.task_id, "t1");
  EXPECT_EQ(a.zadavu_status, "available");
  EXPECT_EQ(a.binding.node_id, "a");
  EXPECT_EQ(a.binding.output_index, 0);
  EXPECT_EQ(a.binding.revision, 7);
  EXPECT_EQ(a.binding.node_present, true);
  EXPECT_EQ(a.binding.node_type, "image");
  EXPECT_EQ(a.binding.node_task_id, "t1");
  EXPECT_EQ(a.binding.node_client_operation_id, "");  // a dot is refused
  EXPECT_EQ(a.binding.node_has_media, true);
  const ZadavuBindingRecord& d = c->zadavu_bindings[1];
  EXPECT_EQ(d.binding.node_id, "d");
  EXPECT_EQ(d.binding.output_index, 2);  // b/c was skipped in place
  EXPECT_EQ(d.binding.node_has_media, false);
  const ZadavuBindingRecord& zz = c->zadavu_bindings[2];
  // The canvas was read without trouble but has no node called zz. That is a finding about the
  // node, unlike the next record, where the canvas itself could not be parsed.
  EXPECT_EQ(zz.binding.node_present, false);
  EXPECT_FALSE(zz.binding.node_has_media);
  const ZadavuBindingRecord& n = c->zadavu_bindings[3];
  EXPECT_EQ(n.zadavu_status, "invalid");
  // Comes from the row and not from the payload, so it is known even when the payload is not valid
  // JSON.
  EXPECT_EQ(n.binding.revision, 3);
  EXPECT_FALSE(n.binding.node_present);
  const CollectorCoverage& cov = c->collectors.at("zadavuBindings");
  // One unusable canvas lowers the whole collector to partial, although the records from the
  // readable one are kept.
  EXPECT_EQ(cov.status, "partial");
  EXPECT_EQ(cov.reason, "zadavu_snapshot_unavailable");
  EXPECT_EQ(cov.scope, "current_state");

  auto b = s.Export("u1", {});
  ASSERT_TRUE(b);
  std::string lines = EntryMap(b->data)["backend/zadavu-bindings.jsonl"];
  // Compared as text, which also fixes the order of the keys. The refused operation id has no key
  // at all, where an empty value might have been expected.
  EXPECT_EQ(lines.substr(0, lines.find('\n')),
            R"({"taskId":"t1","zadavuId":"cv1","sampledAt":"2025-03-01T08:00:00Z",)"
            R"("zadavuStatus":"available","source":"server","nodeId":"a","nodeTaskId":"t1",)"
            R"("nodeType":"image","nodeStatus":"done","revision":7,"outputIndex":0,)"
            R"("nodePresent":true,"nodeHasMedia":true})");
}

TEST_F(ServiceTest, ResourceEvidenceChecksLocalFilesBeneathTheResourcesFolder) {
  std::filesystem::create_directories(dir_ / "resources/u1");
  { std::ofstream(dir_ / "resources/u1/empty.png"); }
  // A directory with the name of an image, to show that existing is not enough and the path must
  // be a regular file.
  std::filesystem::create_directories(dir_ / "resources/u1/folder.png");
  // Lies directly above the resources folder, so the key ../outside.png leads to a file that does
  // exist. The invalid_key result is therefore about leaving the folder and not about a missing
  // file.
  std::ofstream(dir_ / "outside.png") << "x";
  repository::DiagnosticMedia media;
  auto res = [&](const char* id, const char* provider, const char* key) {
    model::Resource r;
    r.id = id;
    r.provider = provider;
    r.object_key = key;
    r.status = "ready";
    r.kind = "image";
    // A negative size is recorded as 0 in the evidence.
    r.size = -4;
    media.resources.push_back(r);
  };
  res("r-empty", "local", "u1/empty.png");
  res("r-gone", "local", "u1/gone.png");
  res("r-escape", "local", "../outside.png");
  res("r-dir", "local", "u1/folder.png");
  res("r-remote", "s3", "u1/x.png");
  // r-none is given a representation but no resource row, which leads to storage unknown and
  // metadata_missing. The representations are what evidence is built from, so it still gets a
  // record.
  for (const char* r : {"r-empty", "r-gone", "r-escape", "r-dir", "r-remote", "r-none"}) {
    model::AssetRepresentation rep;
    rep.id = std::string("rep-") + r;
    rep.resource_id = r;
    rep.task_id = "t1";
    rep.asset_version_id = "v1";
    media.representations.push_back(rep);
  }
  // Representations know only their version; the asset id in the evidence is found by going
  // through this row.
  model::AssetVersion v;
  v.id = "v1";
  v.asset_id = "as1";
  media.versions.push_back(v);
  store_.media = media;
  Service s(Options());
  auto c = s.Collect("u1", {});
  ASSERT_TRUE(c) << c.error().Text();
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const ResourceEvidence& e : c->resources) got[e.resource_id] = {e.storage, e.file_status};
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(got["r-empty"], P("local", "present"));
  EXPECT_EQ(got["r-gone"], P("local", "missing"));
  EXPECT_EQ(got["r-escape"], P("local", "invalid_key"));
  EXPECT_EQ(got["r-dir"], P("local", "not_regular"));
  // Nothing on disk is consulted for a provider other than local, so the status says the file was
  // not checked instead of calling it missing.
  EXPECT_EQ(got["r-remote"], P("remote", "not_checked"));
  EXPECT_EQ(got["r-none"], P("unknown", "metadata_missing"));
  EXPECT_EQ(c->resources[0].asset_id, "as1");
  EXPECT_EQ(c->resources[0].recorded_size, 0);
  EXPECT_EQ(c->collectors.at("resources").scope, "materialized_outputs_current_state");
  EXPECT_EQ(c->collectors.at("resources").status, "complete");
  // The empty ready file and the missing one are both confirmed findings.
  int r1 = 0;
  // Adds 1 for each match. The invalid key, the directory, the remote file and the missing row are
  // not counted under this reason.
  for (const Finding& f : c->findings) r1 += f.reason == "ready_resource_file_missing";
  EXPECT_EQ(r1, 2);

  // 1001 representations keep 1000.
  media.representations.resize(1, media.representations.front());
  // The copies share one id, so the 1000 that remain show that the limit counts records and does
  // not merge equal ones.
  media.representations.resize(1001, media.representations.front());
  store_.media = media;
  auto many = s.Collect("u1", {});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->resources.size(), 1000u);
  EXPECT_EQ(many->collectors.at("resources").status, "truncated");
  EXPECT_EQ(many->collectors.at("resources").omitted_at_least, 1);
}

// Returns the prepared snapshot and keeps the turns it was asked about, so a test can check both
// directions of the exchange.
class FixedEvidence final : public AssistantEvidenceProvider {
 public:
  AssistantEvidenceSnapshot snap;
  Result<AssistantEvidenceSnapshot> DiagnosticAssistantEvidence(
      const std::string&, TimePoint, TimePoint,
      const std::vector<AssistantTurnEvidence>& turns) override {
    seen = turns;
    return snap;
  }
  std::vector<AssistantTurnEvidence> seen;
};

TEST_F(ServiceTest, AssistantRuntimeRecordsAreScopedToTheExportedTurns) {
  model::AssistantTurn t;
  t.turn_id = "turn-1";
  t.durable_session_id = "durable:s1";
  t.zadavu_id = "cv1";
  t.state = "open";
  // Negative revisions are raised to 0, and the provider already receives the adjusted value.
  t.revision_before = -2;
  store_.turns = std::vector<model::AssistantTurn>{t};
  FixedEvidence ev;
  ev.snap.coverage.status = "complete";
  auto rec = [&](const char* id, const char* turn, const char* kind, const char* reason) {
    AssistantRuntimeEvidence r;
    r.id = id;
    r.turn_id = turn;
    r.session_id = "durable:s1";
    r.zadavu_id = "cv1";
    r.kind = kind;
    r.reason = reason;
    r.status = "failed";
    // This is 25 hours in milliseconds; the evidence caps a duration at 24 hours, which is
    // 86,400,000.
    r.duration_ms = 90'000'000;
    r.timestamp = "2025-03-01T07:00:00Z";
    return r;
  };
  // r1 names an exported turn and is kept. r2 names none but says that the link was not recorded,
  // so it is kept with an empty turn id. r3 lacks a turn without giving that reason, and r4 has
  // the unaccepted kind shell, so those two are rejected and counted as omitted.
  ev.snap.records = {rec("r1", "turn-1", "tool", ""),
                     rec("r2", "", "tool", "turn_link_not_recorded"),
                     rec("r3", "", "tool", "other"), rec("r4", "turn-1", "shell", "")};
  ServiceOptions o = Options();
  o.assistant_evidence = &ev;
  Service s(o);
  auto c = s.Collect("u1", {});
  ASSERT_TRUE(c) << c.error().Text();
  ASSERT_EQ(ev.seen.size(), 1u);
  EXPECT_EQ(ev.seen[0].revision_before, 0);
  ASSERT_EQ(c->assistant_evidence.size(), 2u);
  EXPECT_EQ(c->assistant_evidence[0].turn_id, "turn-1");
  EXPECT_EQ(c->assistant_evidence[0].duration_ms, 86'400'000);
  EXPECT_EQ(c->assistant_evidence[1].id, "r2");
  EXPECT_EQ(c->assistant_evidence[1].turn_id, "");
  const CollectorCoverage& cov = c->collectors.at("assistantRuntime");
  // The provider itself reported complete; rejecting two of its records is what turns the coverage
  // into partial.
  EXPECT_EQ(cov.status, "partial");
  EXPECT_EQ(cov.reason, "unscoped_records_rejected");
  EXPECT_EQ(cov.omitted_at_least, 2);

  // Without a provider the turns are kept and the runtime is not configured.
  Service bare(Options());
  auto d = bare.Collect("u1", {});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->assistant_turns.size(), 1u);
  EXPECT_EQ(d->collectors.at("assistantRuntime").reason, "collector_not_configured");
}

TEST(CrashReportTest, DumpsAreMatchedExactlyListedOnceAndCapped) {
  testing::TempDir dir;
  auto reports = dir / "Crashpad/reports";
  auto webview = dir / "MyWebView2/Crashpad/reports";
  std::filesystem::create_directories(reports);
  std::filesystem::create_directories(webview);
  // Sets the modification time explicitly, since the listing is ordered by it and files written in
  // quick succession could tie. The content is four bytes long, which is the size checked below.
  auto touch = [](const std::filesystem::path& p, int age_s) {
    std::ofstream(p) << "dump";
    auto t = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(age_s);
    std::filesystem::last_write_time(p, t);
  };
  for (int i = 0; i < 11; ++i) touch(reports / ("d" + std::to_string(i) + ".dmp"), 100 + i);
  // The newest real dump, with its extension in capitals. The next file is newer still and would
  // head the list if .dmp were accepted anywhere in the name.
  touch(reports / "UPPER.DMP", 1);
  touch(reports / "partial.dmp.tmp", 0);
  std::filesystem::create_directories(reports / "folder.dmp");
  EXPECT_TRUE(CollectCrashpadReportMeta("  ").empty());
  auto got = CollectCrashpadReportMeta(dir.path().string());
  // Twelve dumps qualify and ten are listed, newest first: UPPER.DMP, then d0 to d8. The directory
  // folder.dmp is not counted among them.
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].file_name, "UPPER.DMP");
  EXPECT_EQ(got[0].size_bytes, 4);
  EXPECT_EQ(got[9].file_name, "d8.dmp");  // the two oldest of twelve are gone
  // The same dump (name and time) under another candidate folder counts once.
  std::filesystem::copy_file(reports / "UPPER.DMP", webview / "UPPER.DMP");
  // Copying does not promise to keep the modification time, and since name and time together
  // identify a dump, the copy would otherwise count as another one.
  std::filesystem::last_write_time(webview / "UPPER.DMP",
                                   std::filesystem::last_write_time(reports / "UPPER.DMP"));
  auto again = CollectCrashpadReportMeta(dir.path().string());
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const CrashpadReportMeta& m) { return m.file_name == "UPPER.DMP"; }),
            1);
}

// Unlike NormalizeWindow, this never returns an error, so a bundle can still be made when the
// request is badly formed. A reversed or overlong window is replaced as a whole. A start that
// cannot be read is replaced alone: the given end, 23:00 UTC on 28 February, stays, and the start
// is seven days before now rather than before that end.
TEST(StartupWindowTest, BadTimesFallBackToTheLastSevenDays) {
  TimePoint now = At("2025-03-01T08:00:00Z");
  TimePoint week = now - hours(24 * 7);
  struct Case {
    const char* from;
    const char* to;
    TimePoint want_from, want_to;
  } cases[] = {
      {"", "", week, now},
      {"2025-03-01T07:00:00Z", "2025-03-01T06:00:00Z", week, now},  // reversed
      {"2025-02-01T00:00:00Z", "2025-03-01T00:00:00Z", week, now},  // over seven days
      {"garbage", "2025-03-01T07:00:00+08:00", week, At("2025-02-28T23:00:00Z")},
      {"2025-03-01T07:00:00Z", "2026-01-01T00:00:00Z", At("2025-03-01T07:00:00Z"), now},
  };
  for (const Case& c : cases) {
    TimeWindow w = NormalizeStartupWindow(now, c.from, c.to);
    EXPECT_EQ(w.from, c.want_from) << c.from << " " << c.to;
    EXPECT_EQ(w.to, c.want_to) << c.from << " " << c.to;
  }
}

TEST(StartupBundleTest, BuiltWithoutADatabaseAndWithoutTheCanary) {
  const std::string canary = "sk-startup\"Canary7Lw9Pm3Xv5";
  testing::TempDir dir;
  testing::FakeClock clock(At("2025-03-01T08:00:00Z"));
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the export reads it.
  std::ofstream(dir / "update.log")
      << "2025-03-01T07:00:00Z v1.2.3 download failed: token " << canary << "\n"
      << "2025-03-01T07:01:00Z v1.2.3 update phase=verifying\n";
  // The percent-encoded spelling of the canary, used below as the URL password and as the key
  // parameter, while apiKey has the JSON-escaped one.
  const std::string in_url = "sk-startup%22Canary7Lw9Pm3Xv5";
  FixedConfig config(R"({"channels":[{"id":"c1","apiKey":"sk-startup\"Canary7Lw9Pm3Xv5",)"
                     R"("baseUrl":"https://u:)" +
                     in_url + "@api.example/v1?key=" + in_url + R"("}]})");
  FixedSecrets secrets;
  secrets.values = {canary};
  // Filled with pointers to the locals above, which therefore have to live until the export
  // returns. There is no store among them: this bundle is meant for a start that never reached the
  // database.
  StartupBundleInput in;
  in.data_dir = dir.path().string();
  in.config = &config;
  in.secrets = &secrets;
  in.clock = &clock;
  // Only the first eight digits are used, in upper case, giving DIAG_ABCDEF01.
  in.new_id = [] { return std::string("abcdef0123456789"); };
  in.env = FixedEnv({{"OPENAI_API_KEY", canary}});
  in.env_names = [] { return std::vector<std::string>{"OPENAI_API_KEY"}; };
  in.request.from = "2025-03-01T09:00:00Z";  // later than now: the last seven days
  in.request.description = "it broke " + canary;
  ClientEvent ev;
  ev.id = "e1";
  ev.message = "upstream said " + canary;
  in.request.client_events.push_back(ev);
  BootLogEntry boot;
  boot.id = "boot-1";
  boot.launch_id = "launch-1";
  boot.timestamp = "2025-03-01T07:59:00Z";
  boot.state = "failed";
  boot.phase = "database";
  boot.reason = "database_open_failed";
  boot.error_kind = "corrupt-database";
  in.boot_events.push_back(boot);
  auto b = ExportStartupBundle(Context::Background(), in);
  ASSERT_TRUE(b) << b.error().Text();
  EXPECT_EQ(b->file_name, "zolvex-startup-diagnostics-20250301-080000-DIAG_ABCDEF01.zip");
  auto m = EntryMap(b->data);
  for (const auto& [name, bytes] : m) {
    // Searches for the part after the quote, which stays the same in the plain, escaped and
    // percent-encoded forms.
    EXPECT_EQ(bytes.find("Canary7Lw9Pm3Xv5"), std::string::npos) << name;
  }
  // The directory holds no dumps, and in that case the list is left out of the archive instead of
  // being written empty.
  EXPECT_EQ(m.count("desktop/crashpad-reports.json"), 0u);
  EXPECT_EQ(m["backend/tasks.jsonl"], "");
  // The text after "download failed:" is replaced as a whole, including the harmless word before
  // the token. The second line has no such detail and passes through unchanged.
  EXPECT_EQ(m["desktop/update.log"],
            "2025-03-01T07:00:00Z v1.2.3 download failed: details-redacted\n"
            "2025-03-01T07:01:00Z v1.2.3 update phase=verifying\n");
  EXPECT_EQ(m["desktop/update-log.json"].back(), '}');
  auto manifest = ParseJsonObject(m["manifest.json"]);
  ASSERT_TRUE(manifest);
  const auto& cols = manifest->at("collectors").as_object();
  // Collectors that need the database are still listed, with a reason, so a reader can tell that
  // nothing was looked up from nothing being found.
  EXPECT_EQ(cols.at("tasks").at("reason").as_string(), "workspace_not_initialized");
  EXPECT_EQ(cols.at("updateLog").at("status").as_string(), "complete");
  EXPECT_EQ(cols.at("modelConfig").at("status").as_string(), "complete");
  EXPECT_EQ(manifest->at("counts").at("bootEvents").as_int64(), 1);
  // The requested start is an hour later than now, so the window falls back to the last seven days
  // and begins at 08:00 UTC on 22 February.
  EXPECT_EQ(manifest->at("timeRange").at("from").as_string(), "2025-02-22T08:00:00Z");
  auto findings = m["findings.json"];
  EXPECT_NE(findings.find("database_open_failed"), std::string::npos);
}

TEST(PreviewJsonTest, PreviewCarriesItsCountsCollectorsAndTheUpdateLogWithoutItsText) {
  Preview p;
  p.task_count = 3;
  p.api_call_count = 2;
  p.estimated_bytes = 4096;
  p.will_truncate = true;
  CollectorCoverage tasks;
  tasks.status = "complete";
  tasks.records = 3;
  tasks.limit = 100;
  p.collectors["tasks"] = tasks;
  updater::UpdateLogSummary log;
  log.status = "available";
  log.lines = 2;
  // Set so that there is something to leave out: the preview shows the line count but must not
  // contain the log's text.
  log.text = "a\nb\n";
  p.update_log = log;
  auto parsed = ParseJsonObject(PreviewJson(p));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("taskCount"), 3);
  EXPECT_EQ(parsed->at("apiCallCount"), 2);
  // Not set on the preview above; the limit is added when the JSON is written.
  EXPECT_EQ(parsed->at("clientEventLimit"), 500);
  EXPECT_EQ(parsed->at("estimatedBytes"), 4096);
  EXPECT_EQ(parsed->at("willTruncate"), true);
  EXPECT_EQ(parsed->at("collectors").at("tasks").at("records"), 3);
  EXPECT_EQ(parsed->at("updateLog").at("lines"), 2);
  EXPECT_FALSE(parsed->at("updateLog").as_object().contains("text"));
  // Without an update log the key is absent altogether, not present with a null.
  Preview bare;
  EXPECT_FALSE(ParseJsonObject(PreviewJson(bare))->contains("updateLog"));
}

}  // namespace
}  // namespace zolvex::diagnostics
