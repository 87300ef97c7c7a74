/*
 * Checks the catalogue tables and their JSON: which inserts the unique indexes refuse, which
 * fields are written out, and how empty or NULL values read back. The database tests share a
 * fixture that opens a new database file and creates the tables for each test, so rows never pass
 * from one test to another. Small builder functions fill the ids and key fields and leave the rest
 * at their defaults; the tests hand the results to the sqldb calls.
 */
#include "store/model/catalogue_records.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <set>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/model/unique_case_test_support.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

TEST(CompactIntervalTest, OnlyTheThreeWordsAreScheduled) {
  struct Case {
    const char* interval;
    bool want;
  };
  // The match is exact, with no case folding or trimming: "Daily" and " weekly" are refused just
  // like the empty string and an unknown word.
  for (const Case& c : {Case{"daily", true}, Case{"weekly", true}, Case{"monthly", true},
                        Case{"", false}, Case{"never", false}, Case{"Daily", false},
                        Case{" weekly", false}, Case{"hourly", false}}) {
    EXPECT_EQ(IsScheduledCompactInterval(c.interval), c.want) << c.interval;
  }
}

class CatalogueRecordsTest : public ::testing::Test {
 protected:
  // A failed ASSERT in here makes GoogleTest skip the test body, so the tests can use db_ without
  // checking it first.
  void SetUp() override {
    auto db = sqldb::Db::Open((dir_ / "c.db").string());
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    std::vector<const sqldb::TableDef*> tables;
    // The list comes from the function that registers the tables, so a table added there is
    // created here too.
    AppendCatalogueTables(tables);
    for (const sqldb::TableDef* t : tables) ASSERT_TRUE(sqldb::CreateTable(*db_, *t)) << t->name();
  }

  static std::set<std::string> Keys(const json::value& v) {
    std::set<std::string> keys;
    for (const auto& member : v.as_object()) keys.insert(std::string(member.key()));
    return keys;
  }

  // Declared before db_ on purpose: members are destroyed in reverse order, so the database is
  // released before its directory object goes.
  testing::TempDir dir_;
  std::unique_ptr<sqldb::Db> db_;
};

// archived_at stays empty, so the model counts as live until a test sets it.
LogicalModel Model(std::string id, std::string code) {
  LogicalModel m;
  m.id = std::move(id);
  m.code = std::move(code);
  return m;
}

TEST_F(CatalogueRecordsTest, ModelCodeIsUniqueOnlyAmongLiveModels) {
  // The archived m1 holds the code first, yet the live m2 may take it. m3 then fails because a
  // second live model would share the code.
  LogicalModel old = Model("m1", "seedance");
  old.archived_at = *ParseTime("2026-01-01 00:00:00+00:00");
  ASSERT_TRUE(sqldb::Insert(*db_, old));
  ASSERT_TRUE(sqldb::Insert(*db_, Model("m2", "seedance")));
  Status dup = sqldb::Insert(*db_, Model("m3", "seedance"));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sqldb::IsUniqueViolation(dup.error()));

  // Archiving the live one frees the code again.
  LogicalModel live = Model("m2", "seedance");
  live.archived_at = *ParseTime("2026-02-01 00:00:00+00:00");
  // The count of 1 proves that m2 was really archived; with no row changed, the insert of m3 below
  // would fail for that reason instead.
  ASSERT_EQ(*sqldb::UpdateColumns(*db_, live, {"archived_at"}), 1);
  EXPECT_TRUE(sqldb::Insert(*db_, Model("m3", "seedance")));
}

LogicalModelRevision Revision(std::string id, std::string model, int version) {
  LogicalModelRevision r;
  r.id = std::move(id);
  r.logical_model_id = std::move(model);
  r.version = version;
  return r;
}
LogicalModelRoute Route(std::string id, std::string revision, std::string channel_model) {
  LogicalModelRoute r;
  r.id = std::move(id);
  r.logical_model_revision_id = std::move(revision);
  r.channel_model_id = std::move(channel_model);
  return r;
}
RouteAttempt Attempt(std::string id, std::string task, int run, int number) {
  RouteAttempt a;
  a.id = std::move(id);
  a.task_id = std::move(task);
  a.route_run = run;
  a.attempt_number = number;
  return a;
}
SkillFile File(std::string id, std::string version, std::string path) {
  SkillFile f;
  f.id = std::move(id);
  f.skill_version_id = std::move(version);
  f.path = std::move(path);
  return f;
}
UserSkillState SkillState(std::string id, std::string user, std::string skill) {
  UserSkillState s;
  s.id = std::move(id);
  s.user_id = std::move(user);
  s.skill_id = std::move(skill);
  return s;
}
UserPluginState PluginState(std::string id, std::string user, std::string plugin) {
  UserPluginState s;
  s.id = std::move(id);
  s.user_id = std::move(user);
  s.plugin_id = std::move(plugin);
  return s;
}
// zadavu_id is left empty, so profiles built here differ by user, scope and project alone.
AgentProfile Profile(std::string id, std::string user, std::string scope, std::string project) {
  AgentProfile p;
  p.id = std::move(id);
  p.user_id = std::move(user);
  p.scope = std::move(scope);
  p.project_id = std::move(project);
  return p;
}

