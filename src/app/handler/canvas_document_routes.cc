/*
 * Serves a user's canvases over HTTP by turning requests into canvas service calls and their
 * results into JSON envelopes. Each handler first resolves the acting user, then needs a canvas
 * service, and answers and stops at the first step that fails. Saves and restores also pass a
 * per-user write limit, and a save must name the same canvas in its path and its document.
 * Revision conflicts are left to the service, so the handlers hold no canvas state of their own.
 * An event stream sends its headers and first revision itself, then is either handed to one shared
 * feed or looped on the request.
 */
#include "app/handler/canvas_document_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <optional>

#include "app/handler/canvas_revision_feed.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/json.h"
#include "base/kernel/logger.h"
#include "base/kernel/text.h"
#include "store/repository/core/repository.h"
#include "system/http/envelope.h"
#include "workbench/canvas/document.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// Answers every save whose document cannot be matched to the path: no "project" member, a document
// that is not an object, an "id" that is not a string, or a different id.
constexpr char kIdMismatchMessage[] = "画布 ID 与请求路径不一致";
constexpr char kRestoreBodyMessage[] = "恢复请求格式错误";

void DocumentRoutesUnavailable(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

using DocumentHandler = std::function<void(http::Request&, http::ResponseWriter&,
                                           const canvas::Service&, const model::User&)>;

// Resolves the acting user and the canvas service before `fn` runs.
http::HandlerFunc DocumentRoute(const Services* service, DocumentHandler fn) {
  // The service pointer is captured, not the Services it points to, so that object must outlive
  // the routes. Its canvas is read anew for each request.
  return [service, fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    // A missing user ends the request with nothing written here: ActingUser is given the writer
    // and has to have answered already. The other handlers rely on the same rule.
    if (!user) return;
    const canvas::Service* canvas = service->canvas;
    if (canvas == nullptr) return DocumentRoutesUnavailable(r, w);
    fn(r, w, *canvas, *user);
  };
}

// Saves and restores count against one per-user budget, because both use the same "zadavu-write:"
// key. On false the callers return without writing, leaving the answer to the limit check.
bool DocumentWriteAllowed(http::Request& r, http::ResponseWriter& w, const Services* service,
                          const model::User& user) {
  platform::RuntimePolicySetting policy;
  return LoadPolicyWithinMinuteLimit(r, w, *service, "zadavu-write:" + user.id,
                                     &platform::RuntimeRequestPolicy::zadavu_write_per_minute,
                                     &policy);
}

// Saves and restores answer in the same shape, the summary under "project". The summary exists as
// JSON text, so it is parsed first to be nested as an object and not as a quoted string.
void OkSummary(http::Request& r, http::ResponseWriter& w, const canvas::UserDataSummary& s) {
  auto v = ParseJson(canvas::SummaryJson(s));
  if (!v) return http::FailService(r, w, v.error());
  http::Ok(r, w, bj::object{{"project", std::move(*v)}});
}

// What the save route reads of the document it is sent.
struct SaveFacts {
  std::string id;
  int64_t base_revision = -1;  // -1: no integer "revision"
  int64_t nodes = 0;
  int64_t connections = 0;
};

// Gives nothing unless the text is a JSON object with a string "id". A missing or non-integer
// revision is no refusal here: "revision":"3" leaves base_revision at -1 and the service decides
// what to answer.
std::optional<SaveFacts> ReadSaveFacts(std::string_view document) {
  auto doc = ParseJsonObject(document);
  if (!doc) return std::nullopt;
  const bj::value* id = JsonFind(*doc, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  SaveFacts f;
  f.id = std::string(id->get_string());
  if (const bj::value* rev = JsonFind(*doc, "revision"); rev != nullptr) {
    if (rev->is_int64()) f.base_revision = rev->get_int64();
  }
  // A list that is missing or is not an array counts as 0, so an odd document still gets a log
  // line.
  auto count = [&](std::string_view key) -> int64_t {
    const bj::value* v = JsonFind(*doc, key);
    return v != nullptr && v->is_array() ? static_cast<int64_t>(v->get_array().size()) : 0;
  };
  f.nodes = count("nodes");
  f.connections = count("connections");
  return f;
}

// Order matters: the write limit is checked before the body is read, so a refused save never costs
// a large read, and the id is checked before the service is called.
void SaveDocument(http::Request& r, http::ResponseWriter& w, const Services* service) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  if (!DocumentWriteAllowed(r, w, service, *user)) return;
  const canvas::Service* canvas = service->canvas;
  if (canvas == nullptr) return DocumentRoutesUnavailable(r, w);

  std::string document;
  {
    // The cap follows the service's current document limit, so a changed limit applies from the
    // next save without registering the routes again.
    auto body = r.ReadBody(CanvasSaveBodyLimit(canvas->ZadavuDocumentLimitMB()));
    if (!body) return http::Fail(r, w, 400, &body.error());
    auto members = canvas::ParseRawObject(*body);
    if (!members) return http::Fail(r, w, 400, &members.error());
    // Only the document is kept; the body and its other members go here.
    if (auto it = members->find("project"); it != members->end()) {
      document = std::move(it->second);
    }
  }
  auto facts = ReadSaveFacts(document);
  // The comparison is exact, case included: a document with id "C1" sent to the path of "c1" is
  // refused. These early returns also skip the log line at the end.
  if (!facts || facts->id != r.Param("id")) {
    return http::WriteFailure(r, w, 400, 400, "invalid_argument", kIdMismatchMessage);
  }

  // The service gets the document text itself; the facts read above serve only the id check and
  // the log.
  auto saved = canvas->UpsertUserZadavuProject(user->id, document);
  // These defaults are what a refused save logs. A stale save of two nodes on base revision 0
  // gives revision=0 nodes_before=-1 nodes_after=2 status=409, where -1 means that no audit came
  // back.
  int64_t revision = 0;
  int64_t nodes_before = -1;
  int64_t nodes_after = facts->nodes;
  if (saved) {
    revision = saved->revision;
    if (saved->save_audit) {
      nodes_before = saved->save_audit->nodes_before;
      nodes_after = saved->save_audit->nodes_after;
    }
    OkSummary(r, w, *saved);
  } else {
    http::FailService(r, w, saved.error());
  }
  // Logged after the answer is written, since StatusCode() has to show what was sent. Both
  // outcomes reach this line, so refusals by the service are logged too.
  ProcessLogger("handler").Info(fmt::format(
      "zadavu_save request_id={} trace_id={} actor={} canvas={} base_revision={} revision={} "
      "nodes_before={} nodes_after={} connections={} status={}",
      QuoteText(RequestID(r)), QuoteText(TraceID(r)), QuoteText(user->id), QuoteText(facts->id),
      facts->base_revision, revision, nodes_before, nodes_after, facts->connections,
      w.StatusCode()));
}

// Unlike a save, a restore is logged only when it succeeds. The snapshot and canvas come from the
// path; the body carries just the revision the client believes is current.
void RestoreSnapshot(http::Request& r, http::ResponseWriter& w, const Services* service) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  if (!DocumentWriteAllowed(r, w, service, *user)) return;
  const canvas::Service* canvas = service->canvas;
  if (canvas == nullptr) return DocumentRoutesUnavailable(r, w);
  auto o = ReadJsonObjectBody(r, kCanvasRestoreBodyLimit);
  std::optional<int64_t> revision;
  if (o) {
    // A missing or null revision is passed on as no value, and the service refuses it in its own
    // words (428 for "{}"). Only a value of the wrong type, such as "3" in quotes, is a malformed
    // body.
    if (const bj::value* v = JsonFind(*o, "revision"); v != nullptr && !v->is_null()) {
      if (!v->is_int64()) {
        return http::WriteFailure(r, w, 400, 400, "invalid_argument", kRestoreBodyMessage);
      }
      revision = v->get_int64();
    }
  } else {
    // A body past kCanvasRestoreBodyLimit ends here as well, with the same answer as one that is
    // not JSON.
    return http::WriteFailure(r, w, 400, 400, "invalid_argument", kRestoreBodyMessage);
  }
  auto restored =
      canvas->RestoreZadavuHistory(user->id, r.Param("id"), r.Param("snapshotId"), revision);
  if (!restored) return http::FailService(r, w, restored.error());
  ProcessLogger("handler").Info(fmt::format(
      "zadavu_restore request_id={} trace_id={} actor={} canvas={} snapshot={} base_revision={} "
      "revision={}",
      QuoteText(RequestID(r)), QuoteText(TraceID(r)), QuoteText(user->id), QuoteText(r.Param("id")),
      QuoteText(r.Param("snapshotId")), revision.value_or(-1), restored->revision));
  OkSummary(r, w, *restored);
}

