// Base64 in the standard and URL-safe alphabets. The unpadded pair is strict:
// padding, characters outside the alphabet, a length that cannot come from
// an encoder and non-zero trailing bits are all refused. The padded decoder
// reads the "=" padded form that mail and data URLs carry, with line breaks
// allowed anywhere, and ignores the unused bits before the padding (some
// encoders leave them set); any other irregularity is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex {

enum class Base64Alphabet { kStandard, kUrl };

std::string Base64Encode(std::string_view bytes,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);
Result<std::string> Base64Decode(std::string_view text,
                                 Base64Alphabet alphabet = Base64Alphabet::kStandard);
// Padded base64; "\r" and "\n" are skipped. The text (without line breaks)
// must be whole groups of four, "=" only at the end of the last one.
Result<std::string> Base64DecodePadded(std::string_view text,
                                       Base64Alphabet alphabet = Base64Alphabet::kStandard);

}  // namespace zolvex
