/*
 * Decides whether a delivery belongs to the managed service by asking several stored sources in a
 * fixed order. The configuration in the task input comes first, then the sealed configuration of
 * the submission, then the channel of the latest route attempt, and last the query cipher saved
 * for that attempt. The first source that settles the matter returns, so changing the order
 * changes the answer for tasks whose sources disagree.
 */
#include "app/app/managed_delivery_artifact.h"

#include <boost/json.hpp>

#include "app/app/image_download_headers.h"
#include "base/kernel/text.h"
#include "providers/generation/managed.h"
#include "providers/generation/types.h"
#include "store/repository/catalogue/logical_model_store.h"
#include "store/repository/tasks/image_submission_store.h"
#include "store/repository/tasks/task_completion.h"

namespace zolvex::app {
namespace {

bool NamesManaged(const generation::Config& c) {
  return generation::IsManagedChannel(c.channel_id, c.credential_ref, c.base_url);
}

}  // namespace

Result<bool> ManagedDeliveryArtifact(
    const repository::Repository& repo,
    const std::function<Result<std::string>(std::string_view)>& decrypt_setting,
    std::string_view user_id, std::string_view delivery_key) {
  const size_t colon = delivery_key.find(':');
  if (colon == std::string_view::npos) return Fail("generation artifact identity is incomplete");
  const std::string task_id(delivery_key.substr(0, colon));
  auto task = repository::TaskForUser(repo, user_id, task_id);
  if (!task) {
    if (task.error().Is(repository::kErrNotFound)) return false;
    return Fail(task.error());
  }
  // A blank input is not decoded; the route attempt alone then decides.
  if (!Trim(task->input_json).empty()) {
    generation::Input input;
    ZX_RETURN_IF_ERROR(generation::DecodeInput(task->input_json, input));
    if (NamesManaged(input.config)) return true;
    ZX_ASSIGN_OR_RETURN(std::string sealed, StoredImageDeliveryCipher(task->input_json));
    // An input without a sealed configuration needs no decrypt port, so the port is checked inside
    // this branch.
    if (!Trim(sealed).empty()) {
      if (!decrypt_setting) return Fail("generation media adapter is not initialized");
      ZX_ASSIGN_OR_RETURN(std::string plain, decrypt_setting(sealed));
      generation::Config config;
      ZX_RETURN_IF_ERROR(generation::DecodeConfig(plain, config));
      if (NamesManaged(config)) return true;
      // A submission that names its own provider settles it.
      if (!Trim(config.base_url).empty() || !Trim(config.api_key).empty() ||
          !Trim(config.channel_id).empty()) {
        return false;
      }
    }
  }
  auto attempt = repository::LatestRouteAttempt(repo, task_id);
  // No readable attempt also means no attempt id with which to look up a submission.
  if (!attempt) return false;
  if (generation::IsManagedChannel(attempt->channel_id, "", "")) return true;
  auto submission = repository::ImageSubmission(repo, attempt->id, task_id, user_id);
  // The presence of a query cipher is enough, whatever channel the attempt names; it is not opened
  // here.
  return submission && !Trim(submission->query_cipher).empty();
}

}  // namespace zolvex::app
