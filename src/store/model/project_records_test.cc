/*
 * Pins down what the project records promise to the code that stores them: the values of the two
 * text functions, the unique keys of the tables, the defaults of the revision columns and the JSON
 * that some records write. The text tests run a list of inputs and wanted results through one
 * loop. The database tests share a fixture that opens a new database file and creates the tables
 * AppendProjectTables lists, so a constraint is tested by real inserts. The JSON tests need no
 * database: they compare the written text, and two of them read JSON back to show which fields do
 * not survive.
 */
#include "store/model/project_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "base/testing/temp_dir.h"
#include "store/sqldb/query.h"
#include "store/sqldb/schema.h"

namespace zolvex::model {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The order of the steps shows in the wanted counts: tags are removed first, then references are
// decoded, then the ends are trimmed. An escaped bold tag counts 3 (bracket, letter, bracket),
// where decoding first would turn it into a real tag and give 0. Trimming last is what lets
// decoded no-break spaces fall away.
TEST(ProjectUnitWordCountTest, CountsCodePointsOfTheVisibleText) {
  struct Case {
    std::string_view text;
    int want;
  };
  const Case cases[] = {
      {"<p>你好 &amp; hello</p>", 10},
      {"", 0},
      {" \t\r\n ", 0},
      {"<p>  </p><br/>", 0},
      {"<b>粗体</b>文字", 4},
      {"<a\nhref='x'\n>链接</a>", 2},  // a tag may span lines
      {"第一段</p>\n<p>第二段", 7},    // inner line breaks count
      {"&nbsp;你好&nbsp;", 2},         // decoded no-break spaces are trimmed
      {"\u3000\u3000他说。", 3},       // so are ideographic spaces
      {"&lt;b&gt;", 3},                // a decoded bracket is text, not a tag
      {"&#20320;&#x597D;", 2},         // numeric references
      {"&NotEqualTilde;", 2},          // a reference to two code points
      {"&amp", 1},                     // unterminated reference HTML accepts
      {"&unknown; & x", 13},           // not references: kept as they are
      {"a < b", 5},                    // an unclosed bracket stays
      {"<p>1 <2 and 3", 10},           // with what follows it
      {"<>", 2},                       // "<>" is no tag
      {"<<b>>x", 2},                   // the tag takes the first ">"
      {"😀🎬", 2},                       // one per code point, not per byte
      {"e\u0301", 2},                  // a combining mark is a code point
      {"\xff\xfe"
       "ab",
       4},              // an invalid byte counts as one
      {"\xe4\xbd", 2},  // so does each byte of a cut sequence
  };
  // The input is streamed into the message because the loop itself does not tell which row failed.
  // EXPECT rather than ASSERT lets the remaining rows run after a failure.
  for (const Case& c : cases) EXPECT_EQ(ProjectUnitWordCount(c.text), c.want) << c.text;
}

// Names that differ only in case, spacing or punctuation share a key: "  Dr. Li-Wang 2 " loses its
// dot, hyphen and spaces and becomes "drliwang2", as "dr li wang 2" would. A name of punctuation
// alone gives the empty key, the same as an empty name.
TEST(AssetCandidateNameKeyTest, KeepsLettersAndNumbersLowerCased) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"  Dr. Li-Wang 2 ", "drliwang2"},
      {"...-!?", ""},
      {"", ""},
      {" \u3000 ", ""},
      {"林黛玉（少年）", "林黛玉少年"},
      {"ÄÖÜ Straße", "äöüstraße"},
      {"ΣΑΣ", "σασ"},    // simple mapping: no final sigma
      {"İx", "ix"},      // simple mapping: one code point
      {"ⅫⅡ½٣", "ⅻⅱ½٣"},  // every number category
      {"ＡＢＣ１", "ａｂｃ１"},
      {"ｶﾀｶﾅ・ー", "ｶﾀｶﾅー"},  // the long-vowel mark is a letter, the dot is not
      {"e\u0301", "e"},        // marks are neither letters nor numbers
      {"😀 道具🎬", "道具"},
      {"A\xff"
       "B",
       "ab"},  // an invalid byte is dropped
  };
  for (const Case& c : cases) EXPECT_EQ(AssetCandidateNameKey(c.name), c.want) << c.name;
}

