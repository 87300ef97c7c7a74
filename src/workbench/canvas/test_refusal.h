// Test support: the status, reason and message of a refused canvas call,
// as one comparable value.
#pragma once

#include <ostream>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"

namespace zolvex::canvas {

struct Refusal {
  int status = 0;
  std::string reason;
  std::string message;
  bool operator==(const Refusal&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Refusal& r) {
  return os << r.status << " " << r.reason << " " << r.message;
}

// An error without an AppError gives status 0 and the error's text.
inline Refusal RefusalOf(const Error& e) {
  const AppError* a = FindAppError(e);
  if (!a) return {0, "", e.Text()};
  return {a->status, a->reason, a->message};
}

}  // namespace zolvex::canvas
