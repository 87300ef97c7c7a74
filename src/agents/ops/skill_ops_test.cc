/*
 * Runs the skill operations through the default operation table against a fake workspace, with no
 * real market or script runner behind it. Run finds an operation in the registry and calls its
 * handler directly; SkillDomain answers as domain and as all five ports at once, and writes what
 * several of them received into one string. Tests compare that string to see which arguments
 * arrived, and Reason to see which error came back. NoSkillsDomain stands for a workspace without
 * these ports. The order of checks inside a handler is tested as well, since it decides which
 * error a caller gets.
 */
#include "agents/ops/skill_ops.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "agents/ops/default_table.h"
#include "agents/ops/error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/errors.h"

namespace zolvex::ops {
namespace {

// A workspace with a skills catalogue, a market that answers what a test
// sets and one canvas "z1"; it records what the ports were asked.
class SkillDomain : public Domain,
                    public SkillCatalog,
                    public SkillResources,
                    public SkillMarketDiscovery,
                    public SkillPublishing,
                    public SkillScriptExecutor {
 public:
  // Hands out the same object as each port, so a test can set answers and read records in one
  // place.
  Ports OfferedPorts() override {
    return {.skill_catalog = this,
            .skill_resources = this,
            .skill_market = this,
            .skill_publishing = this,
            .skill_scripts = this};
  }
  Result<std::string> ProposeOrRunScript(const Context&, std::string_view, std::string_view turn_id,
                                         const SkillScriptRunParams& run) override {
    // Overwritten by each recording call, so it describes the latest one. The argument list is
    // recorded by its count alone.
    asked = "script " + std::string(turn_id) + " " + run.zadavu_id + " " + run.pin.skill_id + " " +
            run.script_path + " " + std::to_string(run.args.size()) + " " + run.stdin_text + " " +
            std::to_string(run.timeout_sec);
    return std::string(R"({"status":"requires_confirmation"})");
  }
  Result<std::string> UserZadavuProject(std::string_view, std::string_view id) override {
    // The same error a missing database row gives; the handlers turn it into not_found.
    if (id != "z1") return zolvex::Fail(sqldb::kErrNoRows);
    return std::string(R"({"id":"z1"})");
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<std::vector<SkillCatalogEntry>> ReadSkillCatalog(std::string_view) override {
    return catalog;
  }
  Result<std::string> ReadPinnedSkill(std::string_view, const SkillPinRef& pin,
                                      const SkillReadRange& range) override {
    asked = "version " + pin.skill_id + " " + std::to_string(range.offset) + " " +
            std::to_string(range.limit);
    return std::string(R"({"instruction":"text"})");
  }
  Result<std::string> ReadPinnedSkillFile(std::string_view, const SkillPinRef& pin,
                                          std::string_view path, const SkillReadRange&) override {
    asked = "file " + pin.skill_id + " " + std::string(path);
    return std::string(R"({"content":"x"})");
  }
  Result<std::string> SearchSkillMarket(std::string_view q, int page, int page_size) override {
    asked =
        "search [" + std::string(q) + "] " + std::to_string(page) + " " + std::to_string(page_size);
    // Tested after the call is recorded, so a refused search still shows in asked.
    if (market_error) return zolvex::Fail(*market_error);
    return std::string(R"({"items":[]})");
  }
  Result<std::string> GetSkillMarketRelease(std::string_view skill_id,
                                            std::string_view release_id) override {
    asked = "release " + std::string(skill_id) + " " + std::string(release_id);
    return std::string(R"({"releaseId":"r1"})");
  }
  Result<std::string> ReadSkillMarketFile(std::string_view, std::string_view, std::string_view path,
                                          int64_t offset, int64_t limit) override {
    asked = "market file " + std::string(path) + " " + std::to_string(offset) + " " +
            std::to_string(limit);
    return std::string(R"({"eof":true})");
  }
  Result<std::string> CreateSkillDraft(std::string_view, const SkillDraftRequest& d) override {
    // A counter rather than text in asked, so a test can prove that no draft was made at all.
    ++drafts;
    return std::string(R"({"name":")" + d.name + R"("})");
  }
  Result<std::string> PrepareSkillPublication(std::string_view,
                                              const SkillPublicationRequest& r) override {
    asked = "prepare " + r.skill_id + " " + r.zadavu_id + " " + r.publication_target;
    // Fails on purpose after recording, to drive the path for a part that is not built.
    return zolvex::Fail(NotBuilt("技能市场"));
  }
  Result<std::string> SkillPublicationStatus(std::string_view, std::string_view) override {
    // The plan belongs to z1 whatever id is asked for, which lets a test provoke a mismatch just
    // by naming another canvas.
    return std::string(R"({"planId":"p1","zadavuId":"z1","status":"prepared"})");
  }

  std::vector<SkillCatalogEntry> catalog;
  // While empty, searches succeed; once set, every later search on this domain fails with it.
  std::optional<zolvex::Error> market_error;
  std::string asked;
  int drafts = 0;
};

// Leaves OfferedPorts alone, so the handlers find no skill port. It knows no canvas either, which
// makes it show whether a handler checks the port or the canvas first.
class NoSkillsDomain : public Domain {
 public:
  Result<std::string> UserZadavuProject(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
  Result<model::Task> WorkspaceTask(std::string_view, std::string_view) override {
    return zolvex::Fail(sqldb::kErrNoRows);
  }
};

// Puts the id both in the entry, where the filter looks, and in the pin, which is what the answer
// carries.
SkillCatalogEntry CatalogEntry(std::string id, std::string name, std::string description) {
  boost::json::object pin;
  pin["skillId"] = id;
  return {id, pin, std::move(name), std::move(description)};
}

class SkillOpsTest : public repository::StoreTest {
 protected:
  // The base must be set up before the registry is built on its repo_.
  void SetUp() override {
    StoreTest::SetUp();
    registry_ = std::make_unique<Registry>(Store(repo_), nullptr);
    RegisterDefaultOps(*registry_);
  }
  // The defaults describe an external caller outside any turn, which is enough for all operations
  // here but script runs.
  Result<boost::json::value> Run(std::string_view op, std::string_view params,
                                 Domain* domain = nullptr, std::string kind = "external",
                                 std::string turn_id = "") {
    OpContext ctx;
    ctx.user_id = "u1";
    ctx.caller.kind = std::move(kind);
    ctx.turn_id = std::move(turn_id);
    ctx.domain = domain != nullptr ? domain : &domain_;
    // The entry is used without a null test, so op must be an id that RegisterDefaultOps
    // registers.
    return registry_->Find(op)->handler(ctx, params);
  }
  // Folds a result into one comparable string: "<ok>", "code reason" for an operation error, or
  // the plain text of an error that was never shaped, which then fails the comparison visibly.
  static std::string Reason(const Result<boost::json::value>& r) {
    if (r) return "<ok>";
    const Error* e = FindOpError(r.error());
    return e != nullptr ? e->code + " " + e->reason : r.error().Text();
  }

  std::unique_ptr<Registry> registry_;
  SkillDomain domain_;
};

TEST_F(SkillOpsTest, CatalogFiltersPagesAndBoundsItsQuery) {
  for (int i = 0; i < 60; ++i) {
    char id[16];
    // Two digits keep the ids in sorted order, s00 to s59, as the catalogue port promises.
    std::snprintf(id, sizeof id, "s%02d", i);
    domain_.catalog.push_back(CatalogEntry(id, "skill", "plain"));
  }
  // The 61st entry and the only one that mentions a storyboard. Its description is 22 + 290 = 312
  // characters, 12 over the cut.
  domain_.catalog.push_back(
      CatalogEntry("w1", "Writer", "writes the storyboard " + std::string(290, 'x')));
  struct Case {
    std::string params;
    std::string reason;
  };
  // Each value lies one step outside its bound: 50 for the limit, 0 from below, 80 bytes for the
  // id and 300 for the query.
  const Case refused[] = {
      {R"({"limit":51})", "invalid_argument invalid_skill_catalog_query"},
      {R"({"limit":-1})", "invalid_argument invalid_skill_catalog_query"},
      {R"({"offset":-1})", "invalid_argument invalid_skill_catalog_query"},
      {R"({"id":")" + std::string(81, 'a') + R"("})",
       "invalid_argument invalid_skill_catalog_query"},
      {R"({"q":")" + std::string(301, 'a') + R"("})",
       "invalid_argument invalid_skill_catalog_query"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Reason(Run("skill.catalog", c.params)), c.reason) << c.params;
  }

  // A limit of 0 asks for the default page: 50 of the 61 entries, while total still counts them
  // all.
  auto all = Run("skill.catalog", R"({"limit":0})");
  ASSERT_TRUE(all) << Reason(all);
  EXPECT_EQ(all->at("limit").as_int64(), 50);
  EXPECT_EQ(all->at("total").as_int64(), 61);
  EXPECT_EQ(all->at("skills").as_array().size(), 50u);

  auto beyond = Run("skill.catalog", R"({"offset":100})");
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->at("skills").as_array().empty());
  // The answer reports the offset clamped to the 61 entries, not the 100 that was sent.
  EXPECT_EQ(beyond->at("offset").as_int64(), 61);

  // Spaces around the query and its case must not matter, and the match lies in the description,
  // not the name.
  auto found = Run("skill.catalog", R"({"q":"  STORYBOARD "})");
  ASSERT_TRUE(found) << Reason(found);
  ASSERT_EQ(found->at("total").as_int64(), 1);
  const std::string description(found->at("skills").at(0).at("description").as_string());
  // 22 characters of text and 278 of padding make the 300 that are kept.
  EXPECT_EQ(description, "writes the storyboard " + std::string(278, 'x') + "…");

  // The id filter compares whole ids, so "s07" finds exactly one entry.
  auto one = Run("skill.catalog", R"({"id":"s07"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at("total").as_int64(), 1);
  EXPECT_EQ(one->at("skills").at(0).at("pin").at("skillId").as_string(), "s07");

  NoSkillsDomain plain;
  // Empty parameters pass the range check, so the missing port is what gets refused.
  EXPECT_EQ(Reason(Run("skill.catalog", "{}", &plain)), "unsupported skill_unavailable");
}

TEST_F(SkillOpsTest, PinnedReadsCheckPathAndRange) {
  // The name and version label are left out, which the handler accepts.
  const std::string pin = R"("skillId":"s1","versionId":"v1","contentHash":"h")";
  // The same pin is refused for opposite reasons: one operation forbids a path, the other demands
  // it.
  EXPECT_EQ(Reason(Run("skill.get", "{" + pin + R"(,"path":"a.md"})")),
            "invalid_argument unexpected_path");
  EXPECT_EQ(Reason(Run("skill.file", "{" + pin + "}")), "invalid_argument skill_path_required");
  EXPECT_EQ(Reason(Run("skill.get", "{" + pin + R"(,"offset":-1})")),
            "invalid_argument invalid_skill_read_range");
  // The path is given so that the negative limit is the sole fault.
  EXPECT_EQ(Reason(Run("skill.file", "{" + pin + R"(,"path":"a.md","limit":-1})")),
            "invalid_argument invalid_skill_read_range");
  // Offset and limit must arrive unchanged; the handler does not interpret line numbers.
  ASSERT_TRUE(Run("skill.get", "{" + pin + R"(,"offset":3,"limit":5})"));
  EXPECT_EQ(domain_.asked, "version s1 3 5");
  ASSERT_TRUE(Run("skill.file", "{" + pin + R"(,"path":"scripts/a.sh"})"));
  EXPECT_EQ(domain_.asked, "file s1 scripts/a.sh");
  NoSkillsDomain plain;
  EXPECT_EQ(Reason(Run("skill.get", "{" + pin + "}", &plain)), "unsupported skill_unavailable");
}

TEST_F(SkillOpsTest, MarketQueriesAreBoundedAndRefusalsKeepTheUpstreamStatus) {
  EXPECT_EQ(Reason(Run("skill.market.search", R"({"pageSize":21})")),
            "invalid_argument invalid_market_query");
  EXPECT_EQ(Reason(Run("skill.market.search", R"({"page":-1})")),
            "invalid_argument invalid_market_query");
  // Page 0 becomes 1 and size 0 becomes 10, and the spaces around the query survive.
  ASSERT_TRUE(Run("skill.market.search", R"({"q":" cats "})"));
  EXPECT_EQ(domain_.asked, "search [ cats ] 1 10");

  // A bad first character, one character too many, and nothing at all. The skill id "m1" is valid,
  // so the refusal comes from the release id.
  for (const std::string& bad : {std::string(".r"), std::string(129, 'r'), std::string()}) {
    EXPECT_EQ(Reason(Run("skill.market.get", R"({"skillId":"m1","releaseId":")" + bad + R"("})")),
              "invalid_argument release_required")
        << bad;
  }
  // Letters, digits and all three punctuation marks are allowed in an id, and the extra path does
  // not turn the release read into a file read.
  ASSERT_TRUE(Run("skill.market.get", R"({"skillId":"m1","releaseId":"r-1.0_a","path":"x"})"));
  EXPECT_EQ(domain_.asked, "release m1 r-1.0_a");
  ASSERT_TRUE(Run("skill.market.file",
                  R"({"skillId":"m1","releaseId":"r1","path":"SKILL.md","offset":7,"limit":9})"));
  EXPECT_EQ(domain_.asked, "market file SKILL.md 7 9");

  // 429 has no code of its own and the message is empty, so this covers the internal fallback and
  // the reason standing in for the message.
  domain_.market_error = MapSkillMarketError(429, "rate_limited", "", "30");
  auto limited = Run("skill.market.search", "{}");
  ASSERT_FALSE(limited);
  // Points into the error held by limited, which has to outlive the checks below.
  const Error* e = FindOpError(limited.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "internal");
  EXPECT_EQ(e->message, "rate_limited");
  EXPECT_EQ(e->details.at("upstreamStatus").as_int64(), 429);
  EXPECT_EQ(e->details.at("retryAfter").as_string(), "30");

  struct Case {
    int status;
    std::string_view code;
  };
  // Covers each mapped status, plus 502 for the fallback.
  for (const Case& c : {Case{400, "invalid_argument"}, Case{422, "invalid_argument"},
                        Case{401, "permission_denied"}, Case{403, "permission_denied"},
                        Case{404, "not_found"}, Case{409, "conflict"}, Case{502, "internal"}}) {
    // Named so that the pointer from FindOpError stays valid through the loop body.
    const zolvex::Error error = MapSkillMarketError(c.status, "r", "m", "");
    const Error* mapped = FindOpError(error);
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(mapped->code, c.code) << c.status;
    // No retry value was passed, so the key must be absent rather than empty.
    EXPECT_FALSE(mapped->details.contains("retryAfter"));
  }
  NoSkillsDomain plain;
  EXPECT_EQ(Reason(Run("skill.market.search", "{}", &plain)), "unsupported market_unavailable");
}

TEST_F(SkillOpsTest, DraftsAndSubmissionsBelongToTheCanvas) {
  const std::string draft = R"("name":"n","description":"d","instruction":"# n")";
  EXPECT_EQ(Reason(Run("skill.draft", R"({"zadavuId":"gone",)" + draft + "}")),
            "not_found not_found");
  // Proves that the canvas is looked up before the draft is created, not after.
  EXPECT_EQ(domain_.drafts, 0);
  auto made = Run("skill.draft", R"({"zadavuId":"z1",)" + draft + "}");
  ASSERT_TRUE(made) << Reason(made);
  EXPECT_EQ(made->at("name").as_string(), "n");
  EXPECT_EQ(domain_.drafts, 1);

  // Publication itself is not in this build yet: the step says so.
  auto prepared =
      Run("skill.publish.prepare", R"({"zadavuId":"z1","skillId":"s1","publicationTarget":"new",)"
                                   R"("metadata":{"license":"MIT","requirements":[]}})");
  EXPECT_EQ(Reason(prepared), "unsupported operation_not_available");
  // The mapped error keeps its cause, so the original kind can still be recognised.
  EXPECT_TRUE(prepared.error().Is(kErrNotBuilt));
  // Three different values in three string members would reveal a swap in the positional request.
  EXPECT_EQ(domain_.asked, "prepare s1 z1 new");

  EXPECT_TRUE(Run("skill.publish.status", R"({"zadavuId":"z1","planId":"p1"})"));
  // The plan id is the same as above; the canvas alone makes the difference.
  EXPECT_EQ(Reason(Run("skill.publish.status", R"({"zadavuId":"z2","planId":"p1"})")),
            "permission_denied publication_zadavu_mismatch");
  NoSkillsDomain plain;
  EXPECT_EQ(Reason(Run("skill.publish.status", R"({"zadavuId":"z1","planId":"p1"})", &plain)),
            "unsupported skill_unavailable");
  // This domain has neither port nor canvas, so the answer shows that drafts check the port first.
  // Script runs do it the other way round.
  EXPECT_EQ(Reason(Run("skill.draft", R"({"zadavuId":"z1",)" + draft + "}", &plain)),
            "unsupported skill_unavailable");
}

TEST_F(SkillOpsTest, ScriptRunsAreOnlyProposedFromAnAssistantTurn) {
  const std::string run =
      R"({"zadavuId":"z1","skillId":"s1","versionId":"v1","contentHash":"h",)"
      R"("scriptPath":"scripts/a.sh","args":["x","y"],"stdin":"in","timeoutSec":9})";
  struct Case {
    std::string kind, turn, params, want;
  };
  // The first three use complete parameters, so caller or turn must be what is refused; a turn id
  // of one space counts as none. The last one lacks a pin and still answers not_found, because the
  // canvas is looked up before the port sees anything.
  const Case cases[] = {
      {"external", "t1", run, "permission_denied scope_denied"},
      {"manual", "t1", run, "permission_denied scope_denied"},
      {"assistant", " ", run, "permission_denied scope_denied"},
      {"assistant", "t1", R"({"zadavuId":" ","skillId":"s1"})", "invalid_argument invalid_params"},
      {"assistant", "t1", R"({"zadavuId":"gone"})", "not_found not_found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Reason(Run("skill.script.run", c.params, nullptr, c.kind, c.turn)), c.want)
        << c.kind << " " << c.params;
  }
  // None of the refused runs reached the executor.
  EXPECT_TRUE(domain_.asked.empty());

  auto proposed = Run("skill.script.run", run, nullptr, "assistant", "t1");
  ASSERT_TRUE(proposed) << Reason(proposed);
  EXPECT_EQ(proposed->at("status").as_string(), "requires_confirmation");
  // "2" is the number of script arguments and "9" the timeout, passed on as sent.
  EXPECT_EQ(domain_.asked, "script t1 z1 s1 scripts/a.sh 2 in 9");

  NoSkillsDomain plain;
  auto refused = Run("skill.script.run", run, &plain, "assistant", "t1");
  // The plain domain knows no canvas; one that does but cannot run scripts
  // answers skill_unavailable.
  EXPECT_EQ(Reason(refused), "not_found not_found");
}

}  // namespace
}  // namespace zolvex::ops
