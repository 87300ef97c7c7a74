// The durable state of a submission to the managed media service, as the
// managed media client asks it: whether this attempt's submission left
// already (Sent), the claim of its one send in the database before a byte
// leaves (Begin), and every answer of the service written into the task
// (Project: the job id, the stage while it is queued or running, the
// billing and usage states, the reconcile deadline and the settled quota).
//
// Each submission is the attempt's frozen image submission row. A send is
// claimed in one transaction that also proves the task is still running
// under this worker's lease, so of two workers holding one submission in
// turn at most one sends; every later path waits on the task reference
// instead of sending again.
//
// The older task endpoints have no query by key: their create is kept for
// its attempt before it first leaves and sent only as kept. No run sends it
// again on its own; only the user's resend (Service::ResendLegacyCreate)
// does, with the same bytes under the same key, which a service that
// honours keys answers with the job it already holds.
//
// Safe from any thread; it keeps no state of its own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "base/localcrypto/task_codec.h"
#include "providers/generation/json_map.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "tasks/mediaattempt/service.h"

namespace zolvex::mediaattempt {

inline constexpr char kStageConnectingUpstream[] = "正在连接上游";

class ManagedMediaPort final : public generation::MediaStatePort,
                               public generation::MediaProjectionPort {
 public:
  // `attempts` outlives the port; `repo` is the attempts' workspace.
  // `secrets` seals the kept creates of the older endpoints.
  ManagedMediaPort(const Service* attempts, repository::Repository repo, Logger log,
                   localcrypto::TaskCodec secrets = {})
      : attempts_(attempts),
        repo_(std::move(repo)),
        log_(std::move(log)),
        secrets_(std::move(secrets)) {}

  // True: do not send, wait on the task reference. False without error:
  // the send is claimed and `request`, its body now the frozen bytes, may
  // go.
  zolvex::Result<bool> Begin(const Context& ctx, outbound::HttpRequest& request) const override;
  zolvex::Result<bool> Sent(const Context& ctx) const override;
  // The create is kept sealed with its path and key in one row of the
  // attempt; a kept one under another path or key sends nothing.
  zolvex::Result<std::string> KeepLegacyCreate(const Context& ctx, std::string_view path,
                                               std::string_view key,
                                               std::string body) const override;
  zolvex::Result<bool> LegacyCreateKept(const Context& ctx) const override;
  // Failed writes are logged or ignored: an answer is never refused here.
  void Project(const Context& ctx, const generation::JsonMap& task) const override;
  const generation::MediaProjectionPort* Projection() const override { return this; }

 private:
  const Service* attempts_;
  repository::Repository repo_;
  Logger log_;
  localcrypto::TaskCodec secrets_;
};

// The stage of an active managed job of `media_type` for `task`.
std::string ManagedMediaActiveStage(std::string_view media_type, const model::Task& task);

}  // namespace zolvex::mediaattempt
