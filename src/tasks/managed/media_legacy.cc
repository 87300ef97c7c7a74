// The managed service's older JSON endpoints: the shared legacy requests,
// speech, image job receipts and legacy video tasks.
#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "providers/failure/errors.h"
#include "providers/generation/managed/managed_video.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/transport.h"
#include "providers/protocol/url_escape.h"
#include "system/outbound/url.h"
#include "tasks/managed/media_client.h"

namespace zolvex::managed {
namespace {

namespace json = boost::json;

// 64 << 20 is 67,108,864 bytes, the cap LegacySpeech hands to LegacyBinary for a whole audio
// answer held in memory.
constexpr int64_t kLegacySpeechLimit = int64_t{64} << 20;
// Counts tables below the root, which is itself at depth 0: a result five tables down is found,
// one six tables down is not.
constexpr int kLegacyResultSearchDepth = 5;
constexpr char kVideoRedirectsExhausted[] = "视频结果重定向次数过多";
// 268,435,456 bytes. Serves LegacyVideoContent both as its ceiling and as its default; the road
// that writes to a file takes the caller's own limit instead.
constexpr int64_t kVideoContentMemoryLimit = int64_t{256} << 20;

// A missing key and a value of another type both give nullptr, so callers test one thing. The
// pointer looks into `o` and lives only as long as that object stays unchanged.
const json::object* TableAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v != nullptr && v->is_object()) ? &v->as_object() : nullptr;
}

// Missing, null, numeric and empty values all come back as empty text. That lets callers chain
// fallbacks with empty(), but they cannot tell a wrong type from an absent key; where that
// matters, as for the ids in QueryLegacyVideo, the value is inspected directly.
std::string TextAt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return (v != nullptr && v->is_string()) ? std::string(v->as_string()) : std::string();
}

bool ResultAddress(std::string_view s) {
  return s.starts_with("https://") || s.starts_with("http://") || s.starts_with("/v1/");
}

// Stricter than ResultAddress: a reference must be absolute, with a host and without user info.
// The '#' is looked for in the raw text, so an address ending in a bare "#" is refused as well.
bool LegacyReferenceAddress(std::string_view url) {
  auto parsed = outbound::ParseURL(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") &&
         !parsed->host.empty() && !parsed->has_userinfo && url.find('#') == std::string_view::npos;
}

}  // namespace

// Returns the first acceptable address, or empty text when there is none. With {"url": A, "data":
// {"videoUrl": "/v1/files/x"}} the answer is "/v1/files/x", since the "data" table is finished
// before the root's own "url" is read.
std::string LegacyVideoResultURL(const json::object& root) {
  // Depth first, the nested tables before the level's own keys, as a
  // recursion would visit them; an explicit stack keeps deep answers off
  // the call stack.
  static constexpr std::string_view kNested[] = {"data", "result", "video", "output", "metadata"};
  static constexpr std::string_view kOwn[] = {"video_url", "videoUrl", "url", "result_url",
                                              "resultUrl"};
  // One table being visited. `next` is the index of the nested key to try next, so a frame resumes
  // where it stopped once the table above it is popped.
  struct Frame {
    const json::object* level;
    int depth;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < std::size(kNested)) {
      // `next` moves on before the push, otherwise the same sub-table would be entered again on
      // return. The push may reallocate the vector and leave `f` dangling, which is why the loop
      // continues at once and takes back() anew.
      const json::object* sub = TableAt(*f.level, kNested[f.next++]);
      if (sub != nullptr && f.depth + 1 <= kLegacyResultSearchDepth) {
        stack.push_back({sub, f.depth + 1, 0});
      }
      continue;
    }
    // Reached only when all five nested keys of this level are used up. A value that is no address
    // is passed over, so a later key of the same level can still win.
    for (std::string_view key : kOwn) {
      const std::string s = TextAt(*f.level, key);
      if (ResultAddress(s)) return s;
    }
    stack.pop_back();
  }
  return {};
}

