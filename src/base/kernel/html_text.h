// HTML character references in text: the full WHATWG named-reference list
// is compiled in, since rich-text editors and provider pages write &nbsp;,
// &hellip; and the like, not only the five XML ones. Pure; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex {

// Text with HTML character references decoded as in HTML text content:
// named references (with or without the closing ";" where HTML allows),
// decimal and hexadecimal ones; 0, surrogates and values above U+10FFFF
// become U+FFFD and 0x80-0x9F the windows-1252 characters. Anything that
// is not a reference, invalid UTF-8 included, is copied unchanged.
std::string UnescapeHtml(std::string_view text);

}  // namespace zolvex
