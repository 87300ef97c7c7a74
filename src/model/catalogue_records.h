// Records of the catalogue, skills, plug-ins and agent memory.
//
// Each record's table is declared once in catalogue_records.cc. Plain value
// types: safe to copy between threads.
#pragma once

#include <vector>

#include "sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

// Registers this group's tables (see all_records.cc).
void AppendCatalogueTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
