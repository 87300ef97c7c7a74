/*
 * Exercises the task row types against a database file in a temporary directory, and their JSON
 * forms without a database. The database tests share a fixture that builds the schema from the
 * model's own table list, insert rows through the mapping layer, then read them back either as
 * typed objects or as raw cells. The rest convert filled objects to JSON and compare key sets or
 * exact text, so changing a member's name, order or omission rule shows up here. One table of
 * media cases drives both the C++ predicates and the SQL condition, which keeps the two in
 * agreement.
 */
#include "store/model/task_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <thread>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/sqldb/errors.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

using sqldb::Value;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The parse result is dereferenced at once, so callers must pass text that parses; here they pass
// fixed literals.
TimePoint At(const char* text) { return *ParseTime(text); }

// Collecting the names into a set lets a comparison ignore member order while still catching both
// missing and extra keys.
std::set<std::string> Keys(const json::value& v) {
  std::set<std::string> out;
  for (const auto& m : v.as_object()) out.insert(std::string(m.key()));
  return out;
}

// GoogleTest constructs a new fixture object per test, so ids such as t1 can be reused from one
// test to the next without clashing.
class TaskRecordsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the bodies can dereference db_
  // without checking it.
  void SetUp() override {
    auto db = sqldb::Db::Open((dir_ / "tasks.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // The table list comes from the model itself, so the tests run against the constraints,
    // indexes and defaults declared there rather than a schema copied into the test.
    std::vector<const sqldb::TableDef*> tables;
    AppendTaskTables(tables);
    for (const sqldb::TableDef* t : tables) {
      ASSERT_TRUE(sqldb::CreateTable(*db_, *t)) << t->name();
    }
  }

  // Builds a queued task with the required texts and fixed times. The client operation id and
  // creation submission id stay unset, so several of these can be inserted side by side until a
  // test sets one of them.
  static Task NewTask(std::string id, std::string user = "u1") {
    Task t;
    t.id = std::move(id);
    t.user_id = std::move(user);
    t.type = std::string(kTaskTypeCanvasImage);
    t.status = std::string(kTaskStatusQueued);
    t.created_at = At("2026-03-01 10:00:00+00:00");
    t.updated_at = t.created_at;
    return t;
  }

  // Reads one cell without going through the Task mapping, which lets a test tell a NULL from an
  // empty text. A failed query is recorded as a test failure and yields nullopt. Callers
  // dereference the result directly, so the row must already exist.
  std::optional<Value> Column(const std::string& column, const std::string& id) {
    // The column name comes from this test's own literals only.
    auto v = db_->QueryValue("SELECT " + column + " FROM tasks WHERE id = ?", {id});
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : std::nullopt;
  }

  // Declared before db_ because members are destroyed in reverse order: the database handle is
  // released first, while the directory object is still alive.
  testing::TempDir dir_;
  std::unique_ptr<sqldb::Db> db_;
};

TEST_F(TaskRecordsTest, ClientOperationIsUniquePerUserAndAbsentIdsNeverCollide) {
  auto index = sqldb::TableIndexes(*db_, "tasks");
  ASSERT_TRUE(index);
  // Points into the list held by index, so it is valid only while that list lives unchanged.
  const sqldb::IndexInfo* op = nullptr;
  for (const auto& i : *index) {
    if (i.name == "idx_tasks_user_client_op") op = &i;
  }
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->unique);
  // The index has no WHERE condition. Rows without an operation id are let through by the way
  // NULLs compare, not by being left out of the index.
  EXPECT_FALSE(op->partial);
  // ElementsAre also fixes the column order, with the user first.
  EXPECT_THAT(op->columns, ElementsAre("user_id", "client_operation_id"));

  Task a = NewTask("t1");
  a.client_operation_id = "op-1";
  ASSERT_TRUE(sqldb::Insert(*db_, a));
  Task dup = NewTask("t2");
  dup.client_operation_id = "op-1";
  Status refused = sqldb::Insert(*db_, dup);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error())) << refused.error().Text();
  // The error text must name the column, so that this refusal can be told apart from a violation
  // of another unique index on the same table.
  EXPECT_THAT(refused.error().Text(), HasSubstr("tasks.client_operation_id"));

  // The same operation id under another user is accepted, since the key is the pair: (u1, op-1)
  // and (u2, op-1) are distinct.
  Task other_user = NewTask("t3", "u2");
  other_user.client_operation_id = "op-1";
  EXPECT_TRUE(sqldb::Insert(*db_, other_user));
  // Without an operation id the column is NULL, and NULLs are distinct.
  ASSERT_TRUE(sqldb::Insert(*db_, NewTask("t4")));
  ASSERT_TRUE(sqldb::Insert(*db_, NewTask("t5")));
  EXPECT_TRUE(Column("client_operation_id", "t4")->is_null());
  // The three are t1, t4 and t5. The refused t2 left no row, and t3 belongs to u2.
  EXPECT_EQ(*sqldb::Query<Task>().Where("user_id", "u1").Count(*db_), 3);
}

