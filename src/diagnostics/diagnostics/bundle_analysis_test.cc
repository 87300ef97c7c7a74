#include "diagnostics/diagnostics/bundle/bundle_analysis.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/time_text.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "base/ziparchive/reader.h"
#include "diagnostics/diagnostics/service.h"

namespace zolvex::diagnostics {
namespace {

using ziparchive::RawMember;
using ziparchive::RawZip;

constexpr int64_t kMiB = 1024 * 1024;

TimePoint BundleTime(const char* text) { return ParseRfc3339(text).value(); }

// One record of each kind a rule looks at, every collector complete.
Collection EvidenceCollection() {
  Collection c;
  c.window = {BundleTime("2025-03-01T00:00:00Z"), BundleTime("2025-03-02T00:00:00Z")};
  for (const char* name : {"bootLog", "tasks", "zadavuBindings", "clientEvents", "backendEvents",
                           "assistantTurns", "assistantRuntime", "resources"}) {
    SetCoverage(c, name, 1, 0, nullptr);
  }
  BootLogEntry boot;
  boot.id = "boot-1";
  boot.launch_id = "launch-1";
  boot.timestamp = "2025-03-01T08:00:00Z";
  boot.state = "failed";
  boot.phase = "database";
  boot.reason = "database_open_failed";
  c.boot_events.push_back(boot);

  TaskRecord task;
  task.id = "task-1";
  task.status = "failed";
  task.output_node_ids = {"node-1"};
  model::TaskFailureDiagnostics d;
  d.source = "local_network";
  d.transport_phase = "connect";
  task.failure_diagnostics = d;
  task.created_at = BundleTime("2025-03-01T08:00:00Z");
  task.updated_at = BundleTime("2025-03-01T08:01:00Z");
  c.tasks.push_back(task);

  ClientEvent fallback;
  fallback.id = "ev-1";
  fallback.code = "desktop_loopback_fallback";
  fallback.timestamp = "2025-03-01T08:00:00Z";
  c.client_events.push_back(fallback);

  supporttrace::Event start;
  start.id = std::string(32, 'a');
  start.timestamp = BundleTime("2025-03-01T08:00:00Z");
  start.name = "generation.download";
  start.phase = "start";
  start.launch_id = "launch-1";
  start.trace_id = std::string(32, 'b');
  start.span_id = std::string(16, 'c');
  start.fields.user_id = "user-1";
  c.backend_events.push_back(start);

  ResourceEvidence res;
  res.id = "res-1";
  res.resource_id = "r1";
  res.task_id = "task-1";
  res.storage = "local";
  res.status = "ready";
  res.file_status = "missing";
  c.resources.push_back(res);

  AssistantTurnEvidence turn;
  turn.id = "turn-1";
  turn.zadavu_id = "canvas-1";
  turn.state = "open";
  c.assistant_turns.push_back(turn);
  return c;
}

std::string WrittenBundle(const Collection& c) {
  return BuildZip("Zolvex", "DIAG_00000001", c, "2025-03-02T00:00:00Z").value();
}

// The bundle's members as written, for tests that alter them.
std::vector<RawMember> BundleMembers(const std::string& zip) {
  auto reader = ziparchive::Reader::OpenBytes(zip).value();
  std::vector<RawMember> out;
  for (size_t i = 0; i < reader->entries().size(); ++i) {
    out.emplace_back(reader->entries()[i].name, reader->ReadAll(i, 64 * kMiB).value());
  }
  return out;
}

std::string ReplaceMember(std::vector<RawMember> members, const std::string& name,
                          std::optional<std::string> data) {
  std::erase_if(members, [&](const RawMember& m) { return m.name == name; });
  if (data) members.emplace_back(name, *data);
  return RawZip(members);
}

TEST(AnalyzeBundleTest, WriterBundleGivesTheFindingsOfItsCollection) {
  Collection c = EvidenceCollection();
  auto got = AnalyzeBundle(WrittenBundle(c));
  ASSERT_TRUE(got) << got.error().Text();
  // Every kind of record came back: each rule fired once.
  std::vector<std::string> reasons;
  for (const Finding& f : *got) reasons.push_back(f.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "database_open_failed", "local_network_failed",
                         "loopback_blocked_using_asset_proxy", "operation_end_not_recorded",
                         "ready_resource_file_missing", "assistant_turn_unsettled"}));
  EXPECT_EQ(FindingsJson(*got), FindingsJson(Analyze(c)));
}

TEST(AnalyzeBundleTest, MissingEvidenceFileMakesTheCollectorFailed) {
  auto zip = ReplaceMember(BundleMembers(WrittenBundle(EvidenceCollection())),
                           "backend/tasks.jsonl", std::nullopt);
  auto got = AnalyzeBundle(zip);
  ASSERT_TRUE(got) << got.error().Text();
  const Finding& last = got->back();
  EXPECT_EQ(last.reason, "evidence_incomplete");
  EXPECT_EQ(last.stage, "collection");
  EXPECT_EQ(last.evidence_refs, std::vector<std::string>{"manifest.json#/collectors"});
  EXPECT_EQ(last.missing_evidence, std::vector<std::string>{"tasks:failed"});
  for (const Finding& f : *got) EXPECT_NE(f.reason, "local_network_failed");
}

