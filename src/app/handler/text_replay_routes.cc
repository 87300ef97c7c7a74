/*
 * Serves the streamed text of a task: it stores deltas, reads them back, follows them live and
 * finishes a task with its whole text. Each route checks the services, finds the acting user and
 * parses its input before it calls the text replay service. When a helper reports failure it has
 * already written the answer, so the handler must just return. The live route makes its first read
 * before it sends headers, then loops over deltas, sleep, read and progress until the task is
 * complete, a read fails or the client is gone.
 */
#include "app/handler/text_replay_routes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <string>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "base/kernel/json.h"
#include "system/http/envelope.h"
#include "tasks/task/queries.h"
#include "tasks/textreplay/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// The text bodies carry up to 2 MiB of text, which JSON escapes can grow
// several times over.
constexpr int64_t kTextReplayBodyLimit = 16 * 1024 * 1024;

// The tests run left to right, so services is dereferenced only once it is known to be set. The
// handlers rely on this before they use *services.
bool TextReplayUnavailable(http::Request& r, http::ResponseWriter& w, const Services* services) {
  if (services != nullptr && services->scope != nullptr && services->text_replay != nullptr) {
    return false;
  }
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  return true;
}

// A task that is not the user's answers 404 rather than a storage failure:
// the page tells a vanished task from a broken server by it.
void FailTextReplayRead(http::Request& r, http::ResponseWriter& w, const Error& err) {
  http::FailService(r, w, task::TaskReadError(err));
}

std::optional<int64_t> ReadTextReplayCursor(http::Request& r, http::ResponseWriter& w) {
  std::optional<std::string> after = r.Query("after");
  std::optional<int64_t> cursor = TextReplayCursor(
      after ? std::optional<std::string_view>(*after) : std::nullopt, r.Header("Last-Event-ID"));
  if (!cursor) http::Fail(r, w, 400, std::string_view(kTextReplayCursorRefusal));
  return cursor;
}

// The text member of a JSON object body, or the decoding failure written.
std::optional<std::string> TextReplayBodyText(http::Request& r, http::ResponseWriter& w,
                                              std::string_view key) {
  auto body = r.ReadBody(kTextReplayBodyLimit);
  if (!body) {
    http::Fail(r, w, 400, &body.error());
    return std::nullopt;
  }
  auto o = ParseJsonObject(*body);
  if (!o) {
    http::Fail(r, w, 400, &o.error());
    return std::nullopt;
  }
  const bj::value* v = o->if_contains(key);
  // A missing or null member becomes an empty string, not a failure, so {} and {"text":null} both
  // reach the service as "" and the service decides about blank text.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    http::Fail(r, w, 400,
               std::string_view("JSON member \"" + std::string(key) + "\" must be a string"));
    return std::nullopt;
  }
  return std::string(v->as_string());
}

// Each write ends with a blank line, which is what completes a frame, and is flushed at once so
// that it does not wait for later output.
class TextEventWriter {
 public:
  explicit TextEventWriter(http::ResponseWriter& w) : w_(w) {}

  // Event-stream clients ignore a line that starts with a colon, so this tests the connection
  // without raising an event.
  bool Comment(std::string_view text) {
    std::string frame = ": ";
    frame.append(text).append("\n\n");
    return w_.Write(frame) && w_.Flush();
  }
  void Event(int64_t id, std::string_view name, const bj::value& data) {
    std::string frame;
    // Events that are not deltas pass 0 and get no id line, so the client's Last-Event-ID stays at
    // the last delta it received.
    if (id > 0) frame += "id: " + std::to_string(id) + "\n";
    // JSON escapes the line breaks inside strings, so a delta that contains a newline still fits
    // on one data line.
    frame.append("event: ").append(name).append("\ndata: ").append(WriteJson(data)).append("\n\n");
    // A vanished client ends the stream through its context or the next
    // keep-alive, not here.
    (void)(w_.Write(frame) && w_.Flush());
  }

 private:
  http::ResponseWriter& w_;
};

// What the client was last shown. The comparison covers all three fields, so a change in one of
// them is enough for a new progress event.
struct ShownTextProgress {
  std::string status;
  std::string stage;
  int progress = 0;
  bool operator==(const ShownTextProgress&) const = default;
};
ShownTextProgress ShownTextProgressOf(const textreplay::ReplayResult& r) {
  return {r.status, r.stage, r.progress};
}

void SendTextProgress(TextEventWriter& out, const ShownTextProgress& s) {
  out.Event(0, "progress",
            bj::object{{"status", s.status}, {"stage", s.stage}, {"progress", s.progress}});
}

