// Deliverer turns the outputs of a succeeded task into rows of the asset
// library: for every canonical output a stored resource, an asset, its
// version and representation, and a "generation_output" result row that
// keeps the output with its delivery outcome. Every row has a stable id
// derived from the task id and the output index, and every insert keeps an
// existing row, so a delivery interrupted by a crash, a restart or a failed
// download is simply run again until each output has a terminal outcome;
// then the task's delivery is settled.
//
// One task's outputs are committed in one transaction. Remote artifacts are
// downloaded before it, outside it, through the optional Media port;
// without one, outputs that are still remote are recorded as
// "persist_failed" for a later pass.
//
// Threading contract: Deliver may run for the same task at once from the
// terminal writer, canvas-binding recovery and the recovery loop; no lock
// serialises it (the transaction, the stable ids and the single database
// connection do). The mutex guards only the recovery page cursor, and only
// the slow recovery job calls RecoverIncomplete.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"
#include "tasks/taskdelivery/delivery_store.h"

namespace zolvex::taskdelivery {

// Resource errors of an output; each becomes its materialization code.
inline const Error kErrGenerationResourceMissing = Error::New("generation resource missing");
inline const Error kErrGenerationResourceNotReady = Error::New("generation resource is not ready");
inline const Error kErrGenerationResourceForeign =
    Error::New("generation resource belongs to another user");
inline const Error kErrPersistReturnedEmpty =
    Error::New("generation artifact persist returned empty resource");
// What the Media port's error reaches when the link answered a web page or
// text where the medium was due (a sign-in or error page in its place);
// the error's own text says so to the user.
inline const Error kErrArtifactNotMedia = Error::New("generation artifact link answered a page");

// The retried code of an output whose link answered a page on the last
// attempt. A page is not a passing fault of the network: the next attempt
// that meets one again settles the output for good as
// "unsupported_result_shape", with the error's text as the task's stage.
inline constexpr std::string_view kMaterializationResultNotMedia = "result_not_media";

// Stores a remote or data-URL artifact as a resource of the user. The same
// identity ("<task id>:<output index>") always yields the same resource, so
// a download repeated after a crash stores no second file.
class Media {
 public:
  virtual ~Media() = default;
  virtual Result<model::Resource> PersistRemoteArtifact(std::string_view user_id,
                                                        std::string_view media_type,
                                                        std::string_view artifact_ref,
                                                        std::string_view identity) const = 0;
};

// Stored outputs of several tasks: decoded ones, and the decoding error of
// each task whose rows did not decode (such a task has no outputs entry).
struct StoredOutputs {
  std::map<std::string, std::vector<task::CanonicalOutput>> outputs;
  std::map<std::string, Error> errors;
};

// One task's part of a load of stored outputs: its outputs (none when the
// load or the task's own outputs failed) and that failure, if any. The
// outputs point into `stored`, or at an empty list that lives as long as
// the program.
struct TaskStoredOutputs {
  const std::vector<task::CanonicalOutput>* outputs = nullptr;
  std::optional<Error> error;
};
TaskStoredOutputs StoredOutputsOf(const Result<StoredOutputs>& stored, std::string_view task_id);

class Deliverer {
 public:
  // Without a store the deliverer does nothing. The real clock when null.
  Deliverer(std::shared_ptr<const Store> store, std::shared_ptr<const Media> media,
            const Clock* clock = nullptr);

  // Delivers every output of a succeeded task; a task that is not
  // succeeded, or whose delivery is paused, is left alone without error.
  // A failed download does not stop the other outputs: it is recorded as
  // "persist_failed" in the same commit and returned. A link that answers
  // a page twice in a row is settled without an asset (see
  // kMaterializationResultNotMedia) and no longer returned as an error.
  Status Deliver(const model::Task& task) const;
  // One page of the recovery pass (64 tasks when page_size <= 0); the next
  // call goes on after the last full page, and after the end starts over.
  // Each task's error is joined as "task <id>: <error>".
  Status RecoverIncomplete(int page_size);

  // The task's stored outputs, decoded.
  Result<std::vector<task::CanonicalOutput>> LoadedOutputs(std::string_view task_id) const;
  Result<StoredOutputs> LoadedOutputsForTasks(const std::vector<std::string>& task_ids) const;

 private:
  void MarkSettled(const model::Task& task) const;
  void RecordAttemptFailure(const Error& err, const model::Task& task) const;

  std::shared_ptr<const Store> store_;
  std::shared_ptr<const Media> media_;
  const Clock* clock_;
  std::mutex mu_;
  std::string after_id_;  // guarded by mu_
};

// Groups result rows by task id in their order and decodes each group.
StoredOutputs DecodeStoredOutputsByTask(std::vector<model::Result> rows);
// The task view's copy of outputs; an empty binding is left out.
std::vector<model::TaskOutput> ModelTaskOutputs(const std::vector<task::CanonicalOutput>& outputs);

}  // namespace zolvex::taskdelivery
