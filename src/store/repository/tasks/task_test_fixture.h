// Test support for the task store tests: the store fixture plus a task
// builder and a loader that fails the test when the row is missing.
// Not thread-safe itself; the repository it hands out is.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/random.h"
#include "store/model/project_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/test_store.h"
#include "store/repository/tasks/task_rows.h"

namespace zolvex::repository {

class TaskStoreTest : public StoreTest {
 protected:
  // A task of the user in `status`, created at the clock's now plus `age`
  // (negative: older).
  model::Task NewTask(std::string id, std::string_view status = model::kTaskStatusQueued,
                      Duration age = Duration::zero(), std::string user = "u1") {
    model::Task t;
    t.id = std::move(id);
    t.user_id = std::move(user);
    t.type = "image";
    t.status = std::string(status);
    t.created_at = clock_.Now() + age;
    t.updated_at = t.created_at;
    return t;
  }
  void Put(model::Task t) {
    auto st = Create(repo_, t);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A project the scope guard of task admission and reads looks at.
  void PutProject(std::string id, std::string status, std::string user = "u1") {
    model::Project p;
    p.id = std::move(id);
    p.user_id = std::move(user);
    p.name = p.id;
    p.status = std::move(status);
    auto st = Create(repo_, p);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // A task log sink that stores each line as a row of task_logs, in the
  // shape the task ports call it.
  std::function<Status(std::string_view user_id, std::string_view task_id, std::string_view level,
                       std::string_view message, std::string_view payload)>
  TaskLogRows() {
    return [this](std::string_view user_id, std::string_view task_id, std::string_view level,
                  std::string_view message, std::string_view payload) -> Status {
      model::TaskLog row;
      row.id = NewID();
      row.user_id = std::string(user_id);
      row.task_id = std::string(task_id);
      row.level = std::string(level);
      row.message = std::string(message);
      row.payload = std::string(payload);
      return Create(repo_, row);
    };
  }
  model::Task Load(std::string_view id) {
    auto t = LoadTaskByID(repo_, id);
    EXPECT_TRUE(t) << id << ": " << t.error().Text();
    return t ? *t : model::Task{};
  }
};

}  // namespace zolvex::repository
