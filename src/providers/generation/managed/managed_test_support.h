// Test support for the managed runners: a durable submission record kept in
// a real SQLite file (so a second run of the same task sees "sent"), and a
// managed client that records the requests handed to it and answers from a
// script, standing in for the managed service's client package.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "providers/generation/managed/managed_client.h"
#include "providers/generation/runtime.h"
#include "store/sqldb/db.h"

namespace zolvex::generation {

// The send count of each task, in a table of a SQLite file.
class SqliteMediaState final : public MediaStatePort {
 public:
  // A failed open leaves db_ null, which ok() reports; the other methods need an open database.
  explicit SqliteMediaState(const std::string& path) {
    auto db = sqldb::Db::Open(path);
    if (!db) return;
    db_ = std::move(*db);
    (void)db_->Exec(
        "CREATE TABLE IF NOT EXISTS media_sends (task_id TEXT PRIMARY KEY, sends INTEGER NOT "
        "NULL)");
  }
  bool ok() const { return db_ != nullptr; }

  // Claims one send and tells whether the task had been claimed before. The count is read ahead of
  // the upsert, since afterwards it is at least 1: a first call reads 0, stores 1 and returns
  // false; a second reads 1, stores 2 and returns true.
  zolvex::Result<bool> Begin(const Context& ctx, outbound::HttpRequest&) const override {
    const std::string task = TaskID(ctx);
    ZX_ASSIGN_OR_RETURN(int64_t before, Count(task));
    ZX_RETURN_IF_ERROR(
        db_->Exec("INSERT INTO media_sends (task_id, sends) VALUES (?, 1) "
                  "ON CONFLICT(task_id) DO UPDATE SET sends = sends + 1",
                  {sqldb::Value(task)}));
    return before > 0;
  }
  zolvex::Result<bool> Sent(const Context& ctx) const override {
    ZX_ASSIGN_OR_RETURN(int64_t n, Count(TaskID(ctx)));
    return n > 0;
  }
  zolvex::Result<int64_t> Count(const std::string& task) const {
    auto v =
        db_->QueryValue("SELECT sends FROM media_sends WHERE task_id = ?", {sqldb::Value(task)});
    if (!v) return Fail(v.error());
    // A task without a row has never been sent, so it counts as 0 rather than as an error.
    return *v ? (*v)->AsInt() : 0;
  }

 private:
  static std::string TaskID(const Context& ctx) {
    // The task id comes from the runtime carried by the context, so Begin and Sent agree on the
    // row only when both get a context of the same task.
    return RuntimeFromContext(ctx).first.call.task_id;
  }
  std::unique_ptr<sqldb::Db> db_;
};

// What a scripted client saw and answers.
struct ClientScript {
  // Guards the counters and recorded lists while clients write to them. The scripted answers are
  // read without it, so set them before a run starts.
  std::mutex mu;
  MediaDiscovery discovery;
  std::optional<Error> discovery_error;
  int discoveries = 0;
  std::vector<MediaRequest> requests;
  std::vector<std::vector<LocalMediaReference>> references;
  std::vector<MediaClientSettings> made;  // settings of every client made, hooks left out
  // Returned before the send is claimed: nothing reached the service.
  std::optional<Error> before_send;
  // Runs after Begin claimed the send; the default answers an empty image.
  std::function<zolvex::Result<JsonMap>(const Context&, const MediaRequest&)> answer;
  // Answers UploadReference; the default fails.
  std::function<zolvex::Result<std::string>(const Context&, const MediaClient&,
                                            const LocalMediaReference&)>
      upload;
  std::vector<LocalMediaReference> uploads;
  // The legacy endpoints; an absent answer is the unconnected client's.
  std::vector<JsonMap> speech_payloads;
  std::function<zolvex::Result<LegacySpeechReply>(const JsonMap&)> speech;
  std::vector<std::pair<std::string, LegacyVideoInput>> legacy_creates;  // key, input
  std::function<zolvex::Result<std::string>(const LegacyVideoInput&)> create_video;
  std::vector<std::string> legacy_queries;
  std::function<LegacyVideoQuery(std::string_view task_id)> query_video;
  std::function<zolvex::Result<LegacyVideoContent>(std::string_view path, std::string_view folder,
                                                   int64_t max_bytes)>
      video_content;
};

class ScriptedMediaClient final : public MediaClient {
 public:
  ScriptedMediaClient(MediaClientSettings s, std::shared_ptr<ClientScript> script)
      : MediaClient(std::move(s)), script_(std::move(script)) {}

  // Answers from this client's own cache after the first success, so script_->discoveries counts
  // real lookups rather than calls. Two calls on one client count 1, two clients count 2. A
  // scripted failure is not cached, so the next call looks again and counts again.
  zolvex::Result<MediaDiscovery> Discover(const Context&) const override {
    std::lock_guard lock(mu_);
    if (cached_) return *cached_;
    // Taken while mu_ is held; code that needs both locks must keep this order.
    std::lock_guard script_lock(script_->mu);
    script_->discoveries++;
    if (script_->discovery_error) return Fail(*script_->discovery_error);
    cached_ = script_->discovery;
    return *cached_;
  }

