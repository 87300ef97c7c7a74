// The receipt a storyboard apply keeps with its journal row: what the
// first application stored, answered again on a repeat. Shared by the
// storyboard replacement and the receipt listing. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/project_records.h"

namespace zolvex::project {

std::string StoryboardApplyReceipt(std::string_view task_id, std::string_view project_id,
                                   std::string_view unit_id, const std::vector<model::Shot>& shots);
std::string CandidatesApplyReceipt(std::string_view task_id, std::string_view project_id,
                                   std::string_view unit_id,
                                   const std::vector<model::ProjectAssetCandidate>& candidates);
// 500 "已写入回执无法读取" when the stored receipt does not read.
Result<std::vector<model::Shot>> StoryboardReceiptShots(std::string_view receipt);
Result<std::vector<model::ProjectAssetCandidate>> CandidatesReceiptRows(std::string_view receipt);

}  // namespace zolvex::project
