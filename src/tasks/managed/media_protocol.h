// The documents of the managed media protocol ("managed-media-v1") as the
// media client reads and writes them: task answers with their outputs and
// stored result receipts, and the upload sessions with their part plans.
//
// Decoding follows the service's keys; unknown keys are ignored, a member
// of the wrong type fails. Plain values; safe from any thread.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/kernel/error.h"
#include "providers/failure/errors.h"

namespace zolvex::managed {

inline constexpr char kMediaProtocolVersion[] = "managed-media-v1";
inline constexpr char kMediaProtocolHeader[] = "X-NoltAPI-Media-Protocol";
inline constexpr int64_t kMediaControlAnswerLimit = int64_t{4} << 20;
inline constexpr int64_t kUploadControlAnswerLimit = int64_t{1} << 20;

struct MediaOutput {
  std::string kind;
  std::string url;
  boost::json::object metadata;
};

struct MediaReceipt {
  std::string format;
  std::string url;
  int64_t expires_at = 0;  // Unix seconds
};

// One task as submission, query and resubmission answer it.
struct MediaTask {
  std::string task_ref;
  std::string media_type;
  std::string status;
  std::string task_id;
  std::vector<MediaOutput> outputs;
  boost::json::object metadata;
  std::optional<boost::json::value> usage;
  std::optional<std::string> billing_state;
  std::optional<std::string> usage_state;
  std::optional<int64_t> quota;
  std::optional<int64_t> reserved_quota;
  std::optional<int64_t> charged_quota;
  std::optional<int64_t> adjustment_quota;
  std::optional<int64_t> reconcile_deadline;
  std::optional<MediaReceipt> result_receipt;
  std::optional<failure::MediaTaskError> error;
};

Result<MediaTask> DecodeMediaTask(const boost::json::value& v);
// The value of an error envelope's "error" member; an empty error when the
// body is not such an envelope.
failure::MediaTaskError DecodeMediaErrorEnvelope(std::string_view body);

using RequiredHeaders = std::vector<std::pair<std::string, std::string>>;

// The body of a create request.
struct UploadRequest {
  bool resumable = false;
  std::string kind;
  std::string purpose;
  int64_t bytes = 0;
  std::string sha256;
  std::string mime;
};
boost::json::value EncodeUploadRequest(const UploadRequest& r);

struct UploadPart {
  int64_t number = 0;
  int64_t bytes = 0;
  bool received = false;
  std::string upload_url;
  RequiredHeaders required_headers;
};

struct UploadPlan {
  int64_t part_bytes = 0;
  std::vector<UploadPart> parts;
};

// The answer of create and resume.
struct UploadSession {
  std::string upload_url;
  std::string upload_method;
  RequiredHeaders required_headers;
  std::string ticket;
  std::optional<UploadPlan> multipart;
};
Result<UploadSession> DecodeUploadSession(const boost::json::value& v);

}  // namespace zolvex::managed
