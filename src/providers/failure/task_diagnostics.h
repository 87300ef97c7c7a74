// The gate every failure diagnostics record of a task passes before it is
// stored, shown or exported: values outside their vocabulary become
// "unknown" or empty, ids and codes are screened, provider texts become
// short summaries, and tokens that could carry a local path, an address or
// a secret are emptied. A record that passed once passes again unchanged.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "store/model/task_records.h"

namespace zolvex::failure {

// The text unchanged when it is a plain token (1 to 120 of letters,
// digits and "._:/-", a letter or digit first) with no secret-like word,
// local path or "://" in it; else "".
std::string DiagnosticToken(std::string_view text);
// A build's version: a token, or two tokens joined by one "+" (a build
// names itself by its version and commit, "0.1.0+614a0363"); else "".
std::string DiagnosticVersion(std::string_view text);

// A sanitised copy; none for none. The given record is not changed.
std::optional<model::TaskFailureDiagnostics> SanitizeTaskDiagnostics(
    const std::optional<model::TaskFailureDiagnostics>& diagnostics);

// An error text fit to keep in a task log line or a task effect: credential
// headers and secret values become "[已隐藏]", signed query values are
// dropped and local paths become "[路径已隐藏]". Unlike a summary the text is
// neither shortened nor folded onto one line, so what the failure says stays
// readable for support.
std::string SanitizeTaskDiagnostics(std::string_view text);

}  // namespace zolvex::failure
