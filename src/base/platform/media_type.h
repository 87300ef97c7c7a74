// Media types: parsing and writing a Content-Type or Content-Disposition
// value with its parameters (RFC 2045, with the RFC 2231 extended and
// continued parameter forms that browsers send for file names), and sniffing the type of a body
// that came without one by the WHATWG MIME Sniffing rules.
//
// Pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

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

// "type; name=value; ..." with the type and names lower-cased and the
// parameters in ascending order of name. A value of token characters is
// written bare, other printable ASCII in double quotes ('"' and '\'
// escaped), and a value holding any other byte in the extended form
// name*=utf-8''<percent-encoded>, so that no value can end the header line
// it is written into. "" when the type or a name is not a token, or two
// names differ only in letter case.
std::string FormatMediaType(std::string_view type,
                            const std::map<std::string, std::string>& params);

// The sniffed type of a body from its first 512 bytes, with its parameters
// (for text, "text/plain; charset=utf-8"); "application/octet-stream" for
// unknown binary data.
std::string SniffContentType(std::string_view body);

}  // namespace zolvex::platform
