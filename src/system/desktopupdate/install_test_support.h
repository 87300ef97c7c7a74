// An installation on disk for the helper's tests: an install root R with
// versions/1.0.0+test/Zolvex-linux and "current" naming it, and a work
// folder whose payload holds the bundle of v1.1.0 (whose program says
// 1.1.0+test). Each version's "Zolvex" is a script
// that writes its arguments, one a line, to launch-<version>.txt beside R.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/helper.h"

namespace zolvex::desktopupdate::testsupport {

namespace fs = std::filesystem;

inline void PutFile(const fs::path& p, const std::string& text, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::trunc) << text;
  ::chmod(p.c_str(), mode);
}

// The version texts of the two test versions, as their `zolvex version`
// prints them, and so the names of their folders.
inline constexpr char kOldVersionText[] = "1.0.0+test";
inline constexpr char kNewVersionText[] = "1.1.0+test";

// A command-line program that says `version_text`, as `zolvex version` does.
inline std::string VersionProgram(const std::string& version_text) {
  return "#!/bin/sh\necho '" + version_text + "'\n";
}

// A complete bundle below `root`; its program runs `program`, its
// command-line program says `version_text`.
inline void LinuxBundle(const fs::path& root, const std::string& program,
                        const std::string& version_text = kNewVersionText) {
  const fs::path b = root / "Zolvex-linux";
  PutFile(b / "Zolvex", program, 0755);
  PutFile(b / "cli" / "zolvex", VersionProgram(version_text), 0755);
  for (const char* f : {"server.mjs", "plugin-host.mjs"}) {
    PutFile(b / "agent-host" / f, "x", 0644);
  }
  PutFile(b / "plugin-packages" / "official.zolvex-plugin", "x", 0644);
}

// A program that records its arguments (and that it ran) in `record` and,
// started as a new version, writes the ready marker it is given.
inline std::string RecordingProgram(const fs::path& record) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp'\nmv '" +
         record.string() + ".tmp' '" + record.string() +
         "'\nif [ -n \"${ZOLVEX_UPDATE_READY_FILE:-}\" ]; then printf 'ok\\n' > "
         "\"$ZOLVEX_UPDATE_READY_FILE\"; fi\n";
}

struct Installation {
  testing::TempDir dir;
  fs::path root = dir / "R";
  fs::path work = root / ".zolvex-update-0001";
  fs::path data = dir / "data";

  explicit Installation(const std::string& staged_program = "") {
    LinuxBundle(root / "versions" / kOldVersionText, RecordingProgram(Launch("v1.0.0")),
                kOldVersionText);
    fs::create_directory_symlink(std::string("versions/") + kOldVersionText, root / "current");
    fs::create_directories(work);
    ::chmod(work.c_str(), 0700);
    fs::create_directories(data);
    LinuxBundle(work / "payload",
                staged_program.empty() ? RecordingProgram(Launch("v1.1.0")) : staged_program);
  }

  fs::path Launch(const std::string& version) const { return dir / ("launch-" + version + ".txt"); }

  HelperRequest Request(int64_t parent_pid) const {
    HelperRequest r;
    r.data_dir = data.string();
    r.schema = 1;
    r.parent_pid = parent_pid;
    r.platform = kLinuxPlatform;
    r.target_path = (root / "current" / "Zolvex-linux").string();
    r.staged_path = (work / "payload").string();
    r.backup_path = (work / "backup").string();
    r.prepared_path = (work / "prepared").string();
    r.result_path = (work / "result.json").string();
    r.wait_timeout_sec = 30;
    r.version = "v1.1.0";
    r.program_version = kNewVersionText;
    return r;
  }

  void WriteRequest(const HelperRequest& r) const {
    PutFile(work / kRequestFile, HelperRequestJson(r), 0600);
  }

  Target TargetOf() const {
    Target t;
    t.platform = kLinuxPlatform;
    t.kind = "bundle";
    t.install_root = root;
    t.path = root / "current" / "Zolvex-linux";
    t.executable = t.path / "Zolvex";
    return t;
  }

  std::string Current() const {
    std::error_code ec;
    return fs::read_symlink(root / "current", ec).string();
  }
};

}  // namespace zolvex::desktopupdate::testsupport