TEST_F(TaskRecordsTest, OneTaskPerCreationSubmission) {
  Task a = NewTask("t1");
  a.creation_submission_id = "sub-1";
  ASSERT_TRUE(sqldb::Insert(*db_, a));
  // Another user is used on purpose: unlike the client operation id, a submission id is unique
  // across users, so sub-1 under u2 is still refused. The two tasks inserted afterwards have no
  // submission id and do not collide.
  Task b = NewTask("t2", "u2");
  b.creation_submission_id = "sub-1";
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, b).error()));
  ASSERT_TRUE(sqldb::Insert(*db_, NewTask("t3")));
  EXPECT_TRUE(sqldb::Insert(*db_, NewTask("t4")));
}

TEST_F(TaskRecordsTest, TaskRowRoundTripsWithDiagnosticsStoredAsTheirJson) {
  Task t = NewTask("t1");
  t.trace_id = "trace";
  t.client_operation_id = "op";
  t.client_operation_hash = std::string(64, 'a');
  t.progress = 40;
  t.prompt = "一只猫";
  t.route_run = 2;
  t.provider_cancel_status = std::string(kProviderCancelRequested);
  // The fraction of a second is part of the check: the value read back is compared with this one,
  // so storing whole seconds would fail.
  t.provider_cancel_requested_at = At("2026-03-01 10:00:01.25+00:00");
  t.lease_owner = "worker-1";
  t.lease_expires_at = At("2026-03-01 10:05:00+00:00");
  t.recovery_outcome = std::string(kRecoveryOutcomeNoResult);
  // Set to an empty text while nolt_usage_state stays unset. The pair shows that an empty text and
  // an absent value remain different states in the row and after reading.
  t.nolt_billing_state = "";
  t.started_at = At("2026-03-01 10:00:02+00:00");
  TaskFailureDiagnostics d;
  d.source = "local_result";
  d.summary = "超时";
  d.requests.push_back({.operation = "submit", .method = "POST", .dispatched = true});
  d.input = TaskDiagnosticInput{.model = "m", .image_count = 1, .images = {{.bytes = 10}}};
  t.failure_diagnostics = d;
  // Filled on read only: must not reach or come back from the row.
  t.result_state = "ready";
  t.outputs.push_back({.output_index = 0, .media_type = "image"});
  ASSERT_TRUE(sqldb::Insert(*db_, t));

  // The cell must hold exactly the text the JSON writer gives for the same object, so the column
  // has no format of its own.
  EXPECT_EQ(Column("failure_diagnostics", "t1")->AsText(), WriteJson(json::value_from(d)));
  EXPECT_TRUE(Column("nolt_usage_state", "t1")->is_null());
  EXPECT_EQ(*Column("nolt_billing_state", "t1")->text(), "");
  EXPECT_TRUE(Column("completed_at", "t1")->is_null());

  auto back = sqldb::Get<Task>(*db_, {"t1"});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->client_operation_id, "op");
  EXPECT_EQ(back->provider_cancel_requested_at, t.provider_cancel_requested_at);
  EXPECT_EQ(back->lease_expires_at, t.lease_expires_at);
  EXPECT_EQ(back->recovery_outcome, "no_result");
  EXPECT_FALSE(back->nolt_usage_state.has_value());
  EXPECT_EQ(back->nolt_billing_state, "");
  EXPECT_FALSE(back->completed_at.has_value());
  ASSERT_TRUE(back->failure_diagnostics.has_value());
  // The diagnostics are compared through their JSON text, which covers the nested requests and
  // images in one step.
  EXPECT_EQ(WriteJson(json::value_from(*back->failure_diagnostics)),
            WriteJson(json::value_from(d)));
  EXPECT_TRUE(back->result_state.empty());
  EXPECT_TRUE(back->outputs.empty());

  // The diagnostics column is cleared to NULL, not to an empty document.
  back->failure_diagnostics.reset();
  // The dereferenced result is the number of rows changed; one means the update found the row by
  // its key.
  ASSERT_EQ(*sqldb::UpdateColumns(*db_, *back, {"failure_diagnostics"}), 1);
  EXPECT_TRUE(Column("failure_diagnostics", "t1")->is_null());
}

