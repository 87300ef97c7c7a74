// What a failed workspace move tells the user about its cause: the
// system's own texts along the error chain (its Chinese sentences), and
// for an operating-system error its kind in the user's words, never the
// library's English. The whole chain belongs in the log.
//
// Pure; safe from any thread.
#pragma once

#include <string>

#include "base/kernel/error.h"

namespace zolvex::desktopshell {

// One line per own text of the chain, outermost first and each once, then
// the words for the first errno's kind; "系统未能完成文件操作" when the chain
// holds neither.
std::string StorageMoveFailureWords(const Error& cause);

}  // namespace zolvex::desktopshell
