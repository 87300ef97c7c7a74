/*
 * Checks that an incomplete configuration is refused by name, then runs the finished host against
 * the database, clock and data folder of the HostTest fixture. Receipts and tasks are written
 * straight to the store and read back through the port. The configuration tests go through a file
 * in the data folder.
 */
#include "workbench/canvasworkflow/compile_host.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "providers/workspace/config_files.h"
#include "store/repository/tasks/task_rows.h"
#include "store/sqldb/record.h"
#include "workbench/canvasworkflow/host_test_support.h"

namespace zolvex::canvasworkflow {
namespace {

TEST(NewCompileHostTest, NamesTheFirstMissingFunction) {
  struct Case {
    std::function<void(CompileHostConfig&)> clear;
    std::string name;
  };
  const Case cases[] = {
      {[](CompileHostConfig& c) { c.decrypt_setting = nullptr; }, "DecryptSetting"},
      {[](CompileHostConfig& c) {
         // Two members are cleared here and only the earlier one in the check's order is expected,
         // which pins "first".
         c.decode_shape = nullptr;
         c.output_count = nullptr;
       },
       "DecodeShape"},
      {[](CompileHostConfig& c) { c.model_lookup = nullptr; }, "ModelLookup"},
      {[](CompileHostConfig& c) { c.failure_blocks_retry = nullptr; }, "FailureBlocksRetry"},
  };
  for (const Case& c : cases) {
    // NewCompileHost uses neither the repository nor the folder, so an empty repository and a path
    // that does not exist are enough.
    CompileHostConfig config = WorkspaceHostConfig(repository::Repository{}, "/nonexistent");
    c.clear(config);
    auto host = NewCompileHost(std::move(config));
    ASSERT_FALSE(host) << c.name;
    EXPECT_NE(host.error().Text().find(c.name), std::string::npos) << host.error().Text();
  }
  // The untouched record must pass; otherwise the refusals above could have another cause than the
  // cleared member.
  EXPECT_TRUE(NewCompileHost(WorkspaceHostConfig(repository::Repository{}, "/nonexistent")));
}

class CompileHostTest : public HostTest {
 protected:
  void Receipt(const std::string& id, const std::string& task, int status_code) {
    // Moving the clock on gives each receipt its own creation time.
    clock_.Advance(std::chrono::seconds(1));
    model::ApiCallLog l;
    l.id = id;
    l.user_id = "u1";
    l.channel_id = "ch1";
    l.task_id = task;
    l.capability = "image";
    l.request_kind = "create";
    l.method = "POST";
    // The status word follows the code by the same limit of 300, so a code of 0 is stored as
    // succeeded.
    l.status = status_code < 300 ? "succeeded" : "failed";
    l.status_code = status_code;
    l.created_at = clock_.Now();
    Status st = sqldb::Insert(*db_, l);
    ASSERT_TRUE(st) << st.error().Text();
  }
};

TEST_F(CompileHostTest, ImageCreateAcceptedReadsTheSingleReceipt) {
  struct Case {
    std::vector<int> codes;
    bool accepted;
  };
  // No receipt and refused ones give false; 0 and 202 give true. The last row shows that two
  // refusals are still a clear answer, not an ambiguous one.
  const Case cases[] = {{{}, false},    {{0}, true},    {{202}, true},
                        {{429}, false}, {{500}, false}, {{500, 429}, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each row has its own task, so receipts of one row cannot count for another.
    const std::string task = "t" + std::to_string(i);
    for (size_t k = 0; k < cases[i].codes.size(); ++k) {
      Receipt(task + "-" + std::to_string(k), task, cases[i].codes[k]);
    }
    auto got = host_->ImageCreateAccepted("u1", task);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, cases[i].accepted) << i;
  }
  // Several receipts of which one may have been accepted: the store's
  // ambiguity is the answer.
  Receipt("amb-0", "amb", 201);
  Receipt("amb-1", "amb", 500);
  // This tests the Result itself, not the bool inside it: the call must fail, where the rows above
  // succeed and carry false.
  EXPECT_FALSE(host_->ImageCreateAccepted("u1", "amb"));
}

TEST_F(CompileHostTest, SourceTaskIsTheUsersOwn) {
  model::Task t;
  t.id = "t1";
  t.user_id = "u1";
  t.type = "zadavu_image";
  t.status = "succeeded";
  t.created_at = clock_.Now();
  t.updated_at = t.created_at;
  ASSERT_TRUE(repository::Create(repo_, t));
  auto mine = host_->SourceTask("u1", "t1");
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(mine->type, "zadavu_image");
  // Another user's task gives the not-found error, the same as an id that does not exist.
  auto theirs = host_->SourceTask("u2", "t1");
  ASSERT_FALSE(theirs);
  EXPECT_TRUE(theirs.error().Is(repository::kErrNotFound));
}

TEST_F(CompileHostTest, ProviderConfigIsTheEffectiveOneOrTheUsersRefusal) {
  SaveProviderConfig(R"({"channels":[{"id":"c1","models":["m1"]}]})");
  auto config = host_->ProviderConfig();
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->contains("channels"));

  // The file is replaced under a host that has already loaded it, so the next call must read it
  // again to notice.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() / workspace::kConfigFileName, "{ oops", {.mode = 0600}));
  auto broken = host_->ProviderConfig();
  ASSERT_FALSE(broken);
  const AppError* app = FindAppError(broken.error());
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->status, 400);
  EXPECT_EQ(app->reason, "invalid_argument");
  // The exact text also proves that the parser's own message does not reach the user.
  EXPECT_EQ(broken.error().Text(), "本地模型配置不可读，请在设置中恢复配置后再运行工作流");
}

TEST_F(CompileHostTest, TaskShapeTellsWhetherTheConfigIsAnObject) {
  auto with = host_->ValidateTaskShape(
      boost::json::object{{"mode", "text"}, {"config", boost::json::object{}}});
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_TRUE(with->config_is_object);
  // A config of the wrong type passes the check here and shows only in the flag.
  auto without = host_->ValidateTaskShape(boost::json::object{{"mode", "text"}, {"config", "x"}});
  ASSERT_TRUE(without) << without.error().Text();
  EXPECT_FALSE(without->config_is_object);
}

}  // namespace
}  // namespace zolvex::canvasworkflow
