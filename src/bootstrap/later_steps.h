// The opening steps whose services are not part of this build yet, by
// their place in the opening order. Open skips them; the facade ports they
// would fill fail every call with NotBuilt() (kernel/not_built.h).
#pragma once

#include <string_view>

#include "kernel/not_built.h"

namespace zolvex::bootstrap {

struct LaterStep {
  int step;
  std::string_view what;
};

inline constexpr LaterStep kLaterSteps[] = {
    {15, "pause depth captures left queued or running (depth capture)"},
    {17, "prompt templates, built-in workflow, skills and skill packages"},
    {18, "plug-in package fetcher and skill synchronisation (plug-ins)"},
    {19, "provider configuration port"},
    {21, "managed account service"},
    {23, "project, asset, task, generation and model capability ports"},
    {27, "retirement of stale one-click agent credentials"},
    {28, "assistant host and its continuation submitter"},
    {30, "conversations, text replay, appearance, diagnostics, Eagle client"},
};

}  // namespace zolvex::bootstrap
