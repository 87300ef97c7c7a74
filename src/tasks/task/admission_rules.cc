#include "tasks/task/admission_rules.h"

#include <boost/json.hpp>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/modelcatalog/catalog_capabilities.h"
#include "tasks/task/admission_errors.h"
#include "tasks/task/output_identity.h"

namespace zolvex::task {
namespace {

constexpr size_t kClientOperationIDMin = 8;
constexpr size_t kClientOperationIDMax = 128;

bool ClientOperationIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
         c == '_' || c == '-';
}

const json::object* AdmissionMetadata(const json::object* input) {
  if (input == nullptr) return nullptr;
  const json::value* m = JsonFind(*input, "metadata");
  return m && m->is_object() ? &m->get_object() : nullptr;
}

// Blanks every inline data URL of a stored canvas snapshot, walking it
// without recursion (snapshots are as deep as the canvas).
void CompactPersistedValue(json::value& root) {
  std::vector<json::value*> pending{&root};
  while (!pending.empty()) {
    json::value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      if (std::string_view(v->get_string()).starts_with("data:")) v->emplace_string();
    } else if (v->is_object()) {
      for (auto& member : v->get_object()) pending.push_back(&member.value());
    } else if (v->is_array()) {
      for (json::value& element : v->get_array()) pending.push_back(&element);
    }
  }
}

void AppendHashedText(std::string& out, std::string_view key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  AppendJsonString(out, value, true);
  out += ',';
}

}  // namespace

Result<std::optional<std::string>> ClientOperationID(const json::object* input) {
  const json::object* meta = AdmissionMetadata(input);
  if (meta == nullptr) return std::nullopt;
  const json::value* v = JsonFind(*meta, "clientOperationId");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) return Fail(InvalidArgument("clientOperationId 必须是字符串"));
  std::string id = Trim(std::string_view(v->get_string()));
  if (id.empty()) return std::nullopt;
  bool valid = id.size() >= kClientOperationIDMin && id.size() <= kClientOperationIDMax;
  for (char c : id) valid = valid && ClientOperationIDChar(c);
  if (!valid) return Fail(InvalidArgument("clientOperationId 格式无效"));
  return id;
}

Result<std::string> ClientOperationHash(const CreateRequest& request) {
  const json::object* input = request.input.get();
  if (input != nullptr && !modelcatalog::CatalogNumbersFinite(json::value(*input))) {
    return Fail(InvalidArgument(kInvalidInputMessage));
  }
  std::string out = "{";
  AppendHashedText(out, "projectId", Trim(request.project_id));
  AppendHashedText(out, "type", Trim(request.type));
  AppendHashedText(out, "operation", request.operation);
  AppendHashedText(out, "prompt", Trim(request.prompt));
  AppendHashedText(out, "provider", request.provider);
  AppendHashedText(out, "model", request.model);
  AppendHashedText(out, "logicalModelId", request.logical_model_id);
  out += "\"input\":";
  out += input != nullptr ? WriteCanonicalJson(*input) : "null";
  out += '}';
  return Sha256Hex(out);
}

Result<generation::JsonMap> NormalizeInput(const generation::JsonMap& input) {
  if (!input) return generation::JsonMap(json::object{});
  const json::value whole = *input.get();
  if (!modelcatalog::CatalogNumbersFinite(whole)) {
    return Fail(InvalidArgument(kInvalidInputMessage));
  }
  auto copy = ParseJsonObject(WriteJson(whole));
  if (!copy) return Fail(InvalidArgument(kInvalidInputMessage, copy.error()));
  if (json::value* snapshot = copy->if_contains("zadavuSnapshot")) CompactPersistedValue(*snapshot);
  return generation::JsonMap(std::move(*copy));
}

Status ValidateType(std::string_view type) {
  if (type.empty()) return Fail("task type is required");
  for (std::string_view accepted :
       {"text", "zadavu_text", "zadavu_image", "zadavu_audio", "zadavu_video"}) {
    if (type == accepted) return Ok();
  }
  if (type.starts_with("video_") && type.size() > 6) return Ok();
  return Fail("不支持的任务类型：" + std::string(type));
}

bool AllowsEmptyPrompt(std::string_view type, const json::object* input) {
  if (type != model::kTaskTypeCanvasVideo && !type.starts_with("video_")) return false;
  const json::object* meta = AdmissionMetadata(input);
  if (meta == nullptr) return false;
  auto draft = JsonString(*meta, "videoDraftTaskId");
  return draft && !Trim(*draft).empty();
}

bool IsRetiredAgentOperation(std::string_view operation) {
  const std::string op = Trim(operation);
  return std::string_view(op).starts_with("cloud_agent") || op == "agent_memory_compact";
}

bool RetiredAgentTask(const model::Task* task) {
  if (task == nullptr) return false;
  if (IsRetiredAgentOperation(task->operation)) return true;
  if (Trim(task->input_json).empty()) return false;
  auto input = ParseJson(task->input_json);
  if (!input || !input->is_object()) return false;
  const json::value* agent = JsonFind(input->get_object(), "cloudAgent");
  return agent != nullptr && !agent->is_null();
}

Result<std::string> EncodeTaskInput(const json::object& input) {
  const json::value whole = input;
  if (!modelcatalog::CatalogNumbersFinite(whole)) {
    Error cause = Error::New("JSON has no form for a non-finite number");
    return Fail(Error::WithIdentity(Error::New("序列化任务输入失败：" + cause.Text()), cause));
  }
  return WriteCanonicalJson(whole);
}

}  // namespace zolvex::task
