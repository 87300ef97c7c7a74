// A diagnostic bundle exported from the headless program over a data folder
// that holds one durable session of the agent host: the program reads the
// host's files beside its own records, so the bundle's assistant runtime
// collector reports what it read instead of having no reader.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/kernel/clock.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/ziparchive/reader.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Joins the three places that describe one session: the turn row's durable_session_id holds it
// after "durable:", and the .json and .sqlite files both carry it as their base name.
constexpr char kUuid[] = "5b0c6a7e-2222-4333-8444-a55566667777";

TEST(AssistantEvidence, ExportedBundleReadsTheAgentHostsSession) {
  testing::ProgramHarness program;
  ASSERT_TRUE(program.Start()) << "no configuration line";
  ASSERT_TRUE(program.SaveCanvas("c1", 0, "[]"));
  // Read back from the canvas row just saved, so the turn inserted below belongs to the same user
  // as its canvas.
  const std::string owner = program.Query("SELECT user_id FROM zadavu_projects WHERE id = 'c1'");
  ASSERT_FALSE(owner.empty());

  // One instant stamps both sides: as database text in the turn row, and as Unix milliseconds in
  // the session's entry.
  const TimePoint now = RealClock().Now();
  const std::string session = std::string("durable:") + kUuid;
  // RETURNING makes the insert yield the new turn_id, so comparing it with 'ab12' proves that the
  // row was written.
  ASSERT_EQ(program.Query("INSERT INTO assistant_turns (turn_id, user_id, zadavu_id, state, "
                          "durable_session_id, created_at, updated_at, document) "
                          "VALUES ('ab12', ?, 'c1', 'settled', ?, ?, ?, '{}') RETURNING turn_id",
                          {owner, session, FormatDbTime(now), FormatDbTime(now)}),
            "ab12");

  // The session folder is named by the first 24 hex digits of the SHA-256 of the canvas id, not by
  // the id itself.
  const fs::path folder =
      program.data_dir() / "sessions" / testing::Sha256Hex("c1").substr(0, 24) / "durable";
  fs::create_directories(folder);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the export.
  std::ofstream(folder / (std::string(kUuid) + ".json"))
      << R"({"zadavuId":"c1","sessionId":")" << session << R"(","version":"1.0.4"})";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder / (std::string(kUuid) + ".sqlite")).c_str(), &db), SQLITE_OK);
  const std::string ms = std::to_string(UnixMillis(now));
  // The milliseconds are spliced in unquoted, so the record holds a JSON number: 1700000000000
  // gives "timestamp":1700000000000.
  const std::string sql =
      "CREATE TABLE durable_schema (singleton INTEGER PRIMARY KEY, version INTEGER);"
      "INSERT INTO durable_schema VALUES (1, 1);"
      "CREATE TABLE entries (id INTEGER PRIMARY KEY, commit_seq INTEGER, record TEXT);"
      "INSERT INTO entries VALUES (1, 1, '{\"model\":[{\"role\":\"assistant\",\"timestamp\":" +
      ms + ",\"stopReason\":\"stop\"}]}');";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  auto answer = program.Api("POST", "/diagnostics/export", "{}");
  ASSERT_EQ(answer.status, 200) << answer.body;
  auto zip = ziparchive::Reader::OpenBytes(answer.body);
  ASSERT_TRUE(zip) << zip.error().Text();
  std::string manifest;
  // Without a manifest.json entry the string stays empty and the parse after the loop fails the
  // test.
  for (size_t i = 0; i < (*zip)->entries().size(); ++i) {
    if ((*zip)->entries()[i].name != "manifest.json") continue;
    auto bytes = (*zip)->ReadAll(i, 1 << 20);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    manifest = *bytes;
  }
  auto parsed = ParseJsonObject(manifest);
  ASSERT_TRUE(parsed) << manifest;
  // Points into `parsed`, and stays null if "collectors" is absent, is no object or lacks
  // "assistantRuntime".
  const bj::value* runtime = nullptr;
  if (auto* collectors = parsed->if_contains("collectors"); collectors && collectors->is_object()) {
    runtime = collectors->as_object().if_contains("assistantRuntime");
  }
  ASSERT_NE(runtime, nullptr) << manifest;
  const bj::object& coverage = runtime->as_object();
  EXPECT_EQ(coverage.at("limit").to_number<int64_t>(), 2000) << manifest;
  // Both checks work by exclusion: another reason or status passes, so the test does not pin how
  // complete the collected data is.
  EXPECT_NE(StringValue(coverage.if_contains("reason")), "collector_not_configured") << manifest;
  EXPECT_NE(StringValue(coverage.if_contains("status")), "unavailable") << manifest;
}

}  // namespace
}  // namespace zolvex
