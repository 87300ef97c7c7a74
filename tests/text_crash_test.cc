// A streamed canvas text task whose program dies after three stored text
// deltas, with a chat-completions provider on loopback. Its request may
// have started a paid answer upstream, so the program started again does
// not send it a second time: the task stops uncertain, and its text shows
// the three deltas once, as they were stored. A retry is refused too, and
// the provider sees one request in all.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "base/testing/fake_http_server.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace bj = boost::json;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::ResponseWriter;
using testing::Within;

constexpr char kUncertain[] = "上一次提交结果不明确，为避免重复创建上游任务已停止自动重发";

// Each piece is past the stream's flush size, so every piece the provider
// sends is stored as one delta at once.
std::string Piece(const std::string& head) { return head + std::string(2100, '.') + "\n"; }

std::string SseDelta(const std::string& text) {
  bj::object chunk{
      {"choices", bj::array{bj::object{{"index", 0}, {"delta", bj::object{{"content", text}}}}}}};
  return "data: " + bj::serialize(chunk) + "\n\n";
}

class TextCrashTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(provider_.ok()); }

  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {}) {
    return program_.Query(sql, std::move(args));
  }
  size_t ChatPosts() {
    size_t n = 0;
    for (const FakeRequest& r : provider_.Requests()) {
      n += r.method == "POST" && r.path == "/v1/chat/completions";
    }
    return n;
  }
  // The stored deltas of the task, in order, as one text.
  std::string StoredDeltas(const std::string& task) {
    return Query(
        "SELECT COALESCE(group_concat(content, ''), '') FROM (SELECT content FROM "
        "task_text_deltas WHERE task_id = ? ORDER BY sequence)",
        {task});
  }

  // The harness sets the program's folders before the provider's threads start.
  testing::ProgramHarness program_;
  testing::FakeHttpServer provider_;
};

TEST_F(TextCrashTest, ATextTaskKilledMidStreamStopsWithItsTextOnceAndIsNotSentAgain) {
  const std::vector<std::string> first = {Piece("第一场，"), Piece("雨夜。"), Piece("门开了。")};

  std::atomic<bool> first_run_over = false;
  provider_.Handle("/v1/chat/completions", [&](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.chunked = true;
    // Three pieces, then nothing more: the program dies while the answer
    // is still open.
    r.stream = [&](ResponseWriter& w) {
      for (const std::string& p : first) {
        if (!w.Write(SseDelta(p))) return;
      }
      Within(std::chrono::seconds(60),
             [&] { return first_run_over.load() || w.stop_token().stop_requested(); });
    };
    return r;
  });

  ASSERT_TRUE(program_.Start("text.after_delta_append@3")) << "no configuration line";
  ASSERT_TRUE(program_.SaveChannel("fake-text", provider_.URL("/v1"), "sk-text"));
  ASSERT_TRUE(program_.SaveCanvas("c1", 0, R"([{"id":"n1","type":"text"}])"));
  const std::string body =
      R"({"projectId":"c1","type":"zadavu_text","prompt":"写一场戏","model":"gpt-4o-mini",)"
      R"("input":{"mode":"text","prompt":"写一场戏","config":{"baseUrl":")" +
      provider_.URL("/v1") +
      R"(","apiKey":"sk-text","apiFormat":"openai","model":"gpt-4o-mini"},)"
      R"("metadata":{"clientOperationId":"canvas-op-text","nodeId":"n1","source":"zadavu"}}})";
  auto created = program_.Api("POST", "/tasks", body);
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string task(testing::ProgramHarness::Data(created)["id"].as_string());
  ASSERT_FALSE(task.empty());

  ASSERT_TRUE(program_.EndsAtFailPoint());
  first_run_over = true;
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {task}), "running");
  EXPECT_EQ(StoredDeltas(task), first[0] + first[1] + first[2]);

  // Started again, the program takes the task up at once (the dead run's
  // lease is released at open) and stops it rather than send the request
  // a second time.
  ASSERT_TRUE(program_.Start()) << "no configuration line after the crash";
  ASSERT_EQ(program_.WaitForEnded(task, std::chrono::seconds(120)), "failed")
      << Query("SELECT stage || ' ' || error FROM tasks WHERE id = ?", {task});
  EXPECT_NE(Query("SELECT error FROM tasks WHERE id = ?", {task}).find(kUncertain),
            std::string::npos)
      << Query("SELECT error FROM tasks WHERE id = ?", {task});
  // Its stage says the request left and its end is unknown, never that the
  // route was not ready (which would say nothing was sent).
  EXPECT_EQ(Query("SELECT stage FROM tasks WHERE id = ?", {task}), "submission_unknown");
  auto view = program_.Api("GET", "/tasks/" + task);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.body.find("路由准备失败"), std::string::npos) << view.body;
  bj::object seen = testing::ProgramHarness::Data(view);
  EXPECT_EQ(seen["errorCode"], "submission_uncertain") << view.body;
  EXPECT_EQ(ChatPosts(), 1u);
  auto stopped = program_.Api("GET", "/tasks/" + task + "/text-deltas");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  bj::object replay = testing::ProgramHarness::Data(stopped);
  std::string shown;
  for (const bj::value& d : replay["deltas"].as_array()) {
    shown += std::string(d.as_object().at("content").as_string());
  }
  if (const bj::value* draft = replay.if_contains("textDraft")) {
    shown = std::string(draft->as_string());
  }
  EXPECT_EQ(shown, first[0] + first[1] + first[2]) << stopped.body;

  // A retry does not start a second answer either: the stored failure says
  // the submission's end is unknown, so the row, its text and the provider
  // are left as they were.
  auto retried = program_.Api("POST", "/tasks/" + task + "/retry");
  EXPECT_EQ(retried.status, 400) << retried.body;
  EXPECT_NE(retried.body.find("提交结果尚未确认，请先查询原任务，不要立即重新提交"),
            std::string::npos)
      << retried.body;
  EXPECT_EQ(Query("SELECT status FROM tasks WHERE id = ?", {task}), "failed");
  EXPECT_EQ(StoredDeltas(task), first[0] + first[1] + first[2]);
  EXPECT_EQ(ChatPosts(), 1u);
  program_.Stop();
}

}  // namespace
}  // namespace zolvex
