#include "desktopshell/updates.h"

namespace zolvex::desktopshell {
namespace {

class UnconnectedUpdateEngine final : public UpdateEngine {
 public:
  explicit UnconnectedUpdateEngine(std::string current_version) {
    state_.status = "disabled";
    state_.current_version = std::move(current_version);
    state_.error = kErrUpdatesNotAvailable.Text();
  }
  desktopupdate::UpdateState Snapshot() const override { return state_; }
  desktopupdate::OperationResult CheckForUpdate(const Context&) override {
    return {state_, kErrUpdatesNotAvailable};
  }
  desktopupdate::OperationResult DownloadUpdate(const Context&) override {
    return {state_, kErrUpdatesNotAvailable};
  }
  Status InstallUpdate(const Context&) override { return Fail(kErrUpdatesNotAvailable); }
  Status CleanupAfterStartup(const Context&) override { return Fail(kErrUpdatesNotAvailable); }

 private:
  desktopupdate::UpdateState state_;
};

}  // namespace

std::unique_ptr<UpdateEngine> NewUnconnectedUpdateEngine(std::string current_version,
                                                         std::string /*data_dir*/,
                                                         std::function<Status()> /*quit*/) {
  return std::make_unique<UnconnectedUpdateEngine>(std::move(current_version));
}

}  // namespace zolvex::desktopshell
