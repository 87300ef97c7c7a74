/*
 * Runs the project Service against the fixture's test database and checks both what a call returns
 * and what the tables hold afterwards. Most state is built through the service itself, while rows
 * that no helper here can create, or that must be out of step, are written with SQL or the
 * repository. Project revisions run through many of the tests: an accepted write raises the
 * number, a refused one must leave it alone. Refusals meant for the user are unpacked with
 * AppErrorOf, and storage errors are matched with Is. Two tests wrap the fixture's clock to place
 * another write between a service call's read and its own write.
 */
#include "agents/project/service.h"

#include <condition_variable>
#include <thread>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/projects/guards.h"
#include "store/repository/projects/units.h"
#include "store/repository/tasks/task_reads.h"

namespace zolvex::project {
namespace {

using repository::Repository;

// The AppError of a failed call, or a test failure.
template <class T>
AppError AppErrorOf(const Result<T>& r) {
  // These are EXPECT checks because ASSERT needs a function returning void. An unexpected success
  // therefore yields a default AppError, and the caller's own comparisons go on to report the
  // mismatch.
  EXPECT_FALSE(r);
  if (r) return {};
  const AppError* app = FindAppError(r.error());
  EXPECT_NE(app, nullptr) << r.error().Text();
  return app ? *app : AppError{};
}

// Holds one Service per test, built over the repository of the base fixture. The helpers act as
// user "u1" and report a failed call with EXPECT, then return an empty model, so a broken set-up
// shows up first in the helper's message.
class ProjectServiceTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because the Service is built from repo_.
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(repo_);
  }
  // Goes through CreateProject, so the project workflow is seeded too and the returned project is
  // already at revision 2.
  model::Project Create(std::string name) {
    CreateProjectRequest req;
    req.name = std::move(name);
    auto p = service_->CreateProject("u1", req);
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : model::Project{};
  }
  // A test that compares revisions reads its starting value after calling this, so that the
  // chapter's own write is not counted. Several chapters of one project need distinct positions
  // passed in.
  model::ProjectUnit Chapter(const model::Project& p, std::string title, int64_t position = 0,
                             std::string text = "text") {
    auto u = service_->CreateProjectUnit("u1", p.id, {"chapter", std::move(title), text, position});
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : model::ProjectUnit{};
  }
  // Writes the canvas through the repository with no project set. The stored row starts at
  // revision 1, which makes a later link by the service visible as 2.
  model::ZadavuProject Canvas(std::string id, std::string payload = "{\"nodes\":[]}") {
    model::ZadavuProject z;
    z.id = std::move(id);
    z.user_id = "u1";
    z.title = "canvas";
    z.payload_json = std::move(payload);
    z.revision = 0;
    EXPECT_TRUE(repository::UpsertZadavuProject(repo_, z));
    return z;
  }
  // The scope lands in the task's project_id column, yet it may be a canvas id: the delete test
  // passes "z1" here.
  void SeedTask(std::string id, std::string scope, std::string status) {
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, created_at, updated_at) "
        "VALUES (?, 'u1', ?, 'zadavu_image', ?, ?, ?)",
        {id, scope, status, clock_.Now(), clock_.Now()});
  }
  // Reads the stored row, so a test can tell a revision that was really saved from one that was
  // merely set on the returned model.
  int64_t Revision(std::string_view project) {
    return Count("SELECT revision FROM projects WHERE id = ?", {project});
  }
  // Every row the project owns, counted over its tables.
  int64_t ProjectRows(std::string_view project) {
    // The numbered parameter ?1 lets one bound id serve all the subqueries. Step rows carry no
    // project id in this query, so they are reached through their workflow instance.
    return Count(
        "SELECT (SELECT COUNT(*) FROM projects WHERE id = ?1) + (SELECT COUNT(*) FROM "
        "project_units WHERE project_id = ?1) + (SELECT COUNT(*) FROM workflow_instances WHERE "
        "project_id = ?1) + (SELECT COUNT(*) FROM zadavu_unit_links WHERE project_id = ?1) + "
        "(SELECT COUNT(*) FROM workflow_step_instances WHERE workflow_instance_id IN (SELECT id "
        "FROM workflow_instances WHERE project_id = ?1))",
        {project});
  }

  std::unique_ptr<Service> service_;
};

// Covers a request with nothing but a padded name: the name is trimmed, the other fields get
// defaults, and a project-wide workflow is created in the same call.
TEST_F(ProjectServiceTest, CreateProjectFillsDefaultsAndSeedsTheProjectWorkflow) {
  const model::Project p = Create("  Pilot  ");
  EXPECT_EQ(p.name, "Pilot");
  EXPECT_EQ(p.type, "short-drama");
  EXPECT_EQ(p.aspect_ratio, "9:16");
  EXPECT_EQ(p.source_type, "blank");
  EXPECT_EQ(p.status, "active");
  // Storing the project accounts for revision 1 and seeding the workflow for the second. The
  // returned model must carry the later number, or the client's next edit would be refused as
  // stale.
  EXPECT_EQ(p.revision, 2);
  EXPECT_EQ(Revision(p.id), 2);

  auto workflows = service_->ProjectWorkflows("u1", p.id);
  ASSERT_TRUE(workflows);
  ASSERT_EQ(workflows->size(), 1u);
  const WorkflowDetail& w = workflows->front();
  EXPECT_EQ(w.instance.scope, "project");
  // An instance with project scope belongs to no chapter, so its unit id is empty.
  EXPECT_EQ(w.instance.unit_id, "");
  std::vector<std::string> got;
  for (size_t i = 0; i < w.steps.size(); ++i) {
    EXPECT_EQ(w.steps[i].position, static_cast<int>(i));
    // Work starts at the first step, so that one alone is ready and the five after it are pending.
    EXPECT_EQ(w.steps[i].status, i == 0 ? "ready" : "pending");
    got.push_back(w.steps[i].step_key);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"story", "assets", "storyboard", "previz", "video",
                                           "delivery"}));
}

