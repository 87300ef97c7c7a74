// Upload session control requests: create, complete, resume and abort, the
// checks of what the service answers, and their retry rule and pauses.
#include <boost/json.hpp>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "system/outbound/errors.h"
#include "system/outbound/network_condition.h"
#include "system/outbound/transport.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// Limits one request, not the whole confirmation: four attempts may take 4 x 125 s plus the
// pauses, unless the caller's context ends sooner.
constexpr Duration kCompleteRequestTimeout = std::chrono::seconds(125);
constexpr Duration kControlRequestTimeout = std::chrono::seconds(30);
// One more than the three pauses, as no pause follows the last attempt. With more attempts,
// UploadPause's clamp would repeat the last pause.
constexpr int kConfirmAttempts = 4;

std::string UploadStageOfPath(std::string_view path) {
  if (path.ends_with("/complete")) return "complete";
  if (path.ends_with("/resume")) return "resume";
  if (path.ends_with("/abort")) return "abort";
  return "create";
}

// Only a non-object fails here. Absent fields become empty or zero, so {} decodes, and
// ConfirmUpload must check the url itself.
Result<generation::UploadedMedia> DecodeUploadedMedia(const json::value& v) {
  if (!v.is_object()) return Fail("素材上传确认响应不是对象");
  const json::object& o = v.as_object();
  generation::UploadedMedia m;
  m.url = JsonString(o, "url").value_or("");
  m.kind = JsonString(o, "kind").value_or("");
  m.mime = JsonString(o, "mime").value_or("");
  m.bytes = JsonInt(o, "bytes").value_or(0);
  m.sha256 = JsonString(o, "sha256").value_or("");
  return m;
}

}  // namespace

// Replaces stage and attempt in a copy of the context's upload data and keeps the rest, so kind
// and index set by WithUploadTarget survive.
Context WithUploadMeta(const Context& ctx, std::string_view stage, int attempt) {
  generation::UploadMeta meta = generation::ClientUploadMetaFromContext(ctx);
  meta.stage = std::string(stage);
  meta.attempt = attempt;
  return generation::WithClientUploadMeta(ctx, std::move(meta));
}

Context WithUploadTarget(const Context& ctx, std::string_view kind, int index) {
  generation::UploadMeta meta = generation::ClientUploadMetaFromContext(ctx);
  meta.kind = std::string(kind);
  meta.index = index;
  return generation::WithClientUploadMeta(ctx, std::move(meta));
}

// The first wrapping wins: an error that already holds upload data keeps its stage and attempt, so
// callers further out can wrap again without relabelling it.
Error WrapUploadError(const Context& ctx, Error err) {
  if (err.As<generation::UploadError>() != nullptr) return err;
  generation::UploadError e;
  e.meta = generation::ClientUploadMetaFromContext(ctx);
  return generation::NewUploadError(std::move(e), std::move(err));
}

// The order of the tests matters. A TLS failure is also a TransferFailure and would be retried
// below, and a DNS error must be judged by its timeout or temporary flag before a bare
// NetworkCondition counts as retryable. By status, 408, 429 and 503 are retried, 400 and 403 are
// not.
bool RetryUploadControl(const Error& err) {
  if (err.Is(kErrCanceled)) return false;
  if (const auto* t = err.As<outbound::TransferFailure>();
      t != nullptr && t->kind == outbound::TransferFailureKind::kTls) {
    return false;
  }
  if (const auto* h = err.As<failure::MediaHTTPError>()) {
    return h->status_code == 408 || h->status_code == 429 || h->status_code >= 500;
  }
  const auto* condition = err.As<outbound::NetworkCondition>();
  if (err.As<outbound::DNSResolutionError>() != nullptr) {
    return condition != nullptr && (condition->timeout || condition->temporary);
  }
  if (err.As<outbound::TransferFailure>() != nullptr || condition != nullptr ||
      err.Is(kErrDeadlineExceeded)) {
    return true;
  }
  return err.Is(outbound::kErrEOF) || err.Is(outbound::kErrUnexpectedEOF) ||
         outbound::IsConnectionInterrupted(err);
}

// Fails when the sleep is cut short, with the context's own error if it has one, else as
// cancelled.
Status UploadPause(const Context& ctx, const Clock& clock, const std::array<Duration, 3>& pauses,
                   int index) {
  const Duration wait = pauses[static_cast<size_t>(std::clamp(index, 0, 2))];
  if (!clock.SleepFor(ctx, wait)) {
    Status err = ctx.Err();
    return err ? Fail(kErrCanceled) : err;
  }
  return Ok();
}

