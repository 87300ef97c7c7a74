// The memory of refused canvas binds of one succeeded task, kept in the
// task's recovery outcome as "zadavu_bind:" followed by compact JSON
// ({"version":4,"targets":[{"nodeId","outputIndex","reason","revision"}]}).
// A refusal bound to a canvas revision ("node_deleted",
// "node_task_mismatch") stays refused while the canvas keeps that
// revision; "node_mismatch" and "zadavu_mismatch" stay refused until the
// output no longer targets the node. Only version 4 is read: any other
// version, or damaged text, reads as no record, so the bind is tried again
// rather than refused on a guess.
//
// ZadavuBindPass carries the record through one recovery pass over one
// task; it is used by one thread at a time.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/task_records.h"
#include "tasks/task/canonical_output.h"

namespace zolvex::task {

inline constexpr int kCanvasBindRecoveryVersion = 4;

struct ZadavuBindRecoveryTarget {
  std::string node_id;
  int64_t output_index = 0;
  std::string reason;
  int64_t revision = 0;  // left out of the JSON when 0

  // A permanent refusal always; a revision-bound one while `revision` is
  // positive and the canvas still reads that revision without error.
  bool StillRefused(const std::function<Result<int64_t>()>& current_revision) const;
};

struct ZadavuBindRecovery {
  int version = kCanvasBindRecoveryVersion;
  std::vector<ZadavuBindRecoveryTarget> targets;

  const ZadavuBindRecoveryTarget* Target(std::string_view node_id, int64_t output_index) const;
  // A blank node id does nothing; a target of the same trimmed node and
  // index is overwritten, else one is appended.
  void Upsert(std::string_view node_id, int64_t output_index, std::string_view reason,
              int64_t revision);
  bool Remove(std::string_view node_id, int64_t output_index);
  bool Empty() const { return targets.empty(); }
  // The text to store; nullopt when there is no target.
  Result<std::optional<std::string>> Outcome() const;
};

// The record and true for a "zadavu_bind:" text of version 4; otherwise an
// empty record and false.
std::pair<ZadavuBindRecovery, bool> DecodeZadavuBindRecovery(
    const std::optional<std::string>& outcome);
Result<std::string> EncodeZadavuBindRecovery(ZadavuBindRecovery record);

// Whether the reason is one of the four the record remembers.
bool IsRememberedBindRefusal(std::string_view reason);
// The target to remember for a refusal, or nullopt: a revision-bound
// reason needs a positive "revision" under the details' "zadavuBinding"
// (an integer, a float truncated toward zero, or a number text).
std::optional<ZadavuBindRecoveryTarget> NewZadavuBindRefusal(std::string_view node_id,
                                                             int64_t output_index,
                                                             std::string_view reason,
                                                             const boost::json::object& details);

class ZadavuBindPass {
 public:
  // Marked dirty when the text is a "zadavu_bind:" record that cannot be
  // read, so the end of the pass replaces or clears it.
  explicit ZadavuBindPass(const std::optional<std::string>& outcome);

  // Marks the target seen; true when it is recorded and still refused.
  bool Skip(std::string_view node_id, int64_t output_index,
            const std::function<Result<int64_t>()>& current_revision);
  // False for a reason the record does not remember; otherwise true, and
  // the refusal is recorded when it can be.
  bool Refused(std::string_view node_id, int64_t output_index, std::string_view reason,
               const boost::json::object& details);
  // After a bind settled: forgets the target.
  void Settled(std::string_view node_id, int64_t output_index);

  struct Finished {
    std::optional<std::string> outcome;
    bool changed = false;
  };
  // Drops every target not seen in this pass.
  Result<Finished> Finish();

  const ZadavuBindRecovery& State() const { return state_; }

 private:
  ZadavuBindRecovery state_;
  std::set<std::string> seen_;
  bool dirty_ = false;
};

// The canvas nodes a task's outputs go to, first occurrence first; a
// canvas text task also binds output 0 to the node its input names.
struct ZadavuBindTarget {
  std::string node_id;
  int64_t output_index = 0;
};
std::vector<ZadavuBindTarget> ZadavuBindTargets(const std::vector<ZadavuBindingIntent>& intents,
                                                const model::Task& task);
struct MessageBindTarget {
  std::string conversation_id;
  std::string message_id;
  int64_t output_index = 0;
};
std::vector<MessageBindTarget> MessageBindTargets(const std::vector<ZadavuBindingIntent>& intents,
                                                  const model::Task& task);

// The canvases a task writes into (none for a task of a business project).
Result<std::vector<std::string>> TaskZadavuIDs(
    const std::vector<ZadavuBindingIntent>& intents,
    const std::function<Result<bool>(std::string_view project_id)>& is_business_project,
    const model::Task& task);

}  // namespace zolvex::task