// An older version under the same template key must neither satisfy the check nor be replaced.
// Version 2 is added beside it, and a repeated call adds nothing, so two rows remain: the seeded
// one and the new one.
TEST_F(ProjectServiceTest, BuiltinTemplateIsWrittenOnce) {
  Exec(
      "INSERT INTO workflow_template_versions (id, template_key, name, version, "
      "definition_json, created_at) VALUES ('old', 'short-drama-production', 'old', 1, '{}', ?)",
      {clock_.Now()});
  ASSERT_TRUE(service_->EnsureBuiltinTemplate());
  ASSERT_TRUE(service_->EnsureBuiltinTemplate());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_template_versions WHERE template_key = "
                  "'short-drama-production' AND version = 2 AND name = '短剧分镜工作流'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_template_versions"), 2);
  auto def =
      db_->QueryValue("SELECT definition_json FROM workflow_template_versions WHERE version = 2");
  ASSERT_TRUE(def && *def);
  // Compares the stored text exactly, so key order, step order and the lack of whitespace all
  // count. A change to the built-in definition has to be repeated here.
  EXPECT_EQ((*def)->AsText(),
            "{\"scope\":[\"project\",\"unit\"],\"steps\":[{\"key\":\"story\",\"name\":\"剧情与章"
            "节\"},{\"key\":\"assets\",\"name\":\"资产拆分\"},{\"key\":\"storyboard\",\"name\":"
            "\"分镜脚本\"},{\"key\":\"previz\",\"name\":\"黑白动作预演\"},{\"key\":\"video\","
            "\"name\":\"视频生成\"},{\"key\":\"delivery\",\"name\":\"交付与打包\"}]}");
}

// Covers the refusals of CreateProject: a name that is blank after trimming, a model identifier
// that is too long, and a name the user already has.
TEST_F(ProjectServiceTest, CreateProjectRefusals) {
  CreateProjectRequest blank;
  blank.name = "   ";
  AppError e = AppErrorOf(service_->CreateProject("u1", blank));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.code, 400);
  EXPECT_EQ(e.reason, "invalid_argument");
  EXPECT_EQ(e.message, "项目名称不能为空");
  // The template was ensured before the name was checked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_template_versions"), 1);

  CreateProjectRequest model;
  model.name = "m";
  // The limit is inclusive: 500 characters pass and 501 fail. The second request still carries the
  // 500-character image model, already shown to be accepted, so its refusal can be put down to the
  // video model.
  model.default_image_model = std::string(500, 'x');
  ASSERT_TRUE(service_->CreateProject("u1", model));
  model.name = "m2";
  model.default_video_model = std::string(501, 'x');
  EXPECT_EQ(AppErrorOf(service_->CreateProject("u1", model)).message, "项目默认模型标识过长");

  Create("Pilot");
  CreateProjectRequest dup;
  dup.name = "Pilot";
  e = AppErrorOf(service_->CreateProject("u1", dup));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.reason, "conflict");
  EXPECT_EQ(e.message, "已存在同名项目");
  // The refused duplicate must leave no row behind, so the count stays at the one project created
  // above.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE name = 'Pilot'"), 1);
}

// The name is trimmed before it is compared, which is why " Drafts " and "Drafts" clash. The same
// name is free for another user.
TEST_F(ProjectServiceTest, FolderNamesAreUniquePerUser) {
  auto top = service_->CreateProjectFolder("u1", " Drafts ", "");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->name, "Drafts");
  AppError e = AppErrorOf(service_->CreateProjectFolder("u1", "Drafts", ""));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.message, "已存在同名文件夹");
  EXPECT_TRUE(service_->CreateProjectFolder("u2", "Drafts", ""));
  EXPECT_EQ(AppErrorOf(service_->CreateProjectFolder("u1", " ", "")).message, "文件夹名称不能为空");
  // An unknown parent folder comes back as the storage layer's not-found error, so it is matched
  // with Is and not by a message.
  auto missing = service_->CreateProjectFolder("u1", "child", "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(repository::kErrNotFound));
}

