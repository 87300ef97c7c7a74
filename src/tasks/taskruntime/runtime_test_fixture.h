// Test support for the task runtime tests: the task store fixture (a real
// workspace file, a fake clock) with a log of the process lines and the
// task log rows that the ports write, and a bounded wait for a condition.
// Not thread-safe itself except for the sinks it hands out.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/kernel/random.h"
#include "store/model/task_records.h"
#include "store/repository/tasks/task_test_fixture.h"
#include "tasks/taskruntime/ports_test_support.h"
#include "tasks/taskruntime/terminal.h"
#include "tasks/taskruntime/terminal_test_support.h"

namespace zolvex::taskruntime {

class RuntimeTestBase : public repository::TaskStoreTest {
 protected:
  // Waits in real time (bounded) until `done` holds.
  static bool Eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::function<void(std::string_view)> LogSink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // A task logger that stores rows in task_logs; the fixture keeps it.
  const TerminalLogger* RowLogger() {
    row_logger_.log = TaskLogRows();
    return &row_logger_;
  }
  // "level message|payload" of the task's log rows, oldest first.
  std::vector<std::string> TaskLogLines(std::string_view task_id) {
    std::vector<std::string> out;
    auto rows = db_->QueryRows(
        "SELECT level, message, payload FROM task_logs WHERE task_id = ? ORDER BY created_at, "
        "rowid",
        {std::string(task_id)});
    EXPECT_TRUE(rows) << rows.error().Text();
    if (!rows) return out;
    for (const auto& r : rows->rows) {
      std::string line = r[0].AsText() + " " + r[1].AsText();
      if (!r[2].AsText().empty()) line += "|" + r[2].AsText();
      out.push_back(line);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  FunctionLogger row_logger_;
};

}  // namespace zolvex::taskruntime
