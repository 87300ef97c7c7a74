#include "desktopupdate/helper.h"

namespace zolvex::desktopupdate {
namespace {

// A failure before the helper could start its work: the meta line of its
// step, then the cause, as the updater words every install failure.
Error PreparationFailure(const char* step, Error cause) {
  return Error::Wrap(std::string("step=") + step, std::move(cause));
}

Status RunUpdateHelper(const std::string& request_path) {
  (void)request_path;
  return Fail(kErrUpdateHelperNotAvailable);
}

}  // namespace

HelperOutcome HandleHelperCommand(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] != kUpdateHelperFlag) continue;
    if (i + 1 >= argv.size()) {
      return {true, Fail(PreparationFailure("write_request", Error::New(kMissingRequestFile)))};
    }
    return {true, RunUpdateHelper(argv[i + 1])};
  }
  return {false, Ok()};
}

}  // namespace zolvex::desktopupdate