Status MediaClient::UploadJSON(const Context& ctx, std::string_view path, const json::value& body,
                               json::value& answer) const {
  const std::string stage = UploadStageOfPath(path);
  const int attempt = std::max(1, generation::ClientUploadMetaFromContext(ctx).attempt);
  const Context c = WithUploadMeta(ctx, stage, attempt);
  const Context bounded =
      c.WithTimeout(stage == "complete" ? kCompleteRequestTimeout : kControlRequestTimeout);
  // Cancels the bounded context on every return path, so its timeout does not outlive the request;
  // the caller's context is not cancelled.
  struct CancelOnExit {
    const Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } release{bounded};
  auto prepared = Request(bounded, "POST", path, &body);
  if (!prepared) return Fail(WrapUploadError(c, prepared.error()));
  SentExchange sent = Send(*prepared, kUploadControlAnswerLimit);
  if (sent.error) return Fail(WrapUploadError(c, *sent.error));
  auto parsed = ParseJson(sent.body);
  if (!parsed) return Fail(WrapUploadError(c, parsed.error()));
  answer = std::move(*parsed);
  return Ok();
}

zolvex::Result<UploadSession> MediaClient::CreateUpload(const Context& ctx,
                                                        UploadRequest request) const {
  request.resumable = true;
  const Context c = WithUploadMeta(ctx, "create", 1);
  json::value answer;
  if (Status sent = UploadJSON(c, "/media/uploads", EncodeUploadRequest(request), answer); !sent) {
    return Fail(WrapUploadError(c, sent.error()));
  }
  auto session = DecodeUploadSession(answer);
  if (!session) return Fail(WrapUploadError(c, session.error()));
  // Compares the plan with the announced size before the session is handed out, so no byte is sent
  // under a plan that does not fit.
  if (Status valid = ValidateUpload(ctx, request.bytes, *session); !valid) {
    return Fail(WrapUploadError(c, valid.error()));
  }
  return session;
}

zolvex::Result<generation::UploadedMedia> MediaClient::ConfirmUpload(
    const Context& ctx, std::string_view ticket) const {
  const json::value body = json::object{{"ticket", ticket}};
  std::optional<Error> last;
  generation::UploadedMedia media;
  for (int n = 1; n <= kConfirmAttempts; ++n) {
    json::value answer;
    Status sent =
        UploadJSON(WithUploadMeta(ctx, "complete", n), "/media/uploads/complete", body, answer);
    if (sent) {
      auto decoded = DecodeUploadedMedia(answer);
      if (decoded) {
        media = std::move(*decoded);
        last.reset();
        break;
      }
      last = decoded.error();
    } else {
      last = sent.error();
    }
    // At this point last is set, since success left the loop above. Attempt n waits pauses[n - 1]:
    // 250, 500 and 1000 ms in the tests.
    if (ctx.Done() || !RetryUploadControl(*last) || n == kConfirmAttempts) break;
    if (Status paused = UploadPause(ctx, *clock_, options_.upload_pauses, n - 1); !paused) {
      return Fail(paused.error());
    }
  }
  // Checked after the loop, so a successful answer with a blank or invalid url ends the
  // confirmation without another request.
  if (!last) {
    if (Trim(media.url).empty()) {
      last = failure::kErrZolvexSeedanceUploadIncomplete;
    } else if (Status valid = ValidURL(ctx, media.url); !valid) {
      last = valid.error();
    }
  }
  if (last) return Fail(WrapUploadError(WithUploadMeta(ctx, "complete", 1), *last));
  return media;
}

// Accepts a session only if its addresses are valid and a multipart plan covers total exactly,
// with parts numbered from 1 and only the last one short. For a single address there are no sizes
// to compare, so total is not used.
Status MediaClient::ValidateUpload(const Context& ctx, int64_t total,
                                   const UploadSession& session) const {
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (Trim(session.ticket).empty()) return Fail("素材上传编号无效");
  if (!session.multipart) {
    const std::string method = ToUpperAscii(Trim(session.upload_method));
    if (!method.empty() && method != "PUT") return Fail("素材上传方式无效");
    return ValidURL(ctx, session.upload_url);
  }
  const UploadPlan& plan = *session.multipart;
  if (plan.part_bytes <= 0 || plan.parts.empty()) return Fail("素材上传分片无效");
  int64_t sum = 0;
  for (size_t i = 0; i < plan.parts.size(); ++i) {
    const UploadPart& p = plan.parts[i];
    const bool last = i + 1 == plan.parts.size();
    if (p.number != static_cast<int64_t>(i + 1) || p.bytes <= 0 || p.bytes > plan.part_bytes ||
        (!last && p.bytes != plan.part_bytes)) {
      return Fail("素材上传分片无效");
    }
    if (!p.received) ZX_RETURN_IF_ERROR(ValidURL(ctx, p.upload_url));
    // Subtracting keeps the sum from overflowing, as sum never exceeds total. For 8 + 3 against
    // 11, the second part meets 11 - 8 = 3 and fits; against 10 it is refused here.
    if (p.bytes > total - sum) return Fail("素材上传分片大小不一致");
    sum += p.bytes;
  }
  if (sum != total) return Fail("素材上传分片大小不一致");
  return Ok();
}

}  // namespace zolvex::managed
