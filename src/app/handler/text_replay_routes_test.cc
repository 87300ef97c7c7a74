// The streamed text routes over a real text replay service on a real
// workspace file: the delta limits as the page sees them, the event
// stream's frames and cursor, and the completion guard.
#include "app/handler/text_replay_routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/handler/handler_test_support.h"
#include "base/kernel/json.h"
#include "base/testing/curl.h"
#include "store/repository/core/test_store.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "tasks/textreplay/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Keeps what a streaming handler flushed, so a test can wait for a frame.
class FlushRecorder final : public http::ResponseWriter {
 public:
  // Not guarded by the mutex, unlike the text and the status: the handler's thread fills the
  // headers, and the tests do not read them from this recorder.
  outbound::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    // The first status wins, so the 200 implied by a write does not replace one set earlier.
    if (status_ == 0) status_ = status;
  }
  bool Write(std::string_view data) override {
    // Called before the lock is taken, because WriteHeader locks the same mutex and one thread
    // cannot lock a std::mutex twice.
    WriteHeader(200);
    std::lock_guard lock(mu_);
    pending_.append(data);
    return true;
  }
  bool Flush() override {
    std::lock_guard lock(mu_);
    // Only flushed text becomes visible to the waiting test. A handler that wrote a frame and did
    // not flush it would make WaitFor time out.
    flushed_ += pending_;
    pending_.clear();
    cv_.notify_all();
    return true;
  }
  int StatusCode() const override {
    std::lock_guard lock(mu_);
    return status_;
  }
  // True once the flushed text contains `text`, false after 10 s.
  bool WaitFor(std::string_view text) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so a frame that arrived earlier is found at
    // once.
    return cv_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return flushed_.find(text) != std::string::npos; });
  }
  std::string Flushed() const {
    std::lock_guard lock(mu_);
    return flushed_;
  }

 private:
  outbound::Headers headers_;
  // Mutable so that the const readers can lock it too.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int status_ = 0;
  std::string pending_;
  std::string flushed_;
};

// The frames of an event stream: comments as ": text", events as
// "<id>|<name>|<data>" (id empty when the frame has none).
std::vector<std::string> Frames(const std::string& body) {
  std::vector<std::string> frames;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find("\n\n", at);
    // Text without a closing blank line is kept as a marked frame, so a stream that was cut off
    // fails the comparisons instead of losing its tail unseen.
    if (end == std::string::npos) {
      frames.push_back("<unterminated> " + body.substr(at));
      break;
    }
    std::string block = body.substr(at, end - at);
    at = end + 2;
    if (block.starts_with(": ")) {
      frames.push_back(block);
      continue;
    }
    std::string id, name, data;
    size_t line_at = 0;
    // The last line of a block has no newline, since the blank line was cut off with the
    // separator. The loop therefore leaves through the npos test below, after that line has been
    // read.
    while (line_at <= block.size()) {
      size_t nl = block.find('\n', line_at);
      std::string line =
          block.substr(line_at, nl == std::string::npos ? std::string::npos : nl - line_at);
      if (line.starts_with("id: ")) id = line.substr(4);
      if (line.starts_with("event: ")) name = line.substr(7);
      if (line.starts_with("data: ")) data = line.substr(6);
      if (nl == std::string::npos) break;
      line_at = nl + 1;
    }
    // An event without an id starts with a bar, as in "|progress|{...}", which is how the tests
    // see that no id line was sent.
    frames.push_back(id + "|" + name + "|" + data);
  }
  return frames;
}

