// The shapes in which tasks leave the backend, and how a stored row becomes
// one. A single task goes out as a model::Task prepared by TaskForOutput, a
// list as Summary rows from SummaryForOutput. Neither carries what a client
// must not see: the stored input is cut to its public part (never a
// credential, sealed or clear), internal routing ids are cleared, a stored
// provider text is shown only beside its stored code (else the classified
// user message), and the failure diagnostics are the sanitised copy.
//
// The delivery projection later fills the outcome, result state, outputs
// and progress of both shapes; here they stay empty.
//
// CompletionInputJSON is the public input saved with a completed task in
// place of its stored input; for a canvas image whose results are still
// remote links it keeps the channel's download configuration sealed under
// the workspace key as "imageDeliveryCipher", which only the backend opens.
//
// Presentation never fails: unreadable JSON gives empty parts. Pure
// functions and plain values; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::task {

// The stage a corrected image parameter failure shows.
inline constexpr std::string_view kStageGenerationFailed = "生成失败";
// Prompts of a summary are cut to this many characters, then "...".
inline constexpr int64_t kSummaryPromptChars = 500;

// Where a task came from, for the front end. JSON: every key is left out
// when empty.
struct ClientContext {
  std::string node_id{};            // "nodeId"
  std::string source{};             // "source"
  std::string scene_id{};           // "sceneId"
  std::string conversation_id{};    // "conversationId"
  std::string message_id{};         // "messageId"
  int64_t batch_index = 0;          // "batchIndex"
  int64_t batch_count = 0;          // "batchCount"
  std::string domain_project_id{};  // "domainProjectId"
  std::string chapter_id{};         // "chapterId"
  std::string chapter_operation{};  // "chapterOperation": "characters" or "storyboard"
  std::string shot_id{};            // "shotId"
  std::string workflow_step_id{};   // "workflowStepId"
  std::string artifact_type{};      // "artifactType"

  bool operator==(const ClientContext&) const = default;
};

// One row of a task list. JSON keys are the lowerCamelCase member names;
// "type", "status", "stage", "progress", "prompt", "attempts",
// "startedAt" and "completedAt" (null when unset), "createdAt" and
// "updatedAt" are always written, the rest only when not empty.
struct Summary {
  std::string id{};
  std::string project_id{};
  std::string type{};
  std::string status{};
  std::string stage{};
  int progress = 0;
  std::string prompt{};
  std::string operation{};
  std::string provider{};
  std::string model{};
  std::string provider_request_id{};
  std::string provider_cancel_status{};
  std::string provider_cancel_error{};
  int provider_cancel_attempts = 0;
  std::optional<TimePoint> provider_cancel_requested_at{};
  std::optional<TimePoint> provider_cancelled_at{};
  std::string error{};
  std::string error_code{};
  std::optional<model::TaskFailureDiagnostics> failure_diagnostics{};
  std::string preview_url{};
  std::string preview_kind{};  // "image" or "video"
  std::string preview_poster_url{};
  int attempts = 0;
  std::optional<TimePoint> started_at{};
  std::optional<TimePoint> completed_at{};
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<ClientContext> client_context{};
  // Filled by the delivery projection.
  std::optional<model::TaskOutcome> outcome{};
  std::string result_state{};
  std::vector<CanonicalOutput> outputs{};
  std::optional<model::TaskDeliveryProgress> delivery{};
  std::optional<model::TaskReferenceProgress> reference_progress{};
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const ClientContext& context);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const Summary& summary);
// The list as a JSON array, appended to `out` without building its value
// first: the same text as WriteJson(value_from(summaries)) with sorted
// keys, which is how the answer's envelope writes it.
void AppendSummariesJson(std::string& out, const std::vector<Summary>& summaries);

// The list row of a stored task (after CorrectPersistedVODParameterFailure).
// On the user's own channel (OwnChannelInput of the stored input with
// `managed_origin`) the error reads OwnChannelFailureMessage.
Summary SummaryForOutput(const model::Task& task, std::string_view managed_origin = "");
// What a summary's view reads of the stored input and result that the
// delivery projection reads too: a list hands them on so that neither text
// is parsed twice a row. Equal to TargetBindingFromInput of the input and
// InspectResultJSON of the result.
struct SummaryReads {
  TargetBinding binding;
  ResultInspection inspection;
};
// The same, filling `reads` (when given) from the parses the view makes.
Summary SummaryForOutput(const model::Task& task, std::string_view managed_origin,
                         SummaryReads* reads);
// What a list entry shows of its task's delivery, as the delivery
// projection gives it: the members AttachTaskSummaryDeliveries fills in a
// summary (`outcome`, `outputs` and `delivery` may be null).
struct EntryDelivery {
  const model::TaskOutcome* outcome = nullptr;
  std::string_view result_state;
  const std::vector<CanonicalOutput>* outputs = nullptr;
  // The stage the projection shows for the row.
  std::string_view stage;
  const model::TaskDeliveryProgress* delivery = nullptr;
};

