/*
 * Pins the text of RecordJson for client events, tasks, API calls and the model configuration
 * summary. Most expectations are whole strings, so key order counts as much as content. The cases
 * concentrate on values that are empty, zero or unset.
 */
#include "diagnostics/record_json.h"

#include <gtest/gtest.h>

#include "kernel/time_text.h"

namespace zolvex::diagnostics {
namespace {

TEST(RecordJsonTest, EmptyValuesAreLeftOutInTheRecordOrder) {
  ClientEvent e;
  e.message = "hello";
  e.http_status = 502;
  e.media.emplace();
  e.media->phase = "error";
  // A set zero and a set false below must appear, although unset fields vanish.
  e.media->ready_state = 0;
  e.zadavu_binding.emplace();
  e.zadavu_binding->source = "client";
  e.zadavu_binding->node_present = false;
  EXPECT_EQ(RecordJson(e),
            R"({"media":{"phase":"error","readyState":0},"zadavuBinding":{"source":"client",)"
            R"("nodePresent":false},"message":"hello","httpStatus":502})");
  EXPECT_EQ(RecordJson(ClientEvent{}), "{}");
}

TEST(RecordJsonTest, TasksAndCallsAlwaysCarryIdAndTimes) {
  TaskRecord t;
  t.id = "task-1";
  t.created_at = *ParseTime("2026-12-15T03:04:05Z");
  t.updated_at = t.created_at;
  t.output_node_ids = {"n-1"};
  t.node_id = "n-1";
  t.failure_diagnostics.emplace();
  t.failure_diagnostics->source = "unknown";
  const std::string json = RecordJson(t);
  // Checking just the start and the end leaves the inner members of failureDiagnostics open.
  EXPECT_TRUE(json.starts_with(R"({"nodeId":"n-1","outputNodeIds":["n-1"],"failureDiagnostics":{)"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"("id":"task-1","createdAt":"2026-12-15T03:04:05Z","updatedAt":"2026-12-15T03:04:05Z"})"))
      << json;

  APICallRecord c;
  // Times left at their default still appear, as the epoch.
  c.id = "call-1";
  EXPECT_EQ(
      RecordJson(c),
      R"({"id":"call-1","startedAt":"1970-01-01T00:00:00Z","createdAt":"1970-01-01T00:00:00Z"})");
}

TEST(RecordJsonTest, EmptyListsOfTheSummaryAreNull) {
  ModelConfigSummary s;
  EXPECT_EQ(RecordJson(s), R"({"channels":null,"defaults":{}})");
  ChannelConfigSummary c;
  c.id = "c1";
  s.channels.push_back(c);
  EXPECT_EQ(
      RecordJson(s),
      R"({"channels":[{"id":"c1","enabled":true,"modelCount":0,"models":null}],"defaults":{}})");
}

}  // namespace
}  // namespace zolvex::diagnostics
