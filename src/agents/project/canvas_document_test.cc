/*
 * Checks which canvas documents the rewrite accepts, which members survive it and how the update
 * time reads in different zones. The time zone test runs the rewrite in a child process for each
 * case, because the zone belongs to the whole process; the other tests call it directly.
 */
#include "agents/project/canvas_document.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/child_process.h"

namespace zolvex::project {
namespace {

// 2026-01-02 03:04:05.5 UTC.
const TimePoint kAt = *ParseTime("2026-01-02T03:04:05.5Z");

TEST(CanvasDocumentTest, BlankOrNullDocumentsStartEmpty) {
  for (std::string_view doc : {"", "  \n", "null", " null "}) {
    auto out = RewriteZadavuPayloadProjectID(doc, "p1", kAt, true);
    ASSERT_TRUE(out) << doc;
    auto parsed = ParseJsonObject(*out);
    ASSERT_TRUE(parsed);
    // Two members are the ones the rewrite adds itself, so nothing else may appear.
    EXPECT_EQ(parsed->size(), 2u) << *out;
    EXPECT_EQ(JsonString(*parsed, "projectId"), "p1");
    EXPECT_TRUE(JsonString(*parsed, "updatedAt"));
  }
}

TEST(CanvasDocumentTest, RefusesEveryOtherNonObject) {
  // The cut-off object fails to parse while the others are valid JSON of another kind; both sorts
  // must give the same error.
  for (std::string_view doc : {"[]", "\"text\"", "12", "{\"a\":", "true"}) {
    auto out = RewriteZadavuPayloadProjectID(doc, "p1", kAt, true);
    ASSERT_FALSE(out) << doc;
    const AppError* app = FindAppError(out.error());
    ASSERT_NE(app, nullptr) << doc;
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->message, "画布数据格式错误，无法更新项目关系");
  }
}

TEST(CanvasDocumentTest, KeepsOtherMembersAndLargeIntegersExactly) {
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992. The max and min
  // values would change in the same way, so a detour through floating point shows up in the text.
  const std::string doc =
      "{\"nodes\":[{\"id\":\"n1\",\"seed\":9007199254740993}],\"max\":18446744073709551615,"
      "\"min\":-9223372036854775807,\"ratio\":2.5,\"projectId\":\"old\",\"title\":\"草稿\"}";
  auto assigned = RewriteZadavuPayloadProjectID(doc, "p2", kAt, true);
  ASSERT_TRUE(assigned);
  EXPECT_NE(assigned->find("\"seed\":9007199254740993"), std::string::npos) << *assigned;
  EXPECT_NE(assigned->find("\"max\":18446744073709551615"), std::string::npos);
  EXPECT_NE(assigned->find("\"min\":-9223372036854775807"), std::string::npos);
  EXPECT_NE(assigned->find("\"ratio\":2.5"), std::string::npos);
  EXPECT_NE(assigned->find("\"title\":\"草稿\""), std::string::npos);
  EXPECT_NE(assigned->find("\"projectId\":\"p2\""), std::string::npos);

  // Starts from the rewritten text, so the integers have to survive a second round and the p2 just
  // set has to go.
  auto removed = RewriteZadavuPayloadProjectID(*assigned, "", kAt, false);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->find("projectId"), std::string::npos);
  EXPECT_NE(removed->find("\"seed\":9007199254740993"), std::string::npos);
}

// The rewrite as a child started with the TZ value prints it: this
// process runs threads and never changes its own zone.
std::string DocumentUnder(const std::string& tz, TimePoint at) {
  // The time is handed over as a plain count of nanoseconds, so the child's zone can affect only
  // how it is printed.
  const auto nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  zolvex::testing::ChildProcess child({ZX_LOCAL_TIME_PROBE, std::to_string(nanos)}, {"TZ=" + tz});
  std::string line = child.Line();
  EXPECT_TRUE(child.WaitForEnd(std::chrono::seconds(10)).has_value());
  return line;
}

TEST(CanvasDocumentTest, UpdatedAtIsLocalTimeWithItsOffset) {
  struct Case {
    std::string tz;
    TimePoint at;
    std::string updated;
  };
  // The second Shanghai case crosses into the next day and has no fraction to print. St_Johns
  // covers a negative offset with half an hour: 03:04 less 3:30 is 23:34 on the day before.
  const Case cases[] = {
      {"UTC", kAt, "2026-01-02T03:04:05.5Z"},
      {"Asia/Shanghai", kAt, "2026-01-02T11:04:05.5+08:00"},
      {"Asia/Shanghai", *ParseTime("2026-01-02T20:00:00Z"), "2026-01-03T04:00:00+08:00"},
      {"UTC", *ParseTime("2026-01-02T03:04:05.123456789Z"), "2026-01-02T03:04:05.123456789Z"},
      {"America/St_Johns", kAt, "2026-01-01T23:34:05.5-03:30"},
  };
  for (const Case& c : cases) {
    const std::string doc = DocumentUnder(c.tz, c.at);
    // Comparing the whole text relies on sorted keys, which put projectId before updatedAt.
    EXPECT_EQ(doc, "{\"projectId\":\"p1\",\"updatedAt\":\"" + c.updated + "\"}") << c.tz;
  }
}

}  // namespace
}  // namespace zolvex::project
