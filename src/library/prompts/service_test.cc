/*
 * Runs the prompts service against a test store and checks both its answers and the rows left
 * behind. The cases go from template seeding through saving, listing, compiling and resetting
 * customisations to the style profiles. Templates an operator would have made are inserted
 * straight through the repository, which also allows states the service would not create itself.
 * Refusals are compared by exact message, and row counts show that they wrote nothing.
 */
#include "library/prompts/service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "library/prompts/prompt_json.h"
#include "store/repository/catalogue/profile_store.h"
#include "store/repository/catalogue/settings_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::prompts {
namespace {

using repository::kErrNotFound;

// Fixture over StoreTest, whose repo_, clock_ and Count the cases share. Nothing is seeded up
// front; a case that needs the default templates calls EnsureDefaultPromptTemplates itself.
class PromptServiceTest : public repository::StoreTest {
 protected:
  // A new Service on each call, so what one call leaves for the next has to come from the store.
  Service service() const { return Service(repo_); }

  // Reads the table directly and so returns disabled rows too, oldest version first, unlike the
  // active-template lookup.
  std::vector<model::PromptTemplate> Templates(std::string_view op) {
    auto all = sqldb::Query<model::PromptTemplate>()
                   .Where("operation", op)
                   .OrderBy("version")
                   .All(repo_.conn());
    EXPECT_TRUE(all);
    return all ? *all : std::vector<model::PromptTemplate>{};
  }

  // Inserts without any placeholder check, so a case can store a template that fails only when
  // compiled. An empty created_by makes it a system template; any other value stands for an
  // operator.
  model::PromptTemplate PutTemplate(std::string id, std::string op, int version,
                                    std::string content, bool enabled = true,
                                    std::string created_by = "") {
    model::PromptTemplate t;
    t.id = std::move(id);
    t.operation = std::move(op);
    t.name = "运营模板";
    t.version = version;
    t.content = std::move(content);
    t.output_type = "text";
    t.enabled = enabled;
    t.created_by = std::move(created_by);
    EXPECT_TRUE(repository::Create(repo_, t));
    return t;
  }

  // Expects the refusal to carry an AppError with status 400. Plain errors, such as a missing
  // active template, have none, and the cases for those check for nullptr instead.
  static void ExpectInvalid(const Error& e, std::string_view message) {
    EXPECT_EQ(e.Text(), message);
    const AppError* app = FindAppError(e);
    ASSERT_NE(app, nullptr) << e.Text();
    EXPECT_EQ(app->status, 400);
    EXPECT_EQ(app->reason, "invalid_argument");
  }
};

// Nine is the number of built-in definitions, one row each. The second run must find a row per
// operation and add none.
TEST_F(PromptServiceTest, SeedsNineDefaultsOnceAndNeverAgain) {
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prompt_templates"), 9);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prompt_templates WHERE enabled = 1 AND version = 1 "
                  "AND created_by = ''"),
            9);
  auto plan = repository::ActivePromptTemplate(repo_, "storyboard_plan");
  ASSERT_TRUE(plan);
  // Built as "默认" + label + "模板", which also pins the label of the definition.
  EXPECT_EQ(plan->name, "默认分镜规划模板");
  EXPECT_EQ(plan->output_type, "json");
  auto video = repository::ActivePromptTemplate(repo_, "storyboard_video");
  ASSERT_TRUE(video);
  // A size in bytes, so an edit to the built-in text shows up here; a Chinese character counts as
  // three.
  EXPECT_EQ(video->content.size(), 377u);
  EXPECT_EQ(video->output_type, "text");

  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prompt_templates"), 9);
}

