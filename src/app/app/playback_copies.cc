/*
 * Joins the playback service to the workspace through two adapters. The store adapter passes each
 * call to the repository function of the same name, and the runner adapter hands jobs to the
 * runtime's worker. The constructor gives the service raw pointers to both adapters, so the owner
 * keeps them for as long as the service lives. Recover runs the service's recovery and turns a
 * failure into a log line.
 */
#include "app/app/playback_copies.h"

#include "store/repository/resources/resource_store.h"

namespace zolvex::app {

// Without a repository every operation answers nothing, so the playback
// service simply finds no copies to make.
class PlaybackCopies::Store final : public playback::Store, public playback::CacheStore {
 public:
  explicit Store(std::optional<repository::Repository> repo) : repo_(std::move(repo)) {}

  zolvex::Result<bool> ClaimPlaybackTranscode(std::string_view id) override {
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
    // This is a success holding a default-constructed resource, so a caller can tell it from a
    // real row only by its fields.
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

class PlaybackCopies::Runner final : public playback::Runner {
 public:
  explicit Runner(WorkspaceRuntime* runtime) : runtime_(runtime) {}
  bool Go(std::function<void(const Context&)> fn) override {
    // False means the runtime did not take the job, as before the worker starts or after it stops;
    // fn then does not run.
    return runtime_->RunWithWorkerContext(std::move(fn));
  }

 private:
  WorkspaceRuntime* runtime_;
};

PlaybackCopies::PlaybackCopies(WorkspaceRuntime& runtime,
                               std::optional<repository::Repository> repo,
                               const std::filesystem::path& data_dir, Logger log)
    : log_(std::move(log)),
      store_(std::make_unique<Store>(std::move(repo))),
      runner_(std::make_unique<Runner>(&runtime)) {
  // The members are declared in the order store, runner, service, so both adapters exist before
  // the service and are destroyed after it.
  playback::ServiceOptions o;
  o.data_dir = data_dir.string();
  o.store = store_.get();
  o.runner = runner_.get();
  // Asks the runtime at each call instead of keeping a context from construction, when the worker
  // may not have started yet.
  o.run_context = [&runtime] { return runtime.WorkerContext(); };
  o.log = log_;
  service_ = std::make_unique<playback::Service>(std::move(o));
}

// Defined here because deleting Store and Runner through unique_ptr needs their full definitions,
// and the header only declares them.
PlaybackCopies::~PlaybackCopies() = default;

void PlaybackCopies::Recover() {
  if (Status st = service_->Recover(); !st) {
    log_.WithComponent("app").Warn("playback recovery: " + st.error().Text());
  }
}

}  // namespace zolvex::app
