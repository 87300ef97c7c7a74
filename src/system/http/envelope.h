// The response envelope of the local API. Success is HTTP 200 with
// {"code":0,"data":...,"msg":"ok"}; failure is {"code","data":null,"details"
// (only when the error carries a details map),"msg","reason" (left out when
// empty)} under the failure's status. Keys come out sorted.
//
// Writers, by the kind of failure they answer:
//   Fail          a status and the caller's own text (binding errors);
//                 no log, the error's code, reason and details are dropped
//   FailService   an error a service returned: an AppError with a status
//                 of 400-599 keeps its status, code, reason and message;
//                 anything else is a 500 "internal" with the default text
//   WriteAppError one AppError; 5xx ones are logged
//   FailInternal  a status with the default text; always logged
//   WriteFailure  the one encoder the others end in; a 4xx message in no
//                 language but a developer's (no Han character) is
//                 replaced by the user's words for its status, and logged
// Server failures are logged by the error's kind and its cause: the
// error's text with credentials redacted, quoted on one line and cut to a
// bounded size. The text never reaches the answer.
//
// Ok first hands its data to the result observer a request may carry (the
// tool-call activity of outside agents). All writers are safe from any
// thread; each writes one request's answer.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "system/http/request.h"
#include "system/http/response_writer.h"

namespace zolvex::http {

inline constexpr char kDefaultFailureMessage[] = "系统处理失败，请稍后重试";
// The refusal of a request body over its route's limit (status 413).
inline constexpr char kBodyTooLargeMessage[] = "请求内容超过大小上限";

// What kind of record a success answer carries, for the observer.
enum class OkKind { kData, kTask, kOperationResult };

// Sees the data of a success answer before it is written. Stored on the
// request's context.
struct ResultObserver {
  std::function<void(const boost::json::value& data, OkKind kind)> observe;
  // Whether `observe` would read an answer of this kind; when empty, it
  // would. An answer written as text is made a value only when it would.
  std::function<bool(OkKind kind)> wants;
};

// A failure without a reason word of its own takes the kernel's
// ReasonForStatus (base/kernel/app_error.h): one table for both.
// The message shown for a status when a failure has none of its own.
std::string DefaultMessageForStatus(int status);

void Ok(Request& request, ResponseWriter& writer, boost::json::value data,
        OkKind kind = OkKind::kData);
void Ok(Request& request, ResponseWriter& writer);
// Ok for data its owner writes as JSON text itself, with sorted keys as the
// envelope writes them (`write_data` appends it), for large answers whose
// value would only be built to be written. A request with a result
// observer that wants the answer is answered through Ok with `data()`
// instead, so the observer sees the same data. A writer that fails (a
// stored value it cannot write) is answered as FailService answers its
// error: nothing of the answer has been sent by then.
void OkWritten(Request& request, ResponseWriter& writer,
               const std::function<Status(std::string& out)>& write_data,
               const std::function<boost::json::value()>& data, OkKind kind = OkKind::kData);
void Fail(Request& request, ResponseWriter& writer, int status, const Error* error = nullptr);
void Fail(Request& request, ResponseWriter& writer, int status, std::string_view message);
void FailService(Request& request, ResponseWriter& writer, const Error& error);
void WriteAppError(Request& request, ResponseWriter& writer, const AppError& error);
void FailInternal(Request& request, ResponseWriter& writer, int status, const Error* error);
// One line for a refusal whose developer's text the answer does not show.
void LogRefusalDetail(const Request& request, int status, std::string_view detail);
void WriteFailure(Request& request, ResponseWriter& writer, int status, int code,
                  std::string_view reason, std::string_view message,
                  const boost::json::object* details = nullptr);
// "handler request failed: method=... route=... status=... error_type=...
// cause="..."".
void LogHandlerError(const Request* request, int status, const Error* error);

// A stable name of an error's kind: the type of the first typed detail
// along its chain ("zolvex::AppError"), else "zolvex::Error". Never its text.
std::string ErrorKindName(const Error& error);

// The most of an error's text a log line carries.
inline constexpr size_t kMaxLoggedCauseBytes = 1024;
// The error's text for a log line: secrets redacted, quoted (so line breaks
// stay escaped) and cut to kMaxLoggedCauseBytes.
std::string ErrorCauseText(const Error& error);

// Writes a JSON body with "application/json; charset=utf-8" (no envelope).
void WriteJsonBody(ResponseWriter& writer, int status, const boost::json::value& body);

}  // namespace zolvex::http