TEST_F(ProjectServiceTest, ChapterRules) {
  const model::Project p = Create("Pilot");
  // Four normalisations in one request: an empty kind becomes "chapter", the title is trimmed, the
  // negative position becomes 0, and the text is stored with its markup untouched.
  auto u = service_->CreateProjectUnit("u1", p.id, {"", "  One ", "<p>你好&amp;</p>", -5});
  ASSERT_TRUE(u) << u.error().Text();
  // Tags do not count and an entity counts as the character it stands for: two Chinese characters
  // plus one ampersand make 3.
  EXPECT_EQ(u->word_count, 3);
  EXPECT_EQ(u->position, 0);
  EXPECT_EQ(u->kind, "chapter");
  EXPECT_EQ(u->title, "One");
  EXPECT_EQ(u->status, "draft");
  EXPECT_EQ(u->source_text, "<p>你好&amp;</p>");

  // The kind is trimmed before it is matched, but its case is kept, which is why "Chapter" is
  // refused below.
  auto episode = service_->CreateProjectUnit("u1", p.id, {" episode ", "E", "", 1});
  ASSERT_TRUE(episode);
  EXPECT_EQ(episode->kind, "episode");

  struct Refusal {
    CreateProjectUnitRequest req;
    std::string message;
  };
  // The second entry breaks two rules at once, an unknown kind and a blank title. Its expected
  // message fixes the order: the kind is checked before the title.
  const Refusal refusals[] = {
      {{"Chapter", "t", "", 0}, "不支持的项目单元类型"},
      {{"scene", "  ", "", 0}, "不支持的项目单元类型"},
      {{"chapter", "  ", "", 0}, "章节标题不能为空"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(AppErrorOf(service_->CreateProjectUnit("u1", p.id, r.req)).message, r.message);
  }
  // The two accepted units are the whole table, so none of the refusals stored anything.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), 2);
}

// A reorder has to name every chapter of the project exactly once. Refused lists change nothing,
// and an accepted list decides the positions.
TEST_F(ProjectServiceTest, ReorderChecksTheList) {
  const model::Project p = Create("Pilot");
  const std::string a = Chapter(p, "a", 0).id;
  const std::string b = Chapter(p, "b", 1).id;
  const std::string c = Chapter(p, "c", 2).id;
  struct Case {
    std::vector<std::string> ids;
    std::string message;
  };
  // Each list isolates one rule. The first is short, with two ids for three chapters; the other
  // two have the right length, so the repeated id and the unknown id are what gets them refused.
  const Case cases[] = {
      {{a, b}, "章节排序列表不完整"},
      {{a, b, b}, "章节排序包含重复章节"},
      {{a, b, "other"}, "章节排序包含无效章节"},
  };
  const int64_t before = Revision(p.id);
  for (const Case& k : cases) {
    EXPECT_EQ(AppErrorOf(service_->ReorderProjectUnits("u1", p.id, k.ids)).message, k.message);
  }
  EXPECT_EQ(Revision(p.id), before);
  // Padded ids are accepted after trimming. The new position is the index in this list, so b,
  // named third, ends at position 2.
  const std::vector<std::string> padded{" " + c, a + " ", b};
  ASSERT_TRUE(service_->ReorderProjectUnits("u1", p.id, padded));
  auto units = repository::ProjectUnits(repo_, p.id);
  ASSERT_TRUE(units);
  EXPECT_EQ((*units)[0].id, c);
  EXPECT_EQ((*units)[2].id, b);
  EXPECT_EQ((*units)[2].position, 2);
}

// An import is one write: it appends after the existing chapters, raises the project revision by
// one whatever the number of chapters, and stores nothing if a single entry is invalid.
TEST_F(ProjectServiceTest, ImportFollowsExistingUnitsAndRaisesTheRevisionOnce) {
  const model::Project p = Create("Pilot");
  Chapter(p, "first");
  // The requested position 99 is ignored. One chapter already sits at position 0, so the 250
  // imported ones take 1 to 250.
  std::vector<CreateProjectUnitRequest> many(250, {"chapter", "t", "x", 99});
  const int64_t before = Revision(p.id);
  auto stored = service_->ImportProjectUnits("u1", p.id, many);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(Revision(p.id), before + 1);
  EXPECT_EQ(stored->front().position, 1);
  EXPECT_EQ(stored->back().position, 250);

  // One blank title, seventh in the list, must refuse the entire batch, including the six valid
  // chapters before it.
  many[6].title = " ";
  EXPECT_EQ(AppErrorOf(service_->ImportProjectUnits("u1", p.id, many)).message, "章节标题不能为空");
  EXPECT_EQ(AppErrorOf(service_->ImportProjectUnits("u1", p.id, {})).message,
            "一次导入的章节数量必须在 1 到 2500 之间");
  // One more than the upper limit. Together with the empty list above, this covers both ends of
  // the allowed range.
  std::vector<CreateProjectUnitRequest> too_many(2501, {"chapter", "t", "", 0});
  EXPECT_EQ(AppErrorOf(service_->ImportProjectUnits("u1", p.id, too_many)).message,
            "一次导入的章节数量必须在 1 到 2500 之间");
  // One chapter from the helper plus the 250 of the first import; the three refused imports added
  // none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), 251);
}

// Archiving blocks creating, updating and deleting chapters while reads keep working, and it can
// be undone through UpdateProject.
TEST_F(ProjectServiceTest, ArchivedProjectRefusesWritesButStillReads) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one");
  UpdateProjectRequest archive;
  archive.status = "archived";
  auto archived = service_->UpdateProject("u1", p.id, archive);
  ASSERT_TRUE(archived) << archived.error().Text();
  EXPECT_EQ(archived->status, "archived");
  // Taken after archiving, since that update raises the revision itself. The refused writes below
  // must leave this number as it is.
  const int64_t rev = Revision(p.id);

  AppError e = AppErrorOf(service_->CreateProjectUnit("u1", p.id, {"chapter", "two", "", 1}));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.message, "项目已归档，不能修改短剧生产数据");
  EXPECT_EQ(AppErrorOf(service_->UpdateProjectUnit("u1", p.id, u.id, {"x", {}, "", std::nullopt}))
                .message,
            "项目已归档，不能修改短剧生产数据");
  EXPECT_EQ(AppErrorOf(service_->DeleteProjectUnit("u1", p.id, u.id)).message,
            "项目已归档，不能修改短剧生产数据");
  EXPECT_EQ(Revision(p.id), rev);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units"), 1);
  // Reading trims the unit id. UpdateProjectUnit takes it as given, as a later test checks.
  auto read = service_->GetProjectUnit("u1", p.id, " " + u.id + " ");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "one");

  // A status change has to get past the archive rule, or an archived project could not be brought
  // back. The chapter write that follows shows that the refusal has been lifted.
  UpdateProjectRequest reactivate;
  reactivate.status = "active";
  ASSERT_TRUE(service_->UpdateProject("u1", p.id, reactivate));
  EXPECT_TRUE(service_->CreateProjectUnit("u1", p.id, {"chapter", "two", "", 1}));

  UpdateProjectRequest bad;
  bad.status = "paused";
  EXPECT_EQ(AppErrorOf(service_->UpdateProject("u1", p.id, bad)).message, "不支持的项目状态");
}

