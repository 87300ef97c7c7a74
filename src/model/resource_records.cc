/*
 * Leaves the caller's list of tables exactly as it was.
 */
#include "model/resource_records.h"

namespace zolvex::model {

void AppendResourceTables(std::vector<const sqldb::TableDef*>& out) { (void)out; }

}  // namespace zolvex::model
