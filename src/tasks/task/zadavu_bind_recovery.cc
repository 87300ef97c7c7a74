/*
 * Works out where a task's outputs belong and remembers which canvas nodes refused them. The
 * refusals live as prefixed, versioned JSON in the task's recovery outcome. A ZadavuBindPass
 * decodes that text once, is asked about each target through Skip, is told the result through
 * Settled or Refused, and returns the new text from Finish, which must come last. The free
 * functions at the end derive node targets, message targets and canvas ids from the intents and
 * the task's input.
 */
#include "tasks/task/zadavu_bind_recovery.h"

#include <boost/json.hpp>
#include <cmath>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "tasks/task/output_placement.h"

namespace zolvex::task {
namespace {

namespace json = boost::json;

constexpr std::string_view kPrefix = model::kRecoveryOutcomeCanvasBindPrefix;

// These refusals hold only while the canvas stays at the revision where they were seen; a change
// to the canvas may lift them.
bool IsRevisionBound(std::string_view reason) {
  return reason == model::kTaskEffectReasonNodeDeleted ||
         reason == model::kTaskEffectReasonNodeTaskMismatch;
}
// These are remembered with revision 0 and hold whatever the canvas revision is.
bool IsPermanent(std::string_view reason) {
  return reason == "node_mismatch" || reason == "zadavu_mismatch";
}

// The NUL keeps id and index apart: without it, node "a" with index 11 and node "a1" with index 1
// would both read "a11".
std::string TargetKey(std::string_view node_id, int64_t output_index) {
  std::string key = Trim(node_id);
  key.push_back('\0');
  key += std::to_string(output_index);
  return key;
}

// Gives 0, which callers treat as no revision, for anything that is not a usable number. A
// fraction is cut, so 12.9 becomes 12. The 9.2e18 bound lies just below the int64 maximum, because
// casting a double outside the int64 range is undefined.
int64_t RevisionOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    return v.get_uint64() > static_cast<uint64_t>(INT64_MAX) ? 0
                                                             : static_cast<int64_t>(v.get_uint64());
  }
  if (v.is_double()) {
    const double d = std::trunc(v.get_double());
    return std::isfinite(d) && std::abs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  return 0;
}

// The top level wins over the metadata, but a blank or non-string value there falls through. An
// input of {"metadata":{"nodeId":"n1"}} gives "n1" for nodeId.
std::string InputString(const json::object& top, const json::object* meta, std::string_view key) {
  std::string value;
  if (const json::value* v = top.if_contains(key); v && v->is_string()) {
    value = Trim(v->get_string());
  }
  if (value.empty() && meta != nullptr) {
    if (const json::value* v = meta->if_contains(key); v && v->is_string()) {
      value = Trim(v->get_string());
    }
  }
  return value;
}

bool HasStringEntries(const json::object* o) {
  if (o == nullptr) return false;
  const json::value* v = o->if_contains("outputNodeIds");
  if (v == nullptr || !v->is_array()) return false;
  for (const json::value& e : v->get_array()) {
    if (e.is_string() && !Trim(e.get_string()).empty()) return true;
  }
  return false;
}

}  // namespace

// Decides whether a bind can be skipped. Refusals not tied to a revision stand without a lookup.
// For the others, doubt favours another try: no stored revision, no reader or a failed read all
// give false. A refusal seen at 12 stands at 12 and is lifted at 13.
bool ZadavuBindRecoveryTarget::StillRefused(
    const std::function<Result<int64_t>()>& current_revision) const {
  if (!IsRevisionBound(reason)) return true;
  if (revision <= 0 || !current_revision) return false;
  Result<int64_t> now = current_revision();
  return now && *now == revision;
}

// The pointer leads into targets, so it must not be used after an Upsert or Remove.
const ZadavuBindRecoveryTarget* ZadavuBindRecovery::Target(std::string_view node_id,
                                                           int64_t output_index) const {
  const std::string node = Trim(node_id);
  for (const ZadavuBindRecoveryTarget& t : targets) {
    if (t.node_id == node && t.output_index == output_index) return &t;
  }
  return nullptr;
}