// One disabled row or a later version is enough to stop seeding, since it goes by the row count
// and not by enabled or version.
TEST_F(PromptServiceTest, OperationsWithRowsAreLeftAlone) {
  PutTemplate("off", "skill_draft", 1, "old", /*enabled=*/false);
  PutTemplate("v7", "storyboard_plan", 7, "运营第七版");
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  ASSERT_EQ(Templates("skill_draft").size(), 1u);
  EXPECT_FALSE(Templates("skill_draft")[0].enabled);
  ASSERT_EQ(Templates("storyboard_plan").size(), 1u);
  EXPECT_EQ(Templates("storyboard_plan")[0].content, "运营第七版");
  // The disabled-only operation compiles from the built-in default.
  auto compiled = service().CompilePrompt("u1", "skill_draft", {{"用户想法", "做一个技能"}});
  ASSERT_TRUE(compiled) << compiled.error().Text();
  EXPECT_EQ(compiled->template_id, "");
  EXPECT_EQ(compiled->template_version, 1);
}

// Without a creator the row counts as the system's, so the preamble goes while id and version
// stay. The row count of 1 shows that the old row was changed, not joined by a new one.
TEST_F(PromptServiceTest, StripsTheLegacyPreambleOfTheSystemVideoTemplateOnly) {
  const std::string body = "【项目视觉】\n{{项目视觉}}";
  PutTemplate("sys", "storyboard_video", 2, std::string(kLegacyStoryboardVideoPreamble) + body);
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  auto t = repository::ActivePromptTemplate(repo_, "storyboard_video");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "sys");
  EXPECT_EQ(t->content, body);
  EXPECT_EQ(t->version, 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM prompt_templates WHERE operation = 'storyboard_video'"), 1);
}

// The same text with created_by set must come back byte for byte.
TEST_F(PromptServiceTest, KeepsThePreambleOfAnOperatorsVideoTemplate) {
  const std::string content = std::string(kLegacyStoryboardVideoPreamble) + "正文";
  PutTemplate("op", "storyboard_video", 2, content, true, "admin");
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  auto t = repository::ActivePromptTemplate(repo_, "storyboard_video");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->content, content);
}

// No seeding here, so the empty template_id and version 1 come from the fallback branch of
// CompilePrompt.
TEST_F(PromptServiceTest, CompilesTheBuiltInDefaultWithoutATemplateRow) {
  auto c = service().CompilePrompt("u1", "storyboard_first_frame",
                                   {{"项目视觉", " 赛博朋克 "}, {"负面要求", "无文字"}});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->template_id, "");
  EXPECT_EQ(c->template_version, 1);
  EXPECT_EQ(c->customization_id, "");
  EXPECT_EQ(c->customization_updated, "");
  // Values are trimmed on rendering, and a variable that was not given becomes empty. The
  // heading's newline, the empty value and the two newlines before the next section make three in
  // a row.
  EXPECT_NE(c->content.find("【项目视觉】\n赛博朋克\n\n【首帧构图】\n\n\n"), std::string::npos);
  // This operation has no protected context for these variables, so the separator is left out too.
  EXPECT_TRUE(c->content.ends_with("【负面要求】\n无文字"));  // nothing appended
}

