/*
 * Puts the self-updater's engine behind the page's UpdateEngine port and writes a component state
 * as JSON text. NewSelfUpdateEngine builds the inner engine and moves it into a wrapper that owns
 * it and forwards each call unchanged, so results, errors and locking are the inner engine's own.
 * ComponentStateJson touches neither of them and keeps no state.
 */
#include "desktopshell/updates.h"

#include <boost/json.hpp>

#include "desktopshell/profile_lease.h"
#include "kernel/env.h"
#include "kernel/json.h"

namespace zolvex::desktopshell {
namespace {

// The page's operations on the self-updater's engine of the data folder.
class SelfUpdateEngine final : public UpdateEngine {
 public:
  explicit SelfUpdateEngine(std::unique_ptr<desktopupdate::Engine> engine)
      : engine_(std::move(engine)) {}
  desktopupdate::UpdateState Snapshot() const override { return engine_->Snapshot(); }
  desktopupdate::OperationResult CheckForUpdate(const Context& ctx) override {
    return engine_->CheckForUpdate(ctx);
  }
  desktopupdate::OperationResult DownloadUpdate(const Context& ctx) override {
    return engine_->DownloadUpdate(ctx);
  }
  Status InstallUpdate(const Context& ctx) override { return engine_->InstallUpdate(ctx); }
  Status CleanupAfterStartup(const Context& ctx) override {
    return engine_->CleanupAfterStartup(ctx);
  }

 private:
  std::unique_ptr<desktopupdate::Engine> engine_;
};

}  // namespace

std::unique_ptr<UpdateEngine> NewSelfUpdateEngine(std::string current_version,
                                                  std::string data_dir,
                                                  std::function<Status()> quit) {
  // The helper hands the desktop's web view profile over; on Linux the
  // profile belongs to the workspace, whatever version runs.
  auto profile = [](const std::filesystem::path&, const std::string& data) {
    // The path argument is ignored, and the environment is read when the callback runs, not when
    // the engine is made.
    return ProfileDirForWorkspace(ProcessEnv(), data);
  };
  return std::make_unique<SelfUpdateEngine>(desktopupdate::Engine::New(
      std::move(current_version), std::move(data_dir), std::move(quit), std::move(profile)));
}

std::string ComponentStateJson(const ComponentState& s) {
  boost::json::object o;
  o["status"] = s.status;
  o["variant"] = s.variant;
  o["dataDir"] = s.data_dir;
  o["downloadBytes"] = s.download_bytes;
  o["requiredBytes"] = s.required_bytes;
  o["freeBytes"] = s.free_bytes;
  o["downloadedBytes"] = s.downloaded_bytes;
  // An empty error leaves the key out, so a reader must test for its presence. The other seven
  // keys are written each time, zero sizes included.
  if (!s.error.empty()) o["error"] = s.error;
  return WriteJson(o);
}

}  // namespace zolvex::desktopshell
