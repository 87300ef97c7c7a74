// RuntimeBinding puts the workspace's generation runtime into a call's
// Context: the ports every provider call shares (resources, limits,
// receipts, image submissions, managed media state, prompts,
// configuration, styles, probes), the call's metadata, the managed media
// client's maker and the provider transport's clock; for a claimed task
// also the task's stage, result delivery and reference upload progress
// ports, its provider analytics and, for a task a creation run admitted on
// a stored system channel, that channel's configuration resolution, which
// every later binding of the run keeps.
//
// Built once by the workspace and then only read; safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "providers/generation/runtime.h"
#include "providers/generation/types.h"
#include "store/model/task_records.h"

namespace zolvex::generation {

class RuntimeBinding {
 public:
  struct Deps {
    // The ports every binding shares; the per-call ones (stages, delivery,
    // download cache, reference progress, endpoints) stay empty.
    CallRuntime ports;
    // The configuration resolution of a task a creation run admitted on a
    // stored system channel, for the user and task of the call.
    std::function<std::shared_ptr<const ConfigPort>(std::string_view user_id,
                                                    std::string_view task_id)>
        admitted_config;
    // The claimed task's stage port, its result delivery progress port and
    // its reference upload progress port (cleared when the run ends).
    std::function<std::shared_ptr<const StagePort>(const model::Task&)> task_stages;
    std::function<std::shared_ptr<const DeliveryProgressPort>(std::string_view task_id)>
        task_delivery;
    std::function<std::shared_ptr<const ReferenceProgressPort>(std::string_view task_id)>
        task_references;
    // Where a task's provider download keeps its partial file, so a failed
    // attempt or a restart resumes it; empty, or an empty answer, keeps
    // none.
    std::function<std::string(std::string_view user_id, std::string_view task_id)>
        download_partial_path;
    // Puts the maker of the managed media client into a call's context.
    std::function<Context(const Context&)> bind_media_client;
    // What provider waits and signatures follow unless the caller named a
    // transport of its own; the system clock when null.
    const Clock* clock = nullptr;
  };

  explicit RuntimeBinding(Deps deps);

  // A child of ctx whose generation runtime is the workspace's. The stage,
  // delivery and reference progress ports and the endpoints of a runtime
  // already bound are kept; every other port is the shared one. With
  // replace, meta is the call metadata; otherwise it is merged into the
  // bound one (EnrichCallMeta).
  Context Apply(const Context& ctx, bool replace, const CallMeta& meta) const;
  // The task's call metadata, stored as the context's analytics metadata
  // and bound as the call metadata of the runtime (replacing any).
  Context WithTaskAnalytics(const Context& ctx, const model::Task& task) const;
  // The claimed task's generation runtime in the context: provider
  // analytics, then the task's stage, delivery and reference progress
  // ports. The cleanup runs on every way out.
  std::pair<Context, std::function<void()>> BindTask(const Context& ctx,
                                                     const model::Task& task) const;

 private:
  Deps deps_;
};

}  // namespace zolvex::generation