// Builds one of two shapes. With a draft id, the draft stands for the prompt and references;
// without one, metadata options and reference content are added. Several settings go both to the
// top level and to "metadata", and the two copies must stay equal.
zolvex::Result<json::object> LegacyVideoBody(const generation::LegacyVideoInput& in) {
  json::object body;
  json::object meta;
  body["model"] = in.model;
  body["prompt"] = in.prompt;
  if (!in.seconds.empty()) body["seconds"] = in.seconds;
  if (!in.resolution.empty()) body["resolution"] = in.resolution;
  if (!in.aspect_ratio.empty()) body["aspect_ratio"] = in.aspect_ratio;
  // The optional switches are written when set, even to false: an explicit false reaches the
  // service, while an unset one is left out.
  if (in.generate_audio) meta["generate_audio"] = *in.generate_audio;
  if (in.watermark) meta["watermark"] = *in.watermark;
  if (in.return_last_frame) {
    body["return_last_frame"] = *in.return_last_frame;
    meta["return_last_frame"] = *in.return_last_frame;
  }
  // Trimmed before the test, so a blank id counts as no draft and " d-9 " is sent as "d-9".
  const std::string draft_id = Trim(in.draft_task_id);
  if (!draft_id.empty()) {
    body["draft_task_id"] = draft_id;
    meta["draft_task_id"] = draft_id;
    meta["operation"] = "draft_to_final";
    // Takes back what the common part above has written. Model, resolution, watermark and
    // return_last_frame stay; the `draft` flag, the metadata options and the references are never
    // read on this branch.
    body.erase("prompt");
    body.erase("seconds");
    body.erase("aspect_ratio");
    meta.erase("generate_audio");
  } else {
    if (in.draft && *in.draft) {
      body["draft"] = true;
      meta["draft"] = true;
    }
    if (const json::object* node = in.metadata.get()) {
      if (std::string op = TextAt(*node, "videoEditOperation"); !op.empty()) meta["operation"] = op;
      // Copied in whatever JSON type it has, with no check here.
      if (const json::value* t = node->if_contains("videoMiddleFrameTime")) {
        body["middle_frame_time"] = *t;
      }
      // Only these four options pass, and they land at the top level of the body rather than under
      // "metadata". Any other key in the table is dropped silently.
      if (const json::object* h3 = TableAt(*node, "videoH3Options")) {
        for (std::string_view key :
             {"seed", "prompt_expansion_mode", "damage_level", "enable_safety_checker"}) {
          if (const json::value* v = h3->if_contains(key)) body[key] = *v;
        }
      }
    }
    // The order of the returned intents becomes the order of "content", so it has to be kept
    // through the loop.
    ZX_ASSIGN_OR_RETURN(auto intents, generation::VideoIntentReferences(in));
    json::array content;
    for (const auto& intent : intents) {
      // CreateLegacyVideo has already checked the addresses, but this function can be called on
      // its own; a reference without one fails the whole body instead of being skipped.
      if (intent.reference.url.empty())
        return Fail(generation::kErrLegacyVideoReferenceNotUploaded);
      // The kind names both the type and the key that holds the address: "image" gives {"type":
      // "image_url", "image_url": {"url": ...}, "role": ...}.
      const std::string type = intent.reference.kind + "_url";
      content.push_back(json::object{{"type", type},
                                     {type, json::object{{"url", intent.reference.url}}},
                                     {"role", intent.role}});
    }
    if (!content.empty()) body["content"] = std::move(content);
  }
  if (!meta.empty()) body["metadata"] = std::move(meta);
  return body;
}

// Fills `result` even when it returns a failure, provided the answer had a JSON body.
// LegacyImageJob and QueryLegacyVideo rely on this to show the receipt that came with a refusal.
// An empty body leaves `result` as the caller passed it and is no error in itself.
Status MediaClient::LegacyJSON(const Context& ctx, std::string_view method, std::string_view path,
                               const json::value* body, json::value& result) const {
  ZX_ASSIGN_OR_RETURN(PreparedRequest prepared, Request(ctx, method, path, body));
  prepared.request.headers.Del(kMediaProtocolHeader);
  // The trailing slash matters: it limits the header to queries of one task and leaves "/videos"
  // itself out.
  if (method == "GET" &&
      (path.starts_with("/videos/") || path.starts_with("/video/generations/"))) {
    prepared.request.headers.Set("X-Zolvex-Video-Delivery", "direct");
  }
  SentExchange sent = Send(prepared, kMediaControlAnswerLimit);
  // Held back rather than returned at once, because a failure of the exchange has to win: an error
  // status with an HTML page should be reported as that status, not as bad JSON.
  std::optional<Error> decode_error;
  if (!sent.body.empty()) {
    auto parsed = ParseJson(sent.body);
    if (parsed) {
      result = std::move(*parsed);
    } else {
      decode_error = parsed.error();
    }
  }
  if (sent.error) return Fail(*sent.error);
  if (decode_error) return Fail(*decode_error);
  return Ok();
}

