/*
 * Derives the journal key of a bind from its JSON parameters. ReadParts pulls the task id, the
 * target id and the output index into a KeyParts; the two entry points differ only in the target's
 * member name and in the task function that composes the key. Failures are reported as an empty
 * string, not as an error.
 */
#include "agents/ops/effect_keys.h"

#include <boost/json/value.hpp>
#include <cstdint>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "tasks/task/output_identity.h"

namespace zolvex::ops {

namespace {

// target_id holds the node id or the message id, depending on the member name the caller asked
// for.
struct KeyParts {
  std::string task_id;
  std::string target_id;
  int64_t output_index = 0;
};

// Lenient: other members are ignored, but a present member of the wrong
// type spoils the key.
bool ReadParts(std::string_view params, std::string_view target_member, KeyParts& out) {
  auto parsed = ParseJson(params);
  if (!parsed) return false;
  // A JSON null counts as no parameters; the ids stay blank, so the callers still end with an
  // empty key.
  if (parsed->is_null()) return true;
  if (!parsed->is_object()) return false;
  const boost::json::object& o = parsed->get_object();
  auto text = [&](std::string_view key, std::string& into) {
    const boost::json::value* v = JsonFind(o, key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    into = std::string(v->get_string());
    return true;
  };
  if (!text("taskId", out.task_id) || !text(target_member, out.target_id)) return false;
  if (const boost::json::value* v = JsonFind(o, "outputIndex"); v != nullptr && !v->is_null()) {
    // Only integers that fit int64_t are taken: 2 passes, while 2.0 and "2" spoil the key.
    if (v->is_int64()) {
      out.output_index = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
      out.output_index = static_cast<int64_t>(v->get_uint64());
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string BindEffectKey(std::string_view params) {
  KeyParts p;
  if (!ReadParts(params, "nodeId", p)) return {};
  // The trimmed ids go into the key, so " t1 " and "t1" name the same bind and share one journal
  // entry.
  const std::string task = Trim(p.task_id), node = Trim(p.target_id);
  if (task.empty() || node.empty()) return {};
  return task::AttachNodeEffectKey(task, node, p.output_index);
}

std::string MessageEffectKey(std::string_view params) {
  KeyParts p;
  if (!ReadParts(params, "messageId", p)) return {};
  const std::string task = Trim(p.task_id), message = Trim(p.target_id);
  if (task.empty() || message.empty()) return {};
  return task::AttachMessageEffectKey(task, message, p.output_index);
}

}  // namespace zolvex::ops
