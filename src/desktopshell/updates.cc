#include "desktopshell/updates.h"

#include <boost/json.hpp>

#include "kernel/json.h"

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

std::string ComponentStateJson(const ComponentState& s) {
  boost::json::object o;
  o["status"] = s.status;
  o["variant"] = s.variant;
  o["dataDir"] = s.data_dir;
  o["downloadBytes"] = s.download_bytes;
  o["requiredBytes"] = s.required_bytes;
  o["freeBytes"] = s.free_bytes;
  o["downloadedBytes"] = s.downloaded_bytes;
  if (!s.error.empty()) o["error"] = s.error;
  return WriteJson(o);
}

}  // namespace zolvex::desktopshell
