// The managed cloud service on 127.0.0.1 for the front end's tests: the
// scripted fake of the managed account tests, with the confirmation page a
// user meets in the browser. It prints {"origin":...,"port":...} on one line
// and serves until its standard input ends.
//
// GET /desktop-auth shows the user code and a "确认授权" button; pressing
// it confirms the device code, so the next token poll receives the key.
// POST /__control/device-code?status=N makes the device code requests
// answer N from then on (a test of a refused sign-in).
//
// The smart erase routes answer as a service that offers every erase kind:
// its capabilities, a price (POST /__control/erase-estimate?reservation=N
// changes the reservation), a job "e1" that completes at once, and its
// result, which is the uploaded source itself. Each source upload goes in
// one PUT to a storage address of its own on this server (the last one is
// also at /__storage/source), whose size and digest the confirmation
// repeats from the upload's own request. GET
// /__control/requests?route=R lists the requests of a route with their
// idempotency keys and bodies. An erase create makes one job per
// idempotency key: a create that repeats a key with the very same body is
// answered with that key's job, and one that repeats it with another body
// is refused 409 and counted, as a service that compares bodies does; GET
// /__control/erase-jobs says how many jobs were made and how many such
// conflicts came. POST /__control/hold-erase-create makes the next erase
// creates be read and never answered, as a service that holds a create
// while its client is killed; POST /__control/release answers them and
// every later one again. POST /__control/erase-poll?then=refuse makes the
// job's next status read refused and the later ones "in_progress" (then=
// completed restores it). POST /__control/erase-envelope makes the service
// announce the watermark erase on the managed media protocol: its create
// (POST /v1/media/tasks) keeps jobs by key and is held as the older one
// is, and each job it makes completes at once, its one output the
// uploaded source.
//
// The upscale routes answer as a service that offers the built-in
// modes (its capabilities route is not there, so the program's own are
// used): an estimate of 0.60 CNY per source for the model asked, and a
// create that makes one job per idempotency key ("u1", "u2", ...), each
// completed at once with its own source as its result. Like the erase
// create, it refuses 409 (and counts) a key repeated with another body;
// POST /__control/hold-upscale-create holds the next ones as
// hold-erase-create does, and GET /__control/upscale-jobs says how many
// jobs were made and how many such conflicts came. POST
// /__control/upscale-poll?then=running makes every upscale job read
// "in_progress" until then=completed. POST /__control/refuse-known-keys
// makes every later erase or upscale create that repeats a known key answer
// 409 "idempotency_conflict", as a service that keeps a job under the key
// and takes no resend of it.
// On the media protocol an upscale's one output is of its source's kind;
// POST /__control/older-upscale makes the media protocol leave upscales
// out, as a service that runs them only on the older endpoints; POST
// /__control/upscale-models makes the catalogue declare the four upscale
// models there, as the service does; POST /__control/upscale-result with a
// file makes that file every later job's result.
//
// The catalogue also lists "zx-whisper-1" ("Zolvex 语音转写", 0.06 CNY a
// request) for "audio.transcriptions", and POST /v1/audio/transcriptions
// answers every form with two timed segments.
#include "base/testing/fake_managed_service.h"

#include <boost/json.hpp>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>

namespace {

using zolvex::testing::FakeManagedService;
using zolvex::testing::FakeRequest;
using zolvex::testing::FakeResponse;
using zolvex::testing::ManagedAnswer;

constexpr char kPage[] = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Zolvex 授权</title></head>
<body><h1>确认连接 Zolvex</h1><p id="code"></p>
<button id="confirm" type="button">确认授权</button><p id="done"></p>
<script>
const code = new URLSearchParams(location.search).get("code") || "";
document.getElementById("code").textContent = code;
document.getElementById("confirm").onclick = async () => {
  const r = await fetch("/desktop-auth/confirm?code=" + encodeURIComponent(code), { method: "POST" });
  document.getElementById("done").textContent = r.ok ? "已授权，可以回到 Zolvex" : "授权失败";
};
</script></body></html>)";

