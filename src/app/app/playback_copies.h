// The workspace's playback copy service as the composition root builds it:
// its store over the workspace repository (without one it finds no copies
// to make), its jobs run as worker jobs of the runtime under the worker's
// context, and the recovery of copies an earlier process left in progress.
//
// Threading contract: built once by its owner thread; the service and
// Recover may then be called from any thread. The runtime must outlive it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "app/app/runtime.h"
#include "base/kernel/logger.h"
#include "media/playback/service.h"
#include "store/repository/core/repository.h"

namespace zolvex::app {

class PlaybackCopies {
 public:
  PlaybackCopies(WorkspaceRuntime& runtime, std::optional<repository::Repository> repo,
                 const std::filesystem::path& data_dir, Logger log);
  ~PlaybackCopies();
  PlaybackCopies(const PlaybackCopies&) = delete;
  PlaybackCopies& operator=(const PlaybackCopies&) = delete;

  playback::Service& Service() { return *service_; }
  // Resets the copies an earlier process left in progress; a failure is
  // logged ("playback recovery: ...").
  void Recover();

 private:
  class Store;
  class Runner;

  Logger log_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Runner> runner_;
  std::unique_ptr<playback::Service> service_;
};

}  // namespace zolvex::app