// Gives each test a database of its own with the project tables in it. db_ is declared after dir_,
// so it is destroyed first and the database is let go before the directory object that holds its
// file.
class ProjectRecordsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body, so the tests may
  // dereference db_ without checking it.
  void SetUp() override {
    auto db = sqldb::Db::Open((dir_ / "p.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    std::vector<const sqldb::TableDef*> tables;
    // The tables come from the same list that registers them, so a table missing from
    // AppendProjectTables makes the tests that insert into it fail.
    AppendProjectTables(tables);
    for (const sqldb::TableDef* t : tables) {
      ASSERT_TRUE(sqldb::CreateTable(*db_, *t)) << t->name();
    }
  }
  testing::TempDir dir_;
  std::unique_ptr<sqldb::Db> db_;
};

// The unique keys are tested from both sides: a clash must be refused, and a row that moves out of
// the key by one column must be stored. The second half catches a key that is too narrow, such as
// a project name made unique over all users.
TEST_F(ProjectRecordsTest, UniqueKeysRefuseASecondRow) {
  // Each case stores a first row, then a row that clashes with it and one
  // that differs in one key column only.
  struct Case {
    const char* what;
    // The inserts are held as functions, so nothing touches the database while the list is built;
    // the loop below decides when each one runs.
    std::function<Status(sqldb::Conn&)> first, clash, differs;
  };
  auto project = [](const char* id, const char* user, const char* name) {
    Project p;
    p.id = id;
    p.user_id = user;
    p.name = name;
    return p;
  };
  // The user is fixed to u1, so the folder case varies just the parent and the name.
  auto folder = [](const char* id, const char* parent, const char* name) {
    ProjectFolder f;
    f.id = id;
    f.user_id = "u1";
    f.parent_id = parent;
    f.name = name;
    return f;
  };
  auto artifact = [](const char* id, const char* type, int version) {
    ShotArtifact a;
    a.id = id;
    a.shot_id = "s1";
    a.type = type;
    a.version = version;
    return a;
  };
  auto asset_folder = [](const char* id, const char* parent, const char* key) {
    ProjectAssetFolder f;
    f.id = id;
    f.project_id = "p1";
    f.parent_id = parent;
    f.name_key = key;
    return f;
  };
  auto run = [](const char* id, const char* user, const char* op) {
    ZadavuWorkflowRun r;
    r.id = id;
    r.user_id = user;
    r.client_operation_id = op;
    return r;
  };
  auto resource = [](const char* owner, const char* res) {
    return ZadavuWorkflowResource{owner, res, "u1"};
  };
  auto binding = [](const char* id, const char* version) {
    CharacterVoiceBinding b;
    b.id = id;
    b.asset_version_id = version;
    return b;
  };
  auto task_link = [](const char* id, const char* shot, const char* type) {
    ProductionTaskLink l;
    l.id = id;
    l.task_id = "t1";
    l.project_id = "p1";
    l.shot_id = shot;
    l.artifact_type = type;
    return l;
  };
  auto instance = [](const char* id, const char* unit) {
    WorkflowInstance w;
    w.id = id;
    w.project_id = "p1";
    w.unit_id = unit;
    w.template_version_id = "tv1";
    return w;
  };
  // Turns a record of whichever type into a deferred insert. The closure keeps its own copy of the
  // record, since the one passed in is a temporary that is gone by the time the loop runs.
  auto insert = [](auto rec) { return [rec](sqldb::Conn& c) { return sqldb::Insert(c, rec); }; };
  // The clashing rows have ids of their own, so the refusal cannot come from the id; the workflow
  // resource has no id, and there the pair of owner and resource is repeated. In the folder case
  // f2 sits under f1 while the first row has no parent, and it is still refused: the parent is no
  // part of that key. The last case shows that an instance with an empty unit stands beside one
  // for unit-1 of the same project.
  const Case cases[] = {
      {"project name per user", insert(project("p1", "u1", "雨夜")),
       insert(project("p2", "u1", "雨夜")), insert(project("p3", "u2", "雨夜"))},
      {"folder name per user, not per parent", insert(folder("f1", "", "剧本")),
       insert(folder("f2", "f1", "剧本")), insert(folder("f3", "f1", "分镜"))},
      {"artifact version per shot and type", insert(artifact("a1", "video", 1)),
       insert(artifact("a2", "video", 1)), insert(artifact("a3", "storyboard", 1))},
      {"asset folder name key among siblings", insert(asset_folder("af1", "", "角色")),
       insert(asset_folder("af2", "", "角色")), insert(asset_folder("af3", "af1", "角色"))},
      {"run per user and operation id", insert(run("r1", "u1", "op-1")),
       insert(run("r2", "u1", "op-1")), insert(run("r3", "u2", "op-1"))},
      {"workflow resource per owner", insert(resource("w1", "res1")),
       insert(resource("w1", "res1")), insert(resource("w2", "res1"))},
      {"one voice per asset version", insert(binding("b1", "av1")), insert(binding("b2", "av1")),
       insert(binding("b3", "av2"))},
      {"task link per shot and artifact type", insert(task_link("l1", "s1", "video")),
       insert(task_link("l2", "s1", "video")), insert(task_link("l3", "s1", "delivery"))},
      {"workflow instance per scope", insert(instance("i1", "unit-1")),
       insert(instance("i2", "unit-1")), insert(instance("i3", ""))},
  };
  // The cases share one database and their rows stay in it, so a new case must not reuse a key
  // that an earlier one stored in the same table.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.first(*db_));
    Status clash = c.clash(*db_);
    // ASSERT is needed here, as the next line reads the error, which is there only when the insert
    // failed.
    ASSERT_FALSE(clash);
    // Asks for the kind of failure too: an insert refused for another reason, such as a missing
    // column, must not pass for a key that works.
    EXPECT_TRUE(sqldb::IsUniqueViolation(clash.error())) << clash.error().Text();
    EXPECT_TRUE(c.differs(*db_));
  }
}

