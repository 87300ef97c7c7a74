// Records of tasks, their results and the generation evidence.
//
// Each record's table is declared once in task_records.cc. Plain value
// types: safe to copy between threads.
#pragma once

#include <vector>

#include "sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

// Registers this group's tables (see all_records.cc).
void AppendTaskTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