void ListDocuments(http::Request& r, http::ResponseWriter& w, const canvas::Service& canvas,
                   const model::User& user) {
  // An absent page and an empty one ("?page=") both mean the whole list, and the other query
  // parameters are then ignored. "page=0" is not empty, so it goes on to the paged branch and is
  // refused there.
  if (r.Query("page").value_or("").empty()) {
    // Written straight from the rows into the answer: the entries' texts
    // are the bytes their values would be written as, and a stored time
    // that is no time fails the list before anything is sent.
    return http::OkWritten(
        r, w,
        [&](std::string& out) { return canvas.AppendUserZadavuProjectListJson(user.id, out); },
        [&] {
          // The same list as a parsed value. This callback has no way to return an error, so a
          // failed list or parse becomes null.
          std::string text;
          if (!canvas.AppendUserZadavuProjectListJson(user.id, text)) return bj::value(nullptr);
          auto v = ParseJson(text);
          return v ? std::move(*v) : bj::value(nullptr);
        });
  }
  auto page = PositiveQuery(r, "page", 1);
  if (!page) return http::Fail(r, w, 400, &page.error());
  auto size = PositiveQuery(r, "pageSize", 40);
  if (!size) return http::Fail(r, w, 400, &size.error());
  auto result =
      canvas.UserZadavuProjectsPage(user.id, *page, *size, r.Query("projectId").value_or(""),
                                    r.Query("q").value_or(""), r.Query("sort").value_or(""));
  if (!result) return http::FailService(r, w, result.error());
  auto v = ParseJson(canvas::CanvasLibraryPageJson(*result));
  if (!v) return http::FailService(r, w, v.error());
  http::Ok(r, w, std::move(*v));
}

