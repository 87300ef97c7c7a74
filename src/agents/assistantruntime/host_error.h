// The refusals of the agent host code: a code, an English reason word and
// a Chinese message, carried as the detail of an Error.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::assistantruntime {

struct HostError {
  std::string code;
  std::string reason;
  std::string message;
  // "code: message (reason)", or "code: message" without a reason.
  std::string Text() const;
};

inline constexpr char kHostCommandMissing[] = "host_command_missing";
inline constexpr char kHostStopping[] = "host_stopping";
inline constexpr char kEmptyHostCommand[] = "empty_host_command";
inline constexpr char kHostUnreachable[] = "host_unreachable";

// The host error of one of the reasons above (code "invalid_argument").
Error NewHostError(std::string_view reason);
// The reason of the host error along the chain; empty when there is none.
std::string HostErrorReason(const Error& error);

}  // namespace zolvex::assistantruntime
