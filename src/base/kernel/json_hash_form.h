// The text a canvas document hash is taken over: compact, keys in byte
// order, every number held as a double and written in the ECMAScript form,
// "\n" "\r" "\t" with their short escapes and every other control
// character, U+2028, U+2029, "<", ">" and "&" as \u escapes (a byte that is
// no UTF-8 as \ufffd). Hashes stored by earlier runs are compared with ones
// computed now, so this form never changes. Apart from json.h so that its
// many includers are not rebuilt for it.
#pragma once

#include <string>

#include "base/kernel/json.h"

namespace zolvex {

std::string WriteHashFormJson(const json::value& v);
// The same form with backspace and form feed as \b and \f: the text a
// generation target's hash is taken over, fixed for the same reason.
std::string WriteDoubleFormJson(const json::value& v);

}  // namespace zolvex
