/*
 * Exercises the address rules, the single gathering send of DeadlineStream, and the life of a
 * served socket: made, dialed, left stale, replaced and watched. The socket tests run real servers
 * in a temporary folder and reach them through DialContext, so the owner check runs on every
 * successful dial. Their steps build on each other, since each one changes the file that the next
 * one looks at.
 */
#include "system/localipc/localipc.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/kernel/environment_names.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/http/router.h"
#include "system/localipc/deadline_stream.h"

namespace zolvex::localipc {
namespace {

namespace fs = std::filesystem;

TEST(LocalIpcTest, EndpointsAreValidatedAddresses) {
  // 1 + 110 + 5 = 116 bytes, over the 107 that fit, while every other rule is met, so only the
  // length can reject it.
  const std::string too_long = "/" + std::string(110, 'x') + ".sock";
  // One broken rule at a time after the empty path: not absolute, wrong suffix, not in normal
  // form, too long.
  for (std::string bad : {std::string(""), std::string("rel/x.sock"), std::string("/a/x.txt"),
                          std::string("/a/../x.sock"), too_long}) {
    auto r = ValidateEndpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "无效的本地命名管道地址: " + bad);
  }
  EXPECT_TRUE(ValidateEndpoint("/run/user/1000/zolvex/ws-0123.sock"));
}

// A request leaves in one send: over a socket that keeps every send a
// record of its own, the whole request is one record.
TEST(LocalIpcTest, DeadlineStreamSendsARequestInOneWrite) {
  namespace http = boost::beast::http;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  http::request<http::string_body> req{http::verb::post, "/api/ops/task.get", 11};
  req.set(http::field::host, "127.0.0.1:1");
  req.set(http::field::connection, "close");
  req.set(http::field::content_type, "application/json");
  req.set("X-Zolvex-Client", "c1");
  req.set(http::field::authorization, "Bearer t");
  req.body() = R"({"opId":"","params":{"taskId":"t1"}})";
  // Sets Content-Length from the body, so it must follow the assignment of the body and come
  // before the write.
  req.prepare_payload();
  DeadlineStream stream(fds[0], Context::Background().WithTimeout(std::chrono::seconds(10)));
  boost::system::error_code ec;
  http::write(stream, req, ec);
  ASSERT_FALSE(ec) << ec.message();
  ::shutdown(fds[0], SHUT_WR);
  std::vector<std::string> records;
  char buf[65536];
  // The shutdown above makes recv return 0 after the last record; without it the loop would block,
  // as nothing else ends the stream.
  for (ssize_t n; (n = ::recv(fds[1], buf, sizeof buf, 0)) > 0;) records.emplace_back(buf, n);
  ::close(fds[0]);
  ::close(fds[1]);
  // More than one record would mean that the head and body had left in separate sends.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("POST /api/ops/task.get HTTP/1.1\r\n")) << records[0];
  EXPECT_TRUE(records[0].ends_with("\r\n\r\n" + req.body())) << records[0];
}

TEST(LocalIpcTest, WorkspaceEndpointIsShortHashedAndOverridable) {
  testing::TempDir tmp;
  auto env = FixedEnv({{"HOME", tmp.path().string()}, {"XDG_RUNTIME_DIR", "/run/user/7"}});
  std::string a = WorkspaceEndpoint(env, (tmp / "A").string());
  std::string b = WorkspaceEndpoint(env, (tmp / "a").string());
  EXPECT_TRUE(a.starts_with("/run/user/7/zolvex/ws-")) << a;
  // The two folder names differ only in case, and must still count as different workspaces.
  EXPECT_NE(a, b);
  // A trailing slash names the same workspace, so client and server may spell the folder either
  // way.
  EXPECT_EQ(a, WorkspaceEndpoint(env, (tmp / "A/").string()));
  auto no_xdg = FixedEnv({{"HOME", tmp.path().string()}});
  EXPECT_TRUE(WorkspaceEndpoint(no_xdg, "/w").starts_with((tmp / ".zolvex/runtime/ws-").string()));
  auto named = FixedEnv({{"HOME", "/h"}, {kEnvRuzevuRivoredIPCEndpoint, "/tmp/other.sock"}});
  EXPECT_EQ(WorkspaceEndpoint(named, "/w"), "/tmp/other.sock");
  // A relative override is not an error: the endpoint falls back to the hashed name under HOME, as
  // XDG_RUNTIME_DIR is not set here either.
  auto invalid = FixedEnv({{"HOME", "/h"}, {kEnvRuzevuRivoredIPCEndpoint, "relative.sock"}});
  EXPECT_TRUE(WorkspaceEndpoint(invalid, "/w").starts_with("/h/.zolvex/runtime/ws-"));
}

// Holds the route and the path only; each test calls Listen itself, so that it can also start with
// no socket there. The servers are locals of the test bodies and are gone before these members are
// destroyed.
class ServedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.NewGroup("").Get("/ping",
                             [](http::Request&, http::ResponseWriter& w) { w.Write("pong"); });
    // Neither "run" nor "deeper" exists yet, which leaves Listen to make both.
    path_ = (tmp_ / "run/deeper/ws.sock").string();
  }
  testing::TempDir tmp_;
  http::Router router_;
  std::string path_;
};

