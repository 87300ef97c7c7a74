// Test support for the store tests: a fresh workspace database file in a
// private temporary folder with every declared table, a fake clock and a
// repository over both. One fixture per test; not thread-safe itself (the
// repository it hands out is).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "store/database/open.h"
#include "store/model/all_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/test_store_database.h"
#include "store/sqldb/schema.h"

namespace zolvex::repository {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto copied = CopyStoreDatabase(dir_.path());
    ASSERT_TRUE(copied) << copied.error().Text();
    auto db = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = Repository::New(db_.get(), clock_);
  }

  // Runs a statement on the root handle, failing the test on error.
  void Exec(std::string_view sql, std::initializer_list<sqldb::Value> args = {}) {
    auto r = db_->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  int64_t Count(std::string_view sql, std::initializer_list<sqldb::Value> args = {}) {
    auto v = db_->QueryValue(sql, args);
    EXPECT_TRUE(v) << sql << ": " << v.error().Text();
    return v && *v ? (*v)->AsInt() : -1;
  }
  // The steps of SQLite's virtual machine that `run` took on the
  // workspace's connection: grows with the rows a statement visits, the
  // same on a busy machine as on a quiet one.
  int64_t VmSteps(const std::function<void()>& run) {
    int64_t steps = 0;
    const auto handler = [](void* count) -> int {
      ++*static_cast<int64_t*>(count);
      return 0;
    };
    {
      auto session = db_->Acquire();
      EXPECT_TRUE(session) << session.error().Text();
      if (session) sqlite3_progress_handler(session->native(), 1, handler, &steps);
    }
    run();
    auto session = db_->Acquire();
    if (session) sqlite3_progress_handler(session->native(), 0, nullptr, nullptr);
    return steps;
  }

  zolvex::testing::TempDir dir_;
  zolvex::testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
  Repository repo_;
};

// Runs `workers` threads named "w0", "w1", ... that each call claim(owner)
// until it answers no id; returns the owner of every claimed id. A claim
// error, or an id claimed twice, fails the test.
inline std::map<std::string, std::string> ClaimConcurrently(
    int workers,
    const std::function<Result<std::optional<std::string>>(const std::string& owner)>& claim) {
  std::mutex mu;
  std::map<std::string, std::string> owner_of;
  std::atomic<int> duplicates{0}, failures{0};
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        const std::string owner = "w" + std::to_string(w);
        for (;;) {
          auto got = claim(owner);
          if (!got) {
            ++failures;
            return;
          }
          if (!got->has_value()) return;
          std::lock_guard lock(mu);
          if (!owner_of.emplace(**got, owner).second) ++duplicates;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(duplicates.load(), 0);
  return owner_of;
}

// Records, with bound values, the statements SQLite starts on the fixture's
// connection that contain `needle`.
class StatementRecorder {
 public:
  StatementRecorder(sqldb::Db& db, std::string needle) : needle_(std::move(needle)) {
    auto session = db.Acquire();
    EXPECT_TRUE(session);
    native_ = session->native();
    sqlite3_trace_v2(native_, SQLITE_TRACE_STMT, &StatementRecorder::OnTrace, this);
  }
  ~StatementRecorder() { sqlite3_trace_v2(native_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int OnTrace(unsigned, void* self, void* stmt, void*) {
    auto* me = static_cast<StatementRecorder*>(self);
    char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (sql != nullptr) {
      std::string text(sql);
      if (text.find(me->needle_) != std::string::npos) me->statements_.push_back(text);
      sqlite3_free(sql);
    }
    return 0;
  }
  sqlite3* native_ = nullptr;
  std::string needle_;
  std::vector<std::string> statements_;
};

}  // namespace zolvex::repository
