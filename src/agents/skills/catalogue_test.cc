/*
 * Exercises the skill service end to end over the test store: paging and search, visibility and
 * ownership, package files, create and edit, and the stored showcase text. A test builds its
 * skills through Make or the service's own calls, then reads them back through the service or
 * counts rows in the database. Refusals are compared by exact status and message, or by message
 * alone, so a reworded message needs a change here too.
 */
#include <gtest/gtest.h>

#include "agents/skills/service.h"
#include "base/kernel/app_error.h"
#include "store/repository/catalogue/skill_store.h"
#include "store/repository/core/test_store.h"

namespace zolvex::skills {
namespace {

namespace fs = std::filesystem;

// The description of each generated skill holds "searchable demo", so a search for that word
// matches every one of them, while the number keeps names distinct.
std::string CatalogueSkill(int i) {
  return "---\nname: skill-" + std::to_string(i) + "\ndescription: searchable demo " +
         std::to_string(i) + "\n---\n# Skill\n";
}

// The service sits on the fixture's repo_ and directory, so a test can check both the rows and the
// folders that a call leaves behind.
class SkillCatalogueTest : public repository::StoreTest {
 protected:
  // The base runs first because the service takes the base's repo_ and dir_. The optional lets the
  // service be built here rather than in the fixture's constructor.
  void SetUp() override {
    StoreTest::SetUp();
    service_.emplace(Service::New(repo_, dir_.path()));
  }
  // Builds an archive from the markdown and the extra files, then stores it as a skill owned by
  // `user`. The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  model::Skill Make(std::string user, std::string markdown, FileMap extra = {},
                    bool is_private = false) {
    auto archive = ArchiveFromMarkdownWithFiles(markdown, "", "", &extra);
    EXPECT_TRUE(archive) << archive.error().Text();
    auto made = service_->CreateSkillFromArchive(user, "markdown", "", "",
                                                 {.archive = *archive, .is_private = is_private});
    EXPECT_TRUE(made) << made.error().Text();
    return *made;
  }
  // Turns a result into a pair that can be compared in one line: {0, "accepted"} for success,
  // status and message for an AppError, and {-1, text} for another error. A plain error thus never
  // matches an expected 400 or 403, and its text shows in the failure output.
  template <typename T>
  static std::pair<int, std::string> RefusalOf(const Result<T>& r) {
    if (r) return {0, "accepted"};
    const AppError* app = FindAppError(r.error());
    return app != nullptr ? std::pair{app->status, app->message} : std::pair{-1, r.error().Text()};
  }
  std::optional<Service> service_;
};

// With 45 matches at 20 a page, page 2 is full and ends at item 40, so next_offset is 40. Page 3
// holds the last 5 and reports 0, which here means that nothing follows.
TEST_F(SkillCatalogueTest, PagesCountFromTheTotal) {
  for (int i = 0; i < 45; ++i) Make("u1", CatalogueSkill(i));
  // Without a working search filter, this 46th skill would raise the total to 46.
  Make("u1", "---\nname: other\ndescription: unrelated\n---\n# X\n");
  // The spaces and capitals show that the search text is trimmed and matched without regard to
  // case.
  auto page2 = service_->Skills("u1", {.page = 2, .page_size = 20, .search = " SEARCHABLE "});
  ASSERT_TRUE(page2) << page2.error().Text();
  EXPECT_EQ(page2->total_count, 45);
  EXPECT_EQ(page2->skills.size(), 20u);
  EXPECT_TRUE(page2->has_more);
  EXPECT_EQ(page2->next_offset, 40);
  auto page3 = service_->Skills("u1", {.page = 3, .page_size = 20, .search = "searchable"});
  ASSERT_TRUE(page3);
  EXPECT_EQ(page3->skills.size(), 5u);
  EXPECT_FALSE(page3->has_more);
  EXPECT_EQ(page3->next_offset, 0);
  // Lists leave the instruction out; the detail carries it.
  EXPECT_TRUE(page3->skills.front().row.instruction.empty());
  const std::string json = SkillListJson(*page3);
  // The raw string pins the key names, their order and the absence of spaces, not just the values.
  EXPECT_NE(json.find(R"("totalCount":45,"hasMore":false,"nextOffset":0,"page":3,"pageSize":20)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"value":"drama","label":"短剧影视"})"), std::string::npos);
  EXPECT_EQ(json.find("\"instruction\""), std::string::npos);
  // Each field is out of range or unknown, so each falls back. "Drama" is dropped although "drama"
  // is a category, because category values match by exact case.
  auto normal = NormalizeSkillListRequest(
      {.page = 0, .page_size = 500, .scope = "x", .tag = "Drama", .sort = "y"});
  EXPECT_EQ(normal.page, 1);
  EXPECT_EQ(normal.page_size, 80);
  EXPECT_EQ(normal.scope, "public");
  EXPECT_EQ(normal.sort, "popular");
  EXPECT_EQ(normal.tag, "");
}

// Follows one private and one public skill of the same owner as seen by a guest: reading, liking,
// adding and finally deleting.
TEST_F(SkillCatalogueTest, VisibilityOwnershipAndUserState) {
  model::Skill hidden = Make("owner", CatalogueSkill(1), {}, true);
  EXPECT_EQ(RefusalOf(service_->SkillDetail("guest", hidden.id)),
            (std::pair<int, std::string>{403, "该技能未公开"}));
  // A blank id and an unknown id are both 400 but carry different messages, while a private skill
  // that exists gives 403.
  EXPECT_EQ(RefusalOf(service_->SkillDetail("guest", " ")),
            (std::pair<int, std::string>{400, "技能 ID 不能为空"}));
  EXPECT_EQ(RefusalOf(service_->SkillDetail("guest", "nope")),
            (std::pair<int, std::string>{400, "技能不存在或已删除"}));
  auto detail = service_->SkillDetail("owner", hidden.id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->row.instruction, CatalogueSkill(1));
  EXPECT_TRUE(detail->is_owner);

  model::Skill open = Make("owner", CatalogueSkill(2));
  auto liked = service_->SetSkillLiked("guest", open.id, true);
  ASSERT_TRUE(liked);
  EXPECT_TRUE(liked->is_like);
  // The like count is the guest's alone; creating a skill does not like it for its owner, though
  // it does add it.
  EXPECT_EQ(liked->like_count, 1);
  auto added = service_->SetSkillAdded("guest", open.id, true);
  ASSERT_TRUE(added);
  EXPECT_TRUE(added->is_added);
  EXPECT_EQ(added->added_count, 2);  // the owner's and the guest's
  auto mine = service_->AddedSkills("guest");
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().row.id, open.id);

