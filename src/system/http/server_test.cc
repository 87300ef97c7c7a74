#include "system/http/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/testing/gate.h"
#include "base/testing/temp_dir.h"
#include "system/http/envelope.h"
#include "system/http/router.h"
#include "system/http/test_client.h"
#include "system/outbound/transport.h"

namespace zolvex::http {
namespace {

using test::ConnectTcp;
using test::ConnectUnix;
using test::Exchange;

ServerOptions Limits(size_t header_limit, std::chrono::milliseconds idle) {
  ServerOptions o;
  o.header_limit = header_limit;
  o.idle_timeout = idle;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    auto& root = router_.NewGroup("");
    root.Get("/hello", [](Request& r, ResponseWriter& w) {
      w.Header().Set("X-Remote", r.remote_addr);
      w.Write("hi " + r.path);
    });
    root.Post("/echo", [](Request& r, ResponseWriter& w) {
      auto body = r.ReadBody(10);
      if (!body) {
        Fail(r, w, 413, &body.error());
        return;
      }
      w.Write(*body);
    });
    root.Get("/throw", [](Request&, ResponseWriter& w) {
      w.Write("partial");
      throw std::runtime_error("boom");
    });
    root.Get("/stream", [this](Request&, ResponseWriter& w) {
      w.Write("first");
      w.Flush();
      release_.Wait();
      w.Write("second");
    });
    root.Get("/wait", [this](Request& r, ResponseWriter& w) {
      started_.Open();
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      r.ctx.Wait(
          cv, lock, [] { return false; },
          Context::MonoTime::clock::now() + std::chrono::seconds(20));
      if (r.ctx.Done()) cancelled_.Open();
      w.Write("late");
    });
  }

  Router router_;
  testing::Gate release_, started_, cancelled_;
};

// Answers of "/detached" whose handlers have returned, in arrival order.
class DetachedAnswers {
 public:
  struct Answer {
    std::shared_ptr<DetachedBody> body;
    Context ctx;
  };
  explicit DetachedAnswers(Router& router) {
    router.NewGroup("").Get("/detached", [this](Request& r, ResponseWriter& w) {
      w.Header().Set("Content-Type", "text/plain");
      auto body = w.Detach();
      std::lock_guard lock(mu_);
      answers_.push_back({body, r.ctx});
      cv_.notify_all();
    });
  }
  // The `n`th answer once its handler returned.
  Answer Nth(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() > n; });
    return answers_.size() > n ? answers_[n] : Answer{nullptr, Context::Background()};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> answers_;
};

bool ClosedByPeerWithin(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[8];
  return ::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 0;
}

bool DoneWithin(const Context& ctx, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ctx.Done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ctx.Done();
}

TEST_F(ServerTest, ServesOverTcpAndRegistersItsPort) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server) << server.error().Text();
  uint16_t port = (*server)->port();
  EXPECT_TRUE(outbound::OwnListenPorts().Contains(port));
  auto res = Exchange(ConnectTcp(port), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hi /hello");
  EXPECT_TRUE(res.Header("x-remote").starts_with("127.0.0.1:"));
  (*server)->Close();
  EXPECT_FALSE(outbound::OwnListenPorts().Contains(port));
}

