/*
 * Tests the folder rules through the service, and the unique name index by writing past the
 * service. The fixture creates one project for "u1", and the helpers build folders and chains in
 * it. Refusals are compared by message, while the project revision and the row count show whether
 * anything was written.
 */
#include "store/repository/projects/folders.h"

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "store/repository/core/test_store.h"
#include "store/sqldb/errors.h"

namespace zolvex::project {
namespace {

class AssetFolderTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since the service is built on its repo_.
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(repo_);
    CreateProjectRequest req;
    req.name = "Pilot";
    auto p = service_->CreateProject("u1", req);
    ASSERT_TRUE(p) << p.error().Text();
    project_ = *p;
  }
  // An empty `project` means the fixture's own. A failure is recorded and an empty folder
  // returned, so later lines may then run with an empty id.
  model::ProjectAssetFolder Folder(std::string name, std::string parent = "",
                                   std::string project = "") {
    auto f = service_->CreateProjectAssetFolder("u1", project.empty() ? project_.id : project,
                                                {std::move(name), std::move(parent), "", ""});
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : model::ProjectAssetFolder{};
  }
  // A chain of `levels` folders; returns the deepest.
  model::ProjectAssetFolder Chain(int levels, std::string prefix, std::string parent = "") {
    model::ProjectAssetFolder f;
    for (int i = 0; i < levels; ++i) {
      // Names are the prefix plus the level, starting at 1, so with prefix "a" the folder "a5" is
      // at level 5 when the chain starts at the top.
      f = Folder(prefix + std::to_string(i + 1), parent);
      parent = f.id;
    }
    return f;
  }
  // Returns an empty text on success, so comparing it with an expected message fails if the call
  // went through. It also checks that the refusal has status 400.
  template <class T>
  std::string Refusal(const Result<T>& r) {
    if (r) return "";
    const AppError* app = FindAppError(r.error());
    if (app == nullptr) return "not an AppError: " + r.error().Text();
    EXPECT_EQ(app->status, 400) << app->message;
    return app->message;
  }
  // Read from the table, not from project_, which keeps the value from creation.
  int64_t Revision() { return Count("SELECT revision FROM projects WHERE id = ?", {project_.id}); }

  std::unique_ptr<Service> service_;
  model::Project project_;
};

TEST_F(AssetFolderTest, NamesStylesAndThemes) {
  // 60 characters but 180 bytes, so it passes only if characters are counted; the four spaces
  // added below are trimmed before counting.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "字";
  const model::ProjectAssetFolder f = Folder("  " + sixty + "  ");
  EXPECT_EQ(f.name, sixty);
  EXPECT_EQ(f.style, "glass");
  EXPECT_EQ(f.theme, "aurora");
  EXPECT_EQ(f.position, 0);
  EXPECT_EQ(Folder("Ünïcode Props").name_key, "ünïcode props");
  // The third folder at the top level, after positions 0 and 1.
  EXPECT_EQ(Folder("b").position, 2);

  // Each request breaks one rule and is valid otherwise, so the message shows which check refused
  // it.
  struct Case {
    CreateProjectAssetFolderRequest request;
    const char* refusal;
  };
  const Case cases[] = {
      {{sixty + "字", "", "", ""}, "文件夹名称不能超过 60 个字符"},
      {{" ", "", "", ""}, "文件夹名称不能为空"},
      // Each invalid byte counts as one character.
      {{std::string(61, '\xff'), "", "", ""}, "文件夹名称不能超过 60 个字符"},
      {{"ÜNÏCODE PROPS", "", "", ""}, "同级目录下已存在同名文件夹"},
      {{"x", "", "Glass", ""}, "不支持的文件夹样式"},
      {{"x", "", "paper", "night"}, "不支持的文件夹主题"},
      {{"x", "nope", "", ""}, "父文件夹不存在或不属于当前项目"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Refusal(service_->CreateProjectAssetFolder("u1", project_.id, c.request)), c.refusal)
        << c.request.name;
  }
  // Only the three folders made by Folder above.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_folders"), 3);
}

TEST_F(AssetFolderTest, SiblingNamesDifferOnlyUnderAnotherParent) {
  const model::ProjectAssetFolder props = Folder("props");
  EXPECT_EQ(Refusal(service_->CreateProjectAssetFolder("u1", project_.id, {"Props", "", "", ""})),
            "同级目录下已存在同名文件夹");
  // The same name is accepted here because its parent is different.
  Folder("Props", props.id);
  // A clash the service's list did not show is told by the index itself.
  model::ProjectAssetFolder raced = props;
  // A fresh id, so the violation can only come from the name index and not from the primary key.
  raced.id = "raced";
  raced.name = "PROPS";
  raced.name_key = "props";
  auto r = repository::CreateProjectAssetFolderActive(repo_, "u1", raced);
  ASSERT_FALSE(r);
  EXPECT_EQ(sqldb::SqliteCode(r.error()), sqldb::kSqliteConstraintUnique);

  // "İ" case-folds to itself but lower-cases to "i": the service's check
  // lets it pass and the index refuses it, which the user reads as the
  // same clash.
  Folder("i");
  const int64_t before = Revision();
  EXPECT_EQ(Refusal(service_->CreateProjectAssetFolder("u1", project_.id, {"İ", "", "", ""})),
            "同级目录下已存在同名文件夹");
  // The index refuses the write after the service's checks have passed, and the project revision
  // must not move either.
  EXPECT_EQ(Revision(), before);
}

