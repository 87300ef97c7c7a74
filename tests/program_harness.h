// The headless program as whole-program tests drive it: the workspace
// backend in its own process (the harness mode) on a data folder of the
// test, reached over loopback through its bridge as the desktop page
// reaches it, read beside it through the workspace database, and killed
// or restarted on the same folder. Crash tests arm the program's fail
// points through its environment.
//
// One test thread drives a harness.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/curl.h"
#include "base/testing/temp_dir.h"
#include "store/sqldb/db.h"

namespace zolvex::testing {

// Waits in real time, bounded, for work another process finishes.
template <class Pred>
bool Within(std::chrono::seconds limit, Pred pred) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Sha256Hex(std::string_view text);

// A half-second 64x48 H.264 clip without sound written to `file`: its
// bytes, or "" when it could not be made.
std::string SmallVideoClip(const std::filesystem::path& file);

// The asset id delivery gives output `index` of `task`.
std::string DeliveredAssetId(std::string_view task, int index = 0);

class ProgramHarness {
 public:
  // Makes the home, runtime and workspace folders and points HOME and
  // XDG_RUNTIME_DIR at them; call before any thread of the test starts.
  ProgramHarness();
  ~ProgramHarness();

  // Starts the backend and reads its configuration line; `fail_points`
  // arms ZOLVEX_FAIL_POINT for this run only. False when the program
  // printed no configuration.
  bool Start(const std::string& fail_points = {});
  // Runs `path` instead of the built program from every later Start (a
  // link of it in a folder laid out as an installation).
  void UseProgram(std::filesystem::path path) { program_path_ = std::move(path); }
  // The built program.
  static std::filesystem::path BuiltProgram();
  // Sets NAME=value in the environment of every later Start (replacing an
  // earlier value of NAME), for example ZOLVEX_TEST_CA_FILE for a provider
  // that speaks TLS on loopback.
  void SetProgramEnvironment(const std::string& name, const std::string& value);
  // Ends the backend the way the harness does: its standard input closes.
  void Stop();
  // Stop, bounded: true when the program exited by itself within `limit`;
  // otherwise it is killed and the answer is false.
  bool StopWithin(std::chrono::seconds limit);
  // SIGKILL from outside, at whatever point it has reached.
  void Kill();
  // Waits for the program to stop itself at an armed fail point; true when
  // it ended by SIGKILL within `limit`.
  bool EndsAtFailPoint(std::chrono::seconds limit = std::chrono::seconds(60));

  CurlAnswer Api(const std::string& method, const std::string& path, const std::string& body = {});
  static boost::json::object Data(const CurlAnswer& a);

  // One value of the workspace database, read beside the program ("" when
  // there is none or the read fails).
  std::string Query(const std::string& sql, std::vector<sqldb::Value> args = {});

  // Saves the model configuration with one OpenAI-style channel.
  bool SaveChannel(const std::string& id, const std::string& base_url, const std::string& key);
  // Saves canvas `id` with the given nodes JSON array at `revision`.
  bool SaveCanvas(const std::string& id, int64_t revision, const std::string& nodes_json);

  // Uploads `file` as a video resource in one chunk; the resource's id, or
  // "" (with the failing step on standard error) when a step fails.
  std::string UploadVideo(const std::filesystem::path& file);
  // The same for a resource of another kind ("image", "audio").
  std::string UploadResource(const std::filesystem::path& file, const std::string& kind);

  // Waits until task `id` has ended; its status ("" when it did not end).
  std::string WaitForEnded(const std::string& id,
                           std::chrono::seconds limit = std::chrono::seconds(60));

  // The running program's process id, -1 when none runs.
  int pid() const;
  // The bridge's address ("http://127.0.0.1:port") and the token its
  // requests carry in X-Zolvex-Harness-Token.
  const std::string& bridge_url() const { return bridge_; }
  const std::string& bridge_token() const { return token_; }

  const std::filesystem::path& root() const { return tmp_.path(); }
  std::filesystem::path data_dir() const { return tmp_.path() / "W"; }

 private:
  TempDir tmp_;
  std::unique_ptr<ChildProcess> program_;
  std::vector<std::string> program_env_;
  std::filesystem::path program_path_;
  std::string bridge_;
  std::string token_;
};

}  // namespace zolvex::testing