// Reports failure inside the answer instead of through a Status, so any bytes and content type
// received stay available beside the error. When the request cannot even be built, only `error` is
// set.
LegacyBinaryAnswer MediaClient::LegacyBinary(const Context& ctx, std::string_view method,
                                             std::string_view path, const json::value* body,
                                             int64_t limit) const {
  LegacyBinaryAnswer out;
  auto prepared = Request(ctx, method, path, body);
  if (!prepared) {
    out.error = prepared.error();
    return out;
  }
  prepared->request.headers.Del(kMediaProtocolHeader);
  SentExchange sent = Send(*prepared, limit);
  out.bytes = std::move(sent.body);
  // There is no head when the exchange ended before one arrived; the content type then stays
  // empty.
  if (sent.head) out.content_type = sent.head->headers.Get("Content-Type");
  out.error = std::move(sent.error);
  return out;
}

// The order is fixed: check the key, build the request, keep its body, arm the send mark, then
// send. Any failure before Send ends the call with nothing sent.
Status MediaClient::LegacyCreate(const Context& ctx, std::string_view path,
                                 std::string_view idempotency_key, const json::value& body,
                                 json::value& result) const {
  if (idempotency_key.empty()) return Fail("媒体任务缺少持久化提交编号");
  ZX_ASSIGN_OR_RETURN(PreparedRequest prepared, Request(ctx, "POST", path, &body));
  prepared.request.headers.Del(kMediaProtocolHeader);
  prepared.request.headers.Set("Idempotency-Key", std::string(idempotency_key));
  // The body is kept for the task's attempt before it first leaves. A run
  // that finds one kept already never sends it: the first went out and its
  // answer was lost, and only the user's resend (ResendLegacyCreate) sends
  // those bytes again.
  if (const generation::CallRuntime* rt = generation::StoredRuntime(ctx); rt && rt->managed_media) {
    // An error here also ends the create: without knowing whether an attempt was kept, sending
    // could start a second job.
    ZX_ASSIGN_OR_RETURN(const bool kept, rt->managed_media->LegacyCreateKept(ctx));
    if (kept) return Fail(failure::NewUnansweredCreateError(path == "/videos" ? "视频" : "任务"));
    // The body is moved out and replaced by what the store returns, so the bytes sent are the ones
    // the store answered with. If keeping fails, the request does not go out.
    ZX_ASSIGN_OR_RETURN(prepared.request.body,
                        rt->managed_media->KeepLegacyCreate(ctx, path, idempotency_key,
                                                            std::move(prepared.request.body)));
  }
  // The task's send mark is made durable once the connection is ready and
  // before the first byte leaves, as on the provider road: a restarted run
  // then knows the service may hold the job and never creates it again.
  prepared.request.before_write = [ctx]() { return generation::ClaimSend(ctx); };
  SentExchange sent = Send(prepared, kMediaControlAnswerLimit);
  if (sent.error) return Fail(*sent.error);
  // An answer that does not parse fails the create although the exchange itself succeeded; the
  // service may already hold the job by then.
  ZX_ASSIGN_OR_RETURN(result, ParseJson(sent.body));
  return Ok();
}