TEST_F(TaskRecordsTest, DiagnosticsColumnReading) {
  struct Case {
    Value stored;
    bool ok;
    bool present;
  };
  // Three stored forms read as absent: NULL, an empty text and the JSON word null. An object is
  // read into its members. Malformed text and valid JSON that is not an object both fail the read
  // of the whole row instead of passing as absent.
  const Case cases[] = {
      {Value(), true, false},
      {Value(""), true, false},
      {Value("null"), true, false},
      {Value(R"({"source":"local_result","httpStatus":502})"), true, true},
      {Value("{broken"), false, false},
      {Value(R"(["not an object"])"), false, false},
  };
  ASSERT_TRUE(sqldb::Insert(*db_, NewTask("t1")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.AsText());
    // A raw UPDATE puts the text in place as it stands, including forms the mapping would not
    // write itself. Each case overwrites the same row, so the order of the cases does not matter.
    ASSERT_TRUE(db_->Exec("UPDATE tasks SET failure_diagnostics = ? WHERE id = 't1'", {c.stored}));
    auto back = sqldb::Get<Task>(*db_, {"t1"});
    ASSERT_EQ(back.has_value(), c.ok);
    if (!c.ok) {
      // The message has to name table and column, so a failing row can be traced to the cell that
      // caused it.
      EXPECT_THAT(back.error().Text(), HasSubstr("tasks.failure_diagnostics"));
      continue;
    }
    ASSERT_EQ(back->failure_diagnostics.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(back->failure_diagnostics->http_status, 502);
    }
  }
}

// What a diagnostics text reads as is kept per thread for the texts read
// lately; a kept answer must be what a first reading gives, for the same
// text read again, for texts that differ in one member, after more texts
// than are kept have pushed the first ones out, and a broken text still
// fails however often it is read.
TEST_F(TaskRecordsTest, AKeptDiagnosticsReadingAnswersAsAFirstReading) {
  std::vector<std::string> texts;
  // Neighbouring texts differ only in the status and the number inside the summary: i = 0 gives
  // 400 and i = 299 gives 699. An answer kept for one text and returned for a similar one would
  // therefore show.
  for (int i = 0; i < 300; ++i) {
    texts.push_back(R"({"source":"local_result","httpStatus":)" + std::to_string(400 + i) +
                    R"(,"requests":[{"operation":"submit","summary":"第)" + std::to_string(i) +
                    R"(次"}]})");
  }
  // The last text, at index 300, has another shape, with an input and no requests or status, so
  // members left over from an earlier reading would be visible.
  texts.push_back(R"({"source":"upstream_http","input":{"model":"m","images":[{"bytes":3}]}})");
  ASSERT_TRUE(sqldb::Insert(*db_, NewTask("t1")));
  // Folds the three outcomes of a read, failed, absent and present, into one string, so that later
  // readings can be compared with the first by plain equality.
  auto read = [&](const std::string& text) -> std::string {
    EXPECT_TRUE(db_->Exec("UPDATE tasks SET failure_diagnostics = ? WHERE id = 't1'", {text}));
    auto back = sqldb::Get<Task>(*db_, {"t1"});
    if (!back) return "error: " + back.error().Text();
    if (!back->failure_diagnostics) return "absent";
    return WriteJson(json::value_from(*back->failure_diagnostics));
  };
  std::vector<std::string> first(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Readings are kept per thread, so a new thread for each text gives an answer that owes
    // nothing to earlier ones. Joining at once means only one thread uses the database and the row
    // at a time, and that first[i] is complete before it is checked.
    std::thread([&, i] { first[i] = read(texts[i]); }).join();
    ASSERT_THAT(first[i], Not(HasSubstr("error")));
  }
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < texts.size(); ++i) {
      // The first of these two reads may have to parse again after the text was pushed out; the
      // second follows directly and can use the kept answer. Both must match.
      EXPECT_EQ(read(texts[i]), first[i]) << texts[i];
      EXPECT_EQ(read(texts[i]), first[i]) << texts[i];
    }
    // Going backwards starts with the texts read last and ends with those read longest ago, so it
    // crosses from kept to dropped ones. The test `i-- > 0` compares before decrementing, so the
    // body sees 300 down to 0 and the unsigned index does not wrap inside it.
    for (size_t i = texts.size(); i-- > 0;) EXPECT_EQ(read(texts[i]), first[i]) << texts[i];
    // Cutting off the closing brace gives a broken text that is one byte shorter than texts[0],
    // which the loop above read last. It must fail in both passes, neither matching the kept
    // answer nor being remembered as a success.
    EXPECT_THAT(read(texts[0].substr(0, texts[0].size() - 1)), HasSubstr("error"));
    // Surrounding whitespace makes a different text with the same meaning, so the answer must
    // equal that of the bare text.
    EXPECT_EQ(read("  " + texts[1] + "\n"), first[1]);
  }
}

// A stored document of many kilobytes, with long texts and nested lists,
// comes back member for member.
TEST_F(TaskRecordsTest, LargeDiagnosticsReadBackWhole) {
  TaskFailureDiagnostics d;
  d.source = "local_result";
  // Each piece is 11 bytes in UTF-8, giving 4400 in all, and its quotes must be escaped when
  // written, so the long text also covers unescaping.
  for (int i = 0; i < 400; ++i) d.summary += "超时 \"x\" ";
  for (int i = 0; i < 20; ++i) {
    // Every request gets its own fill letter, from a to t, and an alternating flag, so swapped or
    // repeated list entries would change the result.
    d.requests.push_back({.operation = "submit",
                          .method = "POST",
                          .dispatched = i % 2 == 0,
                          .summary = std::string(300, static_cast<char>('a' + i))});
  }
  d.input = TaskDiagnosticInput{.model = "m", .image_count = 3, .images = {{.bytes = 10}}};
  Task t = NewTask("t1");
  t.failure_diagnostics = d;
  ASSERT_TRUE(sqldb::Insert(*db_, t));
  // Guards the premise of the test: the summary and the 20 summaries of 300 characters come to
  // over 10000 bytes, so a smaller cell would mean that content was lost.
  ASSERT_GT(Column("failure_diagnostics", "t1")->AsText().size(), 8000u);
  auto back = sqldb::Get<Task>(*db_, {"t1"});
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->failure_diagnostics.has_value());
  EXPECT_EQ(WriteJson(json::value_from(*back->failure_diagnostics)),
            WriteJson(json::value_from(d)));
}