// Guards against making the ordering indexes unique. Swapping positions 3 and 4 one row at a time
// passes through a state where both rows hold the same number.
TEST_F(ProjectRecordsTest, OrderingIndexesAllowEqualPositions) {
  // Positions are rewritten row by row when items move; an equal position
  // in between must not be refused.
  for (const char* id : {"c1", "c2"}) {
    ProjectUnit u;
    u.id = id;
    u.project_id = "p1";
    u.position = 3;
    ASSERT_TRUE(sqldb::Insert(*db_, u)) << id;
    Shot s;
    s.id = id;
    s.project_id = "p1";
    s.unit_id = "c1";
    s.position = 0;
    ASSERT_TRUE(sqldb::Insert(*db_, s)) << id;
    ProjectAssetLink l;
    l.id = id;
    l.project_id = "p1";
    // The asset differs per row, so the two links are equal in project and position but not in the
    // asset they point to.
    l.asset_id = std::string("asset-") + id;
    l.position = 1;
    ASSERT_TRUE(sqldb::Insert(*db_, l)) << id;
  }
  // Counting the units shows that the second insert added a row instead of replacing the first.
  auto units = sqldb::Query<ProjectUnit>().Where(sqldb::Eq("project_id", "p1")).Count(*db_);
  EXPECT_EQ(*units, 2);
}

// The first upsert inserts l1. The second brings a new id and a new role for the same canvas and
// unit, meets the unique index, and changes the role alone, so the row ends as l1 with "previz".
TEST_F(ProjectRecordsTest, UnitLinkUpsertOnCanvasAndUnitKeepsOneRow) {
  ZadavuUnitLink link;
  link.id = "l1";
  link.project_id = "p1";
  link.zadavu_id = "z1";
  link.unit_id = "c1";
  link.role = "storyboard";
  // Names the index whose conflict is turned into an update and the columns that update may write.
  // The id is not among them, which is why a link keeps its first id however often it is written.
  const sqldb::UpsertOptions on_target{"idx_zadavu_unit_links_unique", {"role"}};
  ASSERT_TRUE(sqldb::Upsert(*db_, link, on_target));
  link.id = "l2";
  link.role = "previz";
  ASSERT_TRUE(sqldb::Upsert(*db_, link, on_target));
  auto rows = sqldb::Query<ZadavuUnitLink>().All(*db_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "l1");
  EXPECT_EQ((*rows)[0].role, "previz");
}