// Follows both modes through compilation: an append lands behind the template, a rewrite replaces
// it, and in both cases the result is traced back to the saved row.
TEST_F(PromptServiceTest, AppendAndRewriteCustomisations) {
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  // The half second is there to show that the reported time is cut to whole seconds: 03:31:22.5
  // becomes 03:31:22Z.
  clock_.Set(*ParseRfc3339("2026-12-15T03:31:22.5Z"));
  auto saved = service().UpdateUserPromptCustomization("u1", "storyboard_video", "append",
                                                       "  多用手持镜头  ");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(saved->content, "多用手持镜头");
  auto c = service().CompilePrompt("u1", "storyboard_video", {{"声音", "雨声"}});
  ASSERT_TRUE(c) << c.error().Text();
  // The last variable is empty, so its heading's newline meets the two newlines placed before the
  // user section.
  EXPECT_TRUE(c->content.ends_with("【负面要求】\n\n\n【用户个性化创作要求】\n多用手持镜头"))
      << c->content;
  EXPECT_NE(c->content.find("【台词与声音】\n雨声"), std::string::npos);
  EXPECT_EQ(c->customization_id, saved->id);
  EXPECT_EQ(c->customization_updated, "2026-12-15T03:31:22Z");
  auto active = repository::ActivePromptTemplate(repo_, "storyboard_video");
  ASSERT_TRUE(active);
  EXPECT_EQ(c->template_id, active->id);

  // Another user sees the template alone.
  auto other = service().CompilePrompt("u2", "storyboard_video", {});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->content.find("用户个性化"), std::string::npos);

  // The rewrite uses only the project name. The plot must still reach the result, by way of the
  // protected context.
  ASSERT_TRUE(service().UpdateUserPromptCustomization("u1", "storyboard_plan", "rewrite",
                                                      "只为{{项目名称}}写三个镜头"));
  auto plan = service().CompilePrompt("u1", "storyboard_plan",
                                      {{"项目名称", "星河"}, {"剧情", "主角回家"}});
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(
      plan->content.starts_with("只为星河写三个镜头\n\n【剧情】\n主角回家\n\n【用户本次要求】"))
      << plan->content.substr(0, 200);
  // The output contract closes the prompt even though the user's text replaced the whole template.
  EXPECT_TRUE(plan->content.ends_with(PromptOutputContract("storyboard-plan/v3")));
}

// Two failures of compilation: an operation name with a leading space, which the settings calls
// would have trimmed, and a stored template with a variable the operation does not allow.
TEST_F(PromptServiceTest, CompileMatchesOperationsExactlyAndChecksOperatorTemplates) {
  auto spaced = service().CompilePrompt("u1", " storyboard_plan", {});
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().Text(), "不支持的提示词模板类型： storyboard_plan");
  // An unknown operation is a plain error here, while the settings calls answer it with an invalid
  // argument.
  EXPECT_EQ(FindAppError(spaced.error()), nullptr);

  // Put in through the repository, so rendering is the first step that checks the placeholder.
  PutTemplate("bad", "storyboard_plan", 2, "{{剧情}}");
  auto bad = service().CompilePrompt("u1", "storyboard_plan", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "模板包含不支持的变量：{{剧情}}");
}

// The rows of the table follow the order of the checks, and each passes the checks before its own:
// user, operation, mode, empty text, length, placeholders.
TEST_F(PromptServiceTest, SaveChecksInOrderAndWritesNothingOnRefusal) {
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  // Exactly at the limit; the rewrite case adds one character and makes it 12001.
  const std::string max(12000, 'a');
  struct Case {
    std::string_view user, op, mode;
    std::string content;
    std::string_view error;
  };
  const Case cases[] = {
      {"", "storyboard_plan", "append", "x", "请先登录"},
      {"u1", "storyboard_plan2", "append", "x", "不支持的提示词模板类型"},
      {"u1", "storyboard_plan", "replace", "x", "不支持的提示词定制方式"},
      {"u1", "storyboard_plan", "append", "   ", "请填写个人提示词要求"},
      {"u1", "storyboard_plan", "rewrite", max + "a", "个人提示词最多 12000 个字符"},
      {"u1", "storyboard_plan", "append", "按{{剧情}}来", "模板包含不支持的变量：{{剧情}}"},
  };
  // Each refusal must be an invalid argument, and the count after the loop shows that none of the
  // six stored a row.
  for (const Case& c : cases) {
    auto r = service().UpdateUserPromptCustomization(c.user, c.op, c.mode, c.content);
    ASSERT_FALSE(r) << c.error;
    ExpectInvalid(r.error(), c.error);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations"), 0);

  // 12,000 code points of three bytes each pass; the count is not of bytes.
  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += "字";
  // Operation, mode and content all have outer spaces. The content is 12002 characters before
  // trimming and 12000 after, so it passes only if trimming comes before the count.
  auto ok = service().UpdateUserPromptCustomization("u1", "  storyboard_plan ", " rewrite ",
                                                    " " + wide + " ");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->operation, "storyboard_plan");
  EXPECT_EQ(ok->mode, "rewrite");
  EXPECT_EQ(ok->content, wide);
}