void LoadDocument(http::Request& r, http::ResponseWriter& w, const canvas::Service& canvas,
                  const model::User& user) {
  auto doc = canvas.UserZadavuProject(user.id, r.Param("id"));
  if (!doc) {
    // Only a missing canvas is the caller's 404; a storage failure is
    // logged and its text kept out of the answer.
    if (doc.error().Is(repository::kErrNotFound)) return http::Fail(r, w, 404, &doc.error());
    return http::FailService(r, w, doc.error());
  }
  auto v = ParseJson(*doc);
  if (!v) return http::FailService(r, w, v.error());
  http::Ok(r, w, bj::object{{"project", std::move(*v)}});
}

void ListHistory(http::Request& r, http::ResponseWriter& w, const canvas::Service& canvas,
                 const model::User& user) {
  auto history = canvas.ZadavuHistory(user.id, r.Param("id"));
  // No separate 404 case is needed: FailService takes the status from the error, and an unknown
  // canvas still answers 404.
  if (!history) return http::FailService(r, w, history.error());
  bj::array snapshots;
  snapshots.reserve(history->snapshots.size());
  for (const auto& s : history->snapshots) snapshots.push_back(bj::value_from(s));
  http::Ok(r, w,
           bj::object{{"snapshots", std::move(snapshots)},
                      {"currentRevision", history->current_revision}});
}

void LoadSnapshot(http::Request& r, http::ResponseWriter& w, const canvas::Service& canvas,
                  const model::User& user) {
  auto snapshot = canvas.ZadavuHistorySnapshot(user.id, r.Param("id"), r.Param("snapshotId"));
  if (!snapshot) return http::FailService(r, w, snapshot.error());
  auto doc = ParseJsonObject(snapshot->payload_json);
  if (!doc) return http::FailService(r, w, doc.error());
  // The page renders a version straight away, so the graph lists are
  // always there, empty when the version had none.
  for (const char* key : {"nodes", "connections"}) {
    const bj::value* v = JsonFind(*doc, key);
    // Replaces a value of another type as well as a missing one: "nodes":null becomes []. Only the
    // parsed copy changes, not the stored snapshot.
    if (v == nullptr || !v->is_array()) (*doc)[key] = bj::array();
  }
  http::Ok(r, w, bj::object{{"snapshot", bj::value_from(*snapshot)}, {"project", std::move(*doc)}});
}

