/*
 * Compares the JSON text of each diagnostic record with exact literals, because the output is
 * treated as bytes and not just as equivalent JSON. The cases go from nearly empty records, which
 * show the keys that stay when nothing is set, to records with many members set, which fix key
 * order, escaping and number and time forms. The tests build records by hand and call RecordJson
 * directly, without the sanitizing functions, so odd values reach the writer as they are. They
 * share no state and can run in any order.
 */
#include "diagnostics/diagnostics/bundle/record_json.h"

#include <gtest/gtest.h>

#include "base/kernel/time_text.h"

namespace zolvex::diagnostics {
namespace {

// For an optional member, "empty" means unset, not zero or false: readyState 0 and nodePresent
// false are written because they were assigned. The plain revision has no unset state, so its 0
// counts as empty and the key is missing below.
TEST(RecordJsonTest, EmptyValuesAreLeftOutInTheRecordOrder) {
  ClientEvent e;
  e.message = "hello";
  e.http_status = 502;
  e.media.emplace();
  e.media->phase = "error";
  e.media->ready_state = 0;
  e.zadavu_binding.emplace();
  e.zadavu_binding->source = "client";
  e.zadavu_binding->node_present = false;
  EXPECT_EQ(RecordJson(e),
            R"({"media":{"phase":"error","readyState":0},"zadavuBinding":{"source":"client",)"
            R"("nodePresent":false},"message":"hello","httpStatus":502})");
  // An event has no key that must be present, so a default one gives an empty object, unlike the
  // task and call records tested next.
  EXPECT_EQ(RecordJson(ClientEvent{}), "{}");
}

// The id and the two times must be there even when nothing else is, so a reader can rely on those
// keys in tasks and calls.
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
  // Only the start and the end are compared: the members inside failureDiagnostics are not fixed
  // by this test, just its place after the node keys and before the id.
  EXPECT_TRUE(json.starts_with(R"({"nodeId":"n-1","outputNodeIds":["n-1"],"failureDiagnostics":{)"))
      << json;
  EXPECT_TRUE(json.ends_with(
      R"("id":"task-1","createdAt":"2026-12-15T03:04:05Z","updatedAt":"2026-12-15T03:04:05Z"})"))
      << json;