TEST(TaskJsonTest, EmptyTaskWritesOnlyTheAlwaysPresentKeys) {
  Task t;
  t.nolt_billing_state = "";
  t.recovery_outcome = "";
  t.client_operation_id = "";  // an empty text is left out like an absent one
  json::value j = json::value_from(t);
  // Comparing the whole set fails on an added key as well as a missing one. A new field that is
  // always written has to be listed here.
  EXPECT_EQ(Keys(j), (std::set<std::string>{"id", "userId", "projectId", "type", "status", "stage",
                                            "progress", "prompt", "operation", "provider", "model",
                                            "inputJson", "resultJson", "error", "attempts",
                                            "startedAt", "completedAt", "createdAt", "updatedAt"}));
  // Unset times appear as null rather than being left out, so a reader can rely on the keys being
  // there.
  EXPECT_TRUE(j.at("startedAt").is_null());
  EXPECT_TRUE(j.at("completedAt").is_null());
}

TEST(TaskJsonTest, InternalColumnsNeverReachJson) {
  Task t;
  t.id = "t1";
  t.trace_id = "trace-secret";
  t.request_id = "req-secret";
  t.client_operation_hash = "hash-secret";
  t.route_run = 7;
  t.lease_owner = "worker-secret";
  t.lease_expires_at = At("2026-03-01 10:05:00+00:00");
  t.recovery_outcome = "zadavu_bind:{}";
  t.workflow_source_cipher = "enc:v1:recipe";
  t.nolt_usage_state = "reserved";
  t.nolt_billing_state = "precharged";
  t.nolt_reconcile_deadline = "2026-03-02T00:00:00Z";
  t.image_job_id = "job-secret";
  std::string text = WriteJson(json::value_from(t));
  // The list mixes values with parts of key names. The marker "secret" covers the five values that
  // contain it, while "lease", "nolt" or "routeRun" would catch the key even if its value were
  // empty or a plain number such as 7.
  for (const char* hidden : {"secret", "enc:v1", "routeRun", "lease", "recovery", "zadavu_bind",
                             "nolt", "reserved", "precharged", "2026-03-02", "imageJob"}) {
    EXPECT_THAT(text, Not(HasSubstr(hidden))) << hidden;
  }
}

