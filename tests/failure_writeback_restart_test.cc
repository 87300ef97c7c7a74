// The failures of canvas tasks reach the nodes that wait for them across
// kills: failures written while the program was down are written at its
// next start, a write-back the program was killed in (its failures read,
// their canvas not yet written) is done by the next start, and a failure
// already in its canvas is not written again by a later start.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "program_harness.h"
#include "store/database/open.h"

namespace zolvex {
namespace {

using testing::Within;

class FailureWritebackRestartTest : public ::testing::Test {
 protected:
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  // Writes into the workspace while no program runs, as another writer
  // of the file would.
  void Exec(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    auto db = database::Open("", "", program_.data_dir(), nullptr);
    ASSERT_TRUE(db) << db.error().Text();
    auto r = (*db)->Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }
  void FailedTask(const std::string& id) {
    Exec(
        "INSERT INTO tasks (id, user_id, project_id, type, status, stage, error, created_at, "
        "updated_at) VALUES (?, (SELECT id FROM workspaces LIMIT 1), 'c1', 'zadavu_image', "
        "'failed', '生成失败', '上游服务超时', '2026-01-01 00:00:00+00:00', '2026-01-01 "
        "00:00:40+00:00')",
        {id});
  }
  // The status node `node` of canvas c1 shows.
  std::string NodeStatus(int node) {
    return Query("SELECT json_extract(payload_json, '$.nodes[" + std::to_string(node) +
                 "].metadata.status') FROM zadavu_projects WHERE id = 'c1'");
  }
  std::string Owed() { return Query("SELECT COUNT(*) FROM zadavu_failure_owed"); }

  testing::ProgramHarness program_;
};

TEST_F(FailureWritebackRestartTest, OwedFailuresAreWrittenOnceAcrossKills) {
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(program_.SaveCanvas(
      "c1", 0,
      R"([{"id":"n1","type":"image","metadata":{"taskId":"t-first","status":"generating"}},)"
      R"({"id":"n2","type":"image","metadata":{"taskId":"t-second","status":"generating"}},)"
      R"({"id":"n3","type":"image","metadata":{"taskId":"t-down","status":"generating"}}])"));
  program_.Kill();

  // Two failures while the program is down; the next start is killed with
  // their rows claimed and read, before their canvas is written.
  FailedTask("t-first");
  FailedTask("t-second");
  ASSERT_TRUE(program_.Start("canvas_failures.before_write")) << "no configuration line";
  ASSERT_TRUE(program_.EndsAtFailPoint());
  EXPECT_EQ(NodeStatus(0), "generating");
  EXPECT_EQ(Owed(), "2");

  // The next start writes both, and owes nothing after.
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(Within(std::chrono::seconds(90), [&] { return Owed() == "0"; }));
  EXPECT_EQ(NodeStatus(0), "error");
  EXPECT_EQ(NodeStatus(1), "error");
  EXPECT_EQ(NodeStatus(2), "generating");
  program_.Kill();

  // While it is down again a third task fails, and the first node is put
  // back as it was before its failure came (so that a write of the first
  // task's failure shows).
  FailedTask("t-down");
  Exec(
      "UPDATE zadavu_projects SET payload_json = json_set(payload_json, '$.nodes[0].metadata', "
      "json('{\"taskId\":\"t-first\",\"status\":\"generating\"}')) WHERE id = 'c1'");
  ASSERT_TRUE(program_.Start()) << "no configuration line";
  ASSERT_TRUE(Within(std::chrono::seconds(90), [&] { return NodeStatus(2) == "error"; }));
  EXPECT_EQ(Query("SELECT json_extract(payload_json, '$.nodes[2].metadata.taskStatus') FROM "
                  "zadavu_projects WHERE id = 'c1'"),
            "failed");
  EXPECT_EQ(Owed(), "0");
  // Written back before the last kill, the first failure is not read again.
  EXPECT_EQ(NodeStatus(0), "generating");
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
