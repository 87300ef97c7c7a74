// Reading a diagnostic bundle back without a workspace: the archive is
// opened in memory, its entries judged by name and size, the evidence
// files decoded into their records, and the bundle's findings computed
// from them. The command-line program's "diagnostics analyze" runs it.
//
// Pure functions over the given bytes; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "diagnostics/diagnostics/bundle/collection.h"

namespace zolvex::diagnostics {

// The largest bundle file read, and the most its entries may hold once
// inflated (declared sizes and the bytes actually inflated alike).
inline constexpr int64_t kBundleFileLimit = 16 * 1024 * 1024;
inline constexpr int64_t kBundleInflatedLimit = 32 * 1024 * 1024;

// The findings of a schema 3 bundle, or an error for an archive that
// cannot be read, holds a name twice, holds more than the limit, has an
// evidence file that does not decode, or lacks the schema 3 manifest.
Result<std::vector<Finding>> AnalyzeBundle(std::string_view archive);

// JSON values one after another (white space, line breaks included,
// separates them; one may span lines); empty input gives none.
Result<std::vector<boost::json::value>> DecodeJsonSequence(std::string_view text);

// The findings as a JSON array, keys in the bundle's order, as the
// bundle's "findings.json" holds them.
boost::json::array FindingsArray(const std::vector<Finding>& findings);
// The same as one compact JSON text.
std::string FindingsJson(const std::vector<Finding>& findings);

}  // namespace zolvex::diagnostics