std::string Unescape(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      out.push_back(static_cast<char>(std::stoi(in.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else if (in[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

ManagedAnswer EraseEstimate(const std::string& reservation) {
  return ManagedAnswer::Json(
      200, R"({"model":"video-watermark-erase","currency":"CNY","reservation":)" + reservation +
               R"(,"tier":"720p","billed_seconds":2,"rate_per_minute_cny":0,)"
               R"("rate_cny_per_minute":1.2,"billing_mode":"per_minute",)"
               R"("billing_summary":"按分钟计费","generation_submitted":false})");
}

void ScriptErase(FakeManagedService& fake) {
  fake.Script(
      "GET /v1/video-smart-erase/capabilities",
      {ManagedAnswer::Json(
          200, R"({"available":true,"model":"video-subtitle-erase","max_video_seconds":600,)"
               R"("max_video_bytes":209715200,"erase_methods":["auto","custom"],)"
               R"("subtitle_models":["standard","area"],"smart_erase":{"available_models":)"
               R"(["video-subtitle-erase","video-watermark-erase","video-privacy-protect"],)"
               R"("erase_types":["subtitle","watermark","privacy"],)"
               R"("erase_methods":["auto","custom"],"subtitle_models":["standard","area"],)"
               R"("watermark_models":["advanced","basic"],"privacy_models":["blur","mosaic"],)"
               R"("privacy_targets":["face","plate"],"subtitle_langs":["zh_en"],)"
               R"("subtitle_formats":["srt"],"translate_dst_langs":["en","ja"]}})")});
  fake.Script("POST /v1/video-subtitle-erase/estimate", {EraseEstimate("1.8")});
  fake.Script("GET /v1/video-subtitle-erase/tasks/e1",
              {ManagedAnswer::Json(200, R"({"task_id":"e1","model":"video-watermark-erase",)"
                                        R"("status":"completed","media_type":"video"})")});
  fake.Script("GET /v1/video-subtitle-erase/tasks/e1/content",
              {ManagedAnswer::Redirect(302, fake.Origin() + "/__storage/source")});
}

std::string QueryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(at, end - at);
    if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return {};
}

// An upscale model as the media protocol declares it.
std::string UpscaleModel(const std::string& id, const std::string& kind) {
  const std::string options = kind == "image"
                                  ? R"("upscale_factor","output_format","face_enhancement")"
                                  : R"("upscale_factor","H264_output")";
  return R"({"id":")" + id + R"(","media_capabilities_version":"m1","media_capabilities":)" +
         R"({"upscale":{"operations":["upscale"],"reference_kinds":[")" + kind +
         R"("],"options":[)" + options + R"(],"max_outputs":1}}})";
}

void ScriptTranscription(FakeManagedService& fake) {
  ManagedAnswer models = ManagedAnswer::Json(
      200,
      R"({"object":"list","media_protocol":{"version":"managed-media-v1",)"
      R"("supported_media_types":["image","video","audio","upscale"],)"
      R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
      R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},)"
      R"("data":[{"id":"zx-chat-1","model_type":"text",)"
      R"("supported_endpoint_types":["openai"]},{"id":"zx-image-1","model_type":"image",)"
      R"("supported_endpoint_types":["images"]},{"id":"zx-whisper-1","model_type":"audio",)"
      R"("display_name":"Zolvex 语音转写","supported_endpoint_types":["audio.transcriptions"],)"
      R"("pricing":{"mode":"per_request","per_request_cny":0.06}}]})");
  models.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
  fake.Script("GET /v1/models", {models});
  fake.Script("POST /v1/audio/transcriptions",
              {ManagedAnswer::Json(200, R"({"language":"zh","duration":30.0,"segments":[)"
                                        R"({"start":0.0,"end":12.5,"text":"第一句台词"},)"
                                        R"({"start":12.5,"end":29.75,"text":"第二句台词"}]})")});
}