// Unseeded, so skill_draft has no active template at first and the save is refused with a plain
// error. After the template is added, two saves must share one row.
TEST_F(PromptServiceTest, SaveNeedsAnEnabledTemplateAndUpdatesInPlace) {
  auto none = service().UpdateUserPromptCustomization("u1", "skill_draft", "append", "x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "当前模板类型没有启用版本");
  EXPECT_EQ(FindAppError(none.error()), nullptr);

  PutTemplate("t1", "skill_draft", 1, "v1");
  auto first = service().UpdateUserPromptCustomization("u1", "skill_draft", "append", "x");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->base_template_id, "t1");
  // Switching to "inherit" keeps the row and its id but clears the text, so "ignored" must not be
  // stored.
  auto inherit = service().UpdateUserPromptCustomization("u1", "skill_draft", "inherit", "ignored");
  ASSERT_TRUE(inherit);
  EXPECT_EQ(inherit->id, first->id);
  EXPECT_EQ(inherit->content, "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations WHERE mode = 'inherit' AND "
                  "content = ''"),
            1);
}

// Saves one rewrite and one append on the version-1 templates, then publishes version 2 of both.
// Only the rewrite may be marked outdated, though both rows still refer to the old template.
TEST_F(PromptServiceTest, PreferencesMarkRewritesOfOlderTemplates) {
  auto anonymous = service().UserPromptPreferences("");
  ASSERT_FALSE(anonymous);
  ExpectInvalid(anonymous.error(), "请先登录");

  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  ASSERT_TRUE(service().UpdateUserPromptCustomization("u1", "storyboard_plan", "rewrite", "我的"));
  ASSERT_TRUE(service().UpdateUserPromptCustomization("u1", "skill_draft", "append", "我的"));
  // An operator publishes new versions of both.
  for (std::string op : {"storyboard_plan", "skill_draft"}) {
    model::PromptTemplate t;
    t.id = "v2-" + op;
    t.operation = op;
    t.version = 2;
    t.content = "新版";
    t.enabled = true;
    // A new id is what makes the rewrite outdated; the comparison does not look at the version
    // number.
    ASSERT_TRUE(repository::SavePromptTemplate(repo_, t));
  }
  auto prefs = service().UserPromptPreferences("u1");
  ASSERT_TRUE(prefs) << prefs.error().Text();
  ASSERT_EQ(prefs->size(), 9u);
  for (const UserPromptPreference& p : *prefs) {
    SCOPED_TRACE(p.definition.operation);
    ASSERT_TRUE(p.prompt_template);
    EXPECT_FALSE(p.definition.output_contract.empty());
    // Holds for all nine rows: true for storyboard_plan alone, false for the appended skill_draft
    // and for the operations without a customisation.
    EXPECT_EQ(p.outdated, p.definition.operation == "storyboard_plan");
    EXPECT_EQ(p.customization.has_value(), p.definition.operation == "storyboard_plan" ||
                                               p.definition.operation == "skill_draft");
  }
  // The outdated rewrite is still what compiles.
  auto c = service().CompilePrompt("u1", "storyboard_plan", {});
  // Being outdated is only a mark. The compiled text is still the user's, while the reported
  // version is that of the active template, 2.
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->content.starts_with("我的\n\n【剧情】"));
  EXPECT_EQ(c->template_version, 2);

  // The first definition has no customisation, so that key is missing from the JSON, whereas
  // outdated is written even when false.
  json::object row = UserPromptPreferenceJson(prefs->front());
  EXPECT_EQ(row.at("definition").at("operation"), json::value("chapter_assets_extract"));
  EXPECT_TRUE(row.at("template").is_object());
  EXPECT_FALSE(row.contains("customization"));
  EXPECT_EQ(row.at("outdated"), json::value(false));
}