TEST_F(AssetFolderTest, DepthAndMoves) {
  const model::ProjectAssetFolder seventh = Chain(7, "a");
  // Level 8 is the last one allowed, so the child tried next would be at level 9.
  const model::ProjectAssetFolder eighth = Folder("a8", seventh.id);
  EXPECT_EQ(
      Refusal(service_->CreateProjectAssetFolder("u1", project_.id, {"a9", eighth.id, "", ""})),
      "文件夹层级不能超过 8 层");

  // A subtree of 3 levels fits under level 5, not under level 6.
  const model::ProjectAssetFolder top = Folder("top");
  const model::ProjectAssetFolder mid = Folder("mid", top.id);
  Folder("low", mid.id);
  // Chain returns only its deepest folder, so the ones at levels 5 and 6 are looked up by name.
  auto ids = repository::ProjectAssetFolders(repo_, project_.id);
  ASSERT_TRUE(ids);
  std::string level5, level6;
  for (const auto& f : *ids) {
    if (f.name == "a5") level5 = f.id;
    if (f.name == "a6") level6 = f.id;
  }
  // The request's fields are name, parent, style and theme; only the parent is given, so this is a
  // pure move.
  EXPECT_EQ(Refusal(service_->UpdateProjectAssetFolder(
                "u1", project_.id, top.id, {std::nullopt, level6, std::nullopt, std::nullopt})),
            "文件夹层级不能超过 8 层");
  auto moved = service_->UpdateProjectAssetFolder(
      "u1", project_.id, top.id, {std::nullopt, level5, std::nullopt, std::nullopt});
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->parent_id, level5);
  EXPECT_EQ(moved->position, 1);  // after a6
  // "mid" is a child of "top", so "top" would end up beneath itself.
  EXPECT_EQ(Refusal(service_->UpdateProjectAssetFolder(
                "u1", project_.id, top.id, {std::nullopt, mid.id, std::nullopt, std::nullopt})),
            "文件夹不能移动到自身或其子目录");
  // A parent of spaces is trimmed to empty, which moves the folder to the top level. nullopt would
  // have left it in place.
  auto back = service_->UpdateProjectAssetFolder("u1", project_.id, top.id,
                                                 {std::nullopt, " ", std::nullopt, std::nullopt});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->parent_id, "");
  EXPECT_EQ(back->position, 1);  // after a1; "top" left the top level

  const int64_t before = Revision();
  // A request with no fields is still written, and raises the revision by one.
  auto nothing = service_->UpdateProjectAssetFolder("u1", project_.id, top.id, {});
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_EQ(Revision(), before + 1);
}

TEST_F(AssetFolderTest, FoldersOfAnotherProjectAreNotParents) {
  CreateProjectRequest req;
  req.name = "Other";
  auto other = service_->CreateProject("u1", req);
  ASSERT_TRUE(other);
  // This folder does exist in the database, so the refusals below come from it belonging to
  // another project.
  const model::ProjectAssetFolder foreign = Folder("f", "", other->id);
  EXPECT_EQ(
      Refusal(service_->CreateProjectAssetFolder("u1", project_.id, {"x", foreign.id, "", ""})),
      "父文件夹不存在或不属于当前项目");
  auto update = service_->UpdateProjectAssetFolder("u1", project_.id, foreign.id, {});
  ASSERT_FALSE(update);
  // Here the folder itself is looked up, so the answer is "not found" and not the 400 given for a
  // bad parent.
  EXPECT_TRUE(update.error().Is(repository::kErrNotFound));
  EXPECT_EQ(Refusal(service_->ResolveAssetFolderID(project_.id, foreign.id)),
            "目标文件夹不存在或不属于当前素材库");
  // Blank means no folder and is accepted, unlike an id that is not found.
  auto none = service_->ResolveAssetFolderID(project_.id, std::string("  "));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST_F(AssetFolderTest, OnlyAnEmptyFolderIsDeleted) {
  const model::ProjectAssetFolder outer = Folder("outer");
  const model::ProjectAssetFolder inner = Folder("inner", outer.id);
  const model::ProjectAssetFolder held = Folder("held");
  // One link is enough to make "held" count as not empty.
  Exec(
      "INSERT INTO project_asset_links (id, project_id, asset_id, folder_id, position, created_at) "
      "VALUES ('l1', ?, 'a1', ?, 0, ?)",
      {project_.id, held.id, clock_.Now()});
  const int64_t before = Revision();
  // "outer" is kept by its child folder and "held" by its linked asset; both give the same
  // message.
  for (const auto* f : {&outer, &held}) {
    EXPECT_EQ(Refusal(service_->DeleteProjectAssetFolder("u1", project_.id, f->id)),
              "文件夹非空，请先移动其中的素材和子文件夹");
  }
  EXPECT_EQ(Revision(), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_asset_folders"), 3);
  // "inner" has to go first, as "outer" can be deleted only once it has no child. The space before
  // the second id checks that it is trimmed.
  ASSERT_TRUE(service_->DeleteProjectAssetFolder("u1", project_.id, inner.id));
  ASSERT_TRUE(service_->DeleteProjectAssetFolder("u1", project_.id, " " + outer.id));
  // One step for each deletion; the two refusals added none.
  EXPECT_EQ(Revision(), before + 2);
  auto again = service_->DeleteProjectAssetFolder("u1", project_.id, outer.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(repository::kErrNotFound));
}

}  // namespace
}  // namespace zolvex::project
