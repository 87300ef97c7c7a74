#include "system/http/envelope.h"

#include <cxxabi.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <typeindex>

#include "base/httpstatus/status_text.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/secret_redaction.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::http {
namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// The body is taken whole: the writer reads a json::value, and handing it a
// json::object by reference would build a copy of the entire answer first.
void WriteEnvelope(ResponseWriter& writer, int status, json::object&& body) {
  writer.Header().Set("Content-Type", "application/json; charset=utf-8");
  const json::value whole(std::move(body));
  std::string text = WriteJson(whole, {.sort_keys = true});
  writer.WriteHeader(status);
  writer.Write(text);
}

bool ServiceStatus(int status) { return status >= 400 && status <= 599; }

// Whether a message speaks the page's language: it holds a Han character
// or a full-width sign. A developer's text (an error chain in English, a
// standard reason phrase such as "Method Not Allowed") does not.
bool SpeaksTheUsersLanguage(std::string_view text) {
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    const int32_t rune = DecodeRune(text, i, len);
    if ((rune >= 0x3000 && rune <= 0x9FFF) || (rune >= 0xF900 && rune <= 0xFAFF) ||
        (rune >= 0xFF00 && rune <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

// The user's words for a refusal whose own text is a developer's.
std::string RefusalTextForStatus(int status) {
  switch (status) {
    case 400:
      return "请求内容无效，请检查后重试";
    case 401:
      return "身份验证失败，请重新连接后重试";
    case 403:
      return "没有权限执行这个操作";
    case 404:
      return "请求的内容不存在";
    case 405:
      return "该接口不支持这种请求方法";
    case 409:
      return "请求与当前状态冲突，请刷新后重试";
    case 413:
      return kBodyTooLargeMessage;
    case 415:
      return "不支持这种内容类型";
    case 429:
      return "请求过于频繁，请稍后重试";
    default:
      return "请求无法处理，请检查后重试";
  }
}

}  // namespace

std::string DefaultMessageForStatus(int status) {
  switch (status) {
    case 502:
      return "上游服务暂时不可用，请稍后重试";
    case 503:
      return "服务暂时不可用，请稍后重试";
    case 504:
      return "上游服务响应超时，请稍后重试";
    default:
      return kDefaultFailureMessage;
  }
}

std::string ErrorKindName(const Error& error) {
  std::string found;
  error.Walk([&](const Error& link) {
    auto type = link.OwnDetailType();
    if (type == std::type_index(typeid(void))) return false;
    found = Demangle(type.name());
    return true;
  });
  return found.empty() ? std::string("zolvex::Error") : found;
}

std::string ErrorCauseText(const Error& error) {
  // The text goes through the secret rule before it is cut, so a cut can
  // never leave half a key behind a marker the rule would have seen.
  std::string text = RedactSecrets(error.Text());
  if (text.size() > kMaxLoggedCauseBytes) {
    text = std::string(CutUtf8(text, kMaxLoggedCauseBytes)) + "…";
  }
  return QuoteText(text);
}

void WriteJsonBody(ResponseWriter& writer, int status, const json::value& body) {
  writer.Header().Set("Content-Type", "application/json; charset=utf-8");
  writer.WriteHeader(status);
  writer.Write(WriteJson(body, {.sort_keys = true}));
}

void Ok(Request& request, ResponseWriter& writer, json::value data, OkKind kind) {
  if (const auto* observer = request.ctx.Value<ResultObserver>()) {
    if (observer->observe) observer->observe(data, kind);
  }
  json::object body;
  body["code"] = 0;
  body["data"] = std::move(data);
  body["msg"] = "ok";
  WriteEnvelope(writer, 200, std::move(body));
}

void Ok(Request& request, ResponseWriter& writer) { Ok(request, writer, json::value(nullptr)); }

void OkWritten(Request& request, ResponseWriter& writer,
               const std::function<Status(std::string& out)>& write_data,
               const std::function<json::value()>& data, OkKind kind) {
  if (const auto* observer = request.ctx.Value<ResultObserver>();
      observer && observer->observe && (!observer->wants || observer->wants(kind))) {
    return Ok(request, writer, data(), kind);
  }
  // The envelope's members in their sorted order, as WriteEnvelope gives them.
  std::string text = R"({"code":0,"data":)";
  if (Status written = write_data(text); !written) {
    return FailService(request, writer, written.error());
  }
  text += R"(,"msg":"ok"})";
  writer.Header().Set("Content-Type", "application/json; charset=utf-8");
  // The whole answer is at hand: announced, it goes out as it stands, not
  // copied once more into a chunk.
  writer.Header().Set("Content-Length", std::to_string(text.size()));
  writer.WriteHeader(200);
  writer.Write(text);
}

void Fail(Request& request, ResponseWriter& writer, int status, const Error* error) {
  std::string message;
  if (error != nullptr) message = error->Text();
  // A body over its route's limit is too large, whatever the route's usual
  // status for a body it cannot read; a body that does not parse says so.
  if (error != nullptr && error->Is(kErrBodyTooLarge)) {
    status = 413;
    message = kBodyTooLargeMessage;
  } else if (error != nullptr && status == 400 && error->As<JsonParsePosition>() != nullptr) {
    message = "请求内容不是有效的 JSON";
  }
  if (message != (error != nullptr ? error->Text() : std::string())) {
    LogRefusalDetail(request, status, error->Text());
  }
  Fail(request, writer, status, std::string_view(message));
}

void Fail(Request& request, ResponseWriter& writer, int status, std::string_view message) {
  std::string shown(message);
  if (Trim(shown).empty()) shown = std::string(httpstatus::HttpStatusText(status));
  WriteFailure(request, writer, status, status, ReasonForStatus(status), shown);
}

void FailService(Request& request, ResponseWriter& writer, const Error& error) {
  // The AppError nearest the head decides; one outside the error statuses
  // is not a user-facing failure and is answered like a plain error.
  const AppError* app = FindAppError(error);
  if (app != nullptr && ServiceStatus(app->status)) {
    WriteAppError(request, writer, *app);
    return;
  }
  FailInternal(request, writer, 500, &error);
}

void WriteAppError(Request& request, ResponseWriter& writer, const AppError& error) {
  int code = error.code != 0 ? error.code : error.status;
  std::string reason = error.reason.empty() ? ReasonForStatus(error.status) : error.reason;
  std::string message = Trim(error.message);
  if (message.empty()) message = DefaultMessageForStatus(error.status);
  if (error.status >= 500) {
    Error logged = error.cause ? *error.cause : error.ToError();
    LogHandlerError(&request, error.status, &logged);
  }
  WriteFailure(request, writer, error.status, code, reason, message, error.details.get());
}

void FailInternal(Request& request, ResponseWriter& writer, int status, const Error* error) {
  if (!ServiceStatus(status)) status = 500;
  LogHandlerError(&request, status, error);
  WriteFailure(request, writer, status, status, ReasonForStatus(status),
               DefaultMessageForStatus(status));
}

void WriteFailure(Request& request, ResponseWriter& writer, int status, int code,
                  std::string_view reason, std::string_view message, const json::object* details) {
  json::object body;
  body["code"] = code;
  body["data"] = nullptr;
  if (details != nullptr) body["details"] = *details;
  // A refusal the user meets speaks their language; a developer's text
  // goes to the log instead.
  if (status >= 400 && status < 500 && !SpeaksTheUsersLanguage(message)) {
    LogRefusalDetail(request, status, message);
    body["msg"] = RefusalTextForStatus(status);
  } else {
    body["msg"] = message;
  }
  if (!reason.empty()) body["reason"] = reason;
  WriteEnvelope(writer, status, std::move(body));
}

void LogRefusalDetail(const Request& request, int status, std::string_view detail) {
  if (Trim(detail).empty()) return;
  std::string line = "handler request refused: method=" + request.method +
                     " route=" + request.route + " status=" + std::to_string(status) +
                     " detail=" + ErrorCauseText(Error::New(std::string(detail)));
  ProcessLogger("http").Info(line);
}

void LogHandlerError(const Request* request, int status, const Error* error) {
  if (error == nullptr) return;
  std::string line = "handler request failed: method=";
  if (request != nullptr) line += request->method;
  line += " route=";
  if (request != nullptr) line += request->route;
  line += " status=" + std::to_string(status) + " error_type=" + ErrorKindName(*error);
  line += " cause=" + ErrorCauseText(*error);
  ProcessLogger("http").Error(line);
}

}  // namespace zolvex::http
