/*
 * Defines the scan and resource tables and builds, as text, the SQL that empties them.
 * ZadavuReferenceTriggerStatements makes one trigger for each listed event, with Forget supplying
 * the body, while ClearZadavuReferenceStatements empties both tables outright. Nothing is executed
 * here; the caller runs the returned statements.
 */
#include "store/model/canvas_reference_records.h"

namespace zolvex::model {

using sqldb::Col;
using sqldb::Define;
using sqldb::Index;
using sqldb::kNoJson;
using sqldb::TableDef;

const TableDef& ZadavuReferenceScan::Table() {
  using R = ZadavuReferenceScan;
  static const TableDef t =
      Define<R>(std::string(kZadavuReferenceScanTable),
                {
                    Col<&R::zadavu_id>("zadavu_id", kNoJson).PrimaryKey().NotNull(),
                });
  return t;
}

// The key starts with the canvas, so it cannot serve a lookup by resource alone; the extra index
// does that.
const TableDef& ZadavuReferenceResource::Table() {
  using R = ZadavuReferenceResource;
  static const TableDef t =
      Define<R>(std::string(kZadavuReferenceResourceTable),
                {
                    Col<&R::zadavu_id>("zadavu_id", kNoJson).PrimaryKey(1).NotNull(),
                    Col<&R::resource_id>("resource_id", kNoJson).PrimaryKey(2).NotNull(),
                },
                {
                    Index("idx_zadavu_reference_resources_resource", {"resource_id"}),
                });
  return t;
}

// For "insert" this gives zadavu_reference_scans_zadavu_projects_insert.
std::string ZadavuReferenceTriggerName(std::string_view event) {
  return std::string(kZadavuReferenceScanTable) + "_zadavu_projects_" + std::string(event);
}

const std::vector<std::string_view>& ZadavuReferenceTriggerEvents() {
  static const std::vector<std::string_view> events = {"insert", "update", "delete"};
  return events;
}

namespace {

// Takes SQL expressions such as "OLD.id, NEW.id", not id values, and splices them in unquoted.
// Both deletes end in a semicolon, as a trigger body requires.
std::string Forget(std::string_view ids) {
  const std::string in = " WHERE zadavu_id IN (" + std::string(ids) + ");";
  return "DELETE FROM " + std::string(kZadavuReferenceScanTable) + in + " DELETE FROM " +
         std::string(kZadavuReferenceResourceTable) + in;
}

}  // namespace

std::vector<std::string> ZadavuReferenceTriggerStatements() {
  std::vector<std::string> out;
  for (std::string_view event : ZadavuReferenceTriggerEvents()) {
    std::string on, when, ids;
    if (event == "insert") {
      // Rows left by a canvas of the same id that went while the triggers
      // were missing.
      on = "INSERT";
      ids = "NEW.id";
    } else if (event == "update") {
      // A write that sets the document to what it was keeps the rows.
      on = "UPDATE OF id, user_id, payload_json";
      // IS NOT treats two NULLs as equal and NULL against a value as different; with <> such a
      // comparison yields NULL and the trigger would not fire.
      when =
          " WHEN OLD.payload_json IS NOT NEW.payload_json OR OLD.id IS NOT NEW.id OR "
          "OLD.user_id IS NOT NEW.user_id";
      // When the id changes, rows under both the old and the new id are dropped.
      ids = "OLD.id, NEW.id";
    } else {
      on = "DELETE";
      ids = "OLD.id";
    }
    out.push_back("CREATE TRIGGER IF NOT EXISTS " + ZadavuReferenceTriggerName(event) + " AFTER " +
                  on + " ON zadavu_projects" + when + " BEGIN " + Forget(ids) + " END");
  }
  return out;
}

std::vector<std::string> ClearZadavuReferenceStatements() {
  return {"DELETE FROM " + std::string(kZadavuReferenceScanTable),
          "DELETE FROM " + std::string(kZadavuReferenceResourceTable)};
}

}  // namespace zolvex::model