TEST(TaskJsonTest, AttachedShapesRoundTrip) {
  Task t;
  t.id = "t1";
  t.outcome = TaskOutcome{"retrievable", "confirm", "settlement_pending", "2026-03-02T00:00:00Z"};
  t.result_state = "ready";
  // The index is 1 although this is the first entry, so it has to be written from the field and
  // not from the position in the list.
  t.outputs.push_back({.output_index = 1,
                       .media_type = "video",
                       .resource_id = "r1",
                       .target_binding = TaskOutputTarget{.node_id = "n1"}});
  t.delivery = TaskDeliveryProgress{{{.output_index = 1, .total_bytes = 100, .state = "download"}}};
  t.reference_progress = TaskReferenceProgress{.label = "参考图", .loaded_bytes = 5};
  t.failure_diagnostics = TaskFailureDiagnostics{.source = "provider", .http_status = 429};
  t.provider_cancelled_at = At("2026-03-01 10:00:00.5+00:00");

  json::value j = json::value_from(t);
  EXPECT_EQ(WriteJson(j.at("outputs")),
            R"([{"outputIndex":1,"mediaType":"video","resourceId":"r1",)"
            R"("targetBinding":{"nodeId":"n1"}}])");
  EXPECT_EQ(WriteJson(j.at("failureDiagnostics")), R"({"source":"provider","httpStatus":429})");
  // The offset +00:00 is written as Z and the half second as .5, without padding zeros.
  EXPECT_EQ(j.at("providerCancelledAt").as_string(), "2026-03-01T10:00:00.5Z");

  auto back = sqldb::FromJson<Task>(j);
  ASSERT_TRUE(back) << back.error().Text();
  // Writing the object that was read back must reproduce the first text, so a member that is
  // written but not read would show as a difference.
  EXPECT_EQ(WriteJson(json::value_from(*back)), WriteJson(j));

  // An object where a list is expected is refused, not taken as a list of one, and the error names
  // the member.
  auto bad = sqldb::FromJson<Task>(*ParseJson(R"({"outputs":{"outputIndex":1}})"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("outputs"));
}

TEST(TaskShapeJsonTest, ExactForms) {
  struct Case {
    const char* name;
    json::value value;
    const char* want;
  };
  TaskRequestEvidence call{.operation = "image_generate",
                           .method = "POST",
                           .dispatched = true,
                           .transport_phase = "response_read",
                           .attempt = 2,
                           .outcome = "http_error",
                           .http_status = 500,
                           .started_at = "2026-03-01T10:00:00Z",
                           .duration_ms = 1200,
                           .received_bytes = 64};
  // The second image is left empty to show that it still takes its place in the list, as an empty
  // object, so positions are kept.
  TaskDiagnosticInput input{.protocol = "openai",
                            .count = "2",
                            .prompt_chars = 12,
                            .image_count = 2,
                            .images = {{.bytes = 2048, .width = 640}, {}},
                            .image_limits_recorded = true,
                            .max_images = 4,
                            .max_image_bytes = 10485760};
  // Exact text fixes member order as well as omission. A zero is not always left out: videoCount,
  // audioCount and a delivery's totalBytes are written as 0, while an empty request drops its
  // attempt and HTTP status. An outcome with an empty last member leaves that member out.
  const Case cases[] = {
      {"empty diagnostics", json::value_from(TaskFailureDiagnostics{}), R"({"source":""})"},
      {"full diagnostics",
       json::value_from(TaskFailureDiagnostics{.version = "1.4.0",
                                               .platform = "linux/amd64",
                                               .execution_result = "failed",
                                               .requests = {call},
                                               .omitted_requests = 4,
                                               .input = input,
                                               .source = "provider",
                                               .param = "size",
                                               .captured_at = "2026-03-01T10:00:02Z"}),
       R"({"version":"1.4.0","platform":"linux/amd64","executionResult":"failed",)"
       R"("requests":[{"operation":"image_generate","method":"POST","dispatched":true,)"
       R"("transportPhase":"response_read","attempt":2,"outcome":"http_error","httpStatus":500,)"
       R"("startedAt":"2026-03-01T10:00:00Z","durationMs":1200,"receivedBytes":64}],)"
       R"("omittedRequests":4,"input":{"protocol":"openai","count":"2","promptChars":12,)"
       R"("imageCount":2,"videoCount":0,"audioCount":0,"images":[{"bytes":2048,"width":640},{}],)"
       R"("imageLimitsRecorded":true,"maxImages":4,"maxImageBytes":10485760},)"
       R"("source":"provider","param":"size","capturedAt":"2026-03-01T10:00:02Z"})"},
      {"empty request", json::value_from(TaskRequestEvidence{}),
       R"({"operation":"","method":"","dispatched":false,"outcome":"","startedAt":"","durationMs":0})"},
      {"empty delivery", json::value_from(TaskDeliveryProgress{}), R"({"outputs":[]})"},
      {"delivery",
       json::value_from(TaskDeliveryProgress{{{1, 10, 0, 5, 1760000000000, "downloading"}}}),
       R"({"outputs":[{"outputIndex":1,"downloadedBytes":10,"totalBytes":0,)"
       R"("bytesPerSecond":5,"updatedAt":1760000000000,"state":"downloading"}]})"},
      {"reference", json::value_from(TaskReferenceProgress{"图", "upload", 1, 2, 3, 4, 5}),
       R"({"label":"图","phase":"upload","loadedBytes":1,"totalBytes":2,"bytesPerSecond":3,)"
       R"("startedAt":4,"updatedAt":5})"},
      {"outcome", json::value_from(TaskOutcome{"running", "blocked", "task_running", ""}),
       R"({"phase":"running","regenerate":"blocked","reason":"task_running"})"},
      {"output", json::value_from(TaskOutput{}), R"({"outputIndex":0,"mediaType":""})"},
      {"empty target", json::value_from(TaskOutputTarget{}), R"({})"},
  };
  for (const Case& c : cases) EXPECT_EQ(WriteJson(c.value), c.want) << c.name;

  // Index 1 is the full diagnostics case, so inserting or moving entries ahead of it in the table
  // changes what is read back here.
  auto back = ShapeFromJson<TaskFailureDiagnostics>(cases[1].value);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(WriteJson(json::value_from(*back)), cases[1].want);
  // A wrong type is refused at either level: a number where a request object belongs, and a list
  // where the outcome object itself belongs.
  EXPECT_FALSE(ShapeFromJson<TaskFailureDiagnostics>(*ParseJson(R"({"requests":[1]})")));
  EXPECT_FALSE(ShapeFromJson<TaskOutcome>(*ParseJson("[]")));
}

TEST(TaskTest, ProviderStatesAsStored) {
  Task t;
  // Unset columns read as empty text through these accessors, so a caller that must tell absent
  // from empty has to look at the optional field.
  EXPECT_EQ(t.ProviderUsageState(), "");
  EXPECT_EQ(t.ProviderBillingState(), "");
  EXPECT_EQ(t.ProviderReconcileDeadline(), "");
  t.nolt_usage_state = " Reserved ";
  t.nolt_billing_state = "settled";
  t.nolt_reconcile_deadline = "2026-03-02T00:00:00Z";
  // The spaces and the capital letter are returned untouched. A caller comparing states must
  // normalize them first.
  EXPECT_EQ(t.ProviderUsageState(), " Reserved ");
  EXPECT_EQ(t.ProviderBillingState(), "settled");
  EXPECT_EQ(t.ProviderReconcileDeadline(), "2026-03-02T00:00:00Z");
}

TEST(TaskTest, MediaSettlementPending) {
  using Opt = std::optional<std::string>;
  struct Case {
    Opt usage, billing;
    bool want;
  };
  // Usage is compared without regard to case or outer whitespace, and a reserved or pending usage
  // wins even over a settled billing. Otherwise billing decides: absent, settled or refunded means
  // not pending, while precharged or even a blank text means pending. So completed with precharged
  // is true, and completed with no billing is false.
  const Case cases[] = {
      {" Reserved\t", std::nullopt, true},
      {"PENDING", "settled", true},
      {"completed", std::nullopt, false},
      {"completed", "precharged", true},
      {"failed", " ", true},
      {std::nullopt, "", true},
      {std::nullopt, " Reserved ", true},
      {std::nullopt, "settled", false},
      {std::nullopt, "refunded", false},
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Task t;
    t.nolt_usage_state = c.usage;
    t.nolt_billing_state = c.billing;
    EXPECT_EQ(t.MediaSettlementPending(), c.want)
        << c.usage.value_or("<null>") << " / " << c.billing.value_or("<null>");
  }
}

// Expected answers for one pair of operation and input. The two flags are independent, as an input
// can ask for both.
struct MediaCase {
  const char* operation;
  const char* input;
  bool upscale;
  bool subtitle_erase;
};
// Either the operation or the input can decide. Upscale needs the case-sensitive prefix
// "media.upscale." with its final dot, or a top-level "upscale" member that is an object; a
// string, null or nested member does not count. Subtitle erase matches whole operation names, so
// the _v2 name fails, or a top-level "subtitleErase" object. With {"upscale":1,"subtitleErase":{}}
// only the second flag is set.
const MediaCase kMediaCases[] = {
    {"media.upscale.topaz", "", true, false},
    {"media.upscale.topaz", "{broken", true, false},
    {"media.upscale.", "", true, false},
    {"media.upscale", "", false, false},
    {"MEDIA.UPSCALE.topaz", "", false, false},
    {"", R"({"upscale":{"factor":2}})", true, false},
    {"", R"({"upscale":"2x"})", false, false},
    {"", R"({"upscale":null})", false, false},
    {"", R"({"nested":{"upscale":{}}})", false, false},
    {"", R"([{"upscale":{}}])", false, false},
    {"", R"({"note":"\"upscale\"", broken)", false, false},
    {"", R"({"upscale":{}, "subtitleErase":{"box":[0,0,1,1]}})", true, true},
    {"media.video.subtitle_erase", "", false, true},
    {"media.video.privacy_protect", "", false, true},
    {"media.video.watermark_erase", "", false, true},
    {"media.video.subtitle_erase_v2", "", false, false},
    {"media.video.subtitle", "", false, false},
    {"", R"({"subtitleErase":true})", false, false},
    {"", R"({"subtitleErase":{}})", false, true},
    {"", R"({"upscale":1,"subtitleErase":{}})", false, true},
    {"", R"({"upscale":{},"subtitleErase":1})", true, false},
    {"", "", false, false},
};

// Asked twice, the second time from what the thread kept of each input.
TEST(TaskTest, IsUpscaleAndIsSubtitleErase) {
  for (int pass = 0; pass < 2; ++pass) {
    for (const MediaCase& c : kMediaCases) {
      // A new object for each question, so nothing held in the task itself can carry over between
      // the passes.
      Task t;
      t.operation = c.operation;
      t.input_json = c.input;
      EXPECT_EQ(t.IsUpscale(), c.upscale) << pass << " " << c.operation << " " << c.input;
      EXPECT_EQ(t.IsSubtitleErase(), c.subtitle_erase)
          << pass << " " << c.operation << " " << c.input;
    }
  }
}

TEST_F(TaskRecordsTest, UpscaleConditionInSqlAgreesWithIsUpscale) {
  int n = 0;
  std::set<std::string> want;
  for (const MediaCase& c : kMediaCases) {
    // The ids follow the table position, t0, t1 and so on, so a mismatch in the final sets points
    // to the case behind it.
    Task t = NewTask("t" + std::to_string(n++));
    t.operation = c.operation;
    t.input_json = c.input;
    if (c.upscale) want.insert(t.id);
    // Confirms the C++ answer first, so a difference between the sets below can only come from the
    // SQL condition.
    ASSERT_EQ(t.IsUpscale(), c.upscale);
    ASSERT_TRUE(sqldb::Insert(*db_, t));
  }
  std::set<std::string> got;
  // The rows include empty and malformed inputs, so the condition has to evaluate those as well
  // without failing the whole query.
  ASSERT_TRUE(db_->Query("SELECT id FROM tasks WHERE " + std::string(kTaskIsUpscaleSql),
                         std::span<const Value>(), [&](const sqldb::Stmt& st) -> Status {
                           got.insert(std::string(st.Text(0)));
                           return Ok();
                         }));
  // Set equality catches both directions: rows the SQL misses and rows it selects wrongly.
  EXPECT_EQ(got, want);
}

TEST(TaskStatusTest, ActiveAndTerminal) {
  struct Case {
    std::string_view status;
    bool active, terminal;
  };
  // Active and terminal are not opposites: the text replay status and an unknown text are neither,
  // so one must not be derived by negating the other. Matching is case-sensitive, which is why
  // "Queued" is not active.
  const Case cases[] = {
      {kTaskStatusQueued, true, false},
      {kTaskStatusRunning, true, false},
      {kTaskStatusSucceeded, false, true},
      {kTaskStatusFailed, false, true},
      {kTaskStatusCancelled, false, true},
      {kTaskStatusTextReplay, false, false},
      {"Queued", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsActiveTaskStatus(c.status), c.active) << c.status;
    EXPECT_EQ(IsTerminalTaskStatus(c.status), c.terminal) << c.status;
  }
}

TEST_F(TaskRecordsTest, TextDeltaSequenceIsUniquePerTask) {
  TaskTextDelta d;
  d.id = "d1";
  d.user_id = "u1";
  d.task_id = "t1";
  d.sequence = 1;
  d.content = "你好";
  // Two characters of three UTF-8 bytes each: the count is in bytes, not characters.
  d.byte_count = 6;
  ASSERT_TRUE(sqldb::Insert(*db_, d));
  // A new id alone does not help, because the task and sequence pair is still (t1, 1). Changing
  // either half, to sequence 2 or to task t2, makes the row acceptable.
  d.id = "d2";
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, d).error()));
  d.sequence = 2;
  EXPECT_TRUE(sqldb::Insert(*db_, d));
  d.id = "d3";
  d.task_id = "t2";
  d.sequence = 1;
  EXPECT_TRUE(sqldb::Insert(*db_, d));
}