TEST_F(ProjectRecordsTest, RevisionsAreKeyedByTemplateAndNumber) {
  for (int revision : {1, 2}) {
    ZadavuWorkflowRevision r;
    r.template_id = "wf1";
    r.revision = revision;
    r.name = "v" + std::to_string(revision);
    r.recipe_cipher = "enc:v1:recipe";
    ASSERT_TRUE(sqldb::Insert(*db_, r));
  }
  // The key values are given in the order template, then number. Both revisions of wf1 are stored,
  // so this also shows that the number takes part in the lookup.
  auto second = sqldb::Get<ZadavuWorkflowRevision>(*db_, {"wf1", 2});
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->name, "v2");
  EXPECT_EQ(second->recipe_cipher, "enc:v1:recipe");
  ZadavuWorkflowRevision again;
  again.template_id = "wf1";
  again.revision = 2;
  EXPECT_TRUE(sqldb::IsUniqueViolation(sqldb::Insert(*db_, again).error()));
}

TEST_F(ProjectRecordsTest, WorkflowRevisionsDefaultToOne) {
  // Rows written without the revision columns (by older code, or before
  // the columns were added) count as revision 1.
  ASSERT_TRUE(db_->Exec("INSERT INTO zadavu_workflows (id, user_id) VALUES (?, ?)", {"w1", "u1"}));
  // The template_revision column is left out on purpose: the 1 read back below must come from the
  // table's default, not from the record's initial value.
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO zadavu_workflow_runs (id, user_id, client_operation_id) VALUES (?, ?, ?)",
      {"r1", "u1", "op"}));
  EXPECT_EQ(sqldb::Get<ZadavuWorkflow>(*db_, {"w1"})->revision, 1);
  EXPECT_EQ(sqldb::Get<ZadavuWorkflowRun>(*db_, {"r1"})->template_revision, 1);

  // A workspace file whose templates predate revisions gets the column
  // from the top-up, and its templates read as revision 1.
  ASSERT_TRUE(db_->Exec("DROP TABLE zadavu_workflows"));
  // Stands in for a table made before the column existed: it has just the id and the user, and a
  // row is already in it when the top-up runs.
  ASSERT_TRUE(db_->Exec("CREATE TABLE zadavu_workflows (id text PRIMARY KEY, user_id text)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO zadavu_workflows (id, user_id) VALUES ('old', 'u1')"));
  auto report = sqldb::TopUp(*db_, ZadavuWorkflow::Table());
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_THAT(report->added_columns, ::testing::Contains("revision"));
  auto old = sqldb::Get<ZadavuWorkflow>(*db_, {"old"});
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->revision, 1);
  // The initial values in memory must agree with the column defaults, or a record built in code
  // and a row written without the column would disagree on their revision.
  EXPECT_EQ(ZadavuWorkflow{}.revision, 1);
  EXPECT_EQ(ZadavuWorkflowRun{}.template_revision, 1);
}

// Two kinds of absence are covered: an empty string in some columns, and a std::optional that is
// not set. Other empty strings are still written, so a reader finds description as "" but no
// folderId key at all.
TEST(ProjectRecordsJsonTest, EmptyOptionalsAreLeftOut) {
  Project p;
  p.id = "p1";
  p.user_id = "u1";
  p.name = "雨夜";
  p.type = "short-drama";
  p.aspect_ratio = "9:16";
  p.source_type = "blank";
  p.status = "active";
  p.revision = 1;
  p.created_at = *ParseTime("2026-03-01 08:00:00+00:00");
  p.updated_at = *ParseTime("2026-03-01 08:00:00.25+00:00");
  // The whole text is compared, which fixes the order of the keys as well as their names. The
  // quarter second of updated_at survives as .25, while a whole second is written without a
  // fraction.
  EXPECT_EQ(WriteJson(json::value_from(p)),
            R"({"id":"p1","userId":"u1","name":"雨夜","type":"short-drama","aspectRatio":"9:16",)"
            R"("sourceType":"blank","description":"","stylePresetId":"","styleProfileJson":"",)"
            R"("status":"active","revision":1,"createdAt":"2026-03-01T08:00:00Z",)"
            R"("updatedAt":"2026-03-01T08:00:00.25Z"})");
  p.folder_id = "f1";
  p.default_video_model = "seedance";
  std::string text = WriteJson(json::value_from(p));
  EXPECT_THAT(text, HasSubstr(R"("folderId":"f1")"));
  EXPECT_THAT(text, HasSubstr(R"("defaultVideoModel":"seedance")"));
  // The cover is still empty, so setting its neighbours has not brought its key in.
  EXPECT_THAT(text, Not(HasSubstr("coverResourceId")));

  WorkflowStepInstance step;
  step.id = "st1";
  json::value j = sqldb::ToJson(step);
  EXPECT_FALSE(j.as_object().contains("startedAt"));
  EXPECT_FALSE(j.as_object().contains("completedAt"));
  EXPECT_EQ(j.at("error"), "");
  step.started_at = *ParseTime("2026-03-01 08:00:00+00:00");
  EXPECT_EQ(sqldb::ToJson(step).at("startedAt"), "2026-03-01T08:00:00Z");
}