  // The guest's attempt comes before the owner's, while the skill still exists, so the refusal is
  // about ownership and not about a missing skill.
  Status refused = service_->DeleteSkill("guest", open.id);
  ASSERT_FALSE(refused);
  // ASSERT rather than EXPECT, since the next line dereferences the pointer.
  ASSERT_NE(FindAppError(refused.error()), nullptr);
  EXPECT_EQ(FindAppError(refused.error())->message, "只有作者可以修改或删除该技能");
  ASSERT_TRUE(service_->DeleteSkill("owner", open.id));
  // Deletion has to clear both places: the package folder on disk and the version rows.
  EXPECT_FALSE(fs::exists(dir_.path() / "skill-packages" / open.id));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions WHERE skill_id = ?", {open.id}), 0);
}

TEST_F(SkillCatalogueTest, FilesOfTheCurrentVersion) {
  // The two text files sit on either side of the preview limit: 512 * 1024 = 524288 bytes is still
  // shown, and 524289 is refused.
  model::Skill s = Make("u1", CatalogueSkill(3),
                        {{"big.txt", std::string(524289, 'b')},
                         {"ok.txt", std::string(524288, 'k')},
                         {"img.png", "\x89PNG\r\n\x1a\n"},
                         {"scripts/run.PY", "print('Hello')\nx = 1\r\nprint('HELLO again')\n"}});
  auto files = service_->SkillPackageFiles("u1", s.id);
  ASSERT_TRUE(files);
  // Four extra files plus SKILL.md. The positions checked here and in the bundle (SKILL.md,
  // big.txt, img.png) fit byte order, where capitals sort before lower case.
  ASSERT_EQ(files->size(), 5u);
  EXPECT_EQ(files->at(1).path, "big.txt");
  EXPECT_EQ(files->at(1).kind, "text");
  EXPECT_EQ(files->front().path, "SKILL.md");

  EXPECT_EQ(RefusalOf(service_->SkillPackageFile("u1", s.id, "big.txt")),
            (std::pair<int, std::string>{400, "文件超过 512KB，请下载后查看"}));
  auto ok = service_->SkillPackageFile("u1", s.id, "ok.txt");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->content.size(), 524288u);
  // An image is not an error: it answers with the binary flag set and no content.
  auto img = service_->SkillPackageFile("u1", s.id, "img.png");
  ASSERT_TRUE(img);
  EXPECT_TRUE(img->binary);
  EXPECT_TRUE(img->content.empty());
  // Backslashes count as separators, so this reads as "sub/.././SKILL.md" and cleans to
  // "SKILL.md". The name itself is case sensitive, as the next refusal shows.
  auto skill_md = service_->SkillPackageFile("u1", s.id, "sub\\..\\./SKILL.md");
  ASSERT_TRUE(skill_md) << skill_md.error().Text();
  EXPECT_EQ(skill_md->content, CatalogueSkill(3));
  EXPECT_EQ(RefusalOf(service_->SkillPackageFile("u1", s.id, "skill.md")),
            (std::pair<int, std::string>{400, "技能文件不存在"}));
  EXPECT_EQ(RefusalOf(service_->SkillPackageFile("u1", s.id, "../x")),
            (std::pair<int, std::string>{400, "技能文件路径越界或包含禁止目录"}));

  auto raw = service_->SkillPackageRawFile("u1", s.id, "scripts/run.PY");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->file_name, "run.PY");

  auto hits = service_->SearchSkillPackage("u1", s.id, "hello");
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ(hits->at(0).line, 1);
  EXPECT_EQ(hits->at(1).line, 3);
  EXPECT_EQ(hits->at(1).snippet, "print('HELLO again')");
  // 121 characters is one past the upper limit.
  EXPECT_EQ(RefusalOf(service_->SearchSkillPackage("u1", s.id, std::string(121, 'a'))),
            (std::pair<int, std::string>{400, "搜索关键词必须为 1-120 个字符"}));

  auto bundle = service_->SkillPackageBundle("u1", s.id);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->files.size(), 5u);
  EXPECT_EQ(bundle->content_hash, s.content_hash);
  EXPECT_EQ(bundle->files.at(2).path, "img.png");
  // Eight bytes encode as two full groups of three and one of two, hence 12 characters ending in a
  // single "=".
  EXPECT_EQ(bundle->files.at(2).content_base64, "iVBORw0KGgo=");
}