TEST_F(TaskRecordsTest, EffectDefaultsIdentityAndUpsert) {
  EXPECT_EQ(TaskEffect::TableName(), "task_effects");
  EXPECT_EQ(TaskEffect::Table().name(), "task_effects");
  // A row written with only the required columns gets the declared defaults.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO task_effects (id, user_id, task_id, kind, next_attempt_at) "
                "VALUES ('e0', 'u1', 't1', 'delivery_settled', ?)",
                {Value(At("2026-03-01 10:00:00+00:00"))}));
  auto e0 = sqldb::Get<TaskEffect>(*db_, {"e0"});
  ASSERT_TRUE(e0) << e0.error().Text();
  EXPECT_EQ(e0->status, "pending");
  EXPECT_EQ(e0->node_id, "");
  EXPECT_EQ(e0->output_index, 0);
  EXPECT_EQ(e0->refused_revision, 0);
  // The default in the C++ type and the one declared for the column must agree, or a row's
  // starting state would depend on which way it was inserted.
  EXPECT_EQ(TaskEffect{}.status, e0->status);
  // The owner and the identity columns are required.
  EXPECT_TRUE(sqldb::IsConstraintViolation(
      db_->Exec("INSERT INTO task_effects (id, user_id, task_id, kind, next_attempt_at) "
                "VALUES ('e9', NULL, 't1', 'zadavu_bind', '')")
          .error()));

  TaskEffect bind;
  bind.id = "e1";
  bind.user_id = "u1";
  bind.task_id = "t1";
  bind.kind = std::string(kTaskEffectCanvasBind);
  bind.zadavu_id = "z1";
  bind.node_id = "n1";
  bind.output_index = 1;
  ASSERT_TRUE(sqldb::Insert(*db_, bind));
  // The same identity under another id is refused; another output is not.
  TaskEffect again = bind;
  // The copy keeps user, task, kind, node and output, so only the identity index can refuse it,
  // not the primary key.
  again.id = "e2";
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, again).error()));
  again.output_index = 2;
  EXPECT_TRUE(sqldb::Insert(*db_, again));

  // Resolving on the identity settles the existing row and keeps its id.
  TaskEffect settle = bind;
  settle.id = "e-new";
  settle.status = std::string(kTaskEffectRefused);
  settle.reason = std::string(kTaskEffectReasonNodeDeleted);
  settle.refused_revision = 12;
  // The conflict is looked for on the identity index, not on the id, and only the listed columns
  // are overwritten. The row e1 thus becomes refused at revision 12, and "e-new" is never stored.
  ASSERT_TRUE(sqldb::Upsert(*db_, settle,
                            {.conflict_index = "idx_task_effects_identity",
                             .update_columns = {"status", "reason", "refused_revision"}}));
  // The filter on kind leaves out e0, and ordering by id puts e1 before e2. Two rows show that the
  // upsert added none, and e2 is still pending because its output index differs.
  auto rows = sqldb::Query<TaskEffect>().Where("kind", "zadavu_bind").OrderBy("id").All(*db_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "e1");
  EXPECT_EQ((*rows)[0].status, "refused");
  EXPECT_EQ((*rows)[0].refused_revision, 12);
  EXPECT_EQ((*rows)[1].status, "pending");

  // No member of an effect is written to JSON, even when the object is filled.
  EXPECT_EQ(WriteJson(json::value_from(bind)), "{}");
}