TEST_F(CatalogueRecordsTest, UniqueIndexesRefuseDuplicates) {
  // The allowed row changes part of the first row's key; the refused row repeats the key under a
  // new id, so a repeated id cannot be the cause. For revisions, (m1, 1) and (m1, 2) live side by
  // side and a second (m1, 1) is refused.
  const UniqueCase cases[] = {
      {"revision version", Put(Revision("v1", "m1", 1)), Put(Revision("v2", "m1", 2)),
       Put(Revision("v3", "m1", 1))},
      {"route member", Put(Route("r1", "v1", "cm1")), Put(Route("r2", "v2", "cm1")),
       Put(Route("r3", "v1", "cm1"))},
      // A retried task starts its attempt numbers again under a new run.
      {"attempt run and number", Put(Attempt("a1", "t1", 1, 1)), Put(Attempt("a2", "t1", 2, 1)),
       Put(Attempt("a3", "t1", 1, 1))},
      {"skill file path", Put(File("f1", "sv1", "SKILL.md")), Put(File("f2", "sv2", "SKILL.md")),
       Put(File("f3", "sv1", "SKILL.md"))},
      {"user skill state", Put(SkillState("s1", "u1", "k1")), Put(SkillState("s2", "u2", "k1")),
       Put(SkillState("s3", "u1", "k1"))},
      {"user plugin state", Put(PluginState("p1", "u1", "pl")), Put(PluginState("p2", "u1", "pl2")),
       Put(PluginState("p3", "u1", "pl"))},
      {"workspace profile", Put(Profile("g1", "u1", "workspace", "")),
       Put(Profile("g2", "u1", "project", "proj-1")), Put(Profile("g3", "u1", "workspace", ""))},
  };
  // The cases run in one database and their rows stay. A failed ASSERT ends the whole test, so
  // later cases do not run then.
  for (const UniqueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Status first = c.first(*db_);
    ASSERT_TRUE(first) << first.error().Text();
    Status allowed = c.allowed(*db_);
    EXPECT_TRUE(allowed) << allowed.error().Text();
    Status refused = c.refused(*db_);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(sqldb::IsUniqueViolation(refused.error())) << refused.error().Text();
  }
}

TEST_F(CatalogueRecordsTest, NonUniqueNamedIndexesAcceptRepeats) {
  AgentLesson a;
  a.id = "l1";
  a.author_user_id = "u1";
  a.status = std::string(kAgentLessonApproved);
  ASSERT_TRUE(sqldb::Insert(*db_, a));
  // Just the id differs, so author and status repeat; a unique index on that pair would refuse
  // this row.
  a.id = "l2";
  EXPECT_TRUE(sqldb::Insert(*db_, a));
  auto indexes = sqldb::TableIndexes(*db_, "agent_lessons");
  ASSERT_TRUE(indexes);
  bool found = false;
  for (const sqldb::IndexInfo& i : *indexes) {
    if (i.name != "idx_agent_lessons_author_status") continue;
    found = true;
    EXPECT_FALSE(i.unique);
    EXPECT_EQ(i.columns, (std::vector<std::string>{"author_user_id", "status"}));
  }
  // Without this check the test would pass when no index has the name, because the checks in the
  // loop would not run.
  EXPECT_TRUE(found);
}