// Covers a create with trimming, an edit that adds a version, and one refusal for each checked
// field.
TEST_F(SkillCatalogueTest, CreateAndEditMarkdownSkills) {
  auto made =
      service_->CreateSkill("u1", {.skill_name = " 笔记 ",
                                   .description = "记笔记",
                                   .instruction = "# 笔记\n记下来\n",
                                   .tag = "creative",
                                   .showcase_media = {{" image ", "", "https://example.com/a.png"}},
                                   .extra_info = "extra"});
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->row.name, "笔记");
  EXPECT_EQ(made->row.tag, "creative");
  EXPECT_EQ(made->row.extra_info, "extra");
  // " image " was trimmed before it was stored, and the keys are written in camelCase.
  EXPECT_EQ(made->row.showcase_media_json,
            R"([{"type":"image","showcaseUri":"","showcaseUrl":"https://example.com/a.png"}])");

  // A skill with a script: the edit keeps the script in its new version.
  model::Skill with_script = Make("u1", CatalogueSkill(7), {{"scripts/run.py", "print(1)"}});
  const int64_t before =
      Count("SELECT COUNT(*) FROM skill_versions WHERE skill_id = ?", {with_script.id});
  auto edited = service_->UpdateSkill("u1", with_script.id,
                                      {.skill_name = "edited",
                                       .description = "d",
                                       .instruction = "# Edited\nnew body\n",
                                       .tag = "drama"});
  ASSERT_TRUE(edited) << edited.error().Text();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM skill_versions WHERE skill_id = ?", {with_script.id}),
            before + 1);
  auto script = service_->SkillPackageFile("u1", with_script.id, "scripts/run.py");
  ASSERT_TRUE(script) << script.error().Text();
  EXPECT_EQ(script->content, "print(1)");
  auto md = service_->SkillPackageFile("u1", with_script.id, "SKILL.md");
  // The edited instruction becomes SKILL.md with its final newline trimmed.
  EXPECT_EQ(md->content, "# Edited\nnew body");

  // Each request breaks one rule and is valid otherwise, so the message shows which check refused
  // it. A new case should keep to that, or an earlier check may answer first.
  struct Case {
    SkillMutationRequest request;
    const char* message;
  } cases[] = {
      {{.skill_name = "", .description = "d", .instruction = "x", .tag = "drama"},
       "技能名称必须为 1-80 个字符"},
      {{.skill_name = "n", .description = "", .instruction = "x", .tag = "drama"},
       "技能简介必须为 1-1024 个字符"},
      {{.skill_name = "n", .description = "d", .instruction = " ", .tag = "drama"},
       "技能指令不能为空且必须是有效的 UTF-8 文本"},
      {{.skill_name = "n", .description = "d", .instruction = "x", .tag = "Drama"},
       "请选择有效的技能分类"},
      {{.skill_name = "n",
        .description = "d",
        .instruction = "x",
        .tag = "drama",
        .markdown_url = "ftp://x"},
       "Markdown 地址必须是有效的 HTTP(S) 链接"},
      {{.skill_name = "n",
        .description = "d",
        .instruction = "x",
        .tag = "drama",
        .showcase_media = {{"gif", "", "https://e.com/x"}}},
       "展示媒体类型仅支持图片或视频"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(RefusalOf(service_->CreateSkill("u1", c.request)).second, c.message);
  }
}

