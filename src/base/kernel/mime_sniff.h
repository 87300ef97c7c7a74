// Content-type sniffing of the first bytes of a file, following the WHATWG
// MIME Sniffing Standard as HTTP clients apply it: HTML and XML markers,
// documents, images, audio and video, fonts, archives, then plain text when
// no binary byte appears, else "application/octet-stream". Looks at most at
// the first 512 bytes. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zolvex {

// A media type such as "image/png" or "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view data);

}  // namespace zolvex
