/*
 * Puts the application's function values, the store and the provider configuration behind the
 * compile port. NewCompileHost checks the record once and moves it into an Adapter, whose methods
 * then call the function values without testing them. The two free functions at the end serve the
 * adapter and can also be called without one.
 */
#include "workbench/canvasworkflow/compile_host.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "providers/workspace/provider_config.h"
#include "store/repository/tasks/api_call_analytics.h"
#include "store/repository/tasks/task_completion.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;

// Built only by NewCompileHost. Calling an empty std::function throws, so the check made there is
// what lets these methods forward directly.
class Adapter final : public CompileHost {
 public:
  explicit Adapter(CompileHostConfig c) : c_(std::move(c)) {}

  Result<std::string> DecryptSetting(std::string_view sealed) const override {
    return c_.decrypt_setting(sealed);
  }
  Result<std::string> EncryptSetting(std::string_view text) const override {
    return c_.encrypt_setting(text);
  }
  Result<std::string> DecryptTaskInput(std::string_view input_json) const override {
    return c_.decrypt_task_input(input_json);
  }
  Status ProtectTaskSecrets(json::value& input) const override {
    return c_.protect_task_secrets(input);
  }
  // Loads through a new store object on each call; the adapter keeps no copy of the configuration.
  Result<json::object> ProviderConfig() const override { return LoadProviderConfig(c_.data_dir); }
  bool LocalMode() const override { return c_.local_mode; }
  // The return type is qualified because inside this class the plain name means the method.
  Result<canvasworkflow::ManagedCredential> ManagedCredential() const override {
    return c_.managed_credential();
  }
  std::string ManagedCredentialRef() const override { return c_.managed_cred_ref; }
  Status UpscaleAvailable(std::string_view model) const override {
    return c_.upscale_available(model);
  }
  // The decoder takes text, so the object is written out first. A refusal by the decoder or the
  // model check is returned as it is.
  Result<TaskShape> ValidateTaskShape(const json::object& input) const override {
    ZX_ASSIGN_OR_RETURN(modelcatalog::TaskInput task, c_.decode_shape(WriteJson(input)));
    // References without stored metadata are checked when the step runs.
    task.defer_reference_metadata = true;
    ZX_RETURN_IF_ERROR(modelcatalog::ValidateConfiguredTask(c_.model_lookup, task));
    // Looked up in the original input, because the decoded task has a config member whatever the
    // input held. With "config": "x" the result is false, not an error.
    const json::value* config = JsonFind(input, "config");
    return TaskShape{task.config.vquality, config != nullptr && config->is_object()};
  }
  Result<model::Task> SourceTask(std::string_view user_id,
                                 std::string_view task_id) const override {
    return repository::TaskForUser(c_.repo, user_id, task_id);
  }
  // The reference points into the adapter, so it must not outlive the host.
  const repository::Repository& Repository() const override { return c_.repo; }
  int64_t OutputCount(std::string_view result_json, std::string_view task_type) const override {
    return c_.output_count(result_json, task_type);
  }
  bool ImageRetryBlocked(const model::Task& task) const override {
    return c_.image_retry_blocked(task);
  }
  Result<bool> ImageCreateAccepted(std::string_view user_id,
                                   std::string_view task_id) const override {
    // Without the namespace the name would find this method, which hides the free function of
    // three parameters.
    return canvasworkflow::ImageCreateAccepted(c_.repo, user_id, task_id);
  }
  bool PersistedFailureBlocksRetry(std::string_view message, std::string_view stage,
                                   std::string_view code) const override {
    return c_.failure_blocks_retry(message, stage, code);
  }

 private:
  // Const, so calls from several threads read it without a lock.
  const CompileHostConfig c_;
};

}  // namespace

Result<std::shared_ptr<const CompileHost>> NewCompileHost(CompileHostConfig c) {
  // The order decides which name is reported when several are empty. A function value added to the
  // record needs a row here, or an empty one would only show when it is first called. The plain
  // data members are not checked.
  const std::pair<const char*, bool> required[] = {
      {"DecryptSetting", static_cast<bool>(c.decrypt_setting)},
      {"EncryptSetting", static_cast<bool>(c.encrypt_setting)},
      {"DecryptTaskInput", static_cast<bool>(c.decrypt_task_input)},
      {"ProtectTaskSecrets", static_cast<bool>(c.protect_task_secrets)},
      {"ManagedCredential", static_cast<bool>(c.managed_credential)},
      {"UpscaleAvailable", static_cast<bool>(c.upscale_available)},
      {"DecodeShape", static_cast<bool>(c.decode_shape)},
      {"ModelLookup", static_cast<bool>(c.model_lookup)},
      {"OutputCount", static_cast<bool>(c.output_count)},
      {"ImageRetryBlocked", static_cast<bool>(c.image_retry_blocked)},
      {"FailureBlocksRetry", static_cast<bool>(c.failure_blocks_retry)},
  };
  for (const auto& [name, set] : required) {
    if (!set) return Fail(fmt::format("compile host configuration lacks {}", name));
  }
  // The table above holds copies of the flags, not references into the record, so the record can
  // be moved now.
  return std::shared_ptr<const CompileHost>(std::make_shared<const Adapter>(std::move(c)));
}

Result<json::object> LoadProviderConfig(std::string_view data_dir) {
  // An error from opening the store passes through unchanged; only a failed load becomes the 400
  // below.
  ZX_ASSIGN_OR_RETURN(workspace::ProviderConfig store, workspace::ProviderConfig::New(data_dir));
  auto loaded = store.LoadEffectiveModelConfig();
  if (!loaded) {
    return Fail(NewAppError(400, "本地模型配置不可读，请在设置中恢复配置后再运行工作流"));
  }
  return std::move(loaded->effective.config);
}

Result<bool> ImageCreateAccepted(const repository::Repository& repo, std::string_view user_id,
                                 std::string_view task_id) {
  ZX_ASSIGN_OR_RETURN(std::optional<model::ApiCallLog> receipt,
                      repository::ImageCreateReceipt(repo, user_id, task_id));
  // A stored status of 0 is below 300 and so counts as accepted, while 300 itself does not. An
  // error from the store has already been returned above, so false always means a definite no.
  return receipt.has_value() && receipt->status_code < 300;
}

}  // namespace zolvex::canvasworkflow
