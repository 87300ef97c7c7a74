// The file part of a form upload, held on disk while the rest of the form
// arrives: the values after the file are needed before the store reads a
// byte, and the store wants the part's size first.
//
// The bytes go to an unnamed file in the data folder's work folder "tmp"
// (the system's temporary folder when there is no data folder), so the
// spool disappears with its last descriptor whatever ends the request, and
// no name the client sent ever becomes a path.
//
// Threading: SpoolUploadPart runs on its caller's thread; the part it
// answers may be opened from any thread, each open reading through a
// descriptor of its own.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "library/asset/body.h"
#include "library/asset/service.h"

namespace zolvex::asset {

// Reads `source` to its end into a new spool file and answers the part
// that reads it back: every open starts at the first byte. The spool file
// is closed once the part and every body opened from it are gone. A
// failing source fails the call with its own error, unwrapped.
Result<UploadPart> SpoolUploadPart(std::string_view data_dir, Body& source, std::string file_name,
                                   std::string content_type);

}  // namespace zolvex::asset
