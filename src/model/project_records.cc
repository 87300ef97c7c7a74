/*
 * Adds no tables: the list handed in comes back unchanged.
 */
#include "model/project_records.h"

namespace zolvex::model {

void AppendProjectTables(std::vector<const sqldb::TableDef*>& out) { (void)out; }

}  // namespace zolvex::model
