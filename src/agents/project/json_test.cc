/*
 * Runs small JSON bodies through the request parsers and checks the fields that come out, then
 * converts two views to JSON and checks their keys. Request tests go from text through Body to a
 * parser, and from there to the result or its error. Most of the weight is on telling an absent or
 * null key from an empty text, because an edit depends on that difference. The tests share no
 * state, so they can run in any order.
 */
#include "agents/project/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"

namespace zolvex::project {
namespace {

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A text that does not
// parse is recorded as a failure and the test goes on with an empty object.
json::object Body(std::string_view text) {
  auto o = ParseJsonObject(text);
  EXPECT_TRUE(o) << text;
  return o ? *o : json::object{};
}

TEST(ProjectJsonTest, UpdateTellsAbsentNullAndEmptyApart) {
  auto r = ParseUpdateProjectRequest(
      Body(R"({"name":"n","description":"","coverResourceId":null,"revision":7})"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->name, "n");
  // The optional itself is asserted first, so that reading through it on the next line is defined.
  ASSERT_TRUE(r->description);
  EXPECT_EQ(*r->description, "");
  EXPECT_FALSE(r->cover_resource_id);
  EXPECT_FALSE(r->style_profile_json);
  EXPECT_EQ(r->revision, 7);
  auto none = ParseUpdateProjectRequest(Body("{}"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->revision);
}

TEST(ProjectJsonTest, ChapterUpdateWithoutTextKeepsItAbsent) {
  auto absent = ParseUpdateProjectUnitRequest(Body(R"({"title":"t","status":"ready"})"));
  ASSERT_TRUE(absent);
  // An absent text must stay unset: read as "", it would look like a request to blank the chapter.
  EXPECT_FALSE(absent->source_text);
  auto empty = ParseUpdateProjectUnitRequest(Body(R"({"sourceText":""})"));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->source_text);
  EXPECT_EQ(*empty->source_text, "");
}

TEST(ProjectJsonTest, WrongTypesAreRefusedByKey) {
  struct Case {
    std::string body;
    std::string text;
  };
  // Numbers are not coerced: the text "2" is not read as 2, and 1.5 is neither rounded nor cut.
  const Case cases[] = {
      {R"({"name":3})", "\"name\" must be a string"},
      {R"({"revision":"2"})", "\"revision\" must be an integer"},
      {R"({"revision":1.5})", "\"revision\" must be an integer"},
  };
  for (const Case& c : cases) {
    auto r = ParseUpdateProjectRequest(Body(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // One bad item refuses the whole list, even after a good one.
  auto ids = ParseReorderProjectUnitsRequest(Body(R"({"unitIds":["a",1]})"));
  ASSERT_FALSE(ids);
  auto units = ParseImportProjectUnitsRequest(Body(R"({"units":[{"title":"a"},"b"]})"));
  ASSERT_FALSE(units);
}

TEST(ProjectJsonTest, FolderAndLinkBodies) {
  auto folder = ParseCreateProjectFolderRequest(Body(R"({"name":"F","parentId":"p"})"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_id, "p");
  auto link = ParseLinkCanvasUnitRequest(Body(R"({"zadavuId":"z","unitId":"u"})"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->zadavu_id, "z");
  EXPECT_EQ(link->unit_id, "u");
  EXPECT_EQ(link->role, "");
}

TEST(ProjectJsonTest, ImportReadsEachUnit) {
  auto units = ParseImportProjectUnitsRequest(
      Body(R"({"units":[{"kind":"episode","title":"a","sourceText":"x","position":4},{}]})"));
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_EQ((*units)[0].kind, "episode");
  EXPECT_EQ((*units)[0].position, 4);
  // An empty object is accepted as a unit and keeps its defaults.
  EXPECT_EQ((*units)[1].title, "");
}

TEST(ProjectJsonTest, StepOutputIsKeptUnlessTheKeyIsThere) {
  auto kept = ParseUpdateWorkflowStepRequest(Body(R"({"status":"running","outputJson":null})"));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->output_json);
  auto blank = ParseUpdateWorkflowStepRequest(Body(R"({"status":"running","outputJson":""})"));
  ASSERT_TRUE(blank);
  ASSERT_TRUE(blank->output_json);
  EXPECT_EQ(*blank->output_json, "");
  // One body holds the three cases: "name" is null and "style" absent, both unset, while
  // "parentId" is "" and therefore set.
  auto folder = ParseUpdateProjectAssetFolderRequest(Body(R"({"parentId":"","name":null})"));
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->name);
  ASSERT_TRUE(folder->parent_id);
  EXPECT_FALSE(folder->style);
}

TEST(ProjectJsonTest, ShotBodiesCarryTheirRevisionAndBeats) {
  auto r = ParseCreateProjectShotRequest(
      Body(R"({"title":"t","position":2,"durationMs":1500,"revision":{"plotDescription":"p",)"
           R"("durationMs":900,"actionBeats":[{"b":1,"a":"x"}]}})"));
  ASSERT_TRUE(r) << r.error().Text();
  // "durationMs" stands at both levels with different numbers, 1500 and 900, so a mix-up of shot
  // and revision would show.
  EXPECT_EQ(r->position, 2);
  EXPECT_EQ(r->duration_ms, 1500);
  EXPECT_EQ(r->revision.plot_description, "p");
  EXPECT_EQ(r->revision.duration_ms, 900);
  ASSERT_TRUE(r->revision.action_beats);
  ASSERT_EQ(r->revision.action_beats->size(), 1u);
  EXPECT_FALSE(ParseCreateProjectShotRequest(Body(R"({"revision":{"actionBeats":[1]}})")));
  EXPECT_FALSE(ParseCreateProjectShotRequest(Body(R"({"revision":"x"})")));
  auto none = ParseCreateProjectShotRequest(Body(R"({"title":"t"})"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->revision.action_beats);
}

TEST(ProjectJsonTest, ViewsUseTheFrontEndsKeys) {
  ListPage page;
  Summary s;
  s.project.id = "p1";
  s.project.revision = 2;
  s.zadavu_count = 1;
  s.asset_count = 3;
  s.unit_count = 4;
  s.completed_unit_count = 2;
  page.projects.push_back(s);
  page.page = 1;
  page.page_size = 10;
  page.total = 11;
  page.has_more = true;
  // Searching for fragments leaves the test independent of key order and of the row's other
  // columns.
  const std::string text = WriteJson(json::value_from(page));
  for (std::string_view part :
       {"\"zadavuCount\":1", "\"assetCount\":3", "\"unitCount\":4", "\"completedUnitCount\":2",
        "\"pageSize\":10", "\"total\":11", "\"hasMore\":true", "\"revision\":2"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;
  }
  WorkflowDetail d;
  d.instance.id = "w";
  // Default steps are enough, since only their number is checked.
  d.steps.resize(2);
  const json::value v = json::value_from(d);
  EXPECT_EQ(v.as_object().at("steps").as_array().size(), 2u);
  EXPECT_EQ(v.as_object().at("instance").as_object().at("id").as_string(), "w");
}

}  // namespace
}  // namespace zolvex::project