// Before seeding, the template key is present with null, unlike the customisation key, which is
// left out.
TEST_F(PromptServiceTest, PreferenceWithoutTemplateIsNull) {
  auto prefs = service().UserPromptPreferences("u1");
  ASSERT_TRUE(prefs);
  EXPECT_FALSE(prefs->front().prompt_template);
  EXPECT_TRUE(UserPromptPreferenceJson(prefs->front()).at("template").is_null());
}

// Begins with a reset that has nothing to delete and must succeed. Of the three rows saved after
// it, one goes, and the rows of the other operation and the other user remain.
TEST_F(PromptServiceTest, ResetRemovesOnlyThatOperation) {
  ASSERT_TRUE(service().ResetUserPromptCustomization("u1", "skill_draft"));
  ASSERT_TRUE(service().EnsureDefaultPromptTemplates());
  ASSERT_TRUE(service().UpdateUserPromptCustomization("u1", "skill_draft", "append", "a"));
  ASSERT_TRUE(service().UpdateUserPromptCustomization("u1", "storyboard_plan", "append", "b"));
  ASSERT_TRUE(service().UpdateUserPromptCustomization("u2", "skill_draft", "append", "c"));
  // Outer spaces are accepted here, because the operation goes through the same trimmed lookup as
  // a save.
  ASSERT_TRUE(service().ResetUserPromptCustomization("u1", " skill_draft "));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_prompt_customizations WHERE user_id = 'u1' AND "
                  "operation = 'skill_draft'"),
            0);
  auto unknown = service().ResetUserPromptCustomization("u1", "nope");
  ASSERT_FALSE(unknown);
  ExpectInvalid(unknown.error(), "不支持的提示词模板类型");
  auto anonymous = service().ResetUserPromptCustomization("", "skill_draft");
  ASSERT_FALSE(anonymous);
  ExpectInvalid(anonymous.error(), "请先登录");
}

// ---- Style profiles

std::string StyleJson(std::string_view title = "水墨", std::string_view preset = "builtin-ink",
                      std::string_view source = "builtin") {
  // Carries values the service is expected to replace or drop: a foreign preset id, a blank tag, a
  // source other than "user" and revision 9. The parameters let a case vary the title, the preset
  // and the source.
  json::object d{{"schemaVersion", 1},
                 {"presetId", preset},
                 {"title", title},
                 {"description", "淡墨"},
                 {"tags", json::array{"国风", " "}},
                 {"prompt", "ink"},
                 {"coverUrl", "/covers/ink.png"},
                 {"assets", json::array()},
                 {"source", source},
                 {"revision", 9}};
  return WriteJson(d);
}

// Whatever ids, source and revision the input claims, the stored document must name its own row,
// be marked as the user's and carry the row's revision.
TEST_F(PromptServiceTest, CreatedProfilesNameThemselves) {
  auto row = service().CreateStyleProfile("u1", StyleJson());
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->revision, 1);
  EXPECT_EQ(row->name, "水墨");
  EXPECT_EQ(row->description, "淡墨");
  EXPECT_EQ(row->cover_url, "/covers/ink.png");
  // The blank tag is dropped by normalisation, so the column holds one entry.
  EXPECT_EQ(row->tags_json, R"(["国风"])");
  EXPECT_FALSE(row->favorite);
  auto stored = repository::StyleProfileForUser(repo_, "u1", row->id);
  ASSERT_TRUE(stored);
  auto doc = ParseJson(stored->profile_json);
  ASSERT_TRUE(doc);
  // The row id replaces "builtin-ink"; this is the result of the second normalisation pass, as the
  // id did not exist in the first.
  EXPECT_EQ(doc->at("presetId"), json::value(row->id));
  EXPECT_EQ(doc->at("sourceProfileId"), json::value(row->id));
  EXPECT_EQ(doc->at("source"), json::value("user"));
  EXPECT_EQ(doc->at("revision"), json::value(1));

  // Sends a different preset id and source with revision 9 again; the stored row and document must
  // both go from 1 to 2 and keep the id.
  auto updated = service().UpdateStyleProfile("u1", row->id, StyleJson("泼墨", "x", "external"));
  ASSERT_TRUE(updated) << updated.error().Text();
  stored = repository::StyleProfileForUser(repo_, "u1", row->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 2);
  EXPECT_EQ(stored->name, "泼墨");
  doc = ParseJson(stored->profile_json);
  EXPECT_EQ(doc->at("revision"), json::value(2));
  EXPECT_EQ(doc->at("presetId"), json::value(row->id));
  EXPECT_EQ(doc->at("source"), json::value("user"));
}

