// Process and socket helpers shared by the benchmarks that measure a
// command-line peer (curl) or start a server of their own (nginx, node).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace zolvex::bench {

// A loopback port free at the moment of asking.
inline uint16_t FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

struct TimedRun {
  bool started = false;  // false: the program is not on PATH
  bool ok = false;       // exited with status 0
  double seconds = 0;
};

// Runs args[0] (looked up on PATH) to its end and times it.
inline TimedRun RunTimed(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  TimedRun run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return run;
  run.started = true;
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

// One fetch of `url` into `out` by the curl program, the yardstick of our
// own downloads; the file is removed again. `error` is set ("curl is not on
// PATH", "curl failed") when curl did not run or did not write `bytes`.
struct CurlFetch {
  double seconds = 0;
  // With `flush`: how long `sync` of the fetched file took after curl.
  double flush_seconds = 0;
  std::string error;
};

// With `flush` the file is also flushed to disk by `sync <file>` before it
// is removed, for peers of paths that must flush what they keep.
inline CurlFetch CurlToFile(const std::string& url, const std::string& out, uintmax_t bytes,
                            bool flush = false) {
  CurlFetch fetch;
  TimedRun run = RunTimed({"curl", "-q", "-s", "-f", "--noproxy", "*", "-o", out, url});
  if (!run.started) {
    fetch.error = "curl is not on PATH";
    return fetch;
  }
  fetch.seconds = run.seconds;
  std::error_code ec;
  if (!run.ok || std::filesystem::file_size(out, ec) != bytes || ec) fetch.error = "curl failed";
  if (flush && fetch.error.empty()) {
    TimedRun synced = RunTimed({"sync", out});
    if (!synced.ok) fetch.error = "sync failed";
    fetch.flush_seconds = synced.seconds;
  }
  std::filesystem::remove(out, ec);
  return fetch;
}

}  // namespace zolvex::bench
