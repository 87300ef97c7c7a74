#include "model/catalogue_records.h"

namespace zolvex::model {

void AppendCatalogueTables(std::vector<const sqldb::TableDef*>& out) { (void)out; }

}  // namespace zolvex::model
