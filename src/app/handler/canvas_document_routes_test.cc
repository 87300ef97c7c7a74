#include "app/handler/canvas_document_routes.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/handler/content_test_support.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
using test::ContentRoutesTest;
using test::kUser;

constexpr char kStaleMessage[] = "云端画布已有更新，已停止覆盖；请保留本地草稿并加载最新版本";

std::string CanvasDoc(std::string_view id, std::optional<int64_t> revision,
                      std::string_view content = "a") {
  std::string rev = revision ? fmt::format(R"("revision":{},)", *revision) : "";
  return fmt::format(
      R"({{"id":"{}",{}"title":"Board","nodes":[{{"id":"n1","type":"text","metadata":{{"content":"{}"}}}},{{"id":"n2","type":"text"}}],"connections":[{{"id":"e1","from":"n1","to":"n2"}}]}})",
      id, rev, content);
}

std::string SaveBody(const std::string& doc) { return R"({"project":)" + doc + "}"; }

bj::object DataOf(const std::string& body) {
  auto parsed = ParseJsonObject(body);
  EXPECT_TRUE(parsed) << body;
  if (!parsed || !parsed->contains("data") || !parsed->at("data").is_object()) return {};
  return parsed->at("data").as_object();
}

// The process log lines written while it lives.
class LogCapture {
 public:
  LogCapture()
      : previous_(SwapProcessLogger([this](std::string_view line) {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        })) {}
  ~LogCapture() { SwapProcessLogger(previous_); }
  std::vector<std::string> Matching(std::string_view word) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(word) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  Logger previous_;
};

class CanvasDocumentRoutesTest : public ContentRoutesTest {
 protected:
  testing::CurlAnswer Put(const std::string& path, const std::string& body) {
    return Curl(path, {"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", body});
  }
  testing::CurlAnswer Post(const std::string& path, const std::string& body) {
    return Curl(path,
                {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body});
  }
  int64_t StoredRevision(const std::string& id) {
    return Count("SELECT revision FROM zadavu_projects WHERE id = ?", {id});
  }
  // Saves the canvas through the service up to `revision`.
  void SaveUpTo(const std::string& id, int64_t revision) {
    auto current = canvas_->UserZadavuProjectRevision(kUser, id);
    for (int64_t r = current ? *current : 0; r < revision; ++r) {
      auto s = canvas_->UpsertUserZadavuProject(kUser, CanvasDoc(id, r, std::to_string(r)));
      ASSERT_TRUE(s) << s.error().Text();
    }
  }
  // The canvas list's answer as the summaries written as values would be.
  std::string ListOfSummaries() {
    auto listed = canvas_->UserZadavuProjectSummaries(kUser);
    EXPECT_TRUE(listed) << listed.error().Text();
    bj::array projects;
    if (listed) {
      for (const auto& s : *listed) projects.push_back(*ParseJson(canvas::SummaryJson(s)));
    }
    bj::object envelope{
        {"code", 0}, {"data", bj::object{{"projects", std::move(projects)}}}, {"msg", "ok"}};
    return WriteJson(bj::value(std::move(envelope)), {.sort_keys = true});
  }
};

TEST_F(CanvasDocumentRoutesTest, SaveMovesTheRevisionAndRefusesAStaleBody) {
  LogCapture log;
  const std::string body = SaveBody(CanvasDoc("c1", 0));
  auto first = Put("/zadavu-projects/c1", body);
  ASSERT_EQ(first.status, 200) << first.body;
  bj::object project = DataOf(first.body)["project"].as_object();
  EXPECT_EQ(project["id"], "c1");
  EXPECT_EQ(project["revision"], 1);
  EXPECT_EQ(StoredRevision("c1"), 1);

  auto again = Put("/zadavu-projects/c1", body);
  EXPECT_EQ(again.status, 409) << again.body;
  ExpectFailure(again.body, 409, kStaleMessage);
  EXPECT_EQ(Envelope(again.body)["reason"], "conflict");
  EXPECT_EQ(StoredRevision("c1"), 1);

  auto lines = log.Matching("zadavu_save ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"(actor="ws-1" canvas="c1" base_revision=0 revision=1 )"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("nodes_after=2 connections=1 status=200"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(request_id=")"), std::string::npos) << lines[0];
  // A refused save logs no revision and, without an audit, the request's
  // own node count.
  EXPECT_NE(lines[1].find("base_revision=0 revision=0 nodes_before=-1 nodes_after=2 "
                          "connections=1 status=409"),
            std::string::npos)
      << lines[1];

  // The loaded document carries the row's revision.
  auto loaded = Curl("/zadavu-projects/c1");
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  EXPECT_EQ(DataOf(loaded.body)["project"].as_object()["revision"], 1);
  auto next = Put("/zadavu-projects/c1", SaveBody(CanvasDoc("c1", 1, "b")));
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(DataOf(next.body)["project"].as_object()["revision"], 2);
}