// Overwrites a matching entry in place, so a repeated refusal updates its reason and revision
// instead of adding a second entry.
void ZadavuBindRecovery::Upsert(std::string_view node_id, int64_t output_index,
                                std::string_view reason, int64_t revision) {
  const std::string node = Trim(node_id);
  if (node.empty()) return;
  for (ZadavuBindRecoveryTarget& t : targets) {
    if (Trim(t.node_id) == node && t.output_index == output_index) {
      t.reason = std::string(reason);
      t.revision = revision;
      return;
    }
  }
  targets.push_back({node, output_index, std::string(reason), revision});
}

// Returns right after the erase, which invalidates the iterator. The result lets Settled mark the
// record dirty only when an entry really went.
bool ZadavuBindRecovery::Remove(std::string_view node_id, int64_t output_index) {
  const std::string node = Trim(node_id);
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    if (Trim(it->node_id) == node && it->output_index == output_index) {
      targets.erase(it);
      return true;
    }
  }
  return false;
}

Result<std::optional<std::string>> ZadavuBindRecovery::Outcome() const {
  if (Empty()) return std::optional<std::string>();
  ZX_ASSIGN_OR_RETURN(std::string text, EncodeZadavuBindRecovery(*this));
  return std::optional<std::string>(std::move(text));
}

// The flag is false when the text is absent, has another prefix, is not valid JSON or has another
// version. One malformed entry rejects the whole record, so a partly read list is not returned.
std::pair<ZadavuBindRecovery, bool> DecodeZadavuBindRecovery(
    const std::optional<std::string>& outcome) {
  if (!outcome || !std::string_view(*outcome).starts_with(kPrefix)) return {{}, false};
  auto doc = ParseJsonObject(std::string_view(*outcome).substr(kPrefix.size()));
  if (!doc) return {{}, false};
  const json::value* version = doc->if_contains("version");
  if (version == nullptr || !version->is_int64() ||
      version->get_int64() != kCanvasBindRecoveryVersion) {
    return {{}, false};
  }
  ZadavuBindRecovery record;
  if (const json::value* list = doc->if_contains("targets"); list && !list->is_null()) {
    if (!list->is_array()) return {{}, false};
    for (const json::value& entry : list->get_array()) {
      if (!entry.is_object()) return {{}, false};
      const json::object& o = entry.get_object();
      ZadavuBindRecoveryTarget t;
      const json::value* node = o.if_contains("nodeId");
      const json::value* index = o.if_contains("outputIndex");
      const json::value* reason = o.if_contains("reason");
      const json::value* revision = o.if_contains("revision");
      // A field may be absent and then keeps its default, but one of the wrong type is an error.
      // Encoding relies on this when it leaves out a zero revision.
      if ((node && !node->is_string()) || (index && !index->is_int64()) ||
          (reason && !reason->is_string()) || (revision && !revision->is_int64())) {
        return {{}, false};
      }
      if (node) t.node_id = Trim(node->get_string());
      if (index) t.output_index = index->get_int64();
      if (reason) t.reason = std::string(reason->get_string());
      if (revision) t.revision = revision->get_int64();
      record.targets.push_back(std::move(t));
    }
  }
  return {std::move(record), true};
}

Result<std::string> EncodeZadavuBindRecovery(ZadavuBindRecovery record) {
  json::array targets;
  for (const ZadavuBindRecoveryTarget& t : record.targets) {
    json::object o;
    o["nodeId"] = Trim(t.node_id);
    o["outputIndex"] = t.output_index;
    o["reason"] = t.reason;
    if (t.revision != 0) o["revision"] = t.revision;
    targets.push_back(std::move(o));
  }
  json::object doc;
  doc["version"] = kCanvasBindRecoveryVersion;
  doc["targets"] = std::move(targets);
  return std::string(kPrefix) + WriteJson(doc);
}

bool IsRememberedBindRefusal(std::string_view reason) {
  return IsRevisionBound(reason) || IsPermanent(reason);
}