TEST_F(ServedTest, ListenMakesPrivateFolderAndDialChecksOwner) {
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server) << server.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(path_).parent_path().c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto conn = DialContext(Context::Background(), path_);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_TRUE(VerifyCurrentUserPipeOwner(*conn));
  // "Connection: close" makes the server end the connection after its answer, which is what ends
  // the read loop below.
  std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::write(conn->fd(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(conn->fd(), buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("pong"));
}

TEST_F(ServedTest, LiveSocketIsKeptAndStaleOneReplaced) {
  auto first = Listen(router_, path_);
  ASSERT_TRUE(first);
  auto second = Listen(router_, path_);
  ASSERT_FALSE(second);
  // The live server's socket file must survive the second Listen, as the dial after this confirms.
  EXPECT_TRUE(second.error().HasErrno(EADDRINUSE));
  EXPECT_TRUE(DialContext(Context::Background(), path_));

  // A socket file whose server is gone refuses connections: stale.
  (*first).reset();
  // Binding without listening and then closing leaves a socket file that nobody serves, since
  // close does not unlink it. The bind would fail if the first server's file were still there, so
  // it also shows that destroying the server removed it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto missing_server = DialContext(Context::Background(), path_);
  ASSERT_FALSE(missing_server);
  // ECONNREFUSED is not EAGAIN, so the dial returns at once instead of retrying until its
  // deadline.
  EXPECT_TRUE(missing_server.error().HasErrno(ECONNREFUSED));
  auto again = Listen(router_, path_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(DialContext(Context::Background(), path_));
}

TEST_F(ServedTest, DialOfMissingSocketFailsAtOnceAndClosedConnectionIsRefused) {
  // Nothing has called Listen, so even the parent folders are missing and connect reports ENOENT.
  auto r = DialContext(Context::Background(), path_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasErrno(ENOENT));
  // A default Connection holds -1, which the owner check turns away before asking the kernel.
  Connection closed;
  EXPECT_FALSE(VerifyCurrentUserPipeOwner(closed));
}

TEST_F(ServedTest, SocketFileWatchSeesRemovalAndReplacement) {
  // This server stays alive to the end of the test though its file is unlinked. Its bound socket
  // keeps the old inode in use, so a later file cannot be given the same number and pass for the
  // recorded one.
  auto server = Listen(router_, path_);
  ASSERT_TRUE(server);
  auto watch = SocketFileWatch::New(path_);
  ASSERT_TRUE(watch) << watch.error().Text();
  EXPECT_FALSE((*watch)->Gone());

  // A removal before the wait is not lost.
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  (*watch)->Wait();
  EXPECT_TRUE((*watch)->Gone());

  // A server made again at the path becomes the one watched.
  auto again = Listen(router_, path_);
  ASSERT_TRUE(again) << again.error().Text();
  (*watch)->Wait();  // its own creation
  // A file is at the path again, but its identity is not the recorded one until Rebind takes it
  // over.
  EXPECT_TRUE((*watch)->Gone());
  (*watch)->Rebind();
  EXPECT_FALSE((*watch)->Gone());

  // Another file renamed over it is not ours.
  std::string other = (fs::path(path_).parent_path() / "other").string();
  // Written in the same folder, so that the rename replaces the socket file in one step on one
  // filesystem.
  ASSERT_TRUE(WriteFileAtomic(other, "x"));
  ASSERT_EQ(::rename(other.c_str(), path_.c_str()), 0);
  (*watch)->Wait();
  EXPECT_TRUE((*watch)->Gone());

  // Wake ends a wait from another thread.
  std::thread waker([&] { (*watch)->Wake(); });
  (*watch)->Wait();
  // The wait before this drained the folder's events, leaving the Wake to end the last one. It
  // does so in either order, because the eventfd keeps the count if Wake runs first.
  waker.join();
}

}  // namespace
}  // namespace zolvex::localipc
