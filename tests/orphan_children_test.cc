// The program SIGKILLed while its ffmpeg renders a timeline: no child of
// the killed program (nor anything in a child's session) runs 2 s later,
// and the next start removes the killed render's work folder, whose
// staged source was a second name of the library's file, leaving that
// file whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/kernel/files.h"
#include "base/kernel/run_folder.h"
#include "base/testing/media_fixtures.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;

struct ProcEntry {
  pid_t pid = 0;
  std::string comm;
  pid_t ppid = 0;
  pid_t sid = 0;
};

// Every process /proc lists now, with its parent and session.
std::vector<ProcEntry> Processes() {
  std::vector<ProcEntry> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcEntry p;
    p.pid = std::stoi(name);
    p.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t pgrp = 0;
    rest >> state >> p.ppid >> pgrp >> p.sid;
    if (state == "Z") continue;
    out.push_back(p);
  }
  return out;
}

std::string Bytes(const fs::path& path) {
  auto read = ReadFile(path);
  return read ? *read : "unreadable " + path.string();
}

std::string CwdOf(pid_t pid) {
  std::error_code ec;
  fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
  return ec ? std::string() : cwd.string();
}

TEST(OrphanChildrenTest, ChildrenDieWithTheKilledProgramAndTheNextStartRemovesItsWorkFolder) {
  testing::ProgramHarness program;
  ASSERT_TRUE(program.Start());
  // A long render: 30 s scaled up to 1280x720 keeps ffmpeg busy for
  // seconds after the kill.
  const std::string clip = (program.root() / "clip.mp4").string();
  ASSERT_EQ(testing::MakeVideoFixture(clip, 30, 160, 90, 10, "libx264", false), "");
  const std::string source = program.UploadVideo(clip);
  ASSERT_FALSE(source.empty());
  auto created =
      program.Api("POST", "/timeline/renders",
                  R"({"timeline":{"version":2,"clips":[{"id":"a","kind":"video","startMs":0,)"
                  R"("durationMs":30000,"directMedia":{"kind":"video","storageKey":"resource:)" +
                      source + R"("}}]},"options":{"width":1280,"height":720,"fps":30}})");
  ASSERT_EQ(created.status, 200) << created.body;

  // The render's ffmpeg runs in its work folder.
  const pid_t pid = program.pid();
  pid_t ffmpeg = 0;
  std::string folder;
  ASSERT_TRUE(testing::Within(std::chrono::seconds(60), [&] {
    for (const ProcEntry& p : Processes()) {
      if (p.ppid != pid || p.comm != "ffmpeg") continue;
      const std::string cwd = CwdOf(p.pid);
      if (fs::path(cwd).filename().string().starts_with("zolvex-render-")) {
        ffmpeg = p.pid;
        folder = cwd;
        return true;
      }
    }
    return false;
  })) << "no render ffmpeg started";
  // The render reads the library's own file under a second name.
  const fs::path stored = program.data_dir() / "resources" /
                          program.Query("SELECT object_key FROM resources WHERE id = ?", {source});
  struct stat staged {
  }, kept{};
  ASSERT_EQ(::stat((fs::path(folder) / "src-0.mp4").c_str(), &staged), 0);
  ASSERT_EQ(::stat(stored.c_str(), &kept), 0);
  EXPECT_EQ(staged.st_dev, kept.st_dev);
  EXPECT_EQ(staged.st_ino, kept.st_ino);
  // Every child of the program, and whatever runs in their sessions.
  std::map<pid_t, std::optional<uint64_t>> children;
  for (const ProcEntry& p : Processes()) {
    if (p.ppid == pid) children[p.pid] = RunningProcessStart(p.pid);
  }
  ASSERT_TRUE(children.contains(ffmpeg));
  std::map<pid_t, std::optional<uint64_t>> watched = children;
  for (const ProcEntry& p : Processes()) {
    if (children.contains(p.sid)) watched[p.pid] = RunningProcessStart(p.pid);
  }

  program.Kill();
  std::string alive;
  const bool ended = testing::Within(std::chrono::seconds(2), [&] {
    alive.clear();
    for (const auto& [child, start] : watched) {
      if (start && RunningProcessStart(child) == start) alive += " " + std::to_string(child);
    }
    for (const ProcEntry& p : Processes()) {
      if (children.contains(p.sid) && !watched.contains(p.pid))
        alive += " " + std::to_string(p.pid);
    }
    return alive.empty();
  });
  EXPECT_TRUE(ended) << "alive 2 s after the kill:" << alive;
  for (const auto& [child, start] : watched) {
    if (start && RunningProcessStart(child) == start) ::kill(child, SIGKILL);
  }
  ASSERT_TRUE(fs::exists(folder)) << folder;

  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(testing::Within(std::chrono::seconds(30), [&] { return !fs::exists(folder); }))
      << folder << " stays after the restart";
  // (The restarted program claims the task again and may be staging it
  // anew, so the file's names are not counted.)
  EXPECT_EQ(Bytes(stored), Bytes(clip));
  program.Stop();
}

}  // namespace
}  // namespace zolvex
