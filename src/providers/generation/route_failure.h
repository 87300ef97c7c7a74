// What a failed provider submission tells the route attempts: whether it
// was refused for certain (so the task may move to another route without a
// second paid job), prepared but never sent, throttled, cancelled, or
// whether a job was created upstream and failed there. Every field is read
// from the typed error kinds along the chain, through any wrappers; a
// submission whose outcome is unknown yields an empty record, so nothing is
// sent twice.
//
// Pure; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/failure/failure.h"

namespace boost::json {
class object;
}

namespace zolvex::generation {

struct FailureInfo {
  int status_code = 0;
  std::chrono::nanoseconds retry_after{0};
  std::string slot_code;
  bool image_throttle = false;
  bool image_recovery = false;
  bool preparation_failed = false;
  bool explicit_rejection = false;
  bool terminal_provider_failure = false;
  bool canceled = false;
};

FailureInfo RouteFailureInfo(const Error* err);

bool DefiniteImageThrottle(const Error& err);
bool DefiniteMidjourneyCountRejection(const Error& err);
bool DefiniteVODImageParameterFailure(const Error& err);
bool DefiniteImageInputRejection(const Error& err);
bool DefiniteImagePayloadRejection(std::string_view text, const failure::Failure& classified);
// Deeper than 8 levels counts as a job.
bool ImageRejectionHasJob(const boost::json::object& object, int depth);

struct ManagedFailure {
  int status_code = 0;
  bool explicit_rejection = false;
  bool terminal = false;
};
ManagedFailure ManagedFailureInfo(const Error& err);

}  // namespace zolvex::generation
