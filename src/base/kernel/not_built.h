// The one answer of a part of the program that is declared but not built
// yet (a port without its service, a route without its domain): an
// AppError 503 with the reason "not_available" and the message
// "<what>暂不可用：当前版本尚未接入", whose chain reaches kErrNotBuilt. A
// seam answers it instead of pretending to succeed, and a caller that must
// tell an unbuilt part from a failing one asks Is(kErrNotBuilt).
//
// A seam with a sentinel of its own declares it as a NotBuilt value
// (`inline const Error kErrXNotAvailable = NotBuilt("X");`) and fails with
// it, so its chain reaches both. Values; safe from any thread.
#pragma once

#include <string_view>

#include "base/kernel/error.h"

namespace zolvex {

inline const Error kErrNotBuilt = Error::New("not built in this program");

// `what` names the missing part as the user knows it ("素材删除").
Error NotBuilt(std::string_view what);

}  // namespace zolvex