void StreamTaskTextEvents(http::Request& r, http::ResponseWriter& w, const Services* services,
                          const std::string& user_id, const std::string& task_id, int64_t cursor) {
  textreplay::Service& replay = *services->text_replay;
  // This read comes before the headers, while a failure can still be answered with its own status.
  // After the 200 it can only be sent as an event.
  auto current = replay.CachedRead(r.ctx, user_id, task_id, cursor);
  if (!current) return FailTextReplayRead(r, w, current.error());

  outbound::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream; charset=utf-8");
  h.Set("Cache-Control", "no-cache, no-transform");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // The ticks count from the stream's start, before anything is sent, so a
  // reader that sees the first frames never sees them before the clock the
  // ticks follow.
  const Clock& clock = services->clock ? *services->clock : RealClock();
  const TimePoint started = clock.Now();
  TimePoint next_poll = started + kTextEventsPoll;
  TimePoint next_keep_alive = started + kTextEventsKeepAlive;

  TextEventWriter out(w);
  if (!out.Comment("connected")) return;
  ShownTextProgress last = ShownTextProgressOf(*current);
  SendTextProgress(out, last);
  while (true) {
    for (const model::TaskTextDelta& d : current->deltas) {
      out.Event(d.sequence, "delta", bj::object{{"sequence", d.sequence}, {"content", d.content}});
      // The next read starts after what was sent: deltas 10 to 12 leave the cursor at 12.
      cursor = d.sequence;
    }
    // Tested after the deltas of the same read have gone out, so the last batch precedes the
    // terminal event.
    if (current->complete) {
      out.Event(0, "terminal", textreplay::ReplayResultJson(*current));
      return;
    }
    const TimePoint wake = std::min(next_poll, next_keep_alive);
    // Both deadlines are absolute times, so slow reads and writes do not push the ticks back.
    if (!clock.SleepUntil(r.ctx, wake)) return;
    const TimePoint now = clock.Now();
    // A late wake-up gives one heartbeat and one read, however many ticks it missed. Waking 15.75
    // s after the start with a poll due at 1.5 s moves the next poll to 16.5 s and the next
    // heartbeat to 30 s.
    if (now >= next_keep_alive) {
      if (!out.Comment("heartbeat")) return;
      while (next_keep_alive <= now) next_keep_alive += kTextEventsKeepAlive;
    }
    while (next_poll <= now) next_poll += kTextEventsPoll;
    current = replay.CachedRead(r.ctx, user_id, task_id, cursor);
    if (!current) {
      if (r.ctx.Done()) return;
      out.Event(0, "error", bj::object{{"message", kTextEventsUnavailable}});
      return;
    }
    // Compared before the loop returns to the deltas, so a changed status is sent ahead of the
    // text from the same read.
    if (ShownTextProgress now_shown = ShownTextProgressOf(*current); !(now_shown == last)) {
      last = std::move(now_shown);
      SendTextProgress(out, last);
    }
  }
}

bool ParseTextReplayCursorPart(std::string_view text, int64_t* out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars accepts a minus sign, so without this test "-0" would pass as 0.
  if (text.empty() || text.front() == '-' || text.front() == '+') return false;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, *out);
  // The whole text must be used up: "1.5" stops at the dot and fails, and a number above
  // 9223372036854775807 fails through ec.
  return ec == std::errc() && p == end && *out >= 0;
}

}  // namespace

std::optional<int64_t> TextReplayCursor(std::optional<std::string_view> after,
                                        std::string_view last_event_id) {
  int64_t cursor = 0;
  for (std::optional<std::string_view> part :
       {after, std::optional<std::string_view>(last_event_id)}) {
    if (!part || part->empty()) continue;
    int64_t v = 0;
    if (!ParseTextReplayCursorPart(*part, &v)) return std::nullopt;
    // With after=5 and Last-Event-ID 9 the result is 9, so a client that reconnects with its old
    // address does not get the same deltas twice.
    cursor = std::max(cursor, v);
  }
  return cursor;
}

// The handlers keep the pointer and test it on each request, so the services must outlive the
// routes.
void RegisterTaskTextReplayRoutes(http::Group& api, const Services* services) {
  api.Post("/tasks/:id/text-deltas", [services](http::Request& r, http::ResponseWriter& w) {
    if (TextReplayUnavailable(r, w, services)) return;
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    auto content = TextReplayBodyText(r, w, "content");
    if (!content) return;
    auto delta = services->text_replay->Append(user->id, r.Param("id"), *content);
    if (!delta) return FailTextReplayRead(r, w, delta.error());
    http::Ok(r, w, bj::value_from(*delta));
  });
  api.Get("/tasks/:id/text-deltas", [services](http::Request& r, http::ResponseWriter& w) {
    if (TextReplayUnavailable(r, w, services)) return;
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    auto cursor = ReadTextReplayCursor(r, w);
    if (!cursor) return;
    auto read = services->text_replay->Read(user->id, r.Param("id"), *cursor);
    if (!read) return FailTextReplayRead(r, w, read.error());
    http::Ok(r, w, textreplay::ReplayResultJson(*read));
  });
  api.Get("/tasks/:id/text-events", [services](http::Request& r, http::ResponseWriter& w) {
    if (TextReplayUnavailable(r, w, services)) return;
    auto user = ActingUser(r, w, *services);
    if (!user) return;
    auto cursor = ReadTextReplayCursor(r, w);
    if (!cursor) return;
    StreamTaskTextEvents(r, w, services, user->id, r.Param("id"), *cursor);
  });
  api.Post(
      "/tasks/:id/text-replay-complete", [services](http::Request& r, http::ResponseWriter& w) {
        if (TextReplayUnavailable(r, w, services)) return;
        auto user = ActingUser(r, w, *services);
        if (!user) return;
        auto text = TextReplayBodyText(r, w, "text");
        if (!text) return;
        auto done = services->text_replay->Complete(user->id, r.Param("id"), *text);
        if (!done) {
          const AppError* app = FindAppError(done.error());
          return http::Fail(r, w, 400, std::string_view(app ? app->message : done.error().Text()));
        }
        http::Ok(r, w, bj::value_from(*done));
      });
}

}  // namespace zolvex::handler
