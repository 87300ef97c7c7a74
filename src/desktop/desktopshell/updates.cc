#include "desktop/desktopshell/updates.h"

#include "base/kernel/env.h"
#include "desktop/desktopshell/profile_lease.h"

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

std::unique_ptr<UpdateEngine> NewSelfUpdateEngine(std::string current_version, std::string data_dir,
                                                  std::function<Status()> quit) {
  // The helper hands the desktop's web view profile over; on Linux the
  // profile belongs to the workspace, whatever version runs.
  auto profile = [](const std::filesystem::path&, const std::string& data) {
    return ProfileDirForWorkspace(ProcessEnv(), data);
  };
  return std::make_unique<SelfUpdateEngine>(desktopupdate::Engine::New(
      std::move(current_version), std::move(data_dir), std::move(quit), std::move(profile)));
}

}  // namespace zolvex::desktopshell
