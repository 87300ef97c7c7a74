// A fixture for the tests of a project's library and production records: a
// real workspace file with one project, and seeding of resources, canvases
// and finished tasks through their own stores.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::project {

// The AppError of a failed call, or a test failure.
template <class T>
AppError LibraryAppErrorOf(const Result<T>& r) {
  EXPECT_FALSE(r);
  // A result that unexpectedly succeeded has no error to read, so a blank AppError is returned and
  // the caller's own comparisons then fail without a crash.
  if (r) return {};
  const AppError* app = FindAppError(r.error());
  EXPECT_NE(app, nullptr) << r.error().Text();
  return app ? *app : AppError{};
}

// Gives each test a service over the base fixture's repository and one project owned by "u1". The
// Seed helpers bypass the service, so its checks do not apply to what they insert.
class LibraryTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since the service is built on repo_ and the project is made
    // through the service. A derived fixture has to call this SetUp before using either.
    StoreTest::SetUp();
    service_ = std::make_unique<Service>(repo_);
    project_ = NewProject("Pilot");
  }
  model::Project NewProject(std::string name, std::string user = "u1") {
    CreateProjectRequest req;
    req.name = std::move(name);
    auto p = service_->CreateProject(user, req);
    // The streamed text is evaluated only when the check fails, so error() is not called on a
    // success. After a failure the test goes on with a blank project.
    EXPECT_TRUE(p) << p.error().Text();
    return p ? *p : model::Project{};
  }
  model::Resource SeedResource(std::string id, std::string kind, std::string status = "ready",
                               std::string mime = "", int width = 0, int height = 0,
                               std::string user = "u1") {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = std::move(user);
    r.kind = std::move(kind);
    r.status = std::move(status);
    // An empty mime is derived from the kind: "video" gives video/mp4 and any other kind gives
    // image/png, so a test of another kind should pass its own. It reads r.kind because the
    // parameter has been moved from.
    r.mime_type = mime.empty() ? (r.kind == "video" ? "video/mp4" : "image/png") : mime;
    r.size = 1024;
    r.width = width;
    r.height = height;
    // Built from the id, so resources with different ids get different keys.
    r.object_key = "objects/" + r.id;
    auto created = repository::CreateResource(repo_, r);
    EXPECT_TRUE(created) << created.error().Text();
    // This is the struct as filled in here, returned even when the insert failed.
    return r;
  }
  model::ZadavuProject SeedCanvas(std::string id, std::string project_id,
                                  std::string payload = "{\"nodes\":[]}") {
    model::ZadavuProject z;
    z.id = std::move(id);
    // The owner is fixed to "u1", so a canvas of another user cannot be seeded with this helper.
    z.user_id = "u1";
    z.project_id = std::move(project_id);
    z.title = "canvas";
    z.payload_json = std::move(payload);
    z.revision = 0;
    auto saved = repository::UpsertZadavuProject(repo_, z);
    EXPECT_TRUE(saved) << saved.error().Text();
    return z;
  }
  // The scope goes into the project_id column and may be empty, for a task that names its project
  // only in its metadata. Columns not listed in the insert, such as operation, have to be set by a
  // later UPDATE.
  void SeedTask(std::string id, std::string scope, std::string type, std::string status,
                std::string input_json, std::string result_json, std::string prompt = "a prompt") {
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, prompt, input_json, "
        "result_json, created_at, updated_at) VALUES (?, 'u1', ?, ?, ?, ?, ?, ?, ?, ?)",
        {id, scope, type, status, prompt, input_json, result_json, clock_.Now(), clock_.Now()});
  }
  int64_t Revision(std::string_view project) {
    // Reads the stored row directly, so a test sees what was really written and not what the
    // service reports.
    return Count("SELECT revision FROM projects WHERE id = ?", {project});
  }
  int64_t Revision() { return Revision(project_.id); }

  std::unique_ptr<Service> service_;
  model::Project project_;
};