TEST(AnalyzeBundleTest, BootCoverageFailsOnlyWhenBootRecordsWereCounted) {
  Collection none = EvidenceCollection();
  none.boot_events.clear();
  SetCoverage(none, "bootLog", 0, 0, nullptr);
  auto quiet = AnalyzeBundle(WrittenBundle(none));  // the writer leaves the file out
  ASSERT_TRUE(quiet) << quiet.error().Text();
  for (const Finding& f : *quiet) EXPECT_NE(f.reason, "evidence_incomplete");

  auto zip = ReplaceMember(BundleMembers(WrittenBundle(EvidenceCollection())), "desktop/boot.jsonl",
                           std::nullopt);
  auto missing = AnalyzeBundle(zip);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->back().missing_evidence, std::vector<std::string>{"bootLog:failed"});
}

TEST(AnalyzeBundleTest, RefusesBundlesThatAreNotSchema3OrDoNotDecode) {
  auto members = BundleMembers(WrittenBundle(EvidenceCollection()));
  struct Case {
    const char* what;
    std::string zip;
  };
  std::vector<RawMember> twice = members;
  twice.emplace_back("README.txt", "again");
  const std::vector<Case> cases = {
      {"not a zip", "PK not really"},
      {"schema 2",
       ReplaceMember(members, "manifest.json", R"({"schemaVersion":2,"collectors":{}})")},
      {"null collectors",
       ReplaceMember(members, "manifest.json", R"({"schemaVersion":3,"collectors":null})")},
      {"no manifest", ReplaceMember(members, "manifest.json", std::nullopt)},
      {"coverage of the wrong type",
       ReplaceMember(members, "manifest.json",
                     R"({"schemaVersion":3,"collectors":{"tasks":{"records":"1"}}})")},
      {"duplicate ignored entry", RawZip(twice)},
      {"record of the wrong type", ReplaceMember(members, "backend/tasks.jsonl", R"({"id":5})")},
      {"value that is no record", ReplaceMember(members, "backend/resources.jsonl", "[1]\n")},
      {"malformed line", ReplaceMember(members, "client/events.jsonl", "{\"id\":\"a\"}\n{\"id\":")},
  };
  for (const auto& c : cases) {
    auto got = AnalyzeBundle(c.zip);
    EXPECT_FALSE(got) << c.what;
  }
  auto dup = AnalyzeBundle(RawZip(twice));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Text(), "duplicate diagnostic file");
  auto wrong = AnalyzeBundle(ReplaceMember(members, "backend/tasks.jsonl", R"({"id":5})"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("invalid diagnostic file backend/tasks.jsonl: "))
      << wrong.error().Text();
}

TEST(AnalyzeBundleTest, DeclaredSizesMayAddUpTo32MiB) {
  auto members = BundleMembers(WrittenBundle(EvidenceCollection()));
  uint64_t used = 0;
  for (const auto& m : members) used += m.data.size();
  // An ignored entry that only claims its size: never inflated.
  auto with_claim = [&](uint64_t size) {
    auto all = members;
    all.push_back(RawMember("padding.bin", "x").Declared(size));
    return RawZip(all);
  };
  EXPECT_TRUE(AnalyzeBundle(with_claim(kBundleInflatedLimit - used)));
  auto over = AnalyzeBundle(with_claim(kBundleInflatedLimit - used + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "diagnostic input exceeds read limit");
}

TEST(AnalyzeBundleTest, EntryInflatingPastItsDeclaredSizeIsRefused) {
  auto members = BundleMembers(WrittenBundle(EvidenceCollection()));
  std::erase_if(members, [](const RawMember& m) { return m.name == "backend/tasks.jsonl"; });
  // 40 MiB of blanks deflate to a few kilobytes but claim 10 bytes.
  members.push_back(RawMember("backend/tasks.jsonl", std::string(40 * kMiB, ' ')).Declared(10));
  std::string zip = RawZip(members);
  ASSERT_LT(zip.size(), static_cast<size_t>(kBundleFileLimit));
  EXPECT_FALSE(AnalyzeBundle(zip));
}

TEST(DecodeJsonSequenceTest, ValuesMaySpanOrShareLines) {
  struct Case {
    std::string text;
    size_t count;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {" \n\n", 0},
      {"{\"a\":1}\n{\"a\":2}\n", 2},
      {"{\"a\":1}{\"a\":2}", 2},
      {"{\n  \"a\":\n  1\n}\n", 1},
      {"1 2\n3", 3},
  };
  for (const auto& c : cases) {
    auto got = DecodeJsonSequence(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->size(), c.count) << c.text;
  }
  auto shared = DecodeJsonSequence("{\"a\":1} {\"b\":[1,\n2]}");
  ASSERT_TRUE(shared);
  EXPECT_EQ(boost::json::serialize((*shared)[1]), R"({"b":[1,2]})");
  for (const char* bad : {"{\"a\":", "{} ]", "nope"}) {
    EXPECT_FALSE(DecodeJsonSequence(bad)) << bad;
  }
}

}  // namespace
}  // namespace zolvex::diagnostics