// Calls the error mapping directly, for the case where the service's own check passes but the
// guarded write then finds the project changed. The user should read the same message either way.
TEST_F(ProjectServiceTest, ArchivedBetweenCheckAndWriteReadsTheSame) {
  EXPECT_EQ(FindAppError(MapProjectWriteError(repository::kErrProjectArchived))->message,
            "项目已归档，不能修改短剧生产数据");
  // The storage error may arrive wrapped with context, so the mapping has to search the chain. The
  // resulting 409 keeps its cause, and callers can still match it with Is.
  const Error wrapped = Error::Wrap("saving", repository::kErrProjectRevisionChanged);
  const Error mapped = MapProjectWriteError(wrapped);
  const AppError* app = FindAppError(mapped);
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 409);
  EXPECT_EQ(app->code, 409);
  EXPECT_TRUE(mapped.Is(repository::kErrProjectRevisionChanged));
  // This error has no mapping and passes through as the same error, as does the unrelated one
  // below.
  EXPECT_TRUE(MapProjectWriteError(repository::kErrProjectHasActiveTasks)
                  .SameAs(repository::kErrProjectHasActiveTasks));
  const Error other = Error::New("disk");
  EXPECT_TRUE(MapProjectWriteError(other).SameAs(other));
  // A 400 refusal drops the storage error.
  EXPECT_FALSE(MapProjectWriteError(repository::kErrProjectAssetFolderNotEmpty)
                   .Is(repository::kErrProjectAssetFolderNotEmpty));
}

// An update tells a missing text from an empty one: nullopt leaves the text and what was made from
// it alone, while an empty string clears the text and makes the artifacts stale. An empty title or
// status means no change.
TEST_F(ProjectServiceTest, UpdateWithoutTextKeepsTextAndArtifacts) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one", 0, "<b>原文</b>");
  // Seeds a ready and selected artifact on the chapter, so both columns can be seen to survive the
  // first update and to change with the second.
  Exec(
      "INSERT INTO shot_artifacts (id, project_id, unit_id, shot_id, type, version, status, "
      "selected, metadata_json, created_at, updated_at) VALUES ('a1', ?, ?, 's1', "
      "'storyboard', 1, 'ready', 1, '{}', ?, ?)",
      {p.id, u.id, clock_.Now(), clock_.Now()});
  auto titled = service_->UpdateProjectUnit("u1", p.id, u.id,
                                            {"renamed", std::nullopt, "ready", std::nullopt});
  ASSERT_TRUE(titled) << titled.error().Text();
  EXPECT_EQ(titled->source_text, "<b>原文</b>");
  // The two characters between the tags count and the tags do not. The request held no text, so
  // the count has to match the stored one.
  EXPECT_EQ(titled->word_count, 2);
  EXPECT_EQ(titled->status, "ready");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE status = 'ready' AND selected = 1"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units WHERE source_text = '<b>原文</b>' AND "
                  "title = 'renamed'"),
            1);

  // The text here is present but empty, which is a real edit to nothing. The empty title beside it
  // keeps "renamed".
  auto cleared =
      service_->UpdateProjectUnit("u1", p.id, u.id, {"", std::string(), "", std::nullopt});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->source_text, "");
  EXPECT_EQ(cleared->word_count, 0);
  EXPECT_EQ(cleared->title, "renamed");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shot_artifacts WHERE status = 'stale' AND selected = 0"),
            1);
  // The braces leave the optional text unset, so the unknown status is the one thing wrong with
  // this request.
  EXPECT_EQ(
      AppErrorOf(service_->UpdateProjectUnit("u1", p.id, u.id, {"", {}, "done", std::nullopt}))
          .message,
      "不支持的章节状态");
  // The unit id is not trimmed on this path, so a leading space makes it an id that does not
  // exist.
  auto spaced = service_->UpdateProjectUnit("u1", p.id, " " + u.id, {"x", {}, "", std::nullopt});
  ASSERT_FALSE(spaced);
  EXPECT_TRUE(spaced.error().Is(repository::kErrNotFound));
}

