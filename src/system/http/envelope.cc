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

}  // namespace

std::string ReasonForHttpStatus(int status) {
  switch (status) {
    case 400:
      return "invalid_argument";
    case 401:
      return "unauthorized";
    case 403:
      return "forbidden";
    case 404:
      return "not_found";
    case 409:
      return "conflict";
    case 429:
      return "rate_limited";
    case 502:
      return "bad_gateway";
    case 503:
      return "unavailable";
    case 504:
      return "timeout";
    default:
      return status >= 500 ? "internal" : "invalid_argument";
  }
}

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
               const std::function<void(std::string& out)>& write_data,
               const std::function<json::value()>& data, OkKind kind) {
  if (const auto* observer = request.ctx.Value<ResultObserver>(); observer && observer->observe) {
    return Ok(request, writer, data(), kind);
  }
  // The envelope's members in their sorted order, as WriteEnvelope gives them.
  std::string text = R"({"code":0,"data":)";
  write_data(text);
  text += R"(,"msg":"ok"})";
  writer.Header().Set("Content-Type", "application/json; charset=utf-8");
  writer.WriteHeader(200);
  writer.Write(text);
}

void Fail(Request& request, ResponseWriter& writer, int status, const Error* error) {
  std::string message;
  if (error != nullptr) message = error->Text();
  Fail(request, writer, status, std::string_view(message));
}

void Fail(Request& request, ResponseWriter& writer, int status, std::string_view message) {
  std::string shown(message);
  if (Trim(shown).empty()) shown = std::string(httpstatus::HttpStatusText(status));
  WriteFailure(request, writer, status, status, ReasonForHttpStatus(status), shown);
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
  std::string reason = error.reason.empty() ? ReasonForHttpStatus(error.status) : error.reason;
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
  WriteFailure(request, writer, status, status, ReasonForHttpStatus(status),
               DefaultMessageForStatus(status));
}

void WriteFailure(Request&, ResponseWriter& writer, int status, int code, std::string_view reason,
                  std::string_view message, const json::object* details) {
  json::object body;
  body["code"] = code;
  body["data"] = nullptr;
  if (details != nullptr) body["details"] = *details;
  body["msg"] = message;
  if (!reason.empty()) body["reason"] = reason;
  WriteEnvelope(writer, status, std::move(body));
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