class TextReplayRoutesTest : public repository::StoreTest {
 protected:
  // The base class must be set up first, because the replay service is built on its repository.
  // The handlers look up both service members at request time, so setting them here is early
  // enough.
  void SetUp() override {
    StoreTest::SetUp();
    replay_ = std::make_unique<textreplay::Service>(repo_);
    ws_.service.text_replay = replay_.get();
    ws_.service.clock = &clock_;
  }
  // Inserts the row directly, so a test can start from any status. The fixed stage and progress of
  // 30 come back in the progress frames of tests that do not overwrite them.
  void AddTask(const std::string& id, const std::string& type, const std::string& status) {
    Exec(
        "INSERT INTO tasks (id, user_id, type, status, stage, progress) VALUES (?, 'ws-1', ?, ?, "
        "'生成中', 30)",
        {id, type, status});
  }
  // `n` deltas "d1", "d2", ... of the task, stored directly.
  void AddDeltas(const std::string& task, int n) {
    // The recursive query numbers the rows from 1 to n in one statement. Going past the service
    // lets a test give deltas to a task that has already ended, which Append refuses.
    Exec(
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ?) "
        "INSERT INTO task_text_deltas (id, user_id, task_id, sequence, content, byte_count, "
        "created_at, expires_at) SELECT ? || '-' || i, 'ws-1', ?, i, 'd' || i, 2, ?, ? FROM s",
        {int64_t{n}, task, task, clock_.Now(), clock_.Now() + std::chrono::hours(1)});
  }
  http::InProcessResponse Call(std::string method, std::string target, std::string body = "",
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    in.target = std::move(target);
    in.body = std::move(body);
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    // Runs the request through the router without a socket and returns once the handler is done,
    // so a stream called this way must belong to a task that has ended.
    return http::CallInProcess(ws_.router, in);
  }
  // "<status> <reason> <message>" of a failed answer.
  static std::string Failure(const http::InProcessResponse& res) {
    auto o = ParseJsonObject(res.body);
    // A body that is not a JSON object is returned whole, so an event stream sent in place of a
    // refusal shows up in the failed comparison.
    if (!o) return std::to_string(res.status) + " unreadable: " + res.body;
    const bj::value* reason = o->if_contains("reason");
    const bj::value* msg = o->if_contains("msg");
    return std::to_string(res.status) + " " +
           (reason && reason->is_string() ? std::string(reason->as_string()) : "-") + " " +
           (msg && msg->is_string() ? std::string(msg->as_string()) : "-");
  }
  static std::string ContentBody(const std::string& content) {
    return WriteJson(bj::object{{"content", content}});
  }

  // Declared before the workspace, so it is destroyed after it and the services' pointer stays
  // valid for the workspace's whole life.
  std::unique_ptr<textreplay::Service> replay_;
  test::TestWorkspace ws_;
};

TEST_F(TextReplayRoutesTest, DeltaWritesAnswerTheServicesRefusals) {
  AddTask("text-1", "zadavu_text", "running");
  AddTask("image-1", "zadavu_image", "running");
  AddTask("done-1", "zadavu_text", "succeeded");
  // 64 * 1024 = 65536 bytes is the largest delta accepted; the first case below adds one byte and
  // is refused.
  auto stored = Call("POST", "/api/tasks/text-1/text-deltas", ContentBody(std::string(65536, 'a')));
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ((*ParseJsonObject(stored.body))["data"].as_object().at("sequence"), 1);

  struct Case {
    std::string task, content, want;
  } cases[] = {
      {"text-1", std::string(65537, 'a'), "400 invalid_argument 单条文本增量不能超过 64KB"},
      {"image-1", "hi", "400 invalid_argument 只有文本生成任务支持增量回放"},
      {"done-1", "hi", "400 invalid_argument 已结束任务不能继续写入文本增量"},
      {"nobody", "hi", "404 not_found 请求的内容不存在"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        Failure(Call("POST", "/api/tasks/" + c.task + "/text-deltas", ContentBody(c.content))),
        c.want)
        << c.task;
  }
  EXPECT_EQ(Call("POST", "/api/tasks/text-1/text-deltas", "{not json").status, 400);
  // Neither the refused writes nor the body that fails to parse may leave a row, so the count
  // stays at the one delta stored first.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_text_deltas"), 1);
}

TEST_F(TextReplayRoutesTest, AMissingTaskIsNotFoundOnEveryRead) {
  for (const char* path : {"/api/tasks/nobody/text-deltas", "/api/tasks/nobody/text-events"}) {
    auto res = Call("GET", path);
    EXPECT_EQ(Failure(res), "404 not_found 请求的内容不存在") << path;
    // The stream route reads the task before it sets its headers, so a missing task gets the
    // ordinary JSON failure and not an opened stream.
    EXPECT_EQ(res.headers.Get("Content-Type").find("event-stream"), std::string::npos) << path;
  }
}

TEST_F(TextReplayRoutesTest, ABadCursorIsRefusedBeforeAnyStream) {
  // The task has ended, so a cursor wrongly let through would give a stream that finishes and
  // fails the comparison, not one that hangs the test.
  AddTask("t1", "zadavu_text", "succeeded");
  // The refused forms are a negative number, plain letters, a leading blank (%20 decodes to a
  // space), a fraction and a number too large for 64 bits.
  struct Case {
    std::string query;
    std::string last_event_id;
  } cases[] = {{"?after=-1", ""},
               {"", "abc"},
               {"?after=%205", ""},
               {"?after=1.5", ""},
               {"?after=99999999999999999999", ""}};
  for (const Case& c : cases) {
    for (const char* route : {"text-events", "text-deltas"}) {
      std::vector<std::pair<std::string, std::string>> h;
      if (!c.last_event_id.empty()) h.emplace_back("Last-Event-ID", c.last_event_id);
      auto res = Call("GET", "/api/tasks/t1/" + std::string(route) + c.query, "", h);
      EXPECT_EQ(Failure(res), "400 invalid_argument after 或 Last-Event-ID 必须是非负整数")
          << route << c.query << " " << c.last_event_id;
    }
  }
  EXPECT_EQ(TextReplayCursor("+7", ""), 7);
  EXPECT_EQ(TextReplayCursor(std::nullopt, ""), 0);
}

