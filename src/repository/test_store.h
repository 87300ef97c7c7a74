// Test support for the store tests: a fresh workspace database file in a
// private temporary folder with every declared table, a fake clock and a
// repository over both. One fixture per test; not thread-safe itself (the
// repository it hands out is).
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "database/open.h"
#include "model/all_records.h"
#include "repository/repository.h"
#include "sqldb/schema.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace zolvex::repository {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    for (const sqldb::TableDef* t : model::AllTables()) {
      auto st = sqldb::CreateTable(*db_, *t);
      ASSERT_TRUE(st) << st.error().Text();
    }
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

  zolvex::testing::TempDir dir_;
  zolvex::testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
  Repository repo_;
};

}  // namespace zolvex::repository
