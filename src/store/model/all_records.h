// The registry of every record of the workspace database: the list that
// the schema steps walk to create and top up all tables, and that the
// schema dump and the model's tests check.
//
// Each record group (one header and source per group, *_records.h/.cc)
// declares its records and one function appending their declarations; the
// group joins the registry with one line in record_groups.inc.
//
// AllTables() builds the list on first use; safe from any thread.
#pragma once

#include <vector>

#include "store/sqldb/record.h"

namespace zolvex::model {

// Every record's table declaration, groups in registry order and records in
// their group's order.
const std::vector<const sqldb::TableDef*>& AllTables();

}  // namespace zolvex::model