// Fills 199 rows directly through the repository, so the service's own creation is the 200th and
// passes, and the next one meets the limit.
TEST_F(PromptServiceTest, TheTwoHundredFirstProfileIsRefused) {
  for (int i = 0; i < 199; ++i) {
    model::StyleProfile p;
    p.id = "p" + std::to_string(i);
    p.user_id = "u1";
    p.name = "s";
    p.revision = 1;
    ASSERT_TRUE(repository::CreateStyleProfile(repo_, p));
  }
  ASSERT_TRUE(service().CreateStyleProfile("u1", StyleJson()));
  auto refused = service().CreateStyleProfile("u1", StyleJson());
  ASSERT_FALSE(refused);
  ExpectInvalid(refused.error(), "我的风格最多保存 200 个");
  // The refused call must not have left a row, so the count stays at 200.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles WHERE user_id = 'u1'"), 200);
  // Another user is not limited by these.
  EXPECT_TRUE(service().CreateStyleProfile("u2", StyleJson()));
}

// One refusal for a parsed document with an unsupported source, one for text that is not JSON. The
// first must leave the table empty, the second must leave the row at revision 1 with its old
// document.
TEST_F(PromptServiceTest, InvalidProfilesChangeNothing) {
  auto bad = service().CreateStyleProfile("u1", StyleJson("水墨", "p", "cloud"));
  ASSERT_FALSE(bad);
  ExpectInvalid(bad.error(), "项目画风来源不支持");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), 0);

  auto row = service().CreateStyleProfile("u1", StyleJson());
  ASSERT_TRUE(row);
  auto bad_update = service().UpdateStyleProfile("u1", row->id, "{");
  ASSERT_FALSE(bad_update);
  ExpectInvalid(bad_update.error(), "项目画风资产配置不是合法 JSON");
  auto stored = repository::StyleProfileForUser(repo_, "u1", row->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, 1);
  EXPECT_EQ(stored->profile_json, row->profile_json);
}

// With a valid id but the wrong user, each operation that takes a profile id must answer
// not-found, the same as for a missing profile.
TEST_F(PromptServiceTest, ProfileOperationsAreScopedToTheUser) {
  auto row = service().CreateStyleProfile("u1", StyleJson());
  ASSERT_TRUE(row);
  auto foreign = service().UpdateStyleProfile("u2", row->id, StyleJson());
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrNotFound));
  // All three calls run while the list is being built, so the delete has been tried before the
  // first check. The owner's calls below succeed only if the row is still there.
  for (Status s :
       {service().SetStyleProfileFavorite("u2", row->id, true),
        service().TouchStyleProfile("u2", row->id), service().DeleteStyleProfile("u2", row->id)}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kErrNotFound));
  }

  // Moves the clock away from the creation time, so last_used_at can match it only if the touch
  // wrote it.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(service().TouchStyleProfile("u1", row->id));
  ASSERT_TRUE(service().SetStyleProfileFavorite("u1", row->id, true));
  auto list = service().ListStyleProfiles("u1");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE(list->front().favorite);
  ASSERT_TRUE(list->front().last_used_at);
  EXPECT_EQ(*list->front().last_used_at, clock_.Now());
  // Touching and marking as favourite are not edits of the document, so the revision stays at 1.
  EXPECT_EQ(list->front().revision, 1);
  ASSERT_TRUE(service().DeleteStyleProfile("u1", row->id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM style_profiles"), 0);
}

}  // namespace
}  // namespace zolvex::prompts