// Sends a kept create again under its key and reads the job id from the answer. It does not go
// through LegacyCreate, which refuses as soon as it finds a kept body and would therefore block
// every resend.
zolvex::Result<std::string> MediaClient::ResendLegacyCreate(const Context& ctx,
                                                            std::string_view path,
                                                            std::string_view idempotency_key,
                                                            std::string body) const {
  if (idempotency_key.empty()) return Fail("媒体任务缺少持久化提交编号");
  // Request gets an empty object only so that it prepares a POST with a JSON body; both the body
  // and its reader are replaced below.
  const json::value placeholder = json::object();
  ZX_ASSIGN_OR_RETURN(PreparedRequest prepared, Request(ctx, "POST", path, &placeholder));
  prepared.request.headers.Del(kMediaProtocolHeader);
  prepared.request.headers.Set("Idempotency-Key", std::string(idempotency_key));
  // The kept bytes, not a body built anew: what the service may hold under
  // this key was made from exactly these.
  prepared.request.body_reader.reset();
  prepared.request.body = std::move(body);
  SentExchange sent = Send(prepared, kMediaControlAnswerLimit);
  if (sent.error) return Fail(*sent.error);
  ZX_ASSIGN_OR_RETURN(json::value answer, ParseJson(sent.body));
  return LegacyCreatedJobID(path, answer);
}

// CreateLegacyVideo and ResendLegacyCreate both read their answers here, so a first send and a
// resend accept the same ids. A path outside the three known ones is refused whatever the answer
// holds.
zolvex::Result<std::string> LegacyCreatedJobID(std::string_view path, const json::value& answer) {
  const json::object* level = answer.is_object() ? &answer.as_object() : nullptr;
  if (path == "/videos") {
    if (level != nullptr) {
      // The "data" table replaces the outer level instead of adding to it: {"id": "a", "data": {}}
      // yields no id.
      if (const json::object* data = TableAt(*level, "data")) level = data;
    }
    if (level != nullptr) {
      for (std::string_view key : {"id", "task_id"}) {
        if (std::string id = TextAt(*level, key); !id.empty()) return id;
      }
    }
    return Fail("视频接口没有返回有效任务编号");
  }
  // Read from the top level only, without the "data" step. A missing or numeric id becomes empty
  // text and is left to the path check below to refuse, which gives each endpoint its own message.
  const std::string id = level != nullptr ? TextAt(*level, "task_id") : std::string();
  if (path == "/media-upscale/tasks") {
    ZX_RETURN_IF_ERROR(LegacyUpscaleTaskPath(id));
    return id;
  }
  if (path == "/video-subtitle-erase/tasks") {
    ZX_RETURN_IF_ERROR(SubtitleEraseTaskPath(id));
    return id;
  }
  return Fail("原请求的提交地址无效，不能重新发送");
}

zolvex::Result<generation::LegacySpeechReply> MediaClient::LegacySpeech(
    const Context& ctx, const generation::JsonMap& payload) const {
  json::object body;
  // Works on a copy, since the addition below must not show up in the caller's payload.
  if (const json::object* given = payload.get()) body = *given;
  // The name is lower-cased and searched at any position, so case and a leading prefix do not
  // matter. A match overwrites a "stream_format" the caller gave.
  if (const json::value* m = body.if_contains("model");
      m != nullptr && m->is_string() &&
      ToLowerAscii(std::string_view(m->as_string())).find("minimax-music-") != std::string::npos) {
    body["stream_format"] = "sse";
  }
  const json::value v = body;
  LegacyBinaryAnswer answer = LegacyBinary(ctx, "POST", "/audio/speech", &v, kLegacySpeechLimit);
  // Bytes that came with a failed answer are dropped here; the caller sees the error alone.
  if (answer.error) return Fail(*answer.error);
  return generation::LegacySpeechReply{.bytes = std::move(answer.bytes),
                                       .content_type = std::move(answer.content_type)};
}

// `body` and `error` can both be set: a refused query whose answer is a JSON object returns the
// two together.
generation::LegacyImageJobReply MediaClient::LegacyImageJob(const Context& ctx,
                                                            std::string_view job_id) const {
  generation::LegacyImageJobReply out;
  if (Trim(job_id).empty()) {
    out.error = Error::New("图片任务编号为空");
    return out;
  }
  json::value answer;
  // Escaping keeps an id that contains a slash within one path segment.
  Status got = LegacyJSON(ctx, "GET", "/images/jobs/" + protocol::PathSegmentEscape(job_id),
                          nullptr, answer);
  if (answer.is_object()) out.body = generation::JsonMap(std::move(answer.as_object()));
  if (!got) out.error = got.error();
  return out;
}

