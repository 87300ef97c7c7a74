// The three ports through which the media attempt service reaches the rest
// of the application: the provider connections (channels, the local model
// configuration, the managed account), the generation runtime (contexts
// that carry the runtime, receipts and the background worker) and the
// completion of a recovered task. The application service implements them;
// tests give small ones of their own.
//
// Implementations must be safe for concurrent use: every task run and the
// recovery passes call them at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"
#include "store/model/workspace_records.h"

namespace zolvex::mediaattempt {

struct ManagedCredential {
  std::string api_key;
  std::string base_url;
  std::string account_id;
  std::string token_id;
};

class Connections {
 public:
  virtual ~Connections() = default;
  // A channel configured in the database with its API key opened; the
  // store's not-found error when there is none.
  virtual zolvex::Result<model::ModelChannel> SystemChannel(std::string_view channel_id) const = 0;
  // The raw content of the local provider configuration file.
  virtual zolvex::Result<std::string> ReadLocalModelConfig() const = 0;
  virtual bool HasManagedCredential() const = 0;
  // Its errors are AppErrors.
  virtual zolvex::Result<ManagedCredential> LookupManagedCredential() const = 0;
  virtual zolvex::Result<generation::Config> ResolveProviderConfig(
      const generation::Config& config) const = 0;
};

class RuntimePort {
 public:
  virtual ~RuntimePort() = default;
  // A context carrying the generation runtime with exactly this metadata.
  virtual Context Bind(const Context& ctx, const generation::CallMeta& meta) const = 0;
  // A context carrying the task's call metadata.
  virtual Context ForTask(const Context& ctx, const model::Task& task) const = 0;
  // A context whose runtime records every provider call in the call log.
  virtual Context Receipts(const Context& ctx) const = 0;
  // Runs the job on the background worker; false when the worker refuses.
  virtual bool Go(std::function<void()> job) const = 0;
  virtual bool HasAccounting() const = 0;
  virtual bool IsDraining() const = 0;
  // The context comes from a user's own recovery request (the task recover
  // route), the only caller that may have a lost managed submission sent
  // again.
  virtual bool ManualRecovery(const Context&) const { return false; }
};

class Completion {
 public:
  virtual ~Completion() = default;
  // Stores the task's successful completion within the storage quota and
  // wakes the delivery recovery.
  virtual Status Save(model::Task& task, std::string_view result_json,
                      std::string_view canvas_ops_json, bool has_canvas_ops) const = 0;
};

}  // namespace zolvex::mediaattempt