TEST_F(TextReplayRoutesTest, AFinishedTaskStreamsFromTheLargerCursorAndEnds) {
  AddTask("t1", "zadavu_text", "running");
  AddDeltas("t1", 12);
  Exec(
      "UPDATE tasks SET status = 'succeeded', stage = '已完成', progress = 100, result_json = "
      "'{\"mode\":\"text\",\"text\":\"all of it\"}' WHERE id = 't1'");
  // The header's 9 is larger than the query's 5, so the stream starts at delta 10.
  auto res = Call("GET", "/api/tasks/t1/text-events?after=5", "", {{"Last-Event-ID", "9"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.headers.Get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(res.headers.Get("Cache-Control"), "no-cache, no-transform");
  EXPECT_EQ(res.headers.Get("X-Accel-Buffering"), "no");
  std::vector<std::string> frames = Frames(res.body);
  // One comment, one progress event, the deltas 10, 11 and 12, and the terminal event make six
  // frames.
  ASSERT_EQ(frames.size(), 6u) << res.body;
  EXPECT_EQ(frames[0], ": connected");
  EXPECT_EQ(frames[1], R"(|progress|{"status":"succeeded","stage":"已完成","progress":100})");
  EXPECT_EQ(frames[2], R"(10|delta|{"sequence":10,"content":"d10"})");
  EXPECT_EQ(frames[3], R"(11|delta|{"sequence":11,"content":"d11"})");
  EXPECT_EQ(frames[4], R"(12|delta|{"sequence":12,"content":"d12"})");
  ASSERT_TRUE(frames[5].starts_with("|terminal|")) << frames[5];
  // "|terminal|" is ten characters long, so the JSON data starts at offset 10.
  auto terminal = ParseJsonObject(frames[5].substr(10));
  ASSERT_TRUE(terminal) << frames[5];
  EXPECT_EQ((*terminal)["complete"], true);
  EXPECT_EQ((*terminal)["finalText"], "all of it");
  // The terminal event repeats the deltas of the read that ended the stream, here the three that
  // were also sent as events.
  EXPECT_EQ((*terminal)["deltas"].as_array().size(), 3u);
}

TEST_F(TextReplayRoutesTest, OverLoopbackTheStreamResumesAfterTheLastEventID) {
  AddTask("t1", "zadavu_text", "running");
  AddDeltas("t1", 4);
  // The ended status makes the stream close by itself; with a running task the curl call below
  // would keep waiting for more frames.
  Exec("UPDATE tasks SET status = 'failed', error = 'provider gone' WHERE id = 't1'");
  // Port 0 lets the system choose a free port, which is then read back for the address.
  auto server = http::Server::ListenTcp(ws_.router, 0);
  ASSERT_TRUE(server) << server.error().Text();
  const std::string url =
      "http://127.0.0.1:" + std::to_string((*server)->port()) + "/api/tasks/t1/text-events?after=1";
  // The option -N turns off curl's output buffering. The header's 2 beats the query's 1, so deltas
  // 3 and 4 are expected.
  auto got = testing::Curl(url, {"-N", "-H", "Last-Event-ID: 2"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->Header("content-type"), "text/event-stream; charset=utf-8");
  std::vector<std::string> frames = Frames(got->body);
  ASSERT_EQ(frames.size(), 5u) << got->body;
  EXPECT_EQ(frames[2], R"(3|delta|{"sequence":3,"content":"d3"})");
  EXPECT_EQ(frames[3], R"(4|delta|{"sequence":4,"content":"d4"})");
  auto terminal = ParseJsonObject(frames[4].substr(10));
  ASSERT_TRUE(terminal) << frames[4];
  EXPECT_EQ((*terminal)["error"], "provider gone");
  EXPECT_FALSE(terminal->contains("finalText"));
}

TEST_F(TextReplayRoutesTest, AFinishedTaskWithALongBacklogSendsOneBatchThenTheTerminal) {
  AddTask("t1", "zadavu_text", "failed");
  AddDeltas("t1", 2500);
  auto res = Call("GET", "/api/tasks/t1/text-events");
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> frames = Frames(res.body);
  // One read returns at most 1000 of the 2500 deltas, and the task is already complete, so the
  // stream sends the comment, the progress event, 1000 deltas and the terminal event: 1003 frames.
  ASSERT_EQ(frames.size(), 1003u);
  EXPECT_TRUE(frames[2].starts_with("1|delta|"));
  EXPECT_TRUE(frames[1001].starts_with("1000|delta|")) << frames[1001];
  EXPECT_TRUE(frames[1002].starts_with("|terminal|"));
}

TEST_F(TextReplayRoutesTest, ARunningStreamFollowsNewDeltasOnThePollTick) {
  AddTask("t1", "zadavu_text", "running");
  FlushRecorder writer;
  // The handler blocks until its stream ends, so it needs a thread of its own while the test
  // changes the task and the clock.
  std::jthread stream([&] {
    http::InProcessRequest in;
    in.target = "/api/tasks/t1/text-events";
    in.headers = {{"Host", "127.0.0.1:1"}};
    http::ServeInProcess(ws_.router, in, writer);
  });
  // A failed assertion below still ends the stream before it is joined.
  struct EndStream {
    std::function<void()> end;
    ~EndStream() { end(); }
  } end_stream{[&] {
    // The new status makes the next read complete, and the hour on the clock wakes the stream to
    // make that read. This object is declared after the thread, so its destructor runs first and
    // the join can finish.
    Exec("UPDATE tasks SET status = 'cancelled' WHERE id = 't1'");
    clock_.Advance(std::chrono::hours(1));
  }};
  // Once the progress event is out, the first read is over, so the delta appended next can arrive
  // only through a later poll.
  ASSERT_TRUE(writer.WaitFor("event: progress")) << writer.Flushed();
  ASSERT_TRUE(replay_->Append("ws-1", "t1", "Hel"));
  clock_.Advance(kTextEventsPoll);
  ASSERT_TRUE(writer.WaitFor("\"Hel\"")) << writer.Flushed();
  Exec("UPDATE tasks SET status = 'cancelled', stage = '已取消' WHERE id = 't1'");
  // Added to the earlier 750 ms this puts the clock at 15.75 s, past both the next poll and the
  // first keep-alive. One wake-up then writes the heartbeat, reads the cancelled status and ends
  // the stream.
  clock_.Advance(kTextEventsKeepAlive);
  stream.join();
  std::vector<std::string> frames = Frames(writer.Flushed());
  ASSERT_EQ(frames.size(), 6u) << writer.Flushed();
  EXPECT_EQ(frames[2], R"(1|delta|{"sequence":1,"content":"Hel"})");
  // The heartbeat is written before the read of the same wake-up, so it precedes the changed
  // progress.
  EXPECT_EQ(frames[3], ": heartbeat");
  EXPECT_EQ(frames[4], R"(|progress|{"status":"cancelled","stage":"已取消","progress":30})");
  EXPECT_TRUE(frames[5].starts_with("|terminal|")) << frames[5];
}

TEST_F(TextReplayRoutesTest, CompletionEndsOnlyATaskWhoseTextThePageKeeps) {
  AddTask("page-1", "zadavu_text", "text_replay");
  AddTask("provider-1", "zadavu_text", "running");
  const std::string body = WriteJson(bj::object{{"text", "整段文本"}});
  auto refused = Call("POST", "/api/tasks/provider-1/text-replay-complete", body);
  EXPECT_EQ(Failure(refused), "400 invalid_argument 该文本任务已结束或不属于你，无法完成");
  // The refusal must also leave the row as it was: status, progress and the empty completion time
  // are all checked.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM tasks WHERE id = 'provider-1' AND status = 'running' AND "
                  "progress = 30 AND completed_at IS NULL"),
            1);
  auto done = Call("POST", "/api/tasks/page-1/text-replay-complete", body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ((*ParseJsonObject(done.body))["data"].as_object().at("status"), "succeeded");
  // The task has already succeeded by now, yet the answer is about the blank text, which shows
  // that the text is checked before the task's state.
  EXPECT_EQ(Failure(Call("POST", "/api/tasks/page-1/text-replay-complete",
                         WriteJson(bj::object{{"text", "  "}}))),
            "400 invalid_argument 文本内容不能为空");
}

}  // namespace
}  // namespace zolvex::handler