// A clock that holds its first `parties` readers until all of them arrived,
// so that several service calls have done their reads before any writes.
class RendezvousClock final : public Clock {
 public:
  // Keeps a reference to the base clock, which therefore has to outlive this one.
  RendezvousClock(const Clock& base, int parties) : base_(base), parties_(parties) {}
  TimePoint Now() const override {
    std::unique_lock lock(mu_);
    // The count stops at parties_, so later readers pass straight through. With two parties the
    // first reader raises it to 1 and waits; the second raises it to 2 and wakes the first.
    if (arrived_ < parties_ && ++arrived_ == parties_) cv_.notify_all();
    // The limit turns a reader that never arrives into a slow, failing test instead of one that
    // hangs.
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= parties_; });
    return base_.Now();
  }
  // Sleeping takes no part in the rendezvous and goes to the base clock.
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    return base_.SleepUntil(ctx, until);
  }

 private:
  const Clock& base_;
  const int parties_;
  // The state is mutable because Now is const in the Clock interface but has to lock and count
  // here.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int arrived_ = 0;
};

// Two threads edit the same chapter from the same project revision. Exactly one may be stored; the
// other has to get a conflict instead of silently overwriting it.
TEST_F(ProjectServiceTest, SecondOfTwoEditsFromOneReadConflicts) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one");
  const int64_t before = Revision(p.id);
  // Two parties, one for each thread below. The clock is declared before the service that uses it,
  // so it is destroyed after it.
  RendezvousClock clock(clock_, 2);
  Service racing(Repository::New(db_.get(), clock));
  // Each thread writes its own element, so the array needs no lock.
  Result<model::ProjectUnit> results[2];
  {
    // A jthread joins when it is destroyed, so the end of this block waits for both threads.
    // Reading the results before that would be a data race.
    std::jthread first([&] {
      results[0] =
          racing.UpdateProjectUnit("u1", p.id, u.id, {"", std::string("first"), "", std::nullopt});
    });
    std::jthread second([&] {
      results[1] =
          racing.UpdateProjectUnit("u1", p.id, u.id, {"", std::string("second"), "", std::nullopt});
    });
  }
  // Either thread may win, so the checks that follow are written in terms of the winner's index
  // and not of a fixed order.
  const int won = results[0] ? 0 : 1;
  ASSERT_TRUE(results[won]) << results[won].error().Text();
  const AppError lost = AppErrorOf(results[1 - won]);
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(lost.reason, "conflict");
  EXPECT_EQ(lost.message, "项目已被其他操作更新，请重新加载后再保存");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM project_units WHERE source_text = ?",
                  {won == 0 ? "first" : "second"}),
            1);
  // Two attempts, but the revision rises by one: the losing write must not have counted.
  EXPECT_EQ(Revision(p.id), before + 1);
}

// A client that sends the revision it loaded is refused if the project has moved on. A client that
// sends none is measured against the revision the service reads.
TEST_F(ProjectServiceTest, UpdateProjectTakesTheClientsRevision) {
  const model::Project p = Create("Pilot");
  UpdateProjectRequest stale;
  stale.name = "Renamed";
  // The new project is at revision 2, so this claims to have been edited from 1.
  stale.revision = p.revision - 1;
  AppError e = AppErrorOf(service_->UpdateProject("u1", p.id, stale));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.message, "项目已被其他操作更新，请重新加载后再保存");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects WHERE name = 'Pilot'"), 1);

  // The same rename with nothing but the revision corrected and a description added now succeeds,
  // which puts the refusal above down to the revision. The project goes from 2 to 3.
  UpdateProjectRequest current = stale;
  current.revision = p.revision;
  current.description = "  about  ";
  auto ok = service_->UpdateProject("u1", p.id, current);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->revision, p.revision + 1);
  EXPECT_EQ(ok->description, "about");
  EXPECT_EQ(Revision(p.id), p.revision + 1);

  UpdateProjectRequest absent;  // no revision: the one the service reads
  absent.type = "film";
  auto later = service_->UpdateProject("u1", p.id, absent);
  ASSERT_TRUE(later);
  // A request that sets just the type leaves the name and description of the earlier update in
  // place.
  EXPECT_EQ(later->description, "about");
  EXPECT_EQ(later->name, "Renamed");

  Create("Other");
  UpdateProjectRequest clash;
  clash.name = "Other";
  e = AppErrorOf(service_->UpdateProject("u1", p.id, clash));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.message, "已存在同名项目");
}

