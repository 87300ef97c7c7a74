// The rules of task admission that stand alone: the client operation id
// and the hash that make a request idempotent, the normalised input, the
// accepted task types and the retired agent operations.
//
// The hash covers the request as received (prompt, type and project
// trimmed, the input not yet normalised), so a client that repeats its
// request byte for byte gets its first task back.
//
// Pure functions; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "store/model/task_records.h"
#include "tasks/task/create_request.h"

namespace zolvex::task {

// The trimmed "clientOperationId" of the input's "metadata"; nullopt when
// absent, null or blank. 400 "clientOperationId 必须是字符串" for another
// type, "clientOperationId 格式无效" unless 8 to 128 ASCII letters, digits,
// ":", "_" or "-".
Result<std::optional<std::string>> ClientOperationID(const boost::json::object* input);

// SHA-256 (64 lower-case hexadecimal characters) of the request's compact
// JSON with exactly "projectId", "type", "operation", "prompt",
// "provider", "model", "logicalModelId" and "input" in that order, the
// input's keys sorted and < > & escaped. An input that cannot be written
// is 400 "任务输入格式无效".
Result<std::string> ClientOperationHash(const CreateRequest& request);

// A fresh copy of the input (an empty object for none) with its
// "zadavuSnapshot" compacted: every string in it that begins with "data:"
// becomes "". Integers keep every digit. 400 "任务输入格式无效" when the
// input cannot be written or read back.
Result<generation::JsonMap> NormalizeInput(const generation::JsonMap& input);

// "text", "zadavu_text", "zadavu_image", "zadavu_audio", "zadavu_video"
// and "video_<something>"; plain errors "task type is required" and
// "不支持的任务类型：<type>" otherwise.
Status ValidateType(std::string_view type);

// Whether a task may run without a prompt: only a video task continuing a
// draft ("metadata.videoDraftTaskId").
bool AllowsEmptyPrompt(std::string_view type, const boost::json::object* input);

// Trimmed operation begins "cloud_agent" or is "agent_memory_compact".
bool IsRetiredAgentOperation(std::string_view operation);
// The task runs a retired agent operation, or its input carries a
// non-null "cloudAgent".
bool RetiredAgentTask(const model::Task* task);

// The compact JSON text of an input, integers exact; a failure is
// "序列化任务输入失败：<cause>".
Result<std::string> EncodeTaskInput(const boost::json::object& input);

}  // namespace zolvex::task
