// The JSON forms of the diagnostic records, as bundles write them: keys in
// the records' order, compact, empty values left out except where a record
// always carries a key (ids and the times of tasks and provider calls).
//
// Pure functions; safe from any thread.
#pragma once

#include <string>

#include "diagnostics/diagnostics/bundle/boot_log.h"
#include "diagnostics/diagnostics/bundle/redaction.h"

namespace zolvex::diagnostics {

std::string RecordJson(const ClientEvent& e);
std::string RecordJson(const TaskRecord& r);
std::string RecordJson(const TaskLogRecord& r);
std::string RecordJson(const APICallRecord& r);
std::string RecordJson(const ModelConfigSummary& s);
std::string RecordJson(const BootLogEntry& e);
std::string RecordJson(const ZadavuBindingRecord& r);
std::string RecordJson(const ResourceEvidence& r);

}  // namespace zolvex::diagnostics
