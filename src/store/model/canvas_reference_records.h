// The resources each canvas document references, kept as rows so that the
// reference searches of the resource clean-up read rows instead of every
// canvas of megabytes.
//
// A canvas has a scan row once its current document has been read for its
// references; its reference rows are then every resource id that document
// names (locators and bare ids, as the document walk reads them). SQLite
// triggers on zadavu_projects drop both inside every statement that
// changes a canvas's document, id or owner, or deletes it, whoever writes;
// a canvas without a scan row is read whole by the search, as before, and
// is read for its rows by the next clean-up pass. A document that cannot be
// read gets no scan row, so the search reports it as it always did.
//
// Pure declarations and SQL text; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/sqldb/record.h"

namespace zolvex::model {

// Has no JSON form.
struct ZadavuReferenceScan {
  std::string zadavu_id;
  static const sqldb::TableDef& Table();
};
inline constexpr std::string_view kZadavuReferenceScanTable = "zadavu_reference_scans";

// Has no JSON form.
struct ZadavuReferenceResource {
  std::string zadavu_id;
  std::string resource_id;
  static const sqldb::TableDef& Table();
};
inline constexpr std::string_view kZadavuReferenceResourceTable = "zadavu_reference_resources";

// The name of the trigger on zadavu_projects for `event` ("insert",
// "update" or "delete").
std::string ZadavuReferenceTriggerName(std::string_view event);
// The events that have a trigger.
const std::vector<std::string_view>& ZadavuReferenceTriggerEvents();
// The CREATE TRIGGER IF NOT EXISTS statements of those triggers.
std::vector<std::string> ZadavuReferenceTriggerStatements();
// Forgets every canvas's rows, so each is read again.
std::vector<std::string> ClearZadavuReferenceStatements();

}  // namespace zolvex::model
