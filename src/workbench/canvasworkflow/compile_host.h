// The compile port: everything the workflow compiler, the editor views and
// the rebuilding of a step's request need from the rest of the workspace
// (sealed secrets, the provider configuration, the managed service's
// credential, stored tasks, the model checks), behind one interface that
// the application fills through CompileHostConfig.
//
// The adapter adds no state and no policy: each method forwards to one
// function value of its record or runs one function of this file. It is
// built once and never changed, and every function value must be safe to
// call from several threads at once (HTTP handlers and the scheduler share
// it). Locking of templates and runs is the callers'.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/modelcatalog/admission/task_admission.h"
#include "providers/modelcatalog/task_input.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::canvasworkflow {

struct ManagedCredential {
  std::string api_key;
  std::string base_url;
};

// What the model check of a generation recipe's input leaves: the video
// quality (a model with one resolution pins it) and whether the input's
// "config" is an object.
struct TaskShape {
  std::string vquality;
  bool config_is_object = false;
};

class CompileHost {
 public:
  virtual ~CompileHost() = default;

  // Seals or opens a setting; a value without the sealed prefix opens to
  // itself. Also opens the recipe blob of a template or run.
  virtual Result<std::string> DecryptSetting(std::string_view sealed) const = 0;
  virtual Result<std::string> EncryptSetting(std::string_view text) const = 0;
  // Opens the sealed secrets inside a stored task input's JSON text.
  virtual Result<std::string> DecryptTaskInput(std::string_view input_json) const = 0;
  // Seals the secret members of a decoded task input in place.
  virtual Status ProtectTaskSecrets(boost::json::value& input) const = 0;
  // The effective local provider configuration.
  virtual Result<boost::json::object> ProviderConfig() const = 0;
  virtual bool LocalMode() const = 0;
  virtual Result<canvasworkflow::ManagedCredential> ManagedCredential() const = 0;
  // The credential reference written into requests that use the managed
  // service's own credential.
  virtual std::string ManagedCredentialRef() const = 0;
  virtual Status UpscaleAvailable(std::string_view model) const = 0;
  virtual Result<TaskShape> ValidateTaskShape(const boost::json::object& input) const = 0;
  // The user's task; the store's not-found error passes through.
  virtual Result<model::Task> SourceTask(std::string_view user_id,
                                         std::string_view task_id) const = 0;
  virtual const repository::Repository& Repository() const = 0;
  virtual int64_t OutputCount(std::string_view result_json, std::string_view task_type) const = 0;
  virtual bool ImageRetryBlocked(const model::Task& task) const = 0;
  // The image task's create request was accepted upstream, so a retry must
  // not send it again with other credentials.
  virtual Result<bool> ImageCreateAccepted(std::string_view user_id,
                                           std::string_view task_id) const = 0;
  virtual bool PersistedFailureBlocksRetry(std::string_view message, std::string_view stage,
                                           std::string_view code) const = 0;
};

// The application's side of the port. Every function value must be set.
struct CompileHostConfig {
  repository::Repository repo;
  std::string data_dir;
  bool local_mode = false;
  std::string managed_cred_ref;
  std::function<Result<std::string>(std::string_view)> decrypt_setting;
  std::function<Result<std::string>(std::string_view)> encrypt_setting;
  std::function<Result<std::string>(std::string_view)> decrypt_task_input;
  std::function<Status(boost::json::value&)> protect_task_secrets;
  std::function<Result<canvasworkflow::ManagedCredential>()> managed_credential;
  std::function<Status(std::string_view)> upscale_available;
  std::function<Result<modelcatalog::TaskInput>(std::string_view)> decode_shape;
  modelcatalog::ChannelModelLookup model_lookup;
  std::function<int64_t(std::string_view, std::string_view)> output_count;
  std::function<bool(const model::Task&)> image_retry_blocked;
  std::function<bool(std::string_view, std::string_view, std::string_view)> failure_blocks_retry;
};

// The adapter over a complete record; a record with an empty function
// value is refused, naming the first one, so no call fails later for want
// of it.
Result<std::shared_ptr<const CompileHost>> NewCompileHost(CompileHostConfig config);

// The effective provider configuration of a data folder. An unreadable
// configuration is the user's 400 "invalid_argument" (the cause is not
// shown: it may quote the file).
Result<boost::json::object> LoadProviderConfig(std::string_view data_dir);
// A single create receipt below 300 (or without a status) counts as
// accepted; none, or only refused ones, as not.
Result<bool> ImageCreateAccepted(const repository::Repository& repo, std::string_view user_id,
                                 std::string_view task_id);

}  // namespace zolvex::canvasworkflow