TEST_F(ServerTest, KeepsTheConnectionForTheNextRequest) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  test::RawReader reader(fd);
  ASSERT_TRUE(test::SendText(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(reader.Read().body, "hi /hello");
  ASSERT_TRUE(test::SendText(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(reader.Read().body, "abc");
  ::close(fd);
}

TEST_F(ServerTest, UnixSocketIsPrivateAndSeenAsLoopback) {
  testing::TempDir dir;
  auto path = dir / "run" / "api.sock";
  auto server = Server::ListenUnix(router_, path);
  ASSERT_TRUE(server) << server.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto res = Exchange(ConnectUnix(path), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("x-remote"), "127.0.0.1:0");
}

TEST_F(ServerTest, RefusesAPeerOfAnotherUserBeforeReading) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testing::TempDir dir;
  auto path = dir / "run" / "api.sock";
  std::atomic<int> served{0};
  Router counting;
  counting.NewGroup("").Get("/hello", [&](Request&, ResponseWriter& w) {
    ++served;
    w.Write("x");
  });
  auto server = Server::ListenUnix(counting, path);
  ASSERT_TRUE(server);
  // Open the way for the other user so only the peer check stands between.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.parent_path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ConnectUnix(path);
    if (fd < 0) ::_exit(3);
    test::SendText(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The server closes without reading: an orderly end, or a reset when
    // the unread request was still queued on its side.
    ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(served.load(), 0);
}

TEST_F(ServerTest, ThrowingHandlerAnswersTheFailureEnvelope) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  auto res = Exchange(ConnectTcp((*server)->port()), "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"code":500,"data":null,"msg":"系统处理失败，请稍后重试","reason":"internal"})");
}

TEST_F(ServerTest, BodyOverTheHandlersLimit) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  auto res = Exchange(ConnectTcp((*server)->port()),
                      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "6\r\nabcdef\r\n6\r\nghijkl\r\n0\r\n\r\n");
  EXPECT_EQ(res.status, 413);
  EXPECT_NE(res.body.find(kBodyTooLargeMessage), std::string::npos);
  auto announced = Exchange(ConnectTcp((*server)->port()),
                            "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n");
  EXPECT_EQ(announced.status, 413);
}

TEST_F(ServerTest, HeaderSizeIsCapped) {
  auto server = Server::ListenTcp(router_, 0, Limits(1024, std::chrono::seconds(60)));
  ASSERT_TRUE(server);
  std::string big(2048, 'a');
  auto res = Exchange(ConnectTcp((*server)->port()),
                      "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  EXPECT_EQ(res.status, 431);
}

TEST_F(ServerTest, IdleConnectionIsClosed) {
  auto server = Server::ListenTcp(router_, 0, Limits(64 * 1024, std::chrono::milliseconds(50)));
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  char buf[8];
  // The server closes its end without an answer once the idle time passes.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
  ::close(fd);
}

TEST_F(ServerTest, FlushSendsWhatIsWrittenAtOnce) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  ASSERT_TRUE(test::SendText(fd, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  test::RawReader reader(fd);
  // The first piece arrives while the handler still waits.
  std::string head;
  while (head.find("first") == std::string::npos) {
    auto line = reader.Line();
    ASSERT_TRUE(line);
    head += *line + "\n";
  }
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  release_.Open();
  EXPECT_EQ(*reader.Line(), "6");
  EXPECT_EQ(*reader.Line(), "second");
  ::close(fd);
}

// A context the handler derived and kept past its answer still ends with
// the request, on a connection that stays open for the next one.
TEST_F(ServerTest, AContextKeptPastTheAnswerEndsWithTheRequest) {
  struct Tag {
    int n;
  };
  std::mutex mu;
  std::vector<Context> kept;
  router_.NewGroup("").Get("/keep", [&](Request& r, ResponseWriter& w) {
    r.ctx = r.ctx.WithValue(Tag{1}).WithValue(Tag{2});
    {
      std::lock_guard lock(mu);
      kept.push_back(r.ctx);
    }
    w.Write("kept");
  });
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(test::SendText(fd, "GET /keep HTTP/1.1\r\nHost: x\r\n\r\n"));
    test::RawReader reader(fd);
    ASSERT_TRUE(reader.Read().complete);
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(kept.size(), 2u);
  for (const Context& ctx : kept) {
    EXPECT_TRUE(DoneWithin(ctx, std::chrono::seconds(10)));
    EXPECT_EQ(ctx.Value<Tag>()->n, 2);
  }
  ::close(fd);
}

size_t OpenFiles() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Every connection's descriptor is closed once its peer leaves, whether it
// leaves while a worker still holds the connection after an answer or
// after the connection went back to wait in the loop, and on a connection
// that served several requests.
TEST_F(ServerTest, EveryConnectionsDescriptorIsClosedWhenItsPeerLeaves) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  const size_t before = OpenFiles();
  for (int i = 0; i < 30; ++i) {
    int fd = ConnectTcp((*server)->port());
    for (int n = 0; n <= i % 3; ++n) {
      ASSERT_TRUE(test::SendText(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      test::RawReader reader(fd);
      ASSERT_TRUE(reader.Read().complete);
      if (i % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
  }
  size_t now = OpenFiles();
  for (int i = 0; i < 1000 && now != before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = OpenFiles();
  }
  EXPECT_EQ(now, before);
}

// A route whose handlers each wait until `want` of them run at once (or
// ten seconds pass), then answer "met" or "alone" and the thread's id.
class Rendezvous {
 public:
  Rendezvous(Router& router, int want) : want_(want) {
    router.NewGroup("").Get("/together", [this](Request&, ResponseWriter& w) {
      std::unique_lock lock(mu_);
      if (++in_ % want_ == 0) cv_.notify_all();
      const int round = (in_ - 1) / want_;
      const bool met =
          cv_.wait_for(lock, std::chrono::seconds(10), [&] { return in_ >= (round + 1) * want_; });
      lock.unlock();
      w.Write(std::string(met ? "met " : "alone ") + std::to_string(::gettid()));
    });
  }

  // `want` requests on as many new connections, written at once; the
  // answers' bodies.
  std::vector<std::string> Burst(uint16_t port) {
    std::vector<int> fds;
    for (int i = 0; i < want_; ++i) fds.push_back(ConnectTcp(port));
    for (int fd : fds) {
      EXPECT_TRUE(test::SendText(fd, "GET /together HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    std::vector<std::string> bodies;
    for (int fd : fds) {
      test::RawReader reader(fd);
      bodies.push_back(reader.Read().body);
      ::close(fd);
    }
    return bodies;
  }

 private:
  const int want_;
  std::mutex mu_;
  std::condition_variable cv_;
  int in_ = 0;
};

TEST_F(ServerTest, FiftyRequestsArrivingAtOnceRunTogether) {
  Rendezvous together(router_, 50);
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  for (const std::string& body : together.Burst((*server)->port())) {
    EXPECT_TRUE(body.starts_with("met ")) << body;
  }
}

TEST_F(ServerTest, ABurstAfterAPauseRunsOnTheWorkersOfTheBurstBefore) {
  Rendezvous together(router_, 50);
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  std::set<std::string> first;
  for (const std::string& body : together.Burst((*server)->port())) {
    ASSERT_TRUE(body.starts_with("met ")) << body;
    first.insert(body.substr(4));
  }
  ASSERT_EQ(first.size(), 50u);
  // An outside agent's next burst after a pause of a second and more.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (const std::string& body : together.Burst((*server)->port())) {
    ASSERT_TRUE(body.starts_with("met ")) << body;
    EXPECT_TRUE(first.contains(body.substr(4))) << "a new thread served " << body;
  }
}

TEST_F(ServerTest, ANewConnectionsLateFirstRequestIsServed) {
  auto server = Server::ListenTcp(router_, 0, Limits(64 * 1024, std::chrono::milliseconds(400)));
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  // Past a worker's wait for a new connection's first request, within the
  // idle time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto res = Exchange(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "hi /hello");
}

TEST_F(ServerTest, ShutdownClosesANewConnectionThatSentNothing) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  ASSERT_GE(fd, 0);
  // Taken by the server (one not yet accepted is reset with the listener).
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE((*server)->Shutdown(Context::Background().WithTimeout(std::chrono::seconds(5))));
  EXPECT_TRUE(ClosedByPeerWithin(fd));
  ::close(fd);
}

TEST_F(ServerTest, PeerHangingUpCancelsTheRequest) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  ASSERT_TRUE(test::SendText(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started_.Wait());
  ::close(fd);
  EXPECT_TRUE(cancelled_.Wait());
}

// The serve-end reports of a server, waited for by the test.
struct ServeEnds {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<Error>> seen;
  ServerOptions Options() {
    ServerOptions o;
    o.on_serve_end = [this](std::optional<Error> e) {
      std::lock_guard lock(mu);
      seen.push_back(std::move(e));
      cv.notify_all();
    };
    return o;
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() >= n; });
  }
};

bool ClosedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  char buf[8];
  return ::poll(&p, 1, 10000) == 1 && ::recv(fd, buf, sizeof buf, 0) == 0;
}

TEST_F(ServerTest, ShutdownLetsTheRunningRequestFinishAndClosesIdleConnections) {
  ServeEnds ends;
  auto server = Server::ListenTcp(router_, 0, ends.Options());
  ASSERT_TRUE(server);
  uint16_t port = (*server)->port();
  int idle = ConnectTcp(port);
  ASSERT_TRUE(test::SendText(idle, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  test::RawReader idle_reader(idle);
  ASSERT_EQ(idle_reader.Read().status, 200);  // now waits for its next request
  int busy = ConnectTcp(port);
  ASSERT_TRUE(test::SendText(busy, "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
  test::RawReader busy_reader(busy);
  while (busy_reader.Line() != std::optional<std::string>("first")) {
  }

  Status shut = zolvex::Fail("not yet");
  std::thread stopping([&] { shut = (*server)->Shutdown(Context::Background()); });
  EXPECT_TRUE(ClosedByPeer(idle));
  ASSERT_TRUE(ends.WaitFor(1));
  EXPECT_FALSE(ends.seen[0].has_value());  // a regular end
  EXPECT_EQ(ConnectTcp(port), -1);         // no new connections
  EXPECT_FALSE(outbound::OwnListenPorts().Contains(port));

  release_.Open();
  EXPECT_EQ(*busy_reader.Line(), "6");
  EXPECT_EQ(*busy_reader.Line(), "second");
  EXPECT_EQ(*busy_reader.Line(), "0");
  EXPECT_EQ(*busy_reader.Line(), "");
  EXPECT_TRUE(ClosedByPeer(busy));  // the connection ends with its request
  stopping.join();
  EXPECT_TRUE(shut) << shut.error().Text();
  ::close(idle);
  ::close(busy);
  (*server)->Close();
  EXPECT_EQ(ends.seen.size(), 1u);
}

TEST_F(ServerTest, ShutdownPastItsContextLeavesTheRestToClose) {
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  ASSERT_TRUE(test::SendText(fd, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(started_.Wait());
  Context expired = Context::Background().WithTimeout(std::chrono::nanoseconds(0));
  auto shut = (*server)->Shutdown(expired);
  ASSERT_FALSE(shut);
  EXPECT_TRUE(shut.error().Is(kErrDeadlineExceeded)) << shut.error().Text();
  // Close cancels the request that is still running and drops its
  // connection.
  (*server)->Close();
  EXPECT_TRUE(cancelled_.Wait());
  test::RawReader reader(fd);
  EXPECT_FALSE(reader.Read().complete);
  ::close(fd);
}

TEST_F(ServerTest, ADetachedAnswerGoesOnAfterItsHandlerAndKeepsTheConnection) {
  DetachedAnswers detached(router_);
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int fd = ConnectTcp((*server)->port());
  ASSERT_TRUE(test::SendText(fd, "GET /detached HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto answer = detached.Nth(0);
  ASSERT_NE(answer.body, nullptr);
  test::RawReader reader(fd);
  EXPECT_EQ(*reader.Line(), "HTTP/1.1 200 OK");
  std::string head;
  for (auto line = reader.Line(); line && !line->empty(); line = reader.Line()) head += *line;
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;

  // Sent from another thread after the handler returned, each piece as it
  // comes; an empty piece is no end.
  std::thread([&] {
    EXPECT_TRUE(answer.body->Send("one"));
    EXPECT_TRUE(answer.body->Send(""));
  }).join();
  EXPECT_EQ(*reader.Line(), "3");
  EXPECT_EQ(*reader.Line(), "one");
  EXPECT_TRUE(answer.body->Send("two"));
  answer.body->End();
  EXPECT_FALSE(answer.body->Send("late"));
  EXPECT_EQ(*reader.Line(), "3");
  EXPECT_EQ(*reader.Line(), "two");
  EXPECT_EQ(*reader.Line(), "0");
  EXPECT_EQ(*reader.Line(), "");
  EXPECT_TRUE(DoneWithin(answer.ctx, std::chrono::seconds(10)));

  // The connection then carries the next request.
  ASSERT_TRUE(test::SendText(fd, "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = reader.Read();
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "hi /hello");
  ::close(fd);
}

TEST_F(ServerTest, ADetachedAnswerEndsWithItsPeerAndWithClose) {
  DetachedAnswers detached(router_);
  auto server = Server::ListenTcp(router_, 0);
  ASSERT_TRUE(server);
  int leaving = ConnectTcp((*server)->port());
  ASSERT_TRUE(test::SendText(leaving, "GET /detached HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = detached.Nth(0);
  ASSERT_NE(first.body, nullptr);
  ::close(leaving);
  EXPECT_TRUE(DoneWithin(first.ctx, std::chrono::seconds(10)));
  EXPECT_FALSE(first.body->Send("nobody"));

  int staying = ConnectTcp((*server)->port());
  ASSERT_TRUE(test::SendText(staying, "GET /detached HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto second = detached.Nth(1);
  ASSERT_NE(second.body, nullptr);
  // A running answer: Shutdown waits for it; Close drops it.
  auto shut = (*server)->Shutdown(Context::Background().WithTimeout(std::chrono::milliseconds(50)));
  ASSERT_FALSE(shut);
  (*server)->Close();
  EXPECT_TRUE(second.ctx.Done());
  EXPECT_FALSE(second.body->Send("gone"));
  test::RawReader reader(staying);
  EXPECT_FALSE(reader.Read().complete);
  ::close(staying);
}

TEST_F(ServerTest, ABrokenListenerEndsServingWithItsFailure) {
  testing::TempDir dir;
  auto path = (dir / "run" / "api.sock").string();
  struct Case {
    std::string name;
    bool unix_socket;
  };
  for (const auto& c : {Case{"tcp", false}, Case{"unix", true}}) {
    SCOPED_TRACE(c.name);
    ServeEnds ends;
    auto server = c.unix_socket ? Server::ListenUnix(router_, path, ends.Options())
                                : Server::ListenTcp(router_, 0, ends.Options());
    ASSERT_TRUE(server);
    int listener = test::FindListener((*server)->port(), c.unix_socket ? path : "");
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);
    ASSERT_TRUE(ends.WaitFor(1));
    ASSERT_TRUE(ends.seen[0].has_value());
    EXPECT_EQ(ends.seen[0]->Text(), "http: the listening socket failed");
    EXPECT_EQ(c.unix_socket ? ConnectUnix(path) : ConnectTcp((*server)->port()), -1);
    // A failed server's socket file stays until Close removes it.
    EXPECT_EQ(std::filesystem::exists(path), c.unix_socket);
    (*server)->Close();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(ends.seen.size(), 1u);  // reported once
  }
}

TEST_F(ServerTest, ClosingLeavesASocketFileMadeSinceByAnotherServer) {
  testing::TempDir dir;
  auto path = dir / "run" / "api.sock";
  auto first = Server::ListenUnix(router_, path);
  ASSERT_TRUE(first);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto second = Server::ListenUnix(router_, path);
  ASSERT_TRUE(second) << second.error().Text();
  (*first)->Close();
  auto res = Exchange(ConnectUnix(path), "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(res.status, 200);
  (*second)->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zolvex::http