TEST_F(TaskRecordsTest, ImageSubmissionKeepsCiphersOutOfJson) {
  ImageSubmission s;
  s.attempt_id = "a1";
  s.task_id = "t1";
  s.user_id = "u1";
  s.request_cipher = "enc:v1:request";
  s.send_count = 1;
  s.response_accepted = true;
  ASSERT_TRUE(sqldb::Insert(*db_, s));
  auto back = sqldb::Get<ImageSubmission>(*db_, {"a1"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->request_cipher, "enc:v1:request");
  // Unset until settlement, so absence is what marks a submission as not yet settled.
  EXPECT_FALSE(back->settled_quota.has_value());
  EXPECT_TRUE(back->response_accepted);
  back->settled_quota = 0;  // settled at no charge is not the same as unsettled
  ASSERT_EQ(*sqldb::UpdateColumns(*db_, *back, {"settled_quota"}), 1);
  EXPECT_EQ(sqldb::Get<ImageSubmission>(*db_, {"a1"})->settled_quota, 0);
  // Conversion yields an empty object, so neither the cipher nor the other columns can reach a
  // reader by this path.
  EXPECT_EQ(WriteJson(json::value_from(*back)), "{}");
}

TEST(ApiCallLogTest, JsonCarriesReadFieldsAndLeavesOutEmptyOnes) {
  ApiCallLog log;
  log.id = "l1";
  log.status = std::string(kApiCallFailed);
  json::value empty = json::value_from(log);
  // A reference into the named value above, which must stay alive for the checks that follow.
  const auto& o = empty.as_object();
  EXPECT_TRUE(o.contains("channelName"));  // always written
  for (const char* omitted :
       {"traceId", "requestId", "taskId", "providerStatus", "errorCode", "requestContentType",
        "requestBody", "responseBody", "userDisplayName", "userAccount", "taskStatus",
        "mediaPreviewUrl", "mediaPreviewKind"}) {
    EXPECT_FALSE(o.contains(omitted)) << omitted;
  }
  // These two are written even when empty, unlike requestId and the other keys in the list above,
  // so the omission rule is set member by member.
  EXPECT_TRUE(o.contains("providerRequestId"));
  EXPECT_TRUE(o.contains("upstreamUrl"));

  log.channel_name = "渠道";
  log.task_status = std::string(kTaskStatusFailed);
  log.media_preview_url = "/api/resources/r1";
  // Goes through JSON only. Members filled for reading, such as the channel name, have to survive
  // this path although the database does not store them.
  auto back = sqldb::FromJson<ApiCallLog>(json::value_from(log));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->channel_name, "渠道");
  EXPECT_EQ(back->task_status, "failed");
  EXPECT_EQ(back->media_preview_url, "/api/resources/r1");
}

