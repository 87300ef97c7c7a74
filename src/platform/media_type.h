// Media types: parsing a Content-Type or Content-Disposition value with its
// parameters (RFC 2045, with the RFC 2231 extended and continued parameter
// forms that browsers send for file names), and sniffing the type of a body
// that came without one by the WHATWG MIME Sniffing rules.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "kernel/error.h"

namespace zolvex::platform {

struct MediaType {
  std::string type;                           // lower-cased, without parameters
  std::map<std::string, std::string> params;  // names lower-cased

  // The parameter's value, or "" when absent.
  std::string Param(std::string_view name) const;
};

// Accepts "type", "type/subtype" and a disposition word, each followed by
// "; name=value" parameters (tokens or quoted strings).
Result<MediaType> ParseMediaType(std::string_view value);

// The sniffed type of a body from its first 512 bytes, with its parameters
// (for text, "text/plain; charset=utf-8"); "application/octet-stream" for
// unknown binary data.
std::string SniffContentType(std::string_view body);

}  // namespace zolvex::platform