// Builds the entry to remember, or nullopt when there is nothing to wait for. With details
// {"zadavuBinding":{"revision":12}}, node_deleted gives an entry at 12; without a positive
// revision it gives none. A permanent reason ignores the details.
std::optional<ZadavuBindRecoveryTarget> NewZadavuBindRefusal(std::string_view node_id,
                                                             int64_t output_index,
                                                             std::string_view reason,
                                                             const json::object& details) {
  if (IsPermanent(reason)) {
    return ZadavuBindRecoveryTarget{std::string(node_id), output_index, std::string(reason), 0};
  }
  if (!IsRevisionBound(reason)) return std::nullopt;
  int64_t revision = 0;
  if (const json::value* binding = details.if_contains("zadavuBinding");
      binding && binding->is_object()) {
    if (const json::value* r = binding->get_object().if_contains("revision")) {
      revision = RevisionOf(*r);
    }
  }
  if (revision <= 0) return std::nullopt;
  return ZadavuBindRecoveryTarget{std::string(node_id), output_index, std::string(reason),
                                  revision};
}

ZadavuBindPass::ZadavuBindPass(const std::optional<std::string>& outcome) {
  auto [record, ok] = DecodeZadavuBindRecovery(outcome);
  state_ = std::move(record);
  // Text with the canvas prefix that cannot be decoded makes the pass dirty from the start, so
  // Finish replaces or clears it. An outcome with another prefix does not.
  dirty_ = !ok && outcome && std::string_view(*outcome).starts_with(kPrefix);
}

bool ZadavuBindPass::Skip(std::string_view node_id, int64_t output_index,
                          const std::function<Result<int64_t>()>& current_revision) {
  // Noted before the lookup, so that a refusal that still stands survives Finish.
  seen_.insert(TargetKey(node_id, output_index));
  const ZadavuBindRecoveryTarget* t = state_.Target(node_id, output_index);
  return t != nullptr && t->StillRefused(current_revision);
}

bool ZadavuBindPass::Refused(std::string_view node_id, int64_t output_index,
                             std::string_view reason, const json::object& details) {
  if (!IsRememberedBindRefusal(reason)) return false;
  if (auto t = NewZadavuBindRefusal(node_id, output_index, reason, details)) {
    state_.Upsert(t->node_id, t->output_index, t->reason, t->revision);
    dirty_ = true;
  }
  // True even if no entry was stored: the caller learns that the reason is a known refusal, not
  // that it will be skipped next time.
  return true;
}

void ZadavuBindPass::Settled(std::string_view node_id, int64_t output_index) {
  if (state_.Remove(node_id, output_index)) dirty_ = true;
}

Result<ZadavuBindPass::Finished> ZadavuBindPass::Finish() {
  // Drops refusals of targets that Skip was not asked about in this pass, such as nodes the task
  // no longer points to.
  std::erase_if(state_.targets, [&](const ZadavuBindRecoveryTarget& t) {
    const bool drop = !seen_.contains(TargetKey(t.node_id, t.output_index));
    dirty_ = dirty_ || drop;
    return drop;
  });
  if (!dirty_) return Finished{};
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> outcome, state_.Outcome());
  return Finished{std::move(outcome), true};
}

std::vector<ZadavuBindTarget> ZadavuBindTargets(const std::vector<ZadavuBindingIntent>& intents,
                                                const model::Task& task) {
  std::vector<ZadavuBindTarget> out;
  std::set<std::string> seen;
  // Trims before building the key, so one node and index pair yields one target however often it
  // is named. The first mention sets the order.
  auto add = [&](std::string node, int64_t index) {
    node = Trim(node);
    if (node.empty() || !seen.insert(TargetKey(node, index)).second) return;
    out.push_back({std::move(node), index});
  };
  for (const ZadavuBindingIntent& intent : intents) {
    if (!intent.target_binding) continue;
    add(ZadavuBindNodeID(intent.output_index, intent.target_binding->node_id, task),
        intent.output_index);
  }
  const std::string type = Trim(task.type);
  // For these types the node comes straight from the input, at index 0, so a text task naming n1
  // gets a target even without intents.
  if (type == model::kTaskTypeCanvasText || type == "text_replay") {
    add(TargetBindingFromInput(task.input_json).node_id, 0);
  }
  return out;
}