  // Both times are left at their default, which is the epoch, and are still written. Status code,
  // duration and poll count are 0 and disappear.
  APICallRecord c;
  c.id = "call-1";
  EXPECT_EQ(
      RecordJson(c),
      R"({"id":"call-1","startedAt":"1970-01-01T00:00:00Z","createdAt":"1970-01-01T00:00:00Z"})");
}

// An empty vector in the summary becomes null, neither [] nor a missing key, while the defaults
// object stays as {} when none of its texts is set.
TEST(RecordJsonTest, EmptyListsOfTheSummaryAreNull) {
  ModelConfigSummary s;
  EXPECT_EQ(RecordJson(s), R"({"channels":null,"defaults":{}})");
  // A channel with nothing but an id still writes enabled, modelCount and models; its empty name,
  // format, scope and host are dropped.
  ChannelConfigSummary c;
  c.id = "c1";
  s.channels.push_back(c);
  EXPECT_EQ(
      RecordJson(s),
      R"({"channels":[{"id":"c1","enabled":true,"modelCount":0,"models":null}],"defaults":{}})");
}

// Bundles made by earlier versions are compared with new ones, so every
// record keeps its bytes with all of its members set.
TEST(RecordJsonTest, FullRecordsKeepTheirBytes) {
  ClientEvent e;
  e.launch_id = "l1";
  e.session_id = "s1";
  e.span_id = "sp1";
  e.client_operation_id = "co1";
  e.node_id = "n1";
  e.assistant_session_id = "as1";
  e.assistant_turn_id = "at1";
  // Positional initializers: ready state 4, network state 1, error code 3, then width and height.
  // Reordering the members of the struct would move these values to other keys without a compile
  // error.
  e.media = MediaEvidence{"playing", 4, 1, 3, 1920, 1080};
  e.zadavu_binding =
      ZadavuBindingEvidence{"server", "n1", "t1", "co1", "co2", "image", "done", 7, 2, true, false};
  e.reason = "r";
  e.id = "e1";
  e.timestamp = "2026-12-15T03:04:05Z";
  e.level = "error";
  e.category = "media";
  e.code = "E1";
  // Covers escaping: the newline and the quotes gain a backslash, while the UTF-8 bytes and the
  // slash in the closing tag must pass unchanged.
  e.message = "line\n\"quoted\" \xe4\xb8\xad </script>";
  e.route = "/canvas";
  // Negative on purpose: the writer prints the number it is given. Limiting it to 0 is the work of
  // SanitizeClientEvent, which is not called here.
  e.duration_ms = -5;
  e.http_status = 500;
  e.request_id = "rq";
  e.trace_id = "tr";
  e.task_id = "tk";
  e.project_id = "p";
  e.zadavu_id = "z";
  e.stack = "at x\tat y";
  EXPECT_EQ(RecordJson(e),
            "{\"launchId\":\"l1\",\"sessionId\":\"s1\",\"spanId\":\"sp1\","
            "\"clientOperationId\":\"co1\",\"nodeId\":\"n1\",\"assistantSessionId\":\"as1\","
            "\"assistantTurnId\":\"at1\",\"media\":{\"phase\":\"playing\",\"readyState\":4,"
            "\"networkState\":1,\"errorCode\":3,\"width\":1920,\"height\":1080},"
            "\"zadavuBinding\":{\"source\":\"server\",\"nodeId\":\"n1\",\"nodeTaskId\":\"t1\","
            "\"clientOperationId\":\"co1\",\"nodeClientOperationId\":\"co2\","
            "\"nodeType\":\"image\",\"nodeStatus\":\"done\",\"revision\":7,\"outputIndex\":2,"
            "\"nodePresent\":true,\"nodeHasMedia\":false},\"reason\":\"r\",\"id\":\"e1\","
            "\"timestamp\":\"2026-12-15T03:04:05Z\",\"level\":\"error\",\"category\":\"media\","
            "\"code\":\"E1\",\"message\":\"line\\n\\\"quoted\\\" \xe4\xb8\xad </script>\","
            "\"route\":\"/canvas\",\"durationMs\":-5,\"httpStatus\":500,\"requestId\":\"rq\","
            "\"traceId\":\"tr\",\"taskId\":\"tk\",\"projectId\":\"p\",\"zadavuId\":\"z\","
            "\"stack\":\"at x\\tat y\"}");

  TaskRecord t;
  t.client_operation_id = "co";
  t.id = "t1";
  t.trace_id = "tr";
  t.request_id = "rq";
  t.project_id = "p";
  t.type = "image";
  t.status = "failed";
  t.stage = "submit";
  t.progress = 50;
  t.operation = "generate";
  t.provider = "prov";
  t.model = "m";
  t.logical_model_id = "lm";
  t.provider_request_id = "pr";
  t.error = "boom";
  t.attempts = 2;
  // The half second shows that a fraction is written without trailing zeros (05.5Z), and the times
  // on whole seconds below show that no fraction is written at all.
  t.started_at = *ParseTime("2026-12-15T03:04:05.5Z");
  t.completed_at = *ParseTime("2026-12-15T03:04:06Z");
  t.created_at = *ParseTime("2026-12-15T03:04:00Z");
  t.updated_at = *ParseTime("2026-12-15T03:04:07Z");
  EXPECT_EQ(RecordJson(t),
            R"({"clientOperationId":"co","id":"t1","traceId":"tr","requestId":"rq",)"
            R"("projectId":"p","type":"image","status":"failed","stage":"submit","progress":50,)"
            R"("operation":"generate","provider":"prov","model":"m","logicalModelId":"lm",)"
            R"("providerRequestId":"pr","error":"boom","attempts":2,)"
            R"("startedAt":"2026-12-15T03:04:05.5Z","completedAt":"2026-12-15T03:04:06Z",)"
            R"("createdAt":"2026-12-15T03:04:00Z","updatedAt":"2026-12-15T03:04:07Z"})");
  // startedAt and completedAt are optional and vanish when unset, whereas createdAt and updatedAt
  // are plain times and appear as the epoch.
  EXPECT_EQ(RecordJson(TaskRecord{}),
            R"({"id":"","createdAt":"1970-01-01T00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"})");

  TaskLogRecord l;
  l.id = "l1";
  l.task_id = "t1";
  l.trace_id = "tr";
  l.request_id = "rq";
  l.level = "info";
  l.message = "m";
  // The payload happens to be JSON but is carried as text, so its quotes come out escaped instead
  // of forming a nested object.
  l.payload = R"({"a":1})";
  l.created_at = *ParseTime("2026-12-15T03:04:05Z");
  EXPECT_EQ(RecordJson(l),
            R"({"id":"l1","taskId":"t1","traceId":"tr","requestId":"rq","level":"info",)"
            R"("message":"m","payload":"{\"a\":1}","createdAt":"2026-12-15T03:04:05Z"})");

  APICallRecord c;
  c.id = "c1";
  c.trace_id = "tr";
  c.request_id = "rq";
  c.channel_id = "ch";
  c.task_id = "t1";
  c.source = "task";
  c.capability = "image";
  c.operation = "create";
  c.request_kind = "submit";
  c.api_format = "openai";
  c.method = "POST";
  c.path = "/v1/images";
  c.model = "m";
  c.status = "ok";
  c.status_code = 200;
  c.duration_ms = 12;
  c.poll_count = 3;
  c.provider_status = "done";
  c.provider_request_id = "pr";
  c.error_code = "E";
  c.error = "x";
  c.started_at = *ParseTime("2026-12-15T03:04:05Z");
  c.created_at = *ParseTime("2026-12-15T03:04:06Z");
  EXPECT_EQ(RecordJson(c),
            R"({"id":"c1","traceId":"tr","requestId":"rq","channelId":"ch","taskId":"t1",)"
            R"("source":"task","capability":"image","operation":"create","requestKind":"submit",)"
            R"("apiFormat":"openai","method":"POST","path":"/v1/images","model":"m","status":"ok",)"
            R"("statusCode":200,"durationMs":12,"pollCount":3,"providerStatus":"done",)"
            R"("providerRequestId":"pr","errorCode":"E","error":"x",)"
            R"("startedAt":"2026-12-15T03:04:05Z","createdAt":"2026-12-15T03:04:06Z"})");
}

TEST(RecordJsonTest, SummaryBootBindingAndResourceRecordsKeepTheirBytes) {
  ModelConfigSummary s;
  ChannelConfigSummary c;
  c.id = "c1";
  c.name = "Main";
  c.api_format = "openai";
  c.interface_type = "http";
  c.scope = "user";
  // False differs from the member's default of true; the key is written in either case, as the
  // second, default channel shows.
  c.enabled = false;
  c.base_url_host = "api.example.com";
  c.model_count = 2;
  // The second model has no capability or protocol, so its object shrinks to the model key alone.
  c.models = {{"m1", "image", "p1"}, {"m2", "", ""}};
  s.channels = {c, ChannelConfigSummary{}};
  s.defaults = {"i", "v", "t", "a", "as"};
  EXPECT_EQ(RecordJson(s),
            R"({"channels":[{"id":"c1","name":"Main","apiFormat":"openai","interfaceType":"http",)"
            R"("scope":"user","enabled":false,"baseUrlHost":"api.example.com","modelCount":2,)"
            R"("models":[{"model":"m1","capability":"image","protocol":"p1"},{"model":"m2"}]},)"
            R"({"id":"","enabled":true,"modelCount":0,"models":null}],)"
            R"("defaults":{"imageModel":"i","videoModel":"v","textModel":"t","audioModel":"a",)"
            R"("assistantModel":"as"}})");

  // Four keys of a boot entry stay even as empty strings: id, timestamp, state and phase. The
  // launch id, reason, error kind and duration are left out.
  BootLogEntry b;
  EXPECT_EQ(RecordJson(b), R"({"id":"","timestamp":"","state":"","phase":""})");
  b = {"b1", "l1", "2026-12-15T03:04:05Z", "failed", "database", "locked", "busy", 30};
  EXPECT_EQ(RecordJson(b),
            R"({"id":"b1","launchId":"l1","timestamp":"2026-12-15T03:04:05Z","state":"failed",)"
            R"("phase":"database","reason":"locked","errorKind":"busy","durationMs":30})");

  // The binding is not nested here as it is in a client event: its members follow the record's own
  // keys in the same object. The source is written even when empty.
  ZadavuBindingRecord z;
  z.sampled_at = *ParseTime("2026-12-15T03:04:05Z");
  EXPECT_EQ(RecordJson(z),
            R"({"taskId":"","zadavuId":"","sampledAt":"2026-12-15T03:04:05Z","zadavuStatus":"",)"
            R"("source":""})");
  z.task_id = "t1";
  z.zadavu_id = "z1";
  z.zadavu_status = "available";
  z.binding.source = "client";
  z.binding.revision = 3;
  z.binding.node_has_media = true;
  EXPECT_EQ(RecordJson(z),
            R"({"taskId":"t1","zadavuId":"z1","sampledAt":"2026-12-15T03:04:05Z",)"
            R"("zadavuStatus":"available","source":"client","revision":3,"nodeHasMedia":true})");

  // Storage and file status start with the words "unknown" and "unavailable", so a default record
  // still says something. fileSize is unset and missing, while recordedSize is written as 0.
  ResourceEvidence r;
  r.sampled_at = *ParseTime("2026-12-15T03:04:05Z");
  EXPECT_EQ(RecordJson(r),
            R"({"id":"","resourceId":"","taskId":"","storage":"unknown",)"
            R"("fileStatus":"unavailable","recordedSize":0,"sampledAt":"2026-12-15T03:04:05Z"})");
  r.id = "r1";
  r.resource_id = "res";
  r.task_id = "t1";
  r.asset_id = "a";
  r.asset_version_id = "av";
  r.kind = "video";
  r.status = "ready";
  r.playback_status = "ok";
  r.storage = "local";
  r.file_status = "present";
  // A measured size of 0 must stay distinguishable from an unmeasured one, so the key appears once
  // the optional holds a value.
  r.file_size = 0;
  r.recorded_size = 10;
  EXPECT_EQ(RecordJson(r),
            R"({"id":"r1","resourceId":"res","taskId":"t1","assetId":"a","assetVersionId":"av",)"
            R"("kind":"video","status":"ready","playbackStatus":"ok","storage":"local",)"
            R"("fileStatus":"present","fileSize":0,"recordedSize":10,)"
            R"("sampledAt":"2026-12-15T03:04:05Z"})");
}

}  // namespace
}  // namespace zolvex::diagnostics
