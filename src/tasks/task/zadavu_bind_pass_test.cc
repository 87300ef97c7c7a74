#include "tasks/task/zadavu_bind_pass.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/kernel/app_error.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

// The pass over a canvas text task of u1 bound to node n1 of canvas c1,
// with the canvas side played by the test: it refuses or accepts each bind
// and says which revision the canvas is at.
class CanvasBindPassTest : public repository::StoreTest {
 protected:
  void Succeeded(const std::string& id) {
    model::Task t;
    t.id = id;
    t.user_id = "u1";
    t.project_id = "c1";
    t.type = "zadavu_text";
    t.status = std::string(model::kTaskStatusSucceeded);
    t.input_json = R"({"metadata":{"nodeId":"n1","source":"zadavu"}})";
    t.result_json = R"({"text":"第一场"})";
    ASSERT_TRUE(repository::Create(repo_, t));
  }
  ZadavuBindRecoveryDeps Deps() {
    ZadavuBindRecoveryDeps d;
    d.repo = repo_;
    d.bind_available = true;
    d.bind_node = [this](std::string_view node, int64_t index, const model::Task& t) -> Status {
      binds.push_back(t.id + "/" + std::string(node) + "/" + std::to_string(index));
      if (!refusal) return Ok();
      return Fail(*refusal);
    };
    d.refusal = [](const Error& err) -> std::pair<std::string, json::object> {
      const AppError* a = FindAppError(err);
      if (a == nullptr) return {};
      return {a->reason, a->details ? *a->details : json::object{}};
    };
    d.zadavu_revision = [this](const model::Task&) -> Result<int64_t> { return canvas_revision; };
    d.canvas_exists = [](std::string_view, std::string_view) -> Result<bool> { return true; };
    d.register_task_output = [this](const model::Task&) -> Status {
      if (register_error.empty()) return Ok();
      return Fail(register_error);
    };
    d.reconcile_character_turnarounds = [this](std::string_view user, std::string_view project) {
      reconciled.push_back(std::string(user) + "/" + std::string(project));
      return false;
    };
    return d;
  }
  // One pass over the task as the store holds it now, as the application
  // reads it before each pass.
  Status Pass(const std::string& id) {
    auto t = repository::LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << t.error().Text();
    if (!t) return Fail(t.error());
    return RecoverZadavuTaskBindings(Deps(), *t);
  }
  std::string Effect(const std::string& task, const std::string& kind,
                     const std::string& columns =
                         "status || ':' || reason || ':' || "
                         "refused_revision") {
    auto v = db_->QueryValue(
        "SELECT " + columns + " FROM task_effects WHERE task_id = ? AND kind = ?", {task, kind});
    return v && *v ? (*v)->AsText() : std::string();
  }
  static AppError Refusal(const std::string& reason, json::value revision) {
    AppError a;
    a.status = 409;
    a.reason = reason;
    a.message = "画布拒绝了绑定";
    if (!revision.is_null()) {
      a.details = std::make_shared<const json::object>(
          json::object{{"zadavuBinding", json::object{{"revision", std::move(revision)}}}});
    }
    return a;
  }

  std::optional<AppError> refusal;
  int64_t canvas_revision = 12;
  std::string register_error;
  std::vector<std::string> binds;
  std::vector<std::string> reconciled;
};

TEST_F(CanvasBindPassTest, ARefusedBindIsTriedAgainOnlyOnceItMayHaveBeenLifted) {
  struct Case {
    std::string task;
    std::string reason;
    json::value revision;
    std::string effect;
    bool tried_at_same_revision;
    bool tried_after_change;
  };
  const std::vector<Case> cases = {
      // Seen at a fractional revision: remembered at its whole part.
      {"T-deleted", "node_deleted", 12.9, "refused:node_deleted:12", false, true},
      {"T-other", "node_task_mismatch", 12, "refused:node_task_mismatch:12", false, true},
      // Without a revision to wait for, the next pass simply tries again.
      {"T-unknown", "node_deleted", nullptr, "", true, true},
      {"T-mismatch", "zadavu_mismatch", nullptr, "refused:zadavu_mismatch:0", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    Succeeded(c.task);
    refusal = Refusal(c.reason, c.revision);
    canvas_revision = 12;
    binds.clear();
    ASSERT_TRUE(Pass(c.task));
    EXPECT_EQ(binds.size(), 1u);
    EXPECT_EQ(Effect(c.task, "zadavu_bind"), c.effect);

    ASSERT_TRUE(Pass(c.task));
    EXPECT_EQ(binds.size(), c.tried_at_same_revision ? 2u : 1u);

    // The page saved the canvas and the node is there now.
    const size_t before = binds.size();
    refusal.reset();
    canvas_revision = 13;
    ASSERT_TRUE(Pass(c.task));
    EXPECT_EQ(binds.size(), before + (c.tried_after_change ? 1u : 0u));
    EXPECT_EQ(Effect(c.task, "task_bind_settled", "status"), c.tried_after_change ? "settled" : "");
  }
}

TEST_F(CanvasBindPassTest, AFailedRegistrationFailsThePassAfterTheBindRan) {
  Succeeded("T-step");
  register_error = "step store gone";
  Status st = Pass("T-step");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "step store gone");
  EXPECT_EQ(binds, (std::vector<std::string>{"T-step/n1/0"}));
  EXPECT_EQ(Effect("T-step", "zadavu_bind", "status"), "settled");
  EXPECT_EQ(Effect("T-step", "task_bind_settled", "status || ':' || last_error"),
            "pending:step store gone");
  // The project's character turnarounds are reconciled on every pass.
  EXPECT_EQ(reconciled, (std::vector<std::string>{"u1/c1"}));

  register_error.clear();
  ASSERT_TRUE(Pass("T-step"));
  EXPECT_EQ(binds.size(), 1u);
  EXPECT_EQ(Effect("T-step", "task_bind_settled", "status"), "settled");
  EXPECT_EQ(reconciled.size(), 2u);
}

}  // namespace
}  // namespace zolvex::task