// The list entry of a stored row, written straight into the list's text:
// Append gives the text AppendSummariesJson gives for the row's
// SummaryForOutput once its delivery is filled in as `EntryDelivery` says,
// without that summary being made. Inspection and Binding are what the
// entry's reads give SummaryReads, for the projection.
//
// An entry holds views of what this thread keeps of its row's input and
// result, and of `row` itself: it is made, read and written before the
// next entry is made on the same thread, and `row` outlives it.
class ListEntry {
 public:
  ListEntry(const model::Task& row, std::string_view managed_origin);
  ~ListEntry();
  ListEntry(const ListEntry&) = delete;
  ListEntry& operator=(const ListEntry&) = delete;

  const ResultInspection& Inspection() const;
  const TargetBinding& Binding() const;
  void Append(std::string& out, const EntryDelivery& delivery) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};
// The members of a summary, sorted by key, as AppendSummariesJson writes
// each of its list.
void AppendSummaryJson(std::string& out, const Summary& summary);

// A copy of the stored task fit for a client: corrected, its diagnostics
// sanitised, its input replaced by PublicTaskInputJSON, its revision, route
// and channel model ids cleared, its error and code from
// PersistedFailureView (OwnChannelFailureMessage on the user's own
// channel). `managed_origin` is the managed service's origin
// (generation::ManagedAccount::Origin), whose host marks an input that runs
// on that service.
model::Task TaskForOutput(model::Task task, std::string_view managed_origin);

// Advice shown in place of asking support on a channel of the user's own:
// only its provider's console knows whether the request made a job or a
// charge.
inline constexpr std::string_view kOwnChannelAdvice =
    "请到该模型服务商的控制台查看这次请求是否已生成结果或产生费用";

// True when the stored input names a channel of the user's own: a "config"
// with an address that is not the managed service's host and no managed
// credential reference. A catalogue channel, an input without an address,
// or one that cannot be read is not known as the user's own.
bool OwnChannelInput(std::string_view input_json, std::string_view managed_origin);

// The message with every sentence (up to "。") that sends the user to
// support replaced by kOwnChannelAdvice, given once.
std::string OwnChannelFailureMessage(std::string_view message);

// The public subset of a task input as compact JSON with sorted keys, or ""
// when nothing public is left (blank or unreadable input included):
// "mode", "metadata", "workflowStepId", "domainProjectId", "assetVersionId",
// "resourceId", "mediaType" and "role" as stored, and for a "video" input a
// "videoParameters" summary. Inside the copied values every member whose
// name is a credential name ("apiKey", "secretKey", "Authorization", ...),
// every "headers" member and every sealed ("enc:v1:") string is left out.
std::string PublicTaskInputJSON(std::string_view input_json, std::string_view managed_origin);

// Opens a task's stored input (its sealed values opened).
using OpenInputFunc = std::function<Result<std::string>(std::string_view stored_input)>;
// Seals a secret text under the workspace key.
using SealFunc = std::function<Result<std::string>(std::string_view plaintext)>;
// The input JSON stored with a completed task. Errors: a canvas image
// result that does not decode, an input that cannot be opened or decoded, a
// seal that fails.
Result<std::string> CompletionInputJSON(std::string_view result_json, const OpenInputFunc& open,
                                        const SealFunc& seal, const model::Task& task,
                                        std::string_view managed_origin);

// The message and the code a client is shown for a stored failure.
struct FailureView {
  std::string message;
  std::string code;
  bool operator==(const FailureView&) const = default;
};
FailureView PersistedFailureView(std::string_view error_text, std::string_view stage,
                                 std::string_view error_code);
// The classified user message of a stored error text; "" for a blank one.
std::string SafePersistedFailureMessage(std::string_view error_text, std::string_view stage);
// Some image failures were stored as uncertain submissions although the
// provider had answered with a definite parameter error ("vod_image_invalid_
// params" or "vod_image_invalid_media" on a single dispatched 400); the
// returned copy shows them as the failures they were. Nothing is stored.
model::Task CorrectPersistedVODParameterFailure(model::Task task);

// Where the task came from, from the input's "metadata"; nullopt when the
// input or its metadata does not decode, or nothing is known.
std::optional<ClientContext> ClientContextFromInput(std::string_view input_json);

struct MediaPreview {
  std::string url;
  std::string kind;  // "image" or "video"; "" without a preview
  std::string poster_url;
  bool operator==(const MediaPreview&) const = default;
};
// The first previewable address of a result (an http(s) link or a local
// resource file URL, never a data URL) and its poster; an image preview is
// its own poster when the result names none.
MediaPreview MediaPreviewWithPoster(std::string_view result_json, std::string_view task_type);

}  // namespace zolvex::task