// A cover has to exist, belong to the user and be a ready image. Setting it to an empty string
// removes it.
TEST_F(ProjectServiceTest, CoverMustBeTheUsersReadyImage) {
  const model::Project p = Create("Pilot");
  // Both resources are ready and owned by u1, so the video can be refused for its kind alone.
  Exec(
      "INSERT INTO resources (id, user_id, kind, status, created_at, updated_at) VALUES "
      "('img', 'u1', 'image', 'ready', ?, ?), ('vid', 'u1', 'video', 'ready', ?, ?)",
      {clock_.Now(), clock_.Now(), clock_.Now(), clock_.Now()});
  UpdateProjectRequest req;
  req.cover_resource_id = "vid";
  EXPECT_EQ(AppErrorOf(service_->UpdateProject("u1", p.id, req)).message,
            "项目主图必须是已就绪的图片资源");
  req.cover_resource_id = "missing";
  EXPECT_EQ(AppErrorOf(service_->UpdateProject("u1", p.id, req)).message,
            "项目主图不存在或不属于当前用户");
  req.cover_resource_id = " img ";
  auto set = service_->UpdateProject("u1", p.id, req);
  ASSERT_TRUE(set) << set.error().Text();
  EXPECT_EQ(set->cover_resource_id, "img");
  // Present but empty means clear. A request that leaves the field unset, as in the other tests,
  // does not ask for a change.
  req.cover_resource_id = "";
  auto cleared = service_->UpdateProject("u1", p.id, req);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->cover_resource_id, "");
}

// A running task on a linked canvas blocks the deletion of the project. Once it is done, the
// project's rows go, while the canvas and the task remain.
TEST_F(ProjectServiceTest, DeleteWaitsForCanvasTasksThenDetachesTheCanvas) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one");
  // The seed is 2^53 + 1, which a double cannot hold. Linking and detaching both rewrite this
  // payload, so the check at the end shows that large integers survive the rewriting.
  Canvas("z1", "{\"nodes\":[{\"id\":\"n\"}],\"seed\":9007199254740993}");
  ASSERT_TRUE(service_->LinkZadavuUnit("u1", p.id, "z1", u.id, ""));
  // The task is filed under the canvas and not under the project, so the deletion has to look
  // through the project's canvases to find it.
  SeedTask("t1", "z1", "queued");
  const int64_t rows = ProjectRows(p.id);
  // At least ten rows are expected: the project, the chapter, the link, the workflow instance and
  // its six steps. The lower bound merely shows that there is something to delete.
  EXPECT_GT(rows, 3);
  AppError e = AppErrorOf(service_->DeleteProject("u1", p.id));
  EXPECT_EQ(e.status, 400);
  EXPECT_EQ(e.message, "项目仍有进行中的生成任务，请等待任务完成或取消后再删除");
  EXPECT_EQ(ProjectRows(p.id), rows);
  // Saved once by the helper and once by the link. The refused deletion must not have detached it,
  // which would have made it 3.
  EXPECT_EQ(Count("SELECT revision FROM zadavu_projects WHERE id = 'z1'"), 2);

  Exec("UPDATE tasks SET status = 'succeeded' WHERE id = 't1'");
  ASSERT_TRUE(service_->DeleteProject("u1", p.id));
  EXPECT_EQ(ProjectRows(p.id), 0);
  auto canvas = repository::ZadavuProjectForUser(repo_, "u1", "z1");
  ASSERT_TRUE(canvas);
  // The canvas belongs to the user and outlives the project. Both records of the relation have to
  // go, the column here and the projectId key in the payload below.
  EXPECT_EQ(canvas->project_id, "");
  EXPECT_EQ(canvas->revision, 3);
  EXPECT_EQ(canvas->payload_json.find("projectId"), std::string::npos) << canvas->payload_json;
  EXPECT_NE(canvas->payload_json.find("9007199254740993"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks"), 1);
}

// Linking rewrites the canvas payload, so it must not overwrite an edit saved since the payload
// was read. The whole link is then refused.
TEST_F(ProjectServiceTest, LinkOfACanvasEditedMeanwhileConflictsAndLinksNothing) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one");
  model::ZadavuProject z = Canvas("z1");
  const int64_t before = Revision(p.id);
  // The editor saves between the service's read of the canvas and its
  // write: the service's read sees revision 1, the row then holds 2.
  struct SaveOnRead final : Clock {
    const Clock& base;
    std::function<void()> once;
    SaveOnRead(const Clock& b, std::function<void()> f) : base(b), once(std::move(f)) {}
    TimePoint Now() const override {
      if (once) {
        auto f = std::move(const_cast<SaveOnRead*>(this)->once);
        f();
      }
      return base.Now();
    }
    bool SleepUntil(const Context& c, TimePoint t) const override { return base.SleepUntil(c, t); }
  } clock(clock_, [&] {
    // Saves through the fixture's repository, not the racing one, as the editor would. The payload
    // differs from the one the service has already read.
    z.payload_json = "{\"nodes\":[1]}";
    ASSERT_TRUE(repository::UpsertZadavuProject(repo_, z));
  });
  Service racing(Repository::New(db_.get(), clock));
  AppError e = AppErrorOf(racing.LinkZadavuUnit("u1", p.id, "z1", u.id, "storyboard"));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.reason, "conflict");
  EXPECT_EQ(e.message, "画布已被其他操作更新，无法完成项目关联");
  // The refusal has to undo or prevent all three writes: the link row, the project id on the
  // canvas and the project's revision.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE project_id = ''"), 1);
  EXPECT_EQ(Revision(p.id), before);
}