// The revision feed of one open canvas: a check of the stored revision
// every second and a keep-alive comment every 15 seconds, both timed on
// the service's clock, until the request's context ends or a check fails.
// Over a socket the stream is detached and `feed` runs it with every other
// open one; otherwise (an in-process call) it holds the request.
void StreamRevisions(http::Request& r, http::ResponseWriter& w, const Services* service,
                     RevisionFeed& feed) {
  auto user = ActingUser(r, w, *service);
  if (!user) return;
  const canvas::Service* canvas = service->canvas;
  if (canvas == nullptr) return DocumentRoutesUnavailable(r, w);
  std::string id = r.Param("id");
  // Looked up before any header is set, so an unknown canvas can still get an ordinary JSON 404.
  // Once the 200 is out, a failure can only end the stream.
  auto first = canvas->UserZadavuProjectRevision(user->id, id);
  if (!first) {
    if (first.error().Is(repository::kErrNotFound)) return http::Fail(r, w, 404, &first.error());
    return http::FailService(r, w, first.error());
  }
  const Clock& clock = *service->clock;
  TimePoint start = clock.Now();
  auto& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  // Asks an nginx proxy in front not to buffer, which would otherwise hold back the small events.
  h.Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // Write errors are left to the context: a peer that is gone ends it.
  w.Write(fmt::format("event: ready\ndata: {{\"revision\":{}}}\n\n", *first));
  w.Flush();

  // Starts from the revision just sent, so the first tick reports only what changed after "ready".
  RevisionWatch watch(user->id, id, *first, start);
  // With a detached body the handler returns at once and frees its thread; the feed owns the body
  // and the watch from here on and gets the context to know when to stop.
  if (auto body = w.Detach()) return feed.Add(r.ctx, std::move(body), std::move(watch));
  RevisionLookup revision_of = [canvas](const std::string& user_id, const std::string& canvas_id) {
    return canvas->UserZadavuProjectRevision(user_id, canvas_id);
  };
  while (clock.SleepUntil(r.ctx, watch.Due())) {
    // The context may have ended during the sleep, so it is checked again before the store is
    // asked.
    if (r.ctx.Done()) return;
    auto messages = watch.Tick(clock.Now(), revision_of);
    // A failed lookup closes the stream without a message; deleting the canvas ends it this way at
    // the next tick.
    if (!messages) return;
    for (const auto& m : *messages) {
      w.Write(m);
      w.Flush();
    }
  }
}

}  // namespace

int64_t CanvasSaveBodyLimit(int64_t limit_mb) {
  // Zero or a negative limit gets the ceiling. Large limits return here too, before the shift
  // below could overflow: INT64_MAX gives 516 MiB.
  if (limit_mb <= 0 || limit_mb >= (kCanvasSaveBodyCeiling >> 20)) return kCanvasSaveBodyCeiling;
  // Limits under 64 MB are raised to 64, then 4 MiB is added for what surrounds the document: 10
  // gives 68 MiB, 100 gives 104 MiB, and 512 lands exactly on the 516 MiB ceiling.
  return std::min(kCanvasSaveBodyCeiling, (std::max<int64_t>(limit_mb, 64) << 20) + (4 << 20));
}

void RegisterCanvasDocumentRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->canvas == nullptr) return;
  api.Get("/zadavu-projects", DocumentRoute(service, ListDocuments));
  api.Get("/zadavu-projects/:id", DocumentRoute(service, LoadDocument));
  // Save and restore are not wrapped in DocumentRoute because their write limit needs the whole
  // Services, which the wrapper does not pass on.
  api.Put("/zadavu-projects/:id",
          [service](http::Request& r, http::ResponseWriter& w) { SaveDocument(r, w, service); });
  api.Delete("/zadavu-projects/:id",
             DocumentRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                       const canvas::Service& canvas, const model::User& user) {
               // Takes no revision and does not count against the write limit. Deleting a canvas
               // that is already gone still answers 200 with its id.
               if (auto done = canvas.DeleteUserZadavuProject(user.id, r.Param("id")); !done) {
                 return http::FailService(r, w, done.error());
               }
               http::Ok(r, w, bj::object{{"id", r.Param("id")}});
             }));
  api.Get("/zadavu-projects/:id/history", DocumentRoute(service, ListHistory));
  api.Get("/zadavu-projects/:id/history/:snapshotId", DocumentRoute(service, LoadSnapshot));
  api.Post(
      "/zadavu-projects/:id/history/:snapshotId/restore",
      [service](http::Request& r, http::ResponseWriter& w) { RestoreSnapshot(r, w, service); });
  // The feed lives as long as the route, so past every stream it runs.
  auto feed = std::make_shared<RevisionFeed>(
      [service](const std::string& user_id, const std::string& canvas_id) {
        // Runs for open streams long after their requests returned, and without a null check, so
        // service->canvas must stay set while the feed lives.
        return service->canvas->UserZadavuProjectRevision(user_id, canvas_id);
      },
      [service]() -> const Clock& { return *service->clock; });
  api.Get("/zadavu-projects/:id/events",
          [service, feed](http::Request& r, http::ResponseWriter& w) {
            StreamRevisions(r, w, service, *feed);
          });
}

}  // namespace zolvex::handler
