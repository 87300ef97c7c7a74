// Recognising a full disk by what the operating system or SQLite reported,
// never by the wording of a message (a provider's reply or a file name may
// contain any words).
//
// Pure functions; safe from any thread.
#pragma once

#include "base/kernel/error.h"

namespace zolvex::app {

// Callers in this namespace spell it app::IsDiskFullError: kernel has a
// looser one of the same name that also matches message words.
// True when a link of the chain carries ENOSPC or EDQUOT, or SQLite's
// SQLITE_FULL (any extended form).
bool IsDiskFullError(const Error& e);

}  // namespace zolvex::app
