/*
 * Checks the request decoder through its public entry point: a full body with each nested part, an
 * empty object, and a table of bodies that must be refused with the offending member's path in the
 * message.
 */
#include "diagnostics/diagnostics/bundle/export_request_json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"

namespace zolvex::diagnostics {
namespace {

// Besides plain values, the body holds the edge cases: a null flag, a time with an offset, an
// empty "to", and an event with an unknown member.
TEST(ExportRequestJsonTest, ReadsEveryPartThePageSends) {
  auto r = DecodeExportRequest(R"({
    "from": "2026-12-01T00:00:00Z", "to": "", "taskId": "t1", "projectId": "c1",
    "description": "生成卡住",
    "runtime": {"appVersion": "1.2.3", "browser": "Chromium", "timezone": "Asia/Shanghai",
                "capabilities": {"indexedDB": true, "hevc": false, "webGL": null}},
    "clientCoverage": {"status": "partial", "launchId": "l1", "sessionCount": 2,
                       "droppedCount": 9007199254740993, "oldestAt": "2026-12-01T08:00:00+08:00",
                       "maxEvents": 500, "persisted": true},
    "clientEvents": [
      {"id": "e1", "level": "error", "durationMs": 1500, "httpStatus": 502, "taskId": "t1",
       "media": {"phase": "error", "readyState": 0, "errorCode": 4},
       "zadavuBinding": {"source": "client", "nodeId": "n1", "revision": 7, "nodePresent": true}},
      {"id": "e2", "unknown": {"kept": "out"}}
    ]})");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->from, "2026-12-01T00:00:00Z");
  EXPECT_EQ(r->task_id, "t1");
  EXPECT_EQ(r->project_id, "c1");
  EXPECT_EQ(r->description, "生成卡住");
  EXPECT_EQ(r->runtime.app_version, "1.2.3");
  EXPECT_EQ(r->runtime.timezone, "Asia/Shanghai");
  ASSERT_TRUE(r->runtime.capabilities);
  EXPECT_EQ(r->runtime.capabilities->indexed_db, true);
  // Compares the value, not the presence: an unset flag would not equal false. The null "webGL"
  // below is checked for being unset instead.
  EXPECT_EQ(r->runtime.capabilities->hevc, false);
  EXPECT_FALSE(r->runtime.capabilities->web_gl);
  ASSERT_TRUE(r->client_coverage);
  EXPECT_EQ(r->client_coverage->status, "partial");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so this fails if the count ever
  // passes through floating point.
  EXPECT_EQ(r->client_coverage->dropped_count, 9007199254740993);
  ASSERT_TRUE(r->client_coverage->oldest_at);
  // 08:00 at +08:00 is 00:00 UTC, so the offset must be applied and not merely accepted.
  EXPECT_EQ(FormatRfc3339(*r->client_coverage->oldest_at), "2026-12-01T00:00:00Z");
  EXPECT_FALSE(r->client_coverage->newest_at);
  EXPECT_TRUE(r->client_coverage->persisted);
  ASSERT_EQ(r->client_events.size(), 2u);
  const ClientEvent& e = r->client_events[0];
  EXPECT_EQ(e.duration_ms, 1500);
  EXPECT_EQ(e.http_status, 502);
  ASSERT_TRUE(e.media);
  EXPECT_EQ(e.media->error_code, 4);
  // The media object is present but has no "width", which must stay unset and not become 0.
  EXPECT_FALSE(e.media->width);
  ASSERT_TRUE(e.zadavu_binding);
  EXPECT_EQ(e.zadavu_binding->revision, 7);
  EXPECT_EQ(e.zadavu_binding->node_present, true);
  EXPECT_EQ(r->client_events[1].id, "e2");
  EXPECT_FALSE(r->client_events[1].media);
}

TEST(ExportRequestJsonTest, AnEmptyBodyAsksForTheDefaults) {
  auto r = DecodeExportRequest("{}");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->from.empty());
  EXPECT_FALSE(r->client_coverage);
  EXPECT_FALSE(r->runtime.capabilities);
  EXPECT_TRUE(r->client_events.empty());
}

// The 1.5 case guards the whole-number rule. 4294967296 is 2^32: a valid integer, but outside the
// field's range, and a bare cast to 32 bits would turn it into 0. The nested cases check that the
// path is built from the outermost member down.
TEST(ExportRequestJsonTest, AMemberOfTheWrongTypeIsRefusedByName) {
  struct Case {
    const char* body;
    const char* named;
  } cases[] = {
      {R"({"from": 3})", "from"},
      {R"({"description": ["a"]})", "description"},
      {R"({"runtime": "Chromium"})", "runtime"},
      {R"({"runtime": {"capabilities": {"hevc": "yes"}}})", "runtime.capabilities.hevc"},
      {R"({"clientCoverage": {"sessionCount": 1.5}})", "clientCoverage.sessionCount"},
      {R"({"clientCoverage": {"oldestAt": "yesterday"}})", "clientCoverage.oldestAt"},
      {R"({"clientEvents": {}})", "clientEvents"},
      {R"({"clientEvents": ["e1"]})", "clientEvents"},
      {R"({"clientEvents": [{"httpStatus": 4294967296}]})", "clientEvents[].httpStatus"},
      {R"({"clientEvents": [{"media": {"width": "wide"}}]})", "clientEvents[].media.width"},
      {R"({"clientEvents": [{"zadavuBinding": {"nodePresent": 1}}]})",
       "clientEvents[].zadavuBinding.nodePresent"},
  };
  for (const Case& c : cases) {
    auto r = DecodeExportRequest(c.body);
    ASSERT_FALSE(r) << c.body;
    // Looks for the path anywhere in the message, so the wording around it may change freely.
    EXPECT_NE(r.error().Text().find(c.named), std::string::npos)
        << c.body << ": " << r.error().Text();
  }
  // One body is valid JSON but not an object, the other is cut short; neither has a member to
  // name, so only the refusal is checked.
  EXPECT_FALSE(DecodeExportRequest("[]"));
  EXPECT_FALSE(DecodeExportRequest("{"));
}

}  // namespace
}  // namespace zolvex::diagnostics
