// Unpadded base64 in the standard and URL-safe alphabets. Decoding is strict:
// padding, characters outside the alphabet, a length that cannot come from
// an encoder and non-zero trailing bits are all refused.
#pragma once

#include <string>
#include <string_view>

#include "kernel/error.h"

namespace zolvex {

enum class Base64Alphabet { kStandard, kUrl };

std::string Base64Encode(std::string_view bytes,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace zolvex