// Holds the first result of each operation id and answers it again, so the
// service's replay path can be seen; the real journal is the operations
// core's.
class RecordingJournal final : public ChapterApplyJournal {
 public:
  explicit RecordingJournal(const repository::Repository& repo) : repo_(repo) {}
  Result<ChapterApplyOutcome> Run(
      const ChapterApplyRun& run,
      const std::function<Result<std::string>(const repository::Repository& tx)>& write) override {
    // Recorded before anything is decided, so runs also counts replays and refusals, while stored
    // holds only the writes that went through.
    runs.push_back(run);
    // The operation id alone is the key; user and operation name play no part, so runs meant to be
    // separate need different ids.
    if (auto it = stored.find(run.op_id); it != stored.end()) {
      // The full payload text is compared, not a hash. The same text replays the stored result;
      // any other text is refused and the first result stays.
      if (payloads[run.op_id] != run.payload_json) {
        return Fail(NewAppError(409, "这份结果已经按另一份内容写入，不能再覆盖"));
      }
      return ChapterApplyOutcome{it->second, true};
    }
    std::string result;
    // A failing write returns its error out of the transaction and out of Run before the maps are
    // touched, so the same id can be tried again. The result goes through an outer variable
    // because the transaction body returns only a Status.
    ZX_RETURN_IF_ERROR(repo_.Transaction([&](const repository::Repository& tx) -> Status {
      ZX_ASSIGN_OR_RETURN(result, write(tx));
      return Ok();
    }));
    stored[run.op_id] = result;
    payloads[run.op_id] = run.payload_json;
    return ChapterApplyOutcome{result, false};
  }
  std::vector<ChapterApplyRun> runs;
  std::map<std::string, std::string> stored;
  std::map<std::string, std::string> payloads;

 private:
  repository::Repository repo_;
};

// A project with one chapter holding one shot, and the chapter's workflow.
class ProductionTest : public LibraryTest {
 protected:
  // The order matters: the chapter needs the project and the shot needs the chapter. No workflow
  // is made here; that happens on the first call of Step.
  void SetUp() override {
    LibraryTest::SetUp();
    unit_ = Chapter(project_, "One");
    shot_ = NewShot(project_, unit_, "Opening");
  }
  model::ProjectUnit Chapter(const model::Project& p, std::string title) {
    // The user is fixed to "u1", as in the helpers below, so a project passed in should belong to
    // that user.
    auto u = service_->CreateProjectUnit("u1", p.id, {"chapter", std::move(title), "text", 0});
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : model::ProjectUnit{};
  }
  model::Shot NewShot(const model::Project& p, const model::ProjectUnit& u, std::string title) {
    CreateProjectShotRequest req;
    req.unit_id = u.id;
    req.title = std::move(title);
    req.description = "plot";
    req.duration_ms = 3000;
    auto s = service_->CreateProjectShot("u1", p.id, req);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : model::Shot{};
  }
  // The chapter's step of the stage, its workflow made when missing.
  model::WorkflowStepInstance Step(std::string_view key, const model::Project& p,
                                   const model::ProjectUnit& u) {
    auto w = service_->CreateUnitWorkflow("u1", p.id, u.id);
    EXPECT_TRUE(w) << w.error().Text();
    if (w) {
      for (const auto& s : w->steps) {
        if (s.step_key == key) return s;
      }
    }
    // Reached when the workflow could not be made or has no step with this key; the caller gets a
    // blank step along with the failure.
    ADD_FAILURE() << "no step " << key;
    return {};
  }
  model::WorkflowStepInstance Step(std::string_view key) { return Step(key, project_, unit_); }
  int64_t Rows(std::string_view table) {
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; pass only
    // fixed names.
    return Count("SELECT COUNT(*) FROM " + std::string(table));
  }

  model::ProjectUnit unit_;
  model::Shot shot_;
};

}  // namespace zolvex::project