TEST_F(TaskRecordsTest, ReadFieldsAreNotStored) {
  TaskLog line;
  line.id = "g1";
  line.task_id = "t1";
  line.summary = "短";
  // The opposite of the summary: the trace id is stored in the row but kept out of JSON, while the
  // summary is written to JSON but not stored.
  line.trace_id = "trace";
  line.level = std::string(kTaskLogWarn);
  ASSERT_TRUE(sqldb::Insert(*db_, line));
  auto back = sqldb::Get<TaskLog>(*db_, {"g1"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->summary, "");
  EXPECT_EQ(back->trace_id, "trace");
  std::string text = WriteJson(json::value_from(line));
  EXPECT_THAT(text, HasSubstr(R"("summary":"短")"));
  EXPECT_THAT(text, Not(HasSubstr("trace")));
  // The summary came back empty from the database, and an empty one is left out together with its
  // key.
  EXPECT_THAT(WriteJson(json::value_from(*back)), Not(HasSubstr("summary")));

  ApiCallLog log;
  log.id = "l1";
  log.channel_name = "渠道";
  ASSERT_TRUE(sqldb::Insert(*db_, log));
  // The insert accepts a log with the name filled in and drops it silently, so code that needs the
  // name must fill it again after each read.
  EXPECT_EQ(sqldb::Get<ApiCallLog>(*db_, {"l1"})->channel_name, "");
}

}  // namespace
}  // namespace zolvex::model