  // Plays one submission: record, check, claim, answer. A task already marked as sent skips the
  // claim but still gets an answer, so running it twice leaves its send count at 1 while the
  // script holds two requests.
  zolvex::Result<JsonMap> Execute(const Context& ctx,
                                  const std::vector<LocalMediaReference>& references,
                                  const MediaRequest& request) const override {
    {
      // Recorded ahead of the checks, so requests also holds calls that are refused below. The
      // lock ends with this block, which lets an answer callback take it again.
      std::lock_guard lock(script_->mu);
      script_->requests.push_back(request);
      script_->references.push_back(references);
    }
    // Without a task_ref and a state port a repeated run could not be recognised, so the call is
    // refused before anything is claimed.
    if (request.task_ref.empty() || !Settings().state) {
      return Fail("媒体任务缺少持久化提交身份");
    }
    if (script_->before_send) return Fail(*script_->before_send);
    // A failure to read the record ends the call here; going on could claim a send twice.
    ZX_ASSIGN_OR_RETURN(bool sent_before, Settings().state->Sent(ctx));
    if (!sent_before) {
      outbound::HttpRequest http;
      http.method = "POST";
      http.url = Settings().base_url + "/v1/media/tasks";
      // The claimed request carries the task_ref as its key, so it is tied to the submission and
      // not to one attempt.
      http.headers.Set("Idempotency-Key", request.task_ref);
      ZX_RETURN_IF_ERROR(Settings().state->Begin(ctx, http));
    }
    if (script_->answer) return script_->answer(ctx, request);
    return JsonMap(boost::json::object{{"mode", request.media_type}});
  }

  zolvex::Result<LegacySpeechReply> LegacySpeech(const Context& ctx,
                                                 const JsonMap& payload) const override {
    {
      std::lock_guard lock(script_->mu);
      script_->speech_payloads.push_back(payload);
    }
    // With nothing scripted the base class answers, after the call has been recorded.
    if (!script_->speech) return MediaClient::LegacySpeech(ctx, payload);
    return script_->speech(payload);
  }

  zolvex::Result<std::string> CreateLegacyVideo(const Context& ctx, std::string_view key,
                                                const LegacyVideoInput& input) const override {
    {
      std::lock_guard lock(script_->mu);
      script_->legacy_creates.emplace_back(std::string(key), input);
    }
    if (!script_->create_video) return MediaClient::CreateLegacyVideo(ctx, key, input);
    return script_->create_video(input);
  }

  LegacyVideoQuery QueryLegacyVideo(const Context& ctx, std::string_view id) const override {
    {
      std::lock_guard lock(script_->mu);
      script_->legacy_queries.emplace_back(id);
    }
    if (!script_->query_video) return MediaClient::QueryLegacyVideo(ctx, id);
    return script_->query_video(id);
  }

  zolvex::Result<LegacyVideoContent> LegacyVideoContentToFile(const Context& ctx,
                                                              std::string_view path,
                                                              std::string_view folder,
                                                              int64_t max_bytes) const override {
    // Unlike the other legacy calls, this one leaves no record in the script.
    if (!script_->video_content) {
      return MediaClient::LegacyVideoContentToFile(ctx, path, folder, max_bytes);
    }
    return script_->video_content(path, folder, max_bytes);
  }

  zolvex::Result<std::string> UploadReference(const Context& ctx,
                                              const LocalMediaReference& reference) const override {
    {
      std::lock_guard lock(script_->mu);
      script_->uploads.push_back(reference);
    }
    if (!script_->upload) return MediaClient::UploadReference(ctx, reference);
    // The callback gets the client itself, so it can reach the hooks in its settings, such as the
    // reference source.
    return script_->upload(ctx, *this, reference);
  }

 private:
  std::shared_ptr<ClientScript> script_;
  // Mutable because Discover is const yet fills the cache.
  mutable std::mutex mu_;
  mutable std::optional<MediaDiscovery> cached_;
};

// Makes scripted clients and keeps the settings of each.
class ScriptedClientFactory final : public MediaClientFactory {
 public:
  explicit ScriptedClientFactory(std::shared_ptr<ClientScript> script)
      : script_(std::move(script)) {}
  std::shared_ptr<MediaClient> Make(MediaClientSettings s) const override {
    {
      // Without the hooks: they hold the call's context, which holds this
      // factory and with it the script.
      MediaClientSettings kept = s;
      // Keeping the hooks would close an ownership cycle through the script, and none of the
      // objects in it would be freed.
      kept.hooks = {};
      std::lock_guard lock(script_->mu);
      script_->made.push_back(std::move(kept));
    }
    // The client gets the full settings, hooks included; only the recorded copy lacks them.
    return std::make_shared<ScriptedMediaClient>(std::move(s), script_);
  }

 private:
  std::shared_ptr<ClientScript> script_;
};

inline std::shared_ptr<const MediaClientFactory> ScriptedClients(
    std::shared_ptr<ClientScript> script) {
  return std::make_shared<ScriptedClientFactory>(std::move(script));
}

}  // namespace zolvex::generation
