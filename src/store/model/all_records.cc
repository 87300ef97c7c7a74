/*
 * Expands record_groups.inc twice with two meanings of ZOLVEX_RECORD_GROUP, first to declare each
 * group's append function and then to call it, so one line there does both.
 */
#include "store/model/all_records.h"

namespace zolvex::model {

#define ZOLVEX_RECORD_GROUP(append) void append(std::vector<const sqldb::TableDef*>& out);
#include "store/model/record_groups.inc"
#undef ZOLVEX_RECORD_GROUP

const std::vector<const sqldb::TableDef*>& AllTables() {
  static const std::vector<const sqldb::TableDef*> tables = [] {
    std::vector<const sqldb::TableDef*> out;
#define ZOLVEX_RECORD_GROUP(append) append(out);
#include "store/model/record_groups.inc"
#undef ZOLVEX_RECORD_GROUP
    return out;
  }();
  return tables;
}

}  // namespace zolvex::model
