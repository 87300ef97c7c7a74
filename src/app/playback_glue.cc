// The playback copy service of the workspace: its store over the
// repository, its runner over the background worker, the start-up recovery
// and the preparation of one resource's copy.
#include "app/service.h"
#include "repository/resources/resource_store.h"

namespace zolvex::app {
namespace {

// Without a repository every operation answers nothing, so the playback
// service simply finds no copies to make.
class RepositoryPlaybackStore final : public playback::Store, public playback::CacheStore {
 public:
  // Keeps its own copy of the optional, so whether there is a repository is settled when the store
  // is built.
  explicit RepositoryPlaybackStore(const std::optional<repository::Repository>& repo)
      : repo_(repo) {}

  zolvex::Result<bool> ClaimPlaybackTranscode(std::string_view id) override {
    // False is a successful answer meaning that nothing was claimed; an error would be reported as
    // a fault.
    if (!repo_) return false;
    return repository::ClaimPlaybackTranscode(*repo_, id);
  }
  zolvex::Result<bool> FinishPlaybackTranscode(std::string_view id, std::string_view status,
                                               std::string_view key,
                                               std::string_view error) override {
    if (!repo_) return false;
    return repository::FinishPlaybackTranscode(*repo_, id, status, key, error);
  }
  zolvex::Result<bool> MarkPlaybackNone(std::string_view id) override {
    if (!repo_) return false;
    return repository::MarkPlaybackNone(*repo_, id);
  }
  Status ReleasePlaybackTranscodeClaim(std::string_view id) override {
    if (!repo_) return Ok();
    return repository::ReleasePlaybackTranscodeClaim(*repo_, id);
  }
  Status ResetStuckPlaybackTranscodes() override {
    if (!repo_) return Ok();
    return repository::ResetStuckPlaybackTranscodes(*repo_);
  }
  zolvex::Result<model::Resource> ResourceForUser(std::string_view user_id,
                                                  std::string_view id) override {
    // Gives an empty resource as a success here, not a not-found error, so a caller cannot take
    // success alone as a sign that the resource exists.
    if (!repo_) return model::Resource{};
    return repository::ResourceForUser(*repo_, user_id, id);
  }
  zolvex::Result<std::vector<model::Resource>> PlaybackCopiesForUser(
      std::string_view user_id) override {
    if (!repo_) return std::vector<model::Resource>{};
    return repository::PlaybackCopiesForUser(*repo_, user_id);
  }
  Status ResetPlaybackCopy(std::string_view user_id, std::string_view id,
                           std::string_view key) override {
    if (!repo_) return Ok();
    return repository::ResetPlaybackCopy(*repo_, user_id, id, key);
  }

 private:
  std::optional<repository::Repository> repo_;
};

class WorkerPlaybackRunner final : public playback::Runner {
 public:
  // The runtime is borrowed and must outlive the runner; the bool that Go returns is the runtime's
  // own answer.
  explicit WorkerPlaybackRunner(Runtime* runtime) : runtime_(runtime) {}
  bool Go(std::function<void(const Context&)> fn) override {
    return runtime_->RunWithWorkerContext(std::move(fn));
  }

 private:
  Runtime* runtime_;
};

}  // namespace

// Member order matters. The service holds pointers to the store and the runner, and members are
// destroyed in reverse order, so the service goes first while both still exist.
struct Service::PlaybackParts {
  RepositoryPlaybackStore store;
  WorkerPlaybackRunner runner;
  std::unique_ptr<playback::Service> service;
};

void Service::BuildPlayback() {
  // The parts are placed on the heap before any address is taken. The service is left empty and
  // filled in below, once store and runner have their final place.
  auto parts = std::shared_ptr<PlaybackParts>(new PlaybackParts{
      RepositoryPlaybackStore(options_.repo), WorkerPlaybackRunner(&runtime_), {}});
  playback::ServiceOptions o;
  o.data_dir = options_.data_dir.string();
  o.store = &parts->store;
  o.runner = &parts->runner;
  o.run_context = [this] { return runtime_.WorkerContext(); };
  o.log = options_.log;
  parts->service = std::make_unique<playback::Service>(std::move(o));
  // Moving the shared pointer does not move the parts, so the pointers handed to the service
  // remain valid.
  playback_ = std::move(parts);
}

// BuildPlayback must have run before this, since neither pointer is checked.
playback::Service& Service::PlaybackService() { return *playback_->service; }

void Service::RecoverPlaybackTranscodes() {
  // A failed recovery is logged and goes no further, so it cannot stop the caller.
  if (Status st = PlaybackService().Recover(); !st) {
    WriteLog("playback recovery: " + st.error().Text());
  }
}

}  // namespace zolvex::app