// Follows one canvas through two links, the removal of one link, and its removal from the project.
// Links belong to chapters, whereas the project id on the canvas lasts until the canvas itself is
// taken out.
TEST_F(ProjectServiceTest, LinkUnlinkAndTakeOut) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one");
  const model::ProjectUnit v = Chapter(p, "two", 1);
  // An empty payload is accepted and becomes an object when linked. The array below is valid JSON
  // but cannot hold a projectId key, so linking it has to fail.
  Canvas("z1", "");
  Canvas("arr", "[1]");
  auto link = service_->LinkZadavuUnit("u1", p.id, " z1 ", u.id, "  keyframe ");
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_EQ(link->role, "keyframe");
  // An empty role falls back to "storyboard". The first link, given a padded role, keeps its own
  // after trimming.
  auto second = service_->LinkZadavuUnit("u1", p.id, "z1", v.id, "");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->role, "storyboard");
  auto doc = repository::ZadavuProjectForUser(repo_, "u1", "z1");
  ASSERT_TRUE(doc);
  auto parsed = ParseJsonObject(doc->payload_json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(JsonString(*parsed, "projectId"), p.id);

  EXPECT_EQ(AppErrorOf(service_->LinkZadavuUnit("u1", p.id, "arr", u.id, "")).message,
            "画布数据格式错误，无法更新项目关系");
  EXPECT_EQ(AppErrorOf(service_->LinkZadavuUnit("u1", p.id, " ", u.id, "")).message,
            "画布和章节不能为空");
  // The link of this canvas was refused above, so it never joined the project.
  EXPECT_EQ(AppErrorOf(service_->UnlinkZadavuUnit("u1", p.id, "arr", u.id)).message,
            "画布不属于当前项目");

  // The canvas is still linked to the second chapter, so removing the first link must leave its
  // revision and payload untouched.
  const int64_t canvas_rev = doc->revision;
  ASSERT_TRUE(service_->UnlinkZadavuUnit("u1", p.id, "z1", u.id));
  auto after = repository::ZadavuProjectForUser(repo_, "u1", "z1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->revision, canvas_rev);
  EXPECT_EQ(after->payload_json, doc->payload_json);
  auto again = service_->UnlinkZadavuUnit("u1", p.id, "z1", u.id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(repository::kErrNotFound));

  // Takes the canvas out of the project altogether, which also removes the link to the second
  // chapter that was still there.
  ASSERT_TRUE(service_->UnlinkZadavuProject("u1", p.id, "z1"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_unit_links"), 0);
  auto out = repository::ZadavuProjectForUser(repo_, "u1", "z1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->project_id, "");
  EXPECT_EQ(out->payload_json.find("projectId"), std::string::npos);
}

// A copy gets new chapter ids with the parent relations carried over, starts at revision 1 and has
// no workflow. Its name is the first free one in a numbered series.
TEST_F(ProjectServiceTest, DuplicateCopiesChaptersAndNumbersTakenNames) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit a = Chapter(p, "a");
  Chapter(p, "b", 1);
  // Sets the parent by SQL. In the copy, the second chapter has to point at the copied first
  // chapter and not at the original.
  Exec("UPDATE project_units SET parent_id = ? WHERE title = 'b'", {a.id});
  auto copy = service_->DuplicateProject("u1", p.id);
  ASSERT_TRUE(copy) << copy.error().Text();
  EXPECT_EQ(copy->name, "Pilot 副本");
  EXPECT_EQ(copy->revision, 1);
  EXPECT_EQ(copy->status, "active");
  EXPECT_EQ(Revision(copy->id), 1);
  auto units = repository::ProjectUnits(repo_, copy->id);
  ASSERT_TRUE(units);
  ASSERT_EQ(units->size(), 2u);
  EXPECT_NE((*units)[0].id, a.id);
  EXPECT_EQ((*units)[1].parent_id, (*units)[0].id);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_instances WHERE project_id = ?", {copy->id}), 0);

  auto second = service_->DuplicateProject("u1", p.id);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->name, "Pilot 副本 2");
  // The copies above took the plain suffix and number 2, so this fills 3 to 99. With all 99 names
  // gone, the next copy has to fail with a conflict instead of searching on.
  for (int n = 3; n <= 99; ++n) {
    Exec(
        "INSERT INTO projects (id, user_id, name, type, aspect_ratio, source_type, description, "
        "style_preset_id, style_profile_json, status, revision, created_at, updated_at) VALUES "
        "(?, 'u1', ?, '', '', '', '', '', '', 'active', 1, ?, ?)",
        {"taken" + std::to_string(n), "Pilot 副本 " + std::to_string(n), clock_.Now(),
         clock_.Now()});
  }
  const int64_t projects = Count("SELECT COUNT(*) FROM projects");
  AppError e = AppErrorOf(service_->DuplicateProject("u1", p.id));
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.message, "已存在同名项目");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM projects"), projects);
}

TEST_F(ProjectServiceTest, ListingCountsAndPages) {
  for (int i = 0; i < 15; ++i) {
    Create("p" + std::to_string(i));
    // Gives each project its own creation time, so that newest first is a definite order and p14
    // leads.
    clock_.Advance(std::chrono::seconds(1));
  }
  auto newest = service_->ListProjects("u1");
  ASSERT_TRUE(newest);
  ASSERT_EQ(newest->size(), 15u);
  const model::Project top = newest->front().project;
  EXPECT_EQ(top.name, "p14");
  Chapter(top, "a");
  const model::ProjectUnit done = Chapter(top, "b", 1);
  ASSERT_TRUE(
      service_->UpdateProjectUnit("u1", top.id, done.id, {"", {}, "completed", std::nullopt}));
  Canvas("z1");
  ASSERT_TRUE(service_->LinkZadavuUnit("u1", top.id, "z1", done.id, ""));
  // Fifteen projects at ten to a page: the first page is full with more to come, the second holds
  // the remaining five.
  auto page1 = service_->ListProjectsPage("u1", 1, 10);
  ASSERT_TRUE(page1);
  EXPECT_TRUE(page1->has_more);
  EXPECT_EQ(page1->total, 15);
  const Summary& s = page1->projects.front();
  EXPECT_EQ(s.project.id, top.id);
  // Two chapters, one of them completed, and one linked canvas, all counted for this project.
  EXPECT_EQ(s.unit_count, 2);
  EXPECT_EQ(s.completed_unit_count, 1);
  EXPECT_EQ(s.zadavu_count, 1);
  auto page2 = service_->ListProjectsPage("u1", 2, 10);
  ASSERT_TRUE(page2);
  EXPECT_EQ(page2->projects.size(), 5u);
  EXPECT_FALSE(page2->has_more);

  // Writes a revision no service call produces. One such row fails the whole listing instead of
  // being shown or left out.
  Exec("UPDATE projects SET revision = 0 WHERE id = ?", {top.id});
  auto broken = service_->ListProjects("u1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "项目缺少有效的本地修订版本");
}

// A task may be filed under a canvas, a project or nothing. A canvas answers for its project, so
// archiving the project also stops new tasks on the canvas.
TEST_F(ProjectServiceTest, TaskScopeRefusalsReadAsTheUsers) {
  const model::Project p = Create("Pilot");
  Canvas("z1");
  ASSERT_TRUE(service_->LinkZadavuUnit("u1", p.id, "z1", Chapter(p, "a").id, ""));
  EXPECT_TRUE(service_->EnsureTaskScopeActive("u1", "z1"));
  EXPECT_TRUE(service_->EnsureTaskScopeActive("u1", ""));
  UpdateProjectRequest archive;
  archive.status = "archived";
  ASSERT_TRUE(service_->UpdateProject("u1", p.id, archive));
  EXPECT_EQ(AppErrorOf(service_->EnsureTaskScopeActive("u1", "z1")).message,
            "项目已归档，无法创建生成任务");
  EXPECT_EQ(AppErrorOf(service_->EnsureTaskScopeActive("u1", "nothing")).message,
            "当前画布或项目不可用，无法创建生成任务");
  // This service has no database behind it. The storage failure has to stay recognisable and not
  // be presented as an unavailable canvas or project.
  Service broken{Repository()};
  auto r = broken.EnsureTaskScopeActive("u1", p.id);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(repository::kErrInvalidDB));
}

// Asking twice for a chapter's workflow gives the same one, and new text sets its first step
// running again.
TEST_F(ProjectServiceTest, UnitWorkflowIsCreatedOnceAndReopensOnText) {
  const model::Project p = Create("Pilot");
  const model::ProjectUnit u = Chapter(p, "one");
  const int64_t before = Revision(p.id);
  auto first = service_->CreateUnitWorkflow("u1", p.id, u.id);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->instance.scope, "unit");
  EXPECT_EQ(first->steps.size(), 6u);
  auto second = service_->CreateUnitWorkflow("u1", p.id, u.id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->instance.id, first->instance.id);
  // One rise for two calls: the second found the existing workflow and wrote nothing.
  EXPECT_EQ(Revision(p.id), before + 1);

  const model::Project other = Create("Other");
  // The chapter exists and has the same owner, but it belongs to another project, so it counts as
  // not found in this one.
  const model::ProjectUnit foreign = Chapter(other, "x");
  auto refused = service_->CreateUnitWorkflow("u1", p.id, foreign.id);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(repository::kErrNotFound));

  ASSERT_TRUE(
      service_->UpdateProjectUnit("u1", p.id, u.id, {"", std::string("new"), "", std::nullopt}));
  auto details = service_->ProjectWorkflows("u1", p.id);
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 2u);
  // The text change reaches both workflows, the project's and the chapter's, and leaves each at
  // revision 2.
  for (const WorkflowDetail& d : *details) {
    EXPECT_EQ(d.steps[0].status, "running") << d.instance.scope;
    EXPECT_EQ(d.instance.revision, 2);
  }
}

// With a null workflow port neither an instance nor a template is written, so the second revision
// step seen in the first test does not happen.
TEST_F(ProjectServiceTest, WithoutAWorkflowPortAProjectStaysAtRevisionOne) {
  Service bare(repo_, nullptr);
  CreateProjectRequest req;
  req.name = "Bare";
  auto p = bare.CreateProject("u1", req);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->revision, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_instances"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM workflow_template_versions"), 0);
}

// An empty list is complete for a project without chapters. It is treated as an accepted reorder
// and raises the revision like any other.
TEST_F(ProjectServiceTest, ReorderOfNoUnitsStillRaisesTheRevision) {
  const model::Project p = Create("Pilot");
  ASSERT_TRUE(service_->ReorderProjectUnits("u1", p.id, {}));
  EXPECT_EQ(Revision(p.id), p.revision + 1);
}

}  // namespace
}  // namespace zolvex::project
