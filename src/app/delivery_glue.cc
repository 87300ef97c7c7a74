// The application's side of output delivery: the workspace's one deliverer
// over the repository, its media port, the delivery of a task that has just
// succeeded, and the recovery loop that delivers again whatever a crash, a
// failed store or a refused download left incomplete. A saved completion
// wakes the loop, so a result is delivered at once rather than at the next
// tick.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "app/service.h"
#include "asset/file_store.h"
#include "kernel/not_built.h"
#include "kernel/text.h"
#include "playback/mp4.h"
#include "resource/remote_import.h"
#include "taskdelivery/deliverer.h"
#include "taskdelivery/delivery_store.h"
#include "taskdelivery/inline_ingest.h"

namespace zolvex::app {
namespace {

constexpr Duration kDeliveryRecoveryPeriod = std::chrono::seconds(30);

// Stores an output the result names by address as a resource of the task's
// user, filed under the output's delivery identity ("<task id>:<index>"),
// so a repeated delivery finds the file already stored. Inline data URLs
// are decoded within the generated media limit; fetching provider links is
// not part of this program yet and answers NotBuilt, which the deliverer
// records as a failed attempt and retries after its back-off.
class GenerationDeliveryMedia final : public taskdelivery::Media {
 public:
  explicit GenerationDeliveryMedia(Service* service) : service_(service) {}

  zolvex::Result<model::Resource> PersistRemoteArtifact(std::string_view user_id,
                                                        std::string_view media_type,
                                                        std::string_view artifact_ref,
                                                        std::string_view identity) const override {
    const std::string user = Trim(user_id);
    const std::string ref = Trim(artifact_ref);
    const std::string key = Trim(identity);
    if (user.empty() || ref.empty() || key.empty()) {
      return Fail("generation artifact identity is incomplete");
    }
    if (!std::string_view(ref).starts_with("data:")) {
      return Fail(NotBuilt("生成结果下载"));
    }
    const std::string kind_hint = Trim(media_type);
    return service_->ResourceService().RecoverOwned(
        user, key, [&]() -> zolvex::Result<asset::RecoveredArtifact> {
          ZX_ASSIGN_OR_RETURN(taskdelivery::DecodedDataURL decoded,
                              taskdelivery::DecodeDataURLWithLimit(
                                  ref, [this] { return service_->GeneratedMediaMaxBytes(); }));
          asset::RecoveredArtifact a;
          a.mime_type = decoded.media_type;
          a.kind = asset::NormalizeKind(kind_hint, a.mime_type);
          a.file_name = "generated." + asset::ExtensionFromMimeType(a.mime_type);
          if (a.kind == "image") {
            std::tie(a.width, a.height) = resource::ImageDimensions(decoded.bytes);
          } else if (a.kind == "video") {
            const playback::VideoFacts facts = playback::ProbeGeneratedVideoMedia(decoded.bytes);
            a.width = facts.width;
            a.height = facts.height;
            a.duration_ms = facts.duration_ms;
          }
          a.size = static_cast<int64_t>(decoded.bytes.size());
          a.body = std::make_unique<asset::BytesBody>(std::move(decoded.bytes));
          return a;
        });
  }

 private:
  Service* service_;  // owns the deliverer that owns this port
};

}  // namespace

void Service::BuildDelivery() {
  // The stored input a finished delivery writes back is kept as it is: the
  // public projection of task inputs is not part of this program yet, and
  // an empty input would lose what the task was asked.
  auto store = std::make_shared<taskdelivery::RepoStore>(
      options_.repo ? *options_.repo : repository::Repository{},
      [](std::string_view input_json) -> zolvex::Result<std::string> {
        return std::string(input_json);
      });
  std::shared_ptr<const taskdelivery::Media> media;
  if (!options_.data_dir.empty()) media = std::make_shared<GenerationDeliveryMedia>(this);
  deliverer_ =
      std::make_shared<taskdelivery::Deliverer>(std::move(store), std::move(media), clock_);

  auto& recovery = options_.loops[static_cast<size_t>(LoopSlot::kDeliveryRecovery)];
  if (!recovery && options_.repo) {
    LoopSpec spec;
    spec.name = "generation delivery recovery";
    spec.run = [this](const Context& ctx, const LoopPassRunner& runner) {
      RunDeliveryRecovery(ctx, runner);
    };
    recovery = std::move(spec);
  }
  if (!options_.completion.prepare_result) {
    options_.completion.prepare_result = [this](const model::Task& task,
                                                std::string_view result_json) {
      return PrepareCompletionResult(task, result_json);
    };
  }
}

taskdelivery::Deliverer& Service::GenerationDeliverer() { return *deliverer_; }

Status Service::DeliverSucceededTask(const model::Task& task) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  Status delivered = GenerationDeliverer().Deliver(task);
  // The binding pass steps over outputs that are not ready yet; the slow
  // pass binds them once a later delivery stores them.
  if (Status bound = BindTaskOutputs(task.id); !bound) {
    WriteLog(fmt::format("generation canvas bind recovery paused: worker_id={} error={}",
                         worker_id_, bound.error().Text()));
  }
  return delivered;
}

Status Service::RecoverIncompleteGenerationDeliveries(int page_size) {
  if (!options_.repo) return Fail(WorkspaceNotInitialized());
  return GenerationDeliverer().RecoverIncomplete(page_size);
}

void Service::RunDeliveryRecovery(const Context& ctx, const LoopPassRunner& runner) {
  auto slow = [this] {
    if (Status st = RecoverIncompleteGenerationDeliveries(0); !st) {
      WriteLog(fmt::format("generation delivery recovery paused: worker_id={} error={}", worker_id_,
                           st.error().Text()));
    }
    if (Status st = RecoverPendingZadavuBindings(0); !st) {
      WriteLog(fmt::format("generation canvas bind recovery paused: worker_id={} error={}",
                           worker_id_, st.error().Text()));
    }
    if (Status st = RecoverPendingZadavuFailures(0); !st) {
      WriteLog(fmt::format("generation canvas failure writeback paused: worker_id={} error={}",
                           worker_id_, st.error().Text()));
    }
  };
  runner(slow);
  // The period is a ticker of its own: a wake-up adds a pass and leaves the
  // next tick where it was.
  TimePoint next = clock_->Now() + kDeliveryRecoveryPeriod;
  while (true) {
    switch (delivery_wakeup_.Wait(ctx, *clock_, next)) {
      case resource::WakeQueue::Event::kDone:
        return;
      case resource::WakeQueue::Event::kTime:
        next = clock_->Now() + kDeliveryRecoveryPeriod;
        break;
      case resource::WakeQueue::Event::kSignal:
        break;
    }
    runner(slow);
  }
}

}  // namespace zolvex::app