zolvex::Result<std::string> MediaClient::CreateLegacyVideo(
    const Context& ctx, std::string_view submission_key,
    const generation::LegacyVideoInput& input) const {
  // Each address is checked before anything is built or sent, also when a draft id is set and the
  // body will leave the references out. One bad address refuses the whole create.
  for (const auto& ref : input.references) {
    if (!LegacyReferenceAddress(ref.url)) {
      return Fail(generation::kErrLegacyVideoReferenceNotUploaded);
    }
  }
  ZX_ASSIGN_OR_RETURN(json::object body, LegacyVideoBody(input));
  json::value answer;
  ZX_RETURN_IF_ERROR(LegacyCreate(ctx, "/videos", submission_key, body, answer));
  return LegacyCreatedJobID("/videos", answer);
}

// Works in four steps: fetch the receipt, check that it belongs to the task, read status and
// addresses from the innermost "data" table, and turn an address of the service itself into
// `content_path`. On the error returns after the fetch, `state` still holds an object receipt.
generation::LegacyVideoQuery MediaClient::QueryLegacyVideo(const Context& ctx,
                                                           std::string_view task_id) const {
  generation::LegacyVideoQuery out;
  generation::LegacyVideoTask& task = out.task;
  task.id = std::string(task_id);
  if (task_id.empty()) {
    out.error = Error::New("视频任务编号为空");
    return out;
  }
  const std::string segment = protocol::PathSegmentEscape(task_id);
  const std::string videos_content = "/videos/" + segment + "/content";
  const std::string generations_content = "/video/generations/" + segment + "/content";
  json::value answer;
  Status got = LegacyJSON(ctx, "GET", "/videos/" + segment, nullptr, answer);
  if (!got) {
    // Only a 404 leads to the older path. Any other failure says nothing about where the task
    // lives and is returned as it is.
    if (const auto* h = got.error().As<failure::MediaHTTPError>();
        h != nullptr && h->status_code == 404) {
      json::value second;
      // The second status replaces the first, so the 404 is forgotten on success, and on failure
      // the caller sees the older path's error.
      got = LegacyJSON(ctx, "GET", "/video/generations/" + segment, nullptr, second);
      if (second.is_object()) {
        json::object merged = answer.is_object() ? answer.as_object() : json::object();
        // The merge is shallow and the second answer wins. {"usage_state": "held"} and {"id":
        // "x1", "status": "queued"} give all three keys, but a "data" table in the second answer
        // replaces the first one whole.
        for (const auto& [key, value] : second.as_object()) merged[key] = value;
        answer = std::move(merged);
      }
    }
  }
  // Set before the error checks so that failed queries carry it too. It is a copy because the walk
  // below still points into `answer`.
  if (answer.is_object()) task.state = generation::JsonMap(answer.as_object());
  if (!got) {
    out.error = got.error();
    return out;
  }
  if (!answer.is_object()) {
    out.error = Error::New("视频回执与原任务编号不一致");
    return out;
  }

  // Follows "data" inwards and checks the ids at each level on the way. When the loop ends,
  // `level` is the innermost table, from which the remaining fields are read.
  const json::object* level = &answer.as_object();
  for (;;) {
    for (std::string_view key : {"id", "task_id", "taskId"}) {
      const json::value* v = level->if_contains(key);
      if (v == nullptr || v->is_null()) continue;
      // Absent, null and empty ids pass; a number or a different text fails. For task "abc",
      // {"data": {"id": "other"}} is refused although the outer level names no id.
      if (!v->is_string() || (!v->as_string().empty() && v->as_string() != task_id)) {
        out.error = Error::New("视频回执与原任务编号不一致");
        return out;
      }
    }
    // The outermost text wins, since a value already set is not replaced further in.
    if (const json::value* v = level->if_contains("usage_state");
        v != nullptr && v->is_string() && !task.usage_state) {
      task.usage_state = std::string(v->as_string());
    }
    if (const json::value* v = level->if_contains("reconcile_deadline");
        v != nullptr && v->is_string() && !task.reconcile_deadline) {
      task.reconcile_deadline = std::string(v->as_string());
    }
    const json::object* data = TableAt(*level, "data");
    if (data == nullptr) break;
    level = data;
  }

  task.status = ToLowerAscii(TextAt(*level, "status"));
  task.url = TextAt(*level, "video_url");
  task.last_frame_url = TextAt(*level, "last_frame_url");
  if (const json::object* meta = TableAt(*level, "metadata")) {
    // Overrides the plain status when present: "done" with a generation_status of "FAILED" ends as
    // "failed".
    if (std::string s = TextAt(*meta, "generation_status"); !s.empty()) {
      task.status = ToLowerAscii(s);
    }
    if (task.url.empty()) task.url = TextAt(*meta, "url");
    if (task.last_frame_url.empty()) task.last_frame_url = TextAt(*meta, "last_frame_url");
  }
  if (task.url.empty()) task.url = TextAt(*level, "url");
  if (task.url.empty()) {
    if (const json::object* output = TableAt(*level, "output")) task.url = TextAt(*output, "url");
  }
  // The wide search comes last because it prefers nested tables and might pick another address
  // while a named field is filled.
  if (task.url.empty()) task.url = LegacyVideoResultURL(*level);

  for (const std::string& path : {videos_content, generations_content}) {
    auto absolute = Endpoint(path);
    // The service may name its own content endpoint in full or as a "/v1" path. Either form
    // becomes a path for this client's content calls, and `url` is cleared so that the two are not
    // both set: "/v1/video/generations/abc/content" gives "/video/generations/abc/content".
    if ((absolute && task.url == *absolute) || task.url == "/v1" + path) {
      task.content_path = path;
      task.url.clear();
      break;
    }
  }
  // A finished task without any address is fetched from the "/videos" content path. The test on
  // `content_path` keeps a path found in the loop above from being overwritten.
  if (task.url.empty() && task.Done() && task.content_path.empty()) {
    task.content_path = videos_content;
  }
  return out;
}

