/*
 * Converts runs, steps and start requests to and from JSON, derives stable hashes for requests and
 * step operations, and finds resource references inside JSON of unknown shape. The readers and
 * writers share member names, so a key renamed on one side must be renamed on the other, and
 * states already stored still carry the old one. For a run loaded from its row, the columns take
 * precedence over the JSON state. ReferenceID is the single rule for what counts as a reference;
 * one walk uses it to collect them all, another to stop at the first.
 */
#include "workbench/canvasworkflow/run_state.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <boost/json.hpp>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/time_text.h"
#include "library/asset/file_store.h"
#include "store/locator/locators.h"
#include "store/repository/resources/resource_store.h"
#include "workbench/canvasworkflow/json_fields.h"

namespace zolvex::canvasworkflow {
namespace {

namespace json = boost::json;
using fields::PutText;
using fields::ReadBool;
using fields::ReadInt;
using fields::ReadText;

// Stands for an unset time, so createdAt and updatedAt are strings in every written run. ReadRun
// does not read them back; RunFromRow takes both from the row.
constexpr char kZeroTime[] = "0001-01-01T00:00:00Z";

std::string HexSha256(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  // The padding matters: byte 0x0a must become "0a", not "a", so that the result always has 64
  // digits and each byte keeps its place.
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

std::string Time(const std::optional<TimePoint>& t) { return t ? FormatRfc3339(*t) : kZeroTime; }

// An absent or null member is an empty list, while any other non-list is an error. One bad item
// fails the whole list.
Result<std::vector<Value>> ReadValues(const json::object& o, std::string_view key) {
  std::vector<Value> out;
  const json::value* list = JsonFind(o, key);
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(fmt::format("member {} is not a list", key));
  for (const json::value& item : list->get_array()) {
    ZX_ASSIGN_OR_RETURN(Value v, ValueFromJson(item));
    out.push_back(std::move(v));
  }
  return out;
}

Result<Step> StepFromJson(const json::value& v) {
  if (!v.is_object()) return Fail("run step is not an object");
  const json::object& o = v.get_object();
  Step s;
  ZX_RETURN_IF_ERROR(ReadInt(o, "progress", &s.progress));
  ZX_RETURN_IF_ERROR(ReadText(o, "stage", &s.stage));
  // Presence itself carries meaning: an empty object still gives the step a replacement record,
  // while null or an absent member leaves it unset. The plan inside is optional too, so a record
  // may hold a prepare task and no plan yet.
  if (const json::value* r = JsonFind(o, "replacement"); r != nullptr && !r->is_null()) {
    if (!r->is_object()) return Fail("run step replacement is not an object");
    ReplacementProgress p;
    ZX_RETURN_IF_ERROR(ReadText(r->get_object(), "prepareTaskId", &p.prepare_task_id));
    if (const json::value* plan = JsonFind(r->get_object(), "plan");
        plan != nullptr && !plan->is_null()) {
      ZX_ASSIGN_OR_RETURN(p.plan, ReplacementPlanFromJson(*plan));
    }
    ZX_RETURN_IF_ERROR(ReadText(r->get_object(), "finishTaskId", &p.finish_task_id));
    s.replacement = std::move(p);
  }
  ZX_RETURN_IF_ERROR(ReadBool(o, "reviewRequired", &s.review_required));
  ZX_RETURN_IF_ERROR(ReadText(o, "nodeId", &s.node_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "title", &s.title));
  ZX_RETURN_IF_ERROR(ReadText(o, "status", &s.status));
  ZX_RETURN_IF_ERROR(ReadText(o, "taskId", &s.task_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "error", &s.error));
  ZX_RETURN_IF_ERROR(ReadText(o, "resourceId", &s.resource_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "text", &s.text));
  ZX_ASSIGN_OR_RETURN(s.candidates, ReadValues(o, "candidates"));
  return s;
}

// Missing inputs become null and an empty map becomes {}, so the two requests hash differently.
json::value HashInputs(const std::optional<std::map<std::string, Value>>& inputs) {
  if (!inputs) return nullptr;
  json::object o;
  for (const auto& [id, v] : *inputs) o[id] = ValueToJson(v);  // the map keeps byte order
  return o;
}

// The digest covers the serialised text, so the write options are part of the hash. Changing them
// can give an unchanged request a new hash that no longer matches a stored one.
std::string HashOf(const json::object& o) {
  JsonWriteOptions options;
  options.escape_html = true;
  return HexSha256(WriteJson(o, options));
}

}  // namespace

// Zero progress, a false review flag and an empty candidate list are left out, so StepFromJson
// must take their absence as those same values. The node id, title and status are written even
// when empty.
json::value StepToJson(const Step& s) {
  json::object o;
  if (s.progress != 0) o["progress"] = s.progress;
  PutText(o, "stage", s.stage);
  if (s.replacement) {
    json::object r;
    PutText(r, "prepareTaskId", s.replacement->prepare_task_id);
    if (s.replacement->plan) r["plan"] = ReplacementPlanToJson(*s.replacement->plan);
    PutText(r, "finishTaskId", s.replacement->finish_task_id);
    o["replacement"] = std::move(r);
  }
  if (s.review_required) o["reviewRequired"] = true;
  o["nodeId"] = s.node_id;
  o["title"] = s.title;
  o["status"] = s.status;
  PutText(o, "taskId", s.task_id);
  PutText(o, "error", s.error);
  PutText(o, "resourceId", s.resource_id);
  PutText(o, "text", s.text);
  if (!s.candidates.empty()) {
    json::array list;
    for (const Value& v : s.candidates) list.push_back(ValueToJson(v));
    o["candidates"] = std::move(list);
  }
  return o;
}

json::value RunToJson(const Run& r) {
  json::object o{{"templateRevision", r.template_revision},
                 {"id", r.id},
                 {"templateId", r.template_id},
                 {"templateName", r.template_name},
                 {"status", r.status}};
  PutText(o, "error", r.error);
  // Steps and outputs are written even when empty, so a reader of the JSON finds a list in both
  // places.
  json::array steps, outputs;
  for (const Step& s : r.steps) steps.push_back(StepToJson(s));
  for (const Output& out : r.outputs) outputs.push_back(OutputToJson(out));
  o["steps"] = std::move(steps);
  o["outputs"] = std::move(outputs);
  o["createdAt"] = Time(r.created_at);
  o["updatedAt"] = Time(r.updated_at);
  return o;
}

namespace {

// Fills the run member by member, so what was read before a bad member
// stays with the error.
Status ReadRun(const json::value& v, Run& r) {
  if (!v.is_object()) return Fail("run state is not an object");
  const json::object& o = v.get_object();
  ZX_RETURN_IF_ERROR(ReadInt(o, "templateRevision", &r.template_revision));
  ZX_RETURN_IF_ERROR(ReadText(o, "id", &r.id));
  ZX_RETURN_IF_ERROR(ReadText(o, "templateId", &r.template_id));
  ZX_RETURN_IF_ERROR(ReadText(o, "templateName", &r.template_name));
  ZX_RETURN_IF_ERROR(ReadText(o, "status", &r.status));
  ZX_RETURN_IF_ERROR(ReadText(o, "error", &r.error));
  if (const json::value* steps = JsonFind(o, "steps"); steps != nullptr && !steps->is_null()) {
    if (!steps->is_array()) return Fail("run steps are not a list");
    for (const json::value& item : steps->get_array()) {
      ZX_ASSIGN_OR_RETURN(Step s, StepFromJson(item));
      // Steps are added one at a time: if the third is malformed, the first two are already in the
      // run when the error returns.
      r.steps.push_back(std::move(s));
    }
  }
  if (const json::value* outs = JsonFind(o, "outputs"); outs != nullptr && !outs->is_null()) {
    if (!outs->is_array()) return Fail("run outputs are not a list");
    for (const json::value& item : outs->get_array()) {
      ZX_ASSIGN_OR_RETURN(Output out, OutputFromJson(item));
      r.outputs.push_back(std::move(out));
    }
  }
  return Ok();
}

}  // namespace

// Returns either a whole run or the error, dropping anything read before it. RunFromRow is the one
// that keeps a partial run.
Result<Run> RunFromJson(const json::value& v) {
  Run r;
  ZX_RETURN_IF_ERROR(ReadRun(v, r));
  return r;
}

Result<RunRequest> RunRequestFromJson(const json::value& v) {
  if (!v.is_object()) return Fail("run request is not an object");
  const json::object& o = v.get_object();
  RunRequest r;
  ZX_RETURN_IF_ERROR(ReadInt(o, "templateRevision", &r.template_revision));
  ZX_RETURN_IF_ERROR(ReadText(o, "clientOperationId", &r.client_operation_id));
  // Absent or null inputs stay unset, while {} gives an empty map. RunRequestHash depends on that
  // difference.
  if (const json::value* in = JsonFind(o, "inputs"); in != nullptr && !in->is_null()) {
    if (!in->is_object()) return Fail("run inputs are not an object");
    std::map<std::string, Value> inputs;
    for (const auto& [id, item] : in->get_object()) {
      ZX_ASSIGN_OR_RETURN(Value value, ValueFromJson(item));
      inputs[std::string(id)] = std::move(value);
    }
    r.inputs = std::move(inputs);
  }
  return r;
}

// Returns the run and the read status side by side, because a row with damaged state still yields
// a run with its identity, status and times. Callers must look at the status before relying on
// steps or outputs.
std::pair<Run, Status> RunFromRow(const model::ZadavuWorkflowRun& row) {
  Run run;
  Status read = Ok();
  auto parsed = ParseJson(row.state_json);
  if (!parsed) {
    read = Fail(parsed.error());
  } else {
    read = ReadRun(*parsed, run);
  }
  // The columns are applied after the state is read, so they win: a state saying "running" in a
  // row marked "failed" gives "failed".
  run.id = row.id;
  run.template_id = row.template_id;
  run.template_name = row.template_name;
  run.status = row.status;
  run.created_at = row.created_at;
  run.updated_at = row.updated_at;
  // Revisions below 1 count as 1, the same floor RunRequestHash uses, so a row holding 0 and a
  // request for revision 1 agree.
  run.template_revision = std::max<int64_t>(row.template_revision, 1);
  return {std::move(run), std::move(read)};
}

// Revisions 0 and 1 give the same hash; any higher revision gives a different one for the same
// template and inputs.
std::string RunRequestHash(std::string_view template_id,
                           const std::optional<std::map<std::string, Value>>& inputs,
                           int64_t revision) {
  return HashOf(json::object{{"Template", template_id},
                             {"Inputs", HashInputs(inputs)},
                             {"Revision", std::max<int64_t>(revision, 1)}});
}

// Has no Revision member, so its result differs from RunRequestHash even at revision 1. The two
// hashes cannot stand in for each other.
std::string LegacyRunRequestHash(std::string_view template_id,
                                 const std::optional<std::map<std::string, Value>>& inputs) {
  return HashOf(json::object{{"Template", template_id}, {"Inputs", HashInputs(inputs)}});
}

// Depends only on the two ids, so repeating a step of the same run gives the same operation id.
// The length is fixed at 80 characters: a 16-character prefix and 64 hex digits.
std::string StepOperation(std::string_view run_id, std::string_view node_id) {
  return "zadavu-workflow:" + HexSha256(std::string(run_id) + ":" + std::string(node_id));
}

Result<model::Resource> ReadyResource(const repository::Repository& repo, std::string_view user_id,
                                      std::string_view resource_id, std::string_view media_type) {
  // A failed lookup and a resource that is not ready give the same message, so the caller cannot
  // tell them apart.
  auto found = repository::ResourceForUser(repo, user_id, resource_id);
  if (!found || found->status != model::kResourceStatusReady) {
    return Fail(NewAppError(400, "工作流素材不存在或尚未保存，请先保存素材"));
  }
  // An empty media type accepts any kind. Otherwise the kind is normalised together with the MIME
  // type before comparing, so the stored kind need not match literally.
  if (!media_type.empty() && asset::NormalizeKind(found->kind, found->mime_type) != media_type) {
    return Fail(NewAppError(400, "工作流素材类型与节点不一致"));
  }
  return found;
}

// Tries the members in the listed order and returns the first id it can extract, or an empty
// string. A member that is not a string counts as empty, so the search moves on to the next key.
std::string ReferenceID(const json::value& v) {
  if (!v.is_object()) return "";
  for (std::string_view key : {"resourceId", "storageKey", "url", "dataUrl", "id"}) {
    const json::value* member = JsonFind(v.get_object(), key);
    const std::string_view text =
        member != nullptr && member->is_string() ? std::string_view(member->get_string()) : "";
    // The prefix is 9 characters long, so "resource:r7" gives "r7".
    if (text.starts_with("resource:")) return std::string(text.substr(9));
    if (text.find("/api/resources/") != std::string_view::npos) {
      // A URL that yields no id does not end the search; a later member may still hold one.
      if (std::string id = locator::IDFromFileURL(text); !id.empty()) return id;
    }
    // Bare text counts only under resourceId. A plain "id" such as "a" is often just a local name,
    // so it needs the prefix or a resource URL to count.
    if (key == "resourceId" && !text.empty()) return std::string(text);
  }
  return "";
}

std::set<std::string> ReferenceIDs(const json::value& root) {
  std::set<std::string> out;
  std::vector<const json::value*> stack = {&root};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (std::string id = ReferenceID(*v); !id.empty()) out.insert(std::move(id));
      // Descends even when the object itself gave an id, so references nested inside a reference
      // are collected too. The visiting order is irrelevant because the result is a set.
      for (const auto& member : v->get_object()) stack.push_back(&member.value());
    } else if (v->is_array()) {
      for (const json::value& item : v->get_array()) stack.push_back(&item);
    }
  }
  return out;
}