// name_key is a value for matching inside the database. Both spellings are searched for, so the
// test fails if the column leaks under its JSON name or under its own.
TEST(ProjectRecordsJsonTest, NameKeysStayOutOfJson) {
  ProjectAssetCandidate c;
  c.id = "c1";
  c.name = "林黛玉";
  c.name_key = AssetCandidateNameKey(c.name);
  ProjectAssetFolder f;
  f.id = "f1";
  f.name = "Props";
  f.name_key = "props";
  for (const std::string& text : {WriteJson(json::value_from(c)), WriteJson(json::value_from(f))}) {
    EXPECT_THAT(text, Not(HasSubstr("nameKey")));
    EXPECT_THAT(text, Not(HasSubstr("name_key")));
  }
  // A round trip through JSON loses the key and does not work it out again from the name: the
  // record comes back with "林黛玉" and an empty name_key.
  auto back = sqldb::FromJson<ProjectAssetCandidate>(sqldb::ToJson(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "林黛玉");
  EXPECT_EQ(back->name_key, "");
}

TEST(ProjectRecordsJsonTest, CanvasWorkflowsUseFieldNamesAndHideRecipes) {
  ZadavuWorkflowRun r;
  r.template_revision = 3;
  r.id = "r1";
  r.user_id = "u1";
  r.client_operation_id = "op-1";
  r.request_hash = "h";
  r.template_id = "wf1";
  r.template_name = "换角";
  r.definition_json = "{}";
  r.recipe_cipher = "enc:v1:secret-recipe";
  r.state_json = "{}";
  r.status = "queued";
  r.created_at = *ParseTime("2026-03-01 08:00:00+00:00");
  r.updated_at = r.created_at;
  // Here the keys are the field names with ID and JSON in capitals. The sealed recipe would stand
  // between DefinitionJSON and StateJSON, and comparing the whole text proves that nothing is
  // written there.
  EXPECT_EQ(WriteJson(json::value_from(r)),
            R"({"TemplateRevision":3,"ID":"r1","UserID":"u1","ClientOperationID":"op-1",)"
            R"("RequestHash":"h","TemplateID":"wf1","TemplateName":"换角",)"
            R"("DefinitionJSON":"{}","StateJSON":"{}","Status":"queued",)"
            R"("CreatedAt":"2026-03-01T08:00:00Z","UpdatedAt":"2026-03-01T08:00:00Z"})");

  ZadavuWorkflow w;
  w.id = "wf1";
  w.recipe_cipher = "enc:v1:secret-recipe";
  ZadavuWorkflowRevision rev;
  rev.template_id = "wf1";
  rev.recipe_cipher = "enc:v1:secret-recipe";
  for (const std::string& text :
       {WriteJson(json::value_from(w)), WriteJson(json::value_from(rev))}) {
    // The value and the key are looked for separately, so neither a sealed text under another name
    // nor an empty Recipe key gets through.
    EXPECT_THAT(text, Not(HasSubstr("enc:v1")));
    EXPECT_THAT(text, Not(HasSubstr("Recipe")));
    EXPECT_THAT(text, HasSubstr(R"("Revision":)"));
  }
  // Reading JSON back never fills a recipe in.
  auto back = sqldb::FromJson<ZadavuWorkflow>(*ParseJson(R"({"ID":"x","RecipeCipher":"forged"})"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "x");
  EXPECT_EQ(back->recipe_cipher, "");
}

}  // namespace
}  // namespace zolvex::model
