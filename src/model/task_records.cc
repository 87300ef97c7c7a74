/*
 * Registers nothing, so the given table list keeps its contents.
 */
#include "model/task_records.h"

namespace zolvex::model {

void AppendTaskTables(std::vector<const sqldb::TableDef*>& out) { (void)out; }

}  // namespace zolvex::model