std::vector<MessageBindTarget> MessageBindTargets(const std::vector<ZadavuBindingIntent>& intents,
                                                  const model::Task& task) {
  std::vector<MessageBindTarget> out;
  std::set<std::string> seen;
  auto add = [&](std::string_view conversation, std::string_view message, int64_t index) {
    MessageBindTarget t{Trim(conversation), Trim(message), index};
    // A message target needs both ids; half a pair is dropped silently.
    if (t.conversation_id.empty() || t.message_id.empty()) return;
    std::string key = t.conversation_id + '\0' + t.message_id + '\0' + std::to_string(index);
    if (!seen.insert(std::move(key)).second) return;
    out.push_back(std::move(t));
  };
  for (const ZadavuBindingIntent& intent : intents) {
    if (!intent.target_binding) continue;
    add(intent.target_binding->conversation_id, intent.target_binding->message_id,
        intent.output_index);
  }
  const TargetBinding input = TargetBindingFromInput(task.input_json);
  add(input.conversation_id, input.message_id, 0);
  return out;
}

// Lists the canvases whose existence and nodes the pass must deal with. Some sign of a canvas link
// is required first; then the signs of other project work rule the task out, even if it is linked.
// An empty list makes BindNodeTargets return without binding.
Result<std::vector<std::string>> TaskZadavuIDs(
    const std::vector<ZadavuBindingIntent>& intents,
    const std::function<Result<bool>(std::string_view project_id)>& is_business_project,
    const model::Task& task) {
  json::object top;
  if (!Trim(task.input_json).empty()) {
    // Input that does not parse is read as empty, so the task can still be linked through its
    // intents or recovery outcome.
    if (auto doc = ParseJsonObject(task.input_json)) top = std::move(*doc);
  }
  const json::object* meta = nullptr;
  if (const json::value* m = top.if_contains("metadata"); m && m->is_object()) {
    meta = &m->get_object();
  }
  auto value = [&](std::string_view key) { return InputString(top, meta, key); };
  const std::string node = value("nodeId");
  const std::string source = value("source");
  const std::string canvas = value("zadavuId");
  const std::string project = Trim(task.project_id);

  const bool linked =
      !node.empty() || HasStringEntries(&top) || HasStringEntries(meta) ||
      !ZadavuBindTargets(intents, task).empty() || !SeedreamOutputRoot(task).empty() ||
      !FrozenOutputNodeIDs(task).empty() || !value("workflowStepId").empty() || !canvas.empty() ||
      (task.recovery_outcome && std::string_view(*task.recovery_outcome).starts_with(kPrefix));
  if (!linked && source != "zadavu" && source != "zadavu-workflow") {
    return std::vector<std::string>();
  }
  const std::string domain_project = value("domainProjectId");
  if ((!domain_project.empty() && domain_project == project) ||
      value("operation") == "character_turnaround" || !value("characterAssetId").empty() ||
      !value("chapterId").empty() || source == "short-drama-chapter-storyboard" ||
      std::string_view(node).starts_with("character-turnaround:")) {
    return std::vector<std::string>();
  }
  if (!project.empty() && is_business_project) {
    // Asked last, so tasks already ruled out by their input cost no lookup. A failed lookup is
    // returned, not taken as "no".
    ZX_ASSIGN_OR_RETURN(bool business, is_business_project(project));
    if (business) return std::vector<std::string>();
  }
  std::vector<std::string> ids;
  // The project comes first, and a zadavuId is added only if it differs: project "c1" with
  // zadavuId "c2" gives both, with "c1" again just one.
  if (!project.empty()) ids.push_back(project);
  if (!canvas.empty() && canvas != project) ids.push_back(canvas);
  return ids;
}

}  // namespace zolvex::task
