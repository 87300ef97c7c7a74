/*
 * Registers no tables: its append function leaves the list unchanged.
 */
#include "model/assistant_records.h"

namespace zolvex::model {

void AppendAssistantTables(std::vector<const sqldb::TableDef*>& out) { (void)out; }

}  // namespace zolvex::model