// Returns the first reference found, or an empty string when the text does not parse or holds
// none. Unlike ReferenceIDs, it follows only the members listed below, so a reference under any
// other key, such as an echoed input, is ignored.
std::string OutputResource(std::string_view result_json) {
  auto parsed = ParseJson(result_json);
  if (!parsed) return "";
  static constexpr std::string_view kMembers[] = {"images", "videos", "audios", "outputs", "result",
                                                  "data",   "video",  "audio",  "image"};
  // Depth first in the order the members are listed, without recursion:
  // results can nest deeply.
  std::vector<const json::value*> stack = {&*parsed};
  while (!stack.empty()) {
    const json::value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      if (std::string id = ReferenceID(*v); !id.empty()) return id;
      // The stack hands back the last item pushed, so members go on in reverse. With both "images"
      // and "video" present, everything under "images" is searched before "video" is looked at.
      for (auto it = std::rbegin(kMembers); it != std::rend(kMembers); ++it) {
        if (const json::value* m = JsonFind(v->get_object(), *it); m != nullptr) stack.push_back(m);
      }
    } else if (v->is_array()) {
      const json::array& a = v->get_array();
      // Reversed for the same reason: element 0 is visited first, so the first usable item of a
      // list wins.
      for (auto it = a.rbegin(); it != a.rend(); ++it) stack.push_back(&*it);
    }
  }
  return "";
}

}  // namespace zolvex::canvasworkflow