// A form's file parts are binary: their bytes outside printable ASCII are
// listed as '.', so the listing stays JSON text.
std::string Printable(const FakeRequest& request) {
  if (!request.Header("Content-Type").starts_with("multipart/")) return request.body;
  std::string out = request.body;
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x7f || (u < 0x20 && c != '\r' && c != '\n')) c = '.';
  }
  return out;
}

}  // namespace

int main() {
  FakeManagedService fake;
  fake.Server().Handle("/desktop-auth", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, kPage);
    r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    return r;
  });
  fake.Server().Handle("/desktop-auth/confirm", [&fake](const FakeRequest& req) {
    if (req.method != "POST") return FakeResponse::Text(405, "");
    fake.Script("POST /api/oauth/device/token",
                {ManagedAnswer::Json(200, fake.TokenSuccessBody("sk-harness-managed"))});
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/device-code", [&fake](const FakeRequest& req) {
    const std::string status = QueryValue(req.query, "status");
    int code = status.empty() ? 200 : std::stoi(status);
    if (code == 200) {
      fake.Script("POST /api/oauth/device/code", {});
    } else {
      fake.Script("POST /api/oauth/device/code",
                  {ManagedAnswer::Json(code, R"({"error":"too_many_requests"})")});
    }
    return FakeResponse::Text(200, R"({"success":true})");
  });
  ScriptErase(fake);
  ScriptTranscription(fake);
  std::mutex stored_mu;
  std::string stored;
  std::string stored_type = "video/mp4";
  fake.Server().Handle("/__storage/source", [&](const FakeRequest& req) {
    std::lock_guard lock(stored_mu);
    if (req.method == "PUT") {
      stored = req.body;
      const std::string type = req.Header("Content-Type");
      stored_type = type.empty() || type == "application/octet-stream" ? "video/mp4" : type;
      FakeResponse r = FakeResponse::Text(200, "");
      r.headers = {{"ETag", "\"source\""}};
      return r;
    }
    FakeResponse r = FakeResponse::Text(200, stored);
    r.headers = {{"Content-Type", stored_type}};
    return r;
  });
  // Each upload has a ticket and a storage address of its own; the last
  // file stored is also the one at /__storage/source.
  struct Upload {
    boost::json::object sent;
    std::string bytes;
    std::string type;
  };
  std::map<std::string, Upload> uploads;
  auto stored_at = [&](const std::string& ticket) {
    return [&, ticket](const FakeRequest& req) {
      std::lock_guard lock(stored_mu);
      Upload& up = uploads[ticket];
      if (req.method == "PUT") {
        const std::string type = req.Header("Content-Type");
        up.bytes = req.body;
        // Without a type of its own the file is what its upload declared.
        const boost::json::value* mime = up.sent.if_contains("mime");
        const std::string declared =
            mime != nullptr && mime->is_string() ? std::string(mime->as_string()) : "video/mp4";
        up.type = type.empty() || type == "application/octet-stream" ? declared : type;
        stored = up.bytes;
        stored_type = up.type;
        FakeResponse r = FakeResponse::Text(200, "");
        r.headers = {{"ETag", "\"" + ticket + "\""}};
        return r;
      }
      FakeResponse r = FakeResponse::Text(200, up.bytes);
      r.headers = {{"Content-Type", up.type}};
      return r;
    };
  };
  fake.Server().Handle("/v1/media/uploads", [&](const FakeRequest& req) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(req.body, ec);
    std::string ticket;
    {
      std::lock_guard lock(stored_mu);
      ticket = "tk-" + std::to_string(uploads.size() + 1);
      uploads[ticket].sent = !ec && v.is_object() ? v.as_object() : boost::json::object{};
    }
    fake.Server().Handle("/__storage/" + ticket, stored_at(ticket));
    FakeResponse r = FakeResponse::Text(
        200, boost::json::serialize(boost::json::object{
                 {"ticket", ticket}, {"upload_url", fake.Origin() + "/__storage/" + ticket}}));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  fake.Server().Handle("/v1/media/uploads/complete", [&](const FakeRequest& req) {
    // The confirmation repeats what the upload said of its file.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(req.body, ec);
    std::string ticket;
    if (!ec && v.is_object() && v.as_object().contains("ticket") && v.at("ticket").is_string()) {
      ticket = std::string(v.at("ticket").as_string());
    }
    boost::json::object sent;
    {
      std::lock_guard lock(stored_mu);
      if (auto found = uploads.find(ticket); found != uploads.end()) sent = found->second.sent;
    }
    boost::json::object out{{"url", fake.Origin() + "/__storage/" + ticket},
                            {"kind", sent.contains("kind") ? sent.at("kind") : "video"},
                            {"mime", sent.contains("mime") ? sent.at("mime") : "video/mp4"},
                            {"bytes", sent.contains("bytes") ? sent.at("bytes") : 0},
                            {"sha256", sent.contains("sha256") ? sent.at("sha256") : ""}};
    FakeResponse r = FakeResponse::Text(200, boost::json::serialize(out));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  // How the job "e1" reads from now on: "refuse" answers the next status
  // read 400 and the later ones "in_progress" (the job goes on after its
  // task stopped asking); "completed" as at the start.
  fake.Server().Handle("/__control/erase-poll", [&fake](const FakeRequest& req) {
    const std::string then = QueryValue(req.query, "then");
    auto job = [](std::string_view status) {
      return ManagedAnswer::Json(200, R"({"task_id":"e1","model":"video-watermark-erase",)"
                                      R"("status":")" +
                                          std::string(status) + R"(","media_type":"video"})");
    };
    if (then == "refuse") {
      fake.Script("GET /v1/video-subtitle-erase/tasks/e1",
                  {ManagedAnswer::Json(400, R"({"error":{"code":"invalid_request"}})"),
                   job("in_progress")});
    } else {
      fake.Script("GET /v1/video-subtitle-erase/tasks/e1", {job("completed")});
    }
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/erase-estimate", [&fake](const FakeRequest& req) {
    const std::string reservation = QueryValue(req.query, "reservation");
    fake.Script("POST /v1/video-subtitle-erase/estimate",
                {EraseEstimate(reservation.empty() ? "1.8" : reservation)});
    return FakeResponse::Text(200, R"({"success":true})");
  });
  // The erase jobs by idempotency key, with the body that made each.
  std::mutex jobs_mu;
  std::condition_variable jobs_cv;
  std::map<std::string, std::string> jobs;
  int conflicts = 0;
  bool holding = false;
  auto json_answer = [](int status, std::string body) {
    FakeResponse r = FakeResponse::Text(status, std::move(body));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  };
  // Whether a create that repeats a known key is refused as a service
  // that keeps a job under that key answers a resend it will not take.
  bool refuse_known_keys = false;
  auto key_conflict = [&json_answer]() {
    return json_answer(409, R"({"error":{"code":"idempotency_conflict",)"
                            R"("message":"idempotency key reused"}})");
  };
  fake.Server().Handle("/v1/video-subtitle-erase/tasks", [&](const FakeRequest& req) {
    if (req.method != "POST") return json_answer(405, R"({"error":"method_not_allowed"})");
    const std::string key = req.Header("Idempotency-Key");
    std::unique_lock lock(jobs_mu);
    auto [job, made] = jobs.try_emplace(key, req.body);
    if (!made && refuse_known_keys) return key_conflict();
    if (!made && job->second != req.body) {
      ++conflicts;
      std::cerr << "fake managed service: idempotency key " << key << " repeated with another body"
                << std::endl;
      return json_answer(409, R"({"error":{"code":"idempotency_key_reused"}})");
    }
    jobs_cv.wait(lock, [&] { return !holding; });
    return json_answer(200, R"({"task_id":"e1","status":"queued"})");
  });
  // A result of its own for every later upscale job (a clip without the
  // source's sound, say); none until one is given.
  std::string override_bytes;
  std::string override_type;
  bool overridden = false;
  fake.Server().Handle("/__storage/override", [&](const FakeRequest&) {
    std::lock_guard lock(stored_mu);
    FakeResponse r = FakeResponse::Text(200, override_bytes);
    r.headers = {{"Content-Type", override_type}};
    return r;
  });
  fake.Server().Handle("/__control/upscale-result", [&](const FakeRequest& req) {
    std::lock_guard lock(stored_mu);
    override_bytes = req.body;
    override_type = req.Header("Content-Type");
    overridden = true;
    return FakeResponse::Text(200, R"({"success":true})");
  });
  auto upscale_result = [&](std::string source_url) {
    std::lock_guard lock(stored_mu);
    return overridden ? fake.Origin() + "/__storage/override" : source_url;
  };
  fake.Server().Handle("/v1/media/tasks", [&](const FakeRequest& req) {
    if (req.method != "POST") return json_answer(405, R"({"error":"method_not_allowed"})");
    boost::system::error_code ec;
    boost::json::value sent = boost::json::parse(req.body, ec);
    if (ec || !sent.is_object() || !sent.as_object().contains("task_ref")) {
      return json_answer(400, R"({"error":{"code":"invalid_request"}})");
    }
    const boost::json::value ref = sent.at("task_ref");
    const boost::json::value type = sent.as_object().contains("media_type")
                                        ? sent.at("media_type")
                                        : boost::json::value("video");
    // An upscale's output is its source, of its kind.
    std::string output_kind = "video";
    std::string output_url = fake.Origin() + "/__storage/source";
    if (const auto* input = sent.as_object().if_contains("input"); input && input->is_object()) {
      if (const auto* refs = input->as_object().if_contains("references");
          type.is_string() && type.as_string() == "upscale" && refs && refs->is_array() &&
          !refs->as_array().empty() && refs->as_array()[0].is_object()) {
        if (const auto* kind = refs->as_array()[0].as_object().if_contains("kind");
            kind && kind->is_string()) {
          output_kind = std::string(kind->as_string());
        }
        if (const auto* url = refs->as_array()[0].as_object().if_contains("url");
            url && url->is_string()) {
          output_url = upscale_result(std::string(url->as_string()));
        }
      }
    }
    const std::string key = req.Header("Idempotency-Key");
    std::unique_lock lock(jobs_mu);
    auto [job, made] = jobs.try_emplace(key, req.body);
    if (!made && job->second != req.body) {
      ++conflicts;
      std::cerr << "fake managed service: idempotency key " << key << " repeated with another body"
                << std::endl;
      return json_answer(409, R"({"error":{"code":"idempotency_key_reused"}})");
    }
    if (made) {
      const boost::json::object done{{"task_ref", ref},
                                     {"media_type", type},
                                     {"status", "completed"},
                                     {"task_id", "m1"},
                                     {"outputs", boost::json::array{boost::json::object{
                                                     {"kind", output_kind}, {"url", output_url}}}}};
      fake.Script("GET /v1/media/tasks/" + std::string(ref.as_string()),
                  {ManagedAnswer::Json(200, boost::json::serialize(done))});
    }
    jobs_cv.wait(lock, [&] { return !holding; });
    return json_answer(200, boost::json::serialize(boost::json::object{
                                {"task_ref", ref}, {"media_type", type}, {"status", "queued"}}));
  });
  fake.Server().Handle("/v1/media-upscale/estimate", [&](const FakeRequest& req) {
    if (req.method != "POST") return json_answer(405, R"({"error":"method_not_allowed"})");
    boost::system::error_code ec;
    boost::json::value sent = boost::json::parse(req.body, ec);
    const boost::json::value* model =
        !ec && sent.is_object() ? sent.as_object().if_contains("model") : nullptr;
    return json_answer(200, boost::json::serialize(boost::json::object{
                                {"model", model != nullptr ? *model : boost::json::value("")},
                                {"currency", "CNY"},
                                {"reservation", 0.6},
                                {"billing_mode", "per_image"},
                                {"generation_submitted", false}}));
  });
  // The upscale jobs by idempotency key: the job's id and the body that
  // made it.
  std::map<std::string, std::pair<std::string, std::string>> upscale_jobs;
  int upscale_conflicts = 0;
  bool holding_upscale = false;
  // Each upscale job's receipt, and whether the jobs read as still running
  // (POST /__control/upscale-poll?then=running; then=completed ends them).
  std::map<std::string, boost::json::object> upscale_receipts;
  bool upscales_running = false;
  auto script_upscale = [&](const std::string& id) {
    boost::json::object receipt = upscale_receipts[id];
    if (upscales_running) receipt["status"] = "in_progress";
    fake.Script("GET /v1/media-upscale/tasks/" + id,
                {ManagedAnswer::Json(200, boost::json::serialize(receipt))});
  };
  fake.Server().Handle("/__control/upscale-poll", [&](const FakeRequest& req) {
    std::lock_guard lock(jobs_mu);
    upscales_running = QueryValue(req.query, "then") == "running";
    for (const auto& [id, receipt] : upscale_receipts) script_upscale(id);
    return FakeResponse::Text(200, R"({"success":true})");
  });
  // POST /__control/refuse-known-keys makes every later create that repeats
  // a known key (erase or upscale) answer 409 "idempotency_conflict".
  fake.Server().Handle("/__control/refuse-known-keys", [&](const FakeRequest&) {
    std::lock_guard lock(jobs_mu);
    refuse_known_keys = true;
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/v1/media-upscale/tasks", [&](const FakeRequest& req) {
    if (req.method != "POST") return json_answer(405, R"({"error":"method_not_allowed"})");
    boost::system::error_code ec;
    boost::json::value sent = boost::json::parse(req.body, ec);
    if (ec || !sent.is_object()) return json_answer(400, R"({"error":{"code":"invalid_request"}})");
    const std::string media_type = sent.as_object().contains("image_url") ? "image" : "video";
    const boost::json::value model =
        sent.as_object().contains("model") ? sent.at("model") : boost::json::value("");
    const std::string key = req.Header("Idempotency-Key");
    std::string id;
    bool made = false;
    {
      std::lock_guard lock(jobs_mu);
      auto found = upscale_jobs.find(key);
      if (found == upscale_jobs.end()) {
        id = "u" + std::to_string(upscale_jobs.size() + 1);
        upscale_jobs.emplace(key, std::pair{id, req.body});
        made = true;
      } else if (refuse_known_keys) {
        return key_conflict();
      } else if (found->second.second != req.body) {
        ++upscale_conflicts;
        std::cerr << "fake managed service: idempotency key " << key
                  << " repeated with another body" << std::endl;
        return json_answer(409, R"({"error":{"code":"idempotency_key_reused"}})");
      } else {
        id = found->second.first;
      }
    }
    const char* source_key = media_type == "image" ? "image_url" : "video_url";
    const std::string source_url =
        sent.as_object().contains(source_key) && sent.at(source_key).is_string()
            ? std::string(sent.at(source_key).as_string())
            : fake.Origin() + "/__storage/source";
    if (made) {
      std::lock_guard lock(jobs_mu);
      upscale_receipts[id] = boost::json::object{
          {"task_id", id}, {"model", model}, {"status", "completed"}, {"media_type", media_type}};
      script_upscale(id);
      fake.Script("GET /v1/media-upscale/tasks/" + id + "/content",
                  {ManagedAnswer::Redirect(302, upscale_result(source_url))});
    }
    std::unique_lock lock(jobs_mu);
    jobs_cv.wait(lock, [&] { return !holding_upscale; });
    return json_answer(
        200, boost::json::serialize(boost::json::object{{"task_id", id}, {"status", "queued"}}));
  });
  fake.Server().Handle("/__control/upscale-models", [&fake](const FakeRequest&) {
    ManagedAnswer models = ManagedAnswer::Json(
        200, std::string(R"({"object":"list","media_protocol":{"version":"managed-media-v1",)"
                         R"("supported_media_types":["image","video","audio","upscale"],)"
                         R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
                         R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},)"
                         R"("data":[{"id":"zx-chat-1","model_type":"text",)"
                         R"("supported_endpoint_types":["openai"]},)") +
                 UpscaleModel("topaz-standard-v2", "image") + "," +
                 UpscaleModel("topaz-wonder-3.5", "image") + "," +
                 UpscaleModel("topaz-proteus", "video") + "," +
                 UpscaleModel("topaz-starlight-fast-2", "video") + "]}");
    models.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
    fake.Script("GET /v1/models", {models});
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/older-upscale", [&fake](const FakeRequest&) {
    ManagedAnswer models = ManagedAnswer::Json(
        200, R"({"object":"list","media_protocol":{"version":"managed-media-v1",)"
             R"("supported_media_types":["image","video","audio"],)"
             R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
             R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},)"
             R"("data":[{"id":"zx-chat-1","model_type":"text",)"
             R"("supported_endpoint_types":["openai"]}]})");
    models.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
    fake.Script("GET /v1/models", {models});
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/erase-envelope", [&fake](const FakeRequest&) {
    ManagedAnswer models = ManagedAnswer::Json(
        200, R"({"object":"list","media_protocol":{"version":"managed-media-v1",)"
             R"("supported_media_types":["image","video","audio","upscale"],)"
             R"("task_submit_url":"/v1/media/tasks","task_query_url_template":)"
             R"("/v1/media/tasks/{task_ref}","uploads_url":"/v1/media/uploads"},)"
             R"("data":[{"id":"zx-chat-1","model_type":"text",)"
             R"("supported_endpoint_types":["openai"]},{"id":"video-watermark-erase",)"
             R"("media_capabilities_version":"m1","media_capabilities":{"video":)"
             R"({"operations":["watermark_erase"],"reference_kinds":["video"],)"
             R"("max_outputs":1}}}]})");
    models.headers.emplace_back("X-NoltAPI-Media-Protocol", "managed-media-v1");
    fake.Script("GET /v1/models", {models});
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/erase-jobs", [&](const FakeRequest&) {
    std::lock_guard lock(jobs_mu);
    return json_answer(200, boost::json::serialize(boost::json::object{{"jobs", jobs.size()},
                                                                       {"conflicts", conflicts}}));
  });
  fake.Server().Handle("/__control/hold-erase-create", [&](const FakeRequest&) {
    std::lock_guard lock(jobs_mu);
    holding = true;
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/hold-upscale-create", [&](const FakeRequest&) {
    std::lock_guard lock(jobs_mu);
    holding_upscale = true;
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/upscale-jobs", [&](const FakeRequest&) {
    std::lock_guard lock(jobs_mu);
    return json_answer(200, boost::json::serialize(boost::json::object{
                                {"jobs", upscale_jobs.size()}, {"conflicts", upscale_conflicts}}));
  });
  fake.Server().Handle("/__control/release", [&](const FakeRequest&) {
    {
      std::lock_guard lock(jobs_mu);
      holding = false;
      holding_upscale = false;
    }
    jobs_cv.notify_all();
    fake.ReleaseStalls();
    return FakeResponse::Text(200, R"({"success":true})");
  });
  fake.Server().Handle("/__control/requests", [&fake](const FakeRequest& req) {
    boost::json::array out;
    for (const FakeRequest& seen : fake.Requests(Unescape(QueryValue(req.query, "route")))) {
      out.push_back(boost::json::object{{"idempotencyKey", seen.Header("Idempotency-Key")},
                                        {"authorization", seen.Header("Authorization")},
                                        {"bytes", seen.body.size()},
                                        {"body", Printable(seen)}});
    }
    FakeResponse r = FakeResponse::Text(200, boost::json::serialize(out));
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  });
  std::cout << R"({"origin":")" << fake.Origin() << R"(","port":)" << fake.Server().port() << "}"
            << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
