// The one decision about how stored media are shown. A stored file may be
// anything a user or a provider handed over, and an HTML or SVG file
// served from this origin would run its scripts with the page's rights.
// So every media answer forbids type sniffing and runs in a sandbox, and
// only types a browser renders without script (raster images, video,
// audio) are shown inline; everything else is a download.
#pragma once

#include <string>
#include <string_view>

#include "system/http/request.h"

namespace zolvex::http {

// True for image/png, image/jpeg, image/gif, image/webp, video/* and
// audio/* (parameters and case ignored), unless the resource kind is
// "file".
bool ServesInline(std::string_view mime_type, std::string_view kind = {});

// X-Content-Type-Options "nosniff", Content-Security-Policy "sandbox" and
// Content-Disposition "inline" or "attachment" as ServesInline decides.
void SetStoredMediaHeaders(Headers& headers, std::string_view mime_type,
                           std::string_view kind = {});

// A Content-Disposition value naming a file that came from outside (a
// package, a local disk, a stored skill): `type` ("attachment" or
// "inline"), then filename="..." with double quotes, backslashes and
// control characters dropped and every non-ASCII character (an invalid
// byte too) written "_", then filename*=UTF-8''... (RFC 5987) with the name
// percent-encoded, its control characters dropped and invalid bytes as
// U+FFFD. No byte of the name can end the header or start another.
std::string ContentDisposition(std::string_view type, std::string_view file_name);

}  // namespace zolvex::http
