/*
 * Runs both ports against a store database copied into a temporary directory. The fixture opens
 * the copy and builds one repository on it; the tests insert rows directly through the database
 * handle and read them back through the ports. The last test goes one step further and lets a
 * platform service read its policy through them.
 */
#include "store/platformstore/repository_ports.h"

#include <gtest/gtest.h>

#include "base/kernel/app_error.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "store/database/open.h"
#include "store/model/workspace_records.h"
#include "store/repository/core/test_store_database.h"
#include "store/sqldb/record.h"

namespace zolvex::platformstore {
namespace {

class RepositoryPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto copied = repository::CopyStoreDatabase(dir_.path());
    ASSERT_TRUE(copied) << copied.error().Text();
    auto db = database::Open("", "", dir_.path(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    repo_ = repository::Repository::New(db_.get(), clock_);
  }

  void AddChannel(std::string id, std::string scope, bool enabled, int limit) {
    model::ModelChannel c;
    c.id = std::move(id);
    c.user_id = "u1";
    c.scope = std::move(scope);
    c.enabled = enabled;
    c.concurrency_limit = limit;
    ASSERT_TRUE(sqldb::Insert(*db_, c));
  }

  // Members are destroyed in reverse order, so repo_ goes before the database whose raw pointer it
  // was given, and the database closes before its directory goes.
  zolvex::testing::TempDir dir_;
  zolvex::testing::FakeClock clock_;
  std::unique_ptr<sqldb::Db> db_;
  repository::Repository repo_;
};

TEST_F(RepositoryPortsTest, HostAnswersOnlyForEnabledSystemChannels) {
  AddChannel("sys", "system", true, 7);
  AddChannel("off", "system", false, 9);
  AddChannel("mine", "user", true, 4);
  auto host = NewConfigHost({repo_});
  auto ctx = Context::Background();
  auto limit = host->ChannelConcurrencyLimit(ctx, "sys");
  ASSERT_TRUE(limit) << limit.error().Text();
  EXPECT_EQ(*limit, 7);
  // Each id misses one condition: "off" is disabled, "mine" has user scope and "missing" has no
  // row. All three give the same not-found error, so their limits of 9 and 4 never show.
  for (const char* id : {"off", "mine", "missing"}) {
    auto r = host->ChannelConcurrencyLimit(ctx, id);
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Is(repository::kErrNotFound)) << id;
  }
  // The row "sys" still holds 7, so the 0 shows that a host without a repository never looks at
  // the database.
  auto none = NewConfigHost({})->ChannelConcurrencyLimit(ctx, "sys");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(RepositoryPortsTest, StoredPolicyReachesThePlatformService) {
  auto reader = NewRepositorySettingsReader(repo_);
  auto ctx = Context::Background();
  auto missing = reader->SystemSetting(ctx, "runtime_policy");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  model::SystemSetting row;
  row.key = "runtime_policy";
  // 1000 is one past the 1-999 range named in the error expected below, so that refusal shows the
  // stored document reached the service's validation.
  row.value_json = R"({"task":{"workerConcurrency":1000}})";
  row.updated_by = "u1";
  ASSERT_TRUE(sqldb::Insert(*db_, row));
  auto stored = reader->SystemSetting(ctx, "runtime_policy");
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ((*stored)->value_json, row.value_json);

  auto service = platform::Service::NewForMode(reader, nullptr, NewConfigHost({repo_}), false,
                                               {.env = FixedEnv({}), .clock = &clock_});
  auto policy = service->RuntimePolicy();
  ASSERT_FALSE(policy);
  const AppError* app = FindAppError(policy.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->message, "Worker 并发数必须是 1-999 的整数");
}

}  // namespace
}  // namespace zolvex::platformstore