// Passes `max_bytes` on unchanged; the clamp of LegacyVideoContent applies to the variant held in
// memory only.
zolvex::Result<generation::LegacyVideoContent> MediaClient::LegacyVideoContentToFile(
    const Context& ctx, std::string_view content_path, std::string_view folder,
    int64_t max_bytes) const {
  ZX_ASSIGN_OR_RETURN(
      DownloadedFile file,
      DownloadStorageToFile(ctx, content_path, kVideoRedirectsExhausted, folder, max_bytes));
  return generation::LegacyVideoContent{
      .path = std::move(file.path), .content_type = std::move(file.mime_type), .size = file.size};
}

// Same shape as LegacyBinary, but sent through the storage client, which is given the message for
// a run of redirects that goes on too long. Bytes and error may again come back together.
LegacyBinaryAnswer MediaClient::StorageContent(const Context& ctx, std::string_view content_path,
                                               std::string_view redirect_message,
                                               int64_t limit) const {
  LegacyBinaryAnswer out;
  auto prepared = Request(ctx, "GET", content_path, nullptr);
  if (!prepared) {
    out.error = prepared.error();
    return out;
  }
  prepared->request.headers.Del(kMediaProtocolHeader);
  SentExchange sent = SendWith(StorageClient(std::string(redirect_message)), *prepared, limit);
  out.bytes = std::move(sent.body);
  if (sent.head) out.content_type = sent.head->headers.Get("Content-Type");
  out.error = std::move(sent.error);
  return out;
}

LegacyBinaryAnswer MediaClient::LegacyVideoContent(const Context& ctx,
                                                   std::string_view content_path,
                                                   int64_t max_bytes) const {
  // Zero, negative and too large limits all become the full 256 MiB: a request for 300 MiB gets
  // 256, a request for 1 byte gets 1.
  const int64_t limit = (max_bytes >= 1 && max_bytes <= kVideoContentMemoryLimit)
                            ? max_bytes
                            : kVideoContentMemoryLimit;
  return StorageContent(ctx, content_path, kVideoRedirectsExhausted, limit);
}

}  // namespace zolvex::managed