TEST_F(CanvasDocumentRoutesTest, SaveRefusalsBeforeTheStoreWriteNoLine) {
  LogCapture log;
  struct Case {
    std::string body;
    int status;
    std::string message;  // empty: any text
  } cases[] = {
      {SaveBody(CanvasDoc("c2", 0)), 400, "画布 ID 与请求路径不一致"},
      {SaveBody(CanvasDoc("C1", 0)), 400, "画布 ID 与请求路径不一致"},
      {SaveBody(R"({"id":7,"revision":0})"), 400, "画布 ID 与请求路径不一致"},
      {SaveBody(R"([1,2])"), 400, "画布 ID 与请求路径不一致"},
      {R"({"other":{}})", 400, "画布 ID 与请求路径不一致"},
      {"not json", 400, ""},
      {R"({"project":)" + std::string(20000, '[') + std::string(20000, ']') + "}", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = Put("/zadavu-projects/c1", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 80) << " -> " << r.body;
    if (!c.message.empty()) {
      ExpectFailure(r.body, 400, c.message);
      EXPECT_EQ(Envelope(r.body)["reason"], "invalid_argument");
    }
  }
  EXPECT_TRUE(log.Matching("zadavu_save").empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 0);
}

TEST_F(CanvasDocumentRoutesTest, SaveWithoutRevisionAnswers428AndLogsMinusOne) {
  LogCapture log;
  auto r = Put("/zadavu-projects/c1", SaveBody(CanvasDoc("c1", std::nullopt)));
  EXPECT_EQ(r.status, 428) << r.body;
  ExpectFailure(r.body, 428, "缺少画布版本，请保留本地草稿后重新加载画布");
  EXPECT_EQ(Envelope(r.body)["reason"], "invalid_argument");
  auto lines = log.Matching("zadavu_save ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("base_revision=-1 revision=0 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("status=428"), std::string::npos) << lines[0];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 0);
}

TEST(CanvasSaveBodyLimit, FollowsTheDocumentLimit) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    int64_t limit_mb, cap;
  } cases[] = {
      {0, 516 * kMiB},   {-3, 516 * kMiB},  {10, 68 * kMiB},         {64, 68 * kMiB},
      {100, 104 * kMiB}, {512, 516 * kMiB}, {INT64_MAX, 516 * kMiB},
  };
  for (const auto& c : cases) EXPECT_EQ(CanvasSaveBodyLimit(c.limit_mb), c.cap) << c.limit_mb;
}

TEST_F(CanvasDocumentRoutesTest, BodyPastTheCapIsAPlain400) {
  // With the limit at 10 MB the route admits 68 MiB; one byte more is refused
  // before the document is looked at.
  service_->document_mb = 10;
  std::string head = R"({"project":{"id":"c1","revision":0,"pad":")";
  std::string tail = R"("}})";
  std::string over(CanvasSaveBodyLimit(10) + 1 - head.size() - tail.size(), 'x');
  std::string path = WriteFile("over.json", head + over + tail);
  auto r = Curl("/zadavu-projects/c1", {"-X", "PUT", "--data-binary", "@" + path});
  EXPECT_EQ(r.status, 413) << r.body.substr(0, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects"), 0);
}