// The stored showcase text is read, not passed through: rows written with
// the older snake_case keys read in the page's keys, and a text that is no
// such list fails the listing and the detail instead of breaking the JSON.
TEST_F(SkillCatalogueTest, StoredShowcaseMediaIsReadInEitherKeyForm) {
  model::Skill s = Make("u1", CatalogueSkill(3));
  // The refused texts fail at different depths: no JSON at all, an object instead of a list, a
  // list item that is no object, and an address that is no string.
  struct Case {
    const char* stored;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"", "[]"},
      {" null ", "[]"},
      {"[]", "[]"},
      {R"([{"type":"image","showcaseUri":"","showcaseUrl":"https://e.com/a.png"}])",
       R"([{"type":"image","showcaseUri":"","showcaseUrl":"https://e.com/a.png"}])"},
      {R"([{"type":"video","showcase_uri":"res/v","showcase_url":"https://e.com/v.mp4"}])",
       R"([{"type":"video","showcaseUri":"res/v","showcaseUrl":"https://e.com/v.mp4"}])"},
      {"not json", nullptr},
      {R"({"type":"image"})", nullptr},
      {"[7]", nullptr},
      {R"([{"type":"image","showcase_url":7}])", nullptr},
  };
  for (const Case& c : cases) {
    // Written straight to the table, because the older key form and the broken texts have to get
    // past the checks of a create or an edit.
    Exec("UPDATE skills SET showcase_media_json = ? WHERE id = ?", {c.stored, s.id});
    auto detail = service_->SkillDetail("u1", s.id);
    auto list = service_->Skills("u1", {.scope = "created"});
    if (c.shown == nullptr) {
      ASSERT_FALSE(detail) << c.stored;
      EXPECT_EQ(detail.error().Text(), "技能展示媒体数据格式错误");
      ASSERT_FALSE(list) << c.stored;
      EXPECT_EQ(list.error().Text(), "技能展示媒体数据格式错误");
      // Both results hold errors here, so the value checks below must not run.
      continue;
    }
    ASSERT_TRUE(detail) << c.stored << ": " << detail.error().Text();
    const std::string json = SkillItemJson(*detail);
    EXPECT_NE(json.find(std::string(R"("showcaseMedia":)") + c.shown), std::string::npos)
        << c.stored << " -> " << json;
    ASSERT_TRUE(list) << c.stored;
  }
}

}  // namespace
}  // namespace zolvex::skills
