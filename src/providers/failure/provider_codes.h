// Provider codes and what they say: the mapping of provider codes to
// failure categories (a constant table of 160 codes and a few word rules),
// the lists of codes that say nothing about the cause, the facts the rules
// ask of one code, and the sanitiser that keeps a code fit to show and
// store. The lowest part of reading a provider's reply: the field reader
// (provider_text.h) and the prepared texts (prepared.h) both stand on it.
//
// Pure functions over constant tables; safe from any thread. Other
// packages reach these through provider_text.h; `CodeFacts` and
// `FactsOfCode` are internal to the failure package.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/failure/failure.h"

namespace zolvex::failure {

// The category of the first candidate code that maps, or nullopt.
std::optional<FailureCategory> CategoryFromProviderCode(
    const std::vector<std::string_view>& candidates);
// Codes that say nothing about the cause ("failed", "invalid_request", a
// bare three-digit status, ...).
bool GenericProviderCode(std::string_view code);
// Codes whose invalid-parameter meaning is not trusted on its own.
bool NonAuthoritativeInvalidParamsCode(std::string_view code);
// Trimmed, lower-cased, "-" and blanks as "_".
std::string NormalizeCode(std::string_view code);

// The code as given (trimmed) when it is fit to show and store, else "".
std::string SanitizeProviderCode(std::string_view code);

// What the rules ask of one provider code.
struct CodeFacts {
  std::string lower;                        // ToLowerAscii
  bool listed = false;                      // NormalizeCode is in the code table
  std::optional<FailureCategory> category;  // CategoryFromProviderCode({code})
  bool generic = false;                     // GenericProviderCode
  bool generic_vod = false;                 // GenericVODCode
  bool non_authoritative = false;           // NonAuthoritativeInvalidParamsCode
  bool names_category = false;              // IsCategory(NormalizeCode)
};
CodeFacts FactsOfCode(std::string_view code);

// SanitizeProviderCode of a code whose facts are known.
std::string SanitizeProviderCode(std::string_view code, const CodeFacts& facts);

}  // namespace zolvex::failure
