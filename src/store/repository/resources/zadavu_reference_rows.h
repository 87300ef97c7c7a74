// The rows of what each canvas document references (see
// store/model/canvas_reference_records.h), written for the canvases whose
// document changed since it was last read, and read by the reference
// searches in place of the documents.
//
// Threading contract: as Repository. Each canvas is read and its rows
// written in one immediate transaction of its own, so a canvas changed
// while another was read keeps no rows of an older document.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/locator/locators.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Reads each of the user's canvases that has no rows for its current
// document and writes them; a document that cannot be read keeps none (the
// searches read it whole). The number of canvases written. Without the
// tables (an older schema in a test): 0 and nothing done.
Result<int> KeepZadavuReferenceRows(const Repository& repo, std::string_view user_id);

// The user's canvases, in ascending id, each with its title and whether
// its current document's references are kept as rows.
struct ZadavuReferenceEntry {
  std::string id;
  std::string title;
  bool kept = false;
};
Result<std::vector<ZadavuReferenceEntry>> ZadavuReferenceEntries(const Repository& repo,
                                                                 std::string_view user_id);
// The kept canvases among the user's that reference some of the ids, with
// the ones each references.
Result<std::map<std::string, locator::IDSet>> KeptZadavuReferences(const Repository& repo,
                                                                   std::string_view user_id,
                                                                   const locator::IDSet& ids);
// Whether the tables of the rows exist.
Result<bool> HasZadavuReferenceRows(const Repository& repo);

}  // namespace zolvex::repository
