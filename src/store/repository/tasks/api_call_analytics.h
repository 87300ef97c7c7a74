// Read-only questions about the provider call log (`api_call_logs`): the
// latest usable provider request id of a task, whether a task has any call
// logged, the single create receipt of an image task, and the create row a
// later poll or download call of a video job belongs to.
//
// Threading contract. Free functions over a Repository; each is one or two
// plain reads on its handle. Safe from any thread as the Repository is.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Several create receipts of one image, at least one of which may have been
// accepted: generating it again could be charged twice.
inline const Error kErrImageCreateReceiptAmbiguous =
    Error::New("图片包含多条已接受或结果未知的创建回执，不能重新生成");

// The newest non-blank provider request id of the task's calls, leaving out
// failed create calls, trimmed; kErrNotFound when there is none.
zolvex::Result<std::string> LatestProviderRequestIDForTask(const Repository& repo,
                                                           std::string_view task_id);
// A blank task id is false without a statement.
zolvex::Result<bool> HasAPICallLogForTask(const Repository& repo, std::string_view task_id);
// The one create receipt of the user's image task; absent when there is none
// or every one of several was refused; kErrImageCreateReceiptAmbiguous when
// several exist and one may have been accepted.
zolvex::Result<std::optional<model::ApiCallLog>> ImageCreateReceipt(const Repository& repo,
                                                                    std::string_view user_id,
                                                                    std::string_view task_id);
// The newest video create row of the entry's task, or without a task the
// one of the same user, channel and provider request id; kErrNotFound when
// there is none.
zolvex::Result<std::optional<model::ApiCallLog>> VideoAPICallRoot(const Repository& repo,
                                                                  const model::ApiCallLog& entry);

}  // namespace zolvex::repository