TEST_F(CanvasDocumentRoutesTest, ListLoadAndDelete) {
  SaveUpTo("c1", 2);
  SaveUpTo("c2", 1);
  auto all = Curl("/zadavu-projects?page=");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(DataOf(all.body)["projects"].as_array().size(), 2u);
  EXPECT_FALSE(DataOf(all.body).contains("total"));

  auto page = Curl("/zadavu-projects?page=2&pageSize=1&sort=name");
  ASSERT_EQ(page.status, 200) << page.body;
  bj::object p = DataOf(page.body);
  EXPECT_EQ(p["page"], 2);
  EXPECT_EQ(p["pageSize"], 1);
  EXPECT_EQ(p["total"], 2);
  EXPECT_EQ(p["hasMore"], false);
  ASSERT_EQ(p["projects"].as_array().size(), 1u);
  EXPECT_EQ(p["projects"].as_array()[0].as_object()["id"], "c2");
  auto big = DataOf(Curl("/zadavu-projects?page=1&pageSize=500").body);
  EXPECT_EQ(big["pageSize"], 50);
  for (const char* bad : {"page=0", "page=x", "page=1&pageSize=-1"}) {
    auto r = Curl(std::string("/zadavu-projects?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("必须是正整数"), std::string::npos) << r.body;
  }

  auto missing = Curl("/zadavu-projects/nope");
  EXPECT_EQ(missing.status, 404) << missing.body;

  auto deleted = Curl("/zadavu-projects/c1", {"-X", "DELETE"});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(DataOf(deleted.body)["id"], "c1");
  EXPECT_EQ(Curl("/zadavu-projects/c1").status, 404);
  EXPECT_EQ(Curl("/zadavu-projects/c1", {"-X", "DELETE"}).status, 200);
}

// A canvas whose stored document does not read is the stored data's
// fault: its load and a save over it are refused as bad data (a 400 in the
// user's words), and the stored row stays as it was.
TEST_F(CanvasDocumentRoutesTest, AStoredDocumentThatDoesNotReadIsRefusedAsBadData) {
  SaveUpTo("c1", 1);
  Exec("UPDATE zadavu_projects SET payload_json = '{\"id\":\"c1\",\"nodes\":[' WHERE id = 'c1'");
  auto loaded = Curl("/zadavu-projects/c1");
  EXPECT_EQ(loaded.status, 400) << loaded.body;
  EXPECT_NE(loaded.body.find("画布数据格式错误"), std::string::npos) << loaded.body;
  auto saved = Put("/zadavu-projects/c1", SaveBody(CanvasDoc("c1", 1, "b")));
  EXPECT_EQ(saved.status / 100, 4) << saved.body;
  EXPECT_EQ(StoredRevision("c1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM zadavu_projects WHERE id = 'c1' AND payload_json = "
                  "'{\"id\":\"c1\",\"nodes\":['"),
            1);
}

// The whole list is written from each canvas's summary text: byte for byte
// what the parsed summaries would be written as, for titles that need
// escapes, and for one whose bytes are not UTF-8 at all.
TEST_F(CanvasDocumentRoutesTest, ListIsTheSummariesWrittenAsValues) {
  const std::string titles[] = {
      "引号\"与\\反斜杠 🎬",
      "<b>&amp;</b> / 'x'",
      "tab\there\nline\r\x01\x1f\x7f\b\f",
      "line\u2028sep\u2029par",
      "plain",
  };
  for (size_t i = 0; i < std::size(titles); ++i) {
    const std::string id = "t" + std::to_string(i);
    SaveUpTo(id, 1);
    Exec("UPDATE zadavu_projects SET title = ? WHERE id = ?", {titles[i], id});
  }
  // An empty folder is left out, a set one is written.
  Exec("UPDATE zadavu_projects SET library_folder_id = 'f1' WHERE id = 't0'");
  auto listed = Curl("/zadavu-projects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, ListOfSummaries());
  EXPECT_EQ(DataOf(listed.body)["projects"].as_array().size(), std::size(titles));

  SaveUpTo("bad", 1);
  Exec("UPDATE zadavu_projects SET title = ? WHERE id = 'bad'", {std::string("bad \xff\xfe end")});
  listed = Curl("/zadavu-projects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, ListOfSummaries());
  EXPECT_NE(listed.body.find("bad \uFFFD\uFFFD end"), std::string::npos) << listed.body;
}

// The list writes a stored time from its digits when it is in the database
// form; every form a row may hold is written as its instant would be, and
// canvases whose times tie keep their row order.
TEST_F(CanvasDocumentRoutesTest, ListWritesEveryStoredTimeAsItsInstant) {
  const char* times[] = {
      "2026-06-14 08:06:02.237497538+00:00",
      "2026-06-14 08:06:02+00:00",
      "2026-06-14 08:06:02.500000000+00:00",
      "2026-06-14 08:06:02.000+00:00",
      "2026-06-14 08:06:02.1234567891+00:00",
      "2026-06-14 16:06:02+08:00",
      "2026-06-14T08:06:02.25Z",
      "2026-06-14 08:06:60+00:00",
      "2200-01-01 00:00:00+00:00",
      "",
  };
  for (size_t i = 0; i < std::size(times); ++i) {
    const std::string id = "c" + std::to_string(i);
    SaveUpTo(id, 1 + static_cast<int64_t>(i % 3));
    Exec("UPDATE zadavu_projects SET created_at = ?, updated_at = ? WHERE id = ?",
         {std::string(times[i]), std::string(times[(i + 3) % std::size(times)]), id});
  }
  SaveUpTo("null", 1);
  Exec("UPDATE zadavu_projects SET created_at = NULL, updated_at = NULL WHERE id = 'null'");
  // Two more on one time, made in the order against their ids.
  for (const char* id : {"tie-b", "tie-a"}) {
    SaveUpTo(id, 1);
    Exec("UPDATE zadavu_projects SET updated_at = '2026-06-15 00:00:00+00:00' WHERE id = ?",
         {std::string(id)});
  }
  auto listed = Curl("/zadavu-projects");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, ListOfSummaries());
  EXPECT_NE(listed.body.find(R"("createdAt":"2026-06-14T08:06:02.237497538Z")"), std::string::npos)
      << listed.body;
  EXPECT_NE(listed.body.find(R"("createdAt":"2026-06-14T08:06:02.5Z")"), std::string::npos);
  EXPECT_NE(listed.body.find(R"("createdAt":"1970-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_LT(listed.body.find(R"("id":"tie-a")"), listed.body.find(R"("id":"tie-b")"));

  // A stored time that is no time fails the list as it fails the summaries.
  Exec("UPDATE zadavu_projects SET created_at = 'yesterday' WHERE id = 'c1'");
  EXPECT_FALSE(canvas_->UserZadavuProjectSummaries(kUser));
  EXPECT_EQ(Curl("/zadavu-projects").status, 500);
}

TEST_F(CanvasDocumentRoutesTest, HistoryAndRestore) {
  SaveUpTo("c1", 3);
  auto list = Curl("/zadavu-projects/c1/history");
  ASSERT_EQ(list.status, 200) << list.body;
  bj::object l = DataOf(list.body);
  EXPECT_EQ(l["currentRevision"], 3);
  ASSERT_FALSE(l["snapshots"].as_array().empty()) << list.body;
  bj::object first = l["snapshots"].as_array()[0].as_object();
  std::string snapshot_id(first["id"].as_string());
  EXPECT_FALSE(first.contains("payloadJson"));
  EXPECT_FALSE(first.contains("userId"));

  auto one = Curl("/zadavu-projects/c1/history/" + snapshot_id);
  ASSERT_EQ(one.status, 200) << one.body;
  bj::object o = DataOf(one.body);
  EXPECT_EQ(o["snapshot"].as_object()["id"], bj::value(snapshot_id));
  EXPECT_TRUE(o["project"].as_object()["nodes"].is_array());
  EXPECT_TRUE(o["project"].as_object()["connections"].is_array());

  EXPECT_EQ(Curl("/zadavu-projects/nope/history").status, 404);
  auto gone = Curl("/zadavu-projects/c1/history/none");
  EXPECT_EQ(gone.status, 404);
  ExpectFailure(gone.body, 404, "历史版本不存在或已过期，请刷新历史列表");

  const std::string restore = "/zadavu-projects/c1/history/" + snapshot_id + "/restore";
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refusals[] = {
      {"{}", 428, "请先刷新画布版本再恢复"},
      {R"({"revision":2})", 409, kStaleMessage},
      {R"({"revision":"3"})", 400, "恢复请求格式错误"},
      {R"({"revision":3,"pad":")" + std::string(1100, 'x') + R"("})", 400, "恢复请求格式错误"},
      {"", 400, "恢复请求格式错误"},
  };
  for (const auto& c : refusals) {
    auto r = Post(restore, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40) << " -> " << r.body;
    ExpectFailure(r.body, c.status, c.message);
  }
  EXPECT_EQ(StoredRevision("c1"), 3);

  LogCapture log;
  auto done = Post(restore, R"({"revision":3})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(DataOf(done.body)["project"].as_object()["revision"], 4);
  auto lines = log.Matching("zadavu_restore ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format(R"(canvas="c1" snapshot="{}" base_revision=3 revision=4)",
                                      snapshot_id)),
            std::string::npos)
      << lines[0];
}

// "curl -N" on the revision stream, read message by message as it arrives.
class CurlStream {
 public:
  explicit CurlStream(const std::string& url)
      : pipe_(popen(("curl -sS -N -i '" + url + "'").c_str(), "r")) {}
  ~CurlStream() {
    if (pipe_ != nullptr) pclose(pipe_);
  }
  // Up to and including the next blank line ("\n\n", or "\r\n\r\n" for the
  // header block); what is left when the stream ends first.
  std::string Next() {
    std::string out;
    int c;
    while (pipe_ != nullptr && (c = fgetc(pipe_)) != EOF) {
      out.push_back(static_cast<char>(c));
      if (out.ends_with("\n\n") || out.ends_with("\r\n\r\n")) break;
    }
    return out;
  }
  // Waits for curl to end; its exit status.
  int Close() {
    int status = pclose(pipe_);
    pipe_ = nullptr;
    return status;
  }

 private:
  FILE* pipe_;
};

std::string Ready(int64_t revision) {
  return fmt::format("event: ready\ndata: {{\"revision\":{}}}\n\n", revision);
}
std::string Updated(int64_t revision) {
  return fmt::format("event: zadavu.updated\ndata: {{\"revision\":{}}}\n\n", revision);
}

TEST_F(CanvasDocumentRoutesTest, StreamReportsRevisionsOnTheClock) {
  SaveUpTo("c1", 7);
  CurlStream stream(base_ + "/zadavu-projects/c1/events");
  std::string head = stream.Next();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
  std::string lower = ToLowerAscii(head);
  for (const char* h :
       {"content-type: text/event-stream", "cache-control: no-cache", "x-accel-buffering: no"}) {
    EXPECT_NE(lower.find(h), std::string::npos) << h << " in " << head;
  }
  EXPECT_EQ(stream.Next(), Ready(7));

  // Two saves within one tick come as one message with the latest revision.
  SaveUpTo("c1", 9);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(stream.Next(), Updated(9));

  // At 15 s the tick finds nothing new and the keep-alive goes out.
  clock_.Advance(std::chrono::seconds(14));
  EXPECT_EQ(stream.Next(), ": keepalive\n\n");

  // Deleted and created again between two ticks: the lower revision is not
  // reported (the tick at 30 s runs before that keep-alive).
  ASSERT_TRUE(canvas_->DeleteUserZadavuProject(kUser, "c1"));
  SaveUpTo("c1", 1);
  clock_.Advance(std::chrono::seconds(15));
  EXPECT_EQ(stream.Next(), ": keepalive\n\n");
  Exec("UPDATE zadavu_projects SET revision = 10 WHERE id = 'c1'");
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(stream.Next(), Updated(10));

  // Deleting the canvas ends the stream at the next tick, with no message.
  ASSERT_TRUE(canvas_->DeleteUserZadavuProject(kUser, "c1"));
  clock_.Advance(std::chrono::seconds(1));
  std::string rest = stream.Next();
  EXPECT_TRUE(rest.empty() || rest == "0\r\n\r\n") << rest;
  EXPECT_EQ(stream.Close(), 0);
}

TEST_F(CanvasDocumentRoutesTest, StreamEndsWhenTheClientLeaves) {
  SaveUpTo("c1", 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string request = "GET /api/zadavu-projects/c1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[512];
  while (got.find(Ready(1)) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  ::close(fd);
  // With the clock standing still, only the end of the request's context
  // lets the stream return; the server then drains without cancelling.
  Status drained = server_->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(60)));
  EXPECT_TRUE(drained) << drained.error().Text();
  EXPECT_EQ(clock_.Sleepers(), 0);
}

// This process's thread count, from /proc.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// The thread count once it holds still for three seconds, longer than an
// idle worker of the server waits before it ends, within 60 s.
int SettledThreadCount() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int last = ThreadCount();
  int same = 0;
  while (same < 30 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int now = ThreadCount();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

int ConnectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from `fd` until `want` is in what came (true) or 10 s pass.
bool ReadUntil(int fd, std::string& got, const std::string& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST_F(CanvasDocumentRoutesTest, IdleConnectionsAndOpenStreamsCostNoThreads) {
  SaveUpTo("c1", 1);
  const uint16_t port = static_cast<uint16_t>(server_->port());
  const std::string load = "GET /api/zadavu-projects/c1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string events =
      "GET /api/zadavu-projects/c1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(Curl("/zadavu-projects/c1").status, 200);
  const int idle = SettledThreadCount();

  // 200 connections that each had an answer and are kept for the next
  // request, and 50 open revision streams.
  std::vector<int> kept, streams;
  for (int i = 0; i < 200; ++i) {
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    kept.push_back(fd);
    std::string got;
    ASSERT_EQ(::send(fd, load.data(), load.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(load.size()));
    ASSERT_TRUE(ReadUntil(fd, got, R"("revision":1)")) << got;
  }
  for (int i = 0; i < 50; ++i) {
    int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    streams.push_back(fd);
    std::string got;
    ASSERT_EQ(::send(fd, events.data(), events.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(events.size()));
    ASSERT_TRUE(ReadUntil(fd, got, Ready(1))) << got;
  }
  const int busy = SettledThreadCount();
  // A thread held by each connection or stream would add 250. The server
  // keeps the workers it started for the next burst, and one request after
  // another on new connections can start a few while the last worker is
  // handing its connection back (more on a loaded machine): those are
  // spare workers, not threads the connections hold.
  EXPECT_LE(busy, idle + 25) << "idle " << idle << ", with 250 connections " << busy;

  // A save reaches every stream at the next check.
  SaveUpTo("c1", 2);
  clock_.Advance(std::chrono::seconds(1));
  for (int fd : streams) {
    std::string got;
    EXPECT_TRUE(ReadUntil(fd, got, Updated(2))) << got;
  }
  // The kept connections still answer.
  for (int fd : kept) {
    std::string got;
    ASSERT_EQ(::send(fd, load.data(), load.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(load.size()));
    EXPECT_TRUE(ReadUntil(fd, got, R"("revision":2)")) << got;
  }
  for (int fd : kept) ::close(fd);
  for (int fd : streams) ::close(fd);
}

TEST_F(CanvasDocumentRoutesTest, StreamOfAnUnknownCanvasIsNotFound) {
  auto r = Curl("/zadavu-projects/nope/events");
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(Envelope(r.body)["reason"], "not_found");
  ExpectFailure(r.body, 404, "请求的内容不存在");
  EXPECT_NE(r.Header("content-type").find("application/json"), std::string::npos);
}

TEST(CanvasDocumentRoutesSeam, WithoutThePortThePathsAnswerUnavailable) {
  test::TestWorkspace ws;  // its service offers none of the content ports
  struct Case {
    const char* method;
    const char* target;
  } cases[] = {
      {"GET", "/api/zadavu-projects"},
      {"PUT", "/api/zadavu-projects/c1"},
      {"GET", "/api/zadavu-projects/c1/events"},
      {"POST", "/api/zadavu-projects/c1/history/s1/restore"},
      {"POST", "/api/resources/r1/frames"},
      {"POST", "/api/resources/r1/separate-audio"},
  };
  for (const auto& c : cases) {
    http::InProcessRequest in;
    in.method = c.method;
    in.target = c.target;
    in.body = "{}";
    in.headers.emplace_back("Host", "127.0.0.1:1");
    auto res = http::CallInProcess(ws.router, in);
    EXPECT_EQ(res.status, 503) << c.method << " " << c.target;
    EXPECT_NE(res.body.find("\"reason\":\"unavailable\""), std::string::npos) << res.body;
  }
}

}  // namespace
}  // namespace zolvex::handler