TEST_F(CatalogueRecordsTest, JsonLeavesOutHiddenAndEmptyMarkedFields) {
  LogicalModel m = Model("m1", "seedance");
  // The fields set here hold values, so their absence from the keys shows that they are hidden and
  // not merely empty. The icon is empty and still has its key.
  m.legacy_model_ids_json = "[\"old\"]";
  m.archived_at = *ParseTime("2026-01-01 00:00:00+00:00");
  m.revision_sequence = 4;
  EXPECT_EQ(
      Keys(sqldb::ToJson(m)),
      (std::set<std::string>{"id", "code", "name", "icon", "description", "capability", "enabled",
                             "sortOrder", "activeRevisionId", "createdAt", "updatedAt"}));

  AgentLesson lesson;
  lesson.author_user_id = "u1";
  lesson.steps_json = "[]";
  json::value lj = sqldb::ToJson(lesson);
  EXPECT_FALSE(lj.as_object().contains("authorUserId"));
  EXPECT_FALSE(lj.as_object().contains("lastVerifiedAt"));
  EXPECT_FALSE(lj.as_object().contains("stepsJson"));

  AgentMemorySetting s;
  s.user_id = "u1";
  s.compact_interval = std::string(kCompactWeekly);
  // A filled summary is left out all the same. Empty logicalModelId and lastStatus keep their keys
  // while the empty error and times have none, so emptiness alone does not decide.
  s.last_summary_json = "{}";
  EXPECT_EQ(
      Keys(sqldb::ToJson(s)),
      (std::set<std::string>{"userId", "compactInterval", "logicalModelId", "channelId",
                             "channelModelKey", "model", "lastStatus", "createdAt", "updatedAt"}));

  AgentProfile p = Profile("g1", "u1", "workspace", "");
  json::value pj = sqldb::ToJson(p);
  EXPECT_FALSE(pj.as_object().contains("projectId"));
  EXPECT_FALSE(pj.as_object().contains("zadavuId"));
}

TEST_F(CatalogueRecordsTest, AttemptCompletionIsNullUntilSetAndRoundTrips) {
  RouteAttempt a = Attempt("a1", "t1", 1, 1);
  a.status = std::string(kRouteAttemptSelected);
  a.dispatch_state = std::string(kDispatchNotSent);
  // The quarter second checks that storing a time keeps its fraction, since the value read back
  // must compare equal.
  a.started_at = *ParseTime("2026-03-01 10:00:00.25+00:00");
  ASSERT_TRUE(sqldb::Insert(*db_, a));
  auto back = sqldb::Get<RouteAttempt>(*db_, {"a1"});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_FALSE(back->completed_at);
  EXPECT_EQ(back->started_at, a.started_at);
  json::value j = sqldb::ToJson(*back);
  // An open attempt must show the key with a null, unlike a lesson's lastVerifiedAt, which
  // disappears when empty.
  ASSERT_TRUE(j.as_object().contains("completedAt"));
  EXPECT_TRUE(j.at("completedAt").is_null());

  a.completed_at = *ParseTime("2026-03-01 10:01:00+00:00");
  a.status = std::string(kRouteAttemptSucceeded);
  ASSERT_EQ(*sqldb::Update(*db_, a), 1);
  back = sqldb::Get<RouteAttempt>(*db_, {"a1"});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->completed_at, a.completed_at);
  // In JSON the time takes the T and Z form, with no fraction for a whole second.
  EXPECT_EQ(sqldb::ToJson(*back).at("completedAt").as_string(), "2026-03-01T10:01:00Z");
}

TEST_F(CatalogueRecordsTest, SkillWithNullSourceTypeFromAnOlderRowReadsAsEmpty) {
  Skill s;
  s.id = "k1";
  s.name = "storyboard";
  s.status = kSkillStatusActive;
  s.source = kSkillSourceSystem;
  s.tag = std::string(kSkillTagOthers);
  s.showcase_media_json = "[]";
  ASSERT_TRUE(sqldb::Insert(*db_, s));
  // A std::string member cannot hold NULL, so plain SQL brings the column into that state. No
  // WHERE is needed, as k1 is the only row.
  ASSERT_TRUE(db_->Exec("UPDATE skills SET source_type = NULL"));
  auto back = sqldb::Get<Skill>(*db_, {"k1"});
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->source_type, "");
  // The literal pins the stored number: giving kSkillSourceSystem another value would change the
  // meaning of existing rows, and this check would fail.
  EXPECT_EQ(back->source, 3);
  EXPECT_FALSE(sqldb::ToJson(*back).as_object().contains("showcaseMediaJson"));
}

}  // namespace
}  // namespace zolvex::model
