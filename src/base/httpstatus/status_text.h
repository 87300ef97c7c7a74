// The standard reason phrase of an HTTP status code, for the client that
// fills a missing one and for the test servers that write status lines.
//
// A pure function; safe from any thread.
#pragma once

#include <string_view>

namespace zolvex::httpstatus {

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view HttpStatusText(int status);

}  // namespace zolvex::httpstatus
