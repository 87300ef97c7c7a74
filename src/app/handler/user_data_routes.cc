/*
 * Serves a user's folders, drawings, assets and asset folders over the canvas service and the
 * asset library it provides. A handler first finds the acting user; the canvas and asset saves
 * then pass a per-minute limit before their body is read. Documents travel as raw JSON text: a
 * save passes the client's own text to the service, and an answer parses the service's text back
 * into a value. Helpers that take the response write the failure themselves, so their caller only
 * returns.
 */
#include "app/handler/user_data_routes.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "library/asset/library.h"
#include "store/repository/core/repository.h"
#include "system/http/envelope.h"
#include "workbench/canvas/document.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

void UserDataUnavailable(http::Request& r, http::ResponseWriter& w) {
  http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
}

void FailUserDataArgument(http::Request& r, http::ResponseWriter& w, std::string_view message) {
  http::WriteFailure(r, w, 400, 400, "invalid_argument", message);
}

// A JSON text the services produced, as a value of the answer.
Result<bj::value> ParsedText(std::string_view text) { return ParseJson(text); }

// The first text that does not parse fails the whole list, so an answer is not sent with entries
// silently left out.
Result<bj::array> ParsedTexts(const std::vector<std::string>& texts) {
  bj::array out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    ZX_ASSIGN_OR_RETURN(bj::value v, ParsedText(t));
    out.push_back(std::move(v));
  }
  return out;
}

// The raw text of one member of the body's object; an error when the body
// is not an object or lacks the member.
Result<std::string> RawBodyMember(std::string_view body, std::string_view key) {
  ZX_ASSIGN_OR_RETURN(auto members, canvas::ParseRawObject(body));
  auto it = members.find(key);
  // A member whose raw text is null counts as missing, so {"folder":null} and {} get the same
  // error.
  if (it == members.end() || it->second == "null") {
    return Fail("JSON member \"" + std::string(key) + "\" is required");
  }
  // This is the member's text as it stood in the body, not a value written out again, so a save
  // passes on the client's own document.
  return it->second;
}

// The write prologue shared with canvas saves: one per-minute budget.
bool CanvasWriteAllowed(http::Request& r, http::ResponseWriter& w, const Services* service,
                        const model::User& user, platform::RuntimePolicySetting* policy) {
  // The key holds the user's id, so each user has a separate budget, and folder and drawing saves
  // draw on the same one. On success policy is filled, and the drawing route takes its size quota
  // from it.
  return LoadPolicyWithinMinuteLimit(r, w, *service, "zadavu-write:" + user.id,
                                     &platform::RuntimeRequestPolicy::zadavu_write_per_minute,
                                     policy);
}

// "1" or "true" in any case, trimmed.
bool AssetQueryFlag(const http::Request& r, std::string_view name) {
  std::string v = ToLowerAscii(Trim(r.Query(name).value_or("")));
  // Other values, such as "yes" or "0", mean false and are not refused.
  return v == "1" || v == "true";
}

// The longest library search, in characters. Searches are typed or pasted
// words, and every character is matched in ten places of every asset; a
// limit far below what fits in the request's address lets the route say so
// in words instead of the server refusing the header.
constexpr size_t kAssetSearchLimit = 200;
// The number in this text must be changed together with the limit above.
constexpr char kAssetSearchTooLong[] = "搜索内容不能超过 200 个字";

// Each of these keys selects the paged answer even without "page". A new filter that is missing
// from this list would be ignored whenever it is sent alone.
constexpr const char* kPageFilterKeys[] = {"pageSize",      "kind",    "category",  "folderId",
                                           "uncategorized", "status",  "q",         "favorite",
                                           "recent",        "project", "generated", "personal"};

// Answers in one of two shapes: without paging keys, all summaries under "assets"; otherwise, the
// page object that the library writes.
void ListAssets(http::Request& r, http::ResponseWriter& w, const canvas::Service& canvas,
                const model::User& user) {
  bool paged = r.Query("page").has_value();
  // Presence counts, not the value, so "?q=" with nothing after it already selects the paged
  // answer.
  for (const char* key : kPageFilterKeys) paged = paged || r.Query(key).has_value();
  if (!paged) {
    auto summaries = canvas.UserAssetSummaries(user.id);
    if (!summaries) return http::FailService(r, w, summaries.error());
    bj::array out;
    for (const auto& s : *summaries) {
      auto v = ParsedText(canvas::SummaryJson(s));
      if (!v) return http::FailService(r, w, v.error());
      out.push_back(std::move(*v));
    }
    return http::Ok(r, w, bj::object{{"assets", std::move(out)}});
  }
  // An absent page means 1 and an absent pageSize means 40; a value that PositiveQuery refuses
  // answers 400.
  auto page = PositiveQuery(r, "page", 1);
  if (!page) return http::Fail(r, w, 400, &page.error());
  auto size = PositiveQuery(r, "pageSize", 40);
  if (!size) return http::Fail(r, w, 400, &size.error());
  asset::UserAssetPageFilter filter;
  filter.kind = r.Query("kind").value_or("");
  filter.category = r.Query("category").value_or("");
  // Kept optional, unlike the text filters around it, so the library can tell an absent folderId
  // from an empty one.
  filter.folder_id = r.Query("folderId");
  filter.status = r.Query("status").value_or("");
  filter.query = r.Query("q").value_or("");
  // Counts characters and not bytes, after trimming: 200 Chinese characters take 600 bytes in
  // UTF-8 and still pass. The filter itself keeps the untrimmed text.
  if (RuneCount(Trim(filter.query)) > kAssetSearchLimit) {
    return http::Fail(r, w, 400, kAssetSearchTooLong);
  }
  filter.project = r.Query("project").value_or("");
  filter.uncategorized = AssetQueryFlag(r, "uncategorized");
  filter.favorite = AssetQueryFlag(r, "favorite");
  filter.recent = AssetQueryFlag(r, "recent");
  filter.generated = AssetQueryFlag(r, "generated");
  filter.personal = AssetQueryFlag(r, "personal");
  auto result = canvas.UserAssetsPage(user.id, *page, *size, filter);
  if (!result) return http::FailService(r, w, result.error());
  auto v = ParsedText(asset::UserAssetPageJson(*result));
  if (!v) return http::FailService(r, w, v.error());
  http::Ok(r, w, std::move(*v));
}

// {"name": text} of the folder routes.
Result<std::string> FolderName(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(auto o, ReadJsonObjectBody(r, kCanvasFolderBodyLimit));
  std::string name;
  ZX_RETURN_IF_ERROR(BindText(o, "name", &name));
  return name;
}

Result<std::vector<std::string>> TextList(const bj::object& o, std::string_view key) {
  std::vector<std::string> out;
  const bj::value* v = JsonFind(o, key);
  // A missing or null list is the same as an empty one. The caller gets no error and passes the
  // empty list on.
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail("JSON member \"" + std::string(key) + "\" must be a list");
  for (const auto& e : v->get_array()) {
    // One entry of another type refuses the whole list, so the service does not receive part of
    // what was asked.
    if (!e.is_string()) return Fail("JSON member \"" + std::string(key) + "\" must hold strings");
    out.emplace_back(e.get_string());
  }
  return out;
}

// A handler that needs the acting user and the canvas service.
using CanvasHandler = std::function<void(http::Request&, http::ResponseWriter&,
                                         const canvas::Service&, const model::User&)>;
// Wraps a handler so that it runs only with a known user and a canvas service. The user is looked
// up first, so a caller who cannot be identified gets that answer and not the 503. The pointer is
// dereferenced without a test, so it must not be null here.
http::HandlerFunc CanvasRoute(const Services* service, CanvasHandler fn) {
  return [service, fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    const canvas::Service* canvas = service->canvas;
    if (canvas == nullptr) return UserDataUnavailable(r, w);
    fn(r, w, *canvas, *user);
  };
}

using LibraryHandler = std::function<void(http::Request&, http::ResponseWriter&,
                                          const asset::Library&, const model::User&)>;

// Answers {key: the parsed text} of a read that gives one JSON text.
void OkParsed(http::Request& r, http::ResponseWriter& w, std::string_view key,
              const Result<std::string>& text) {
  // A failed read and a text that does not parse are both reported as service failures, since
  // neither is the caller's mistake.
  if (!text) return http::FailService(r, w, text.error());
  auto v = ParsedText(*text);
  if (!v) return http::FailService(r, w, v.error());
  http::Ok(r, w, bj::object{{key, std::move(*v)}});
}

// The list form of OkParsed: it answers with an array, which is empty when the service returns no
// texts.
void OkParsedList(http::Request& r, http::ResponseWriter& w, std::string_view key,
                  const Result<std::vector<std::string>>& texts) {
  if (!texts) return http::FailService(r, w, texts.error());
  auto list = ParsedTexts(*texts);
  if (!list) return http::FailService(r, w, list.error());
  http::Ok(r, w, bj::object{{key, std::move(*list)}});
}

}  // namespace

void RegisterZadavuLibraryRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->canvas == nullptr) return;
  api.Get("/zadavu-folders",
          CanvasRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                  const canvas::Service& canvas, const model::User& user) {
            auto folders = canvas.UserZadavuFolders(user.id);
            if (!folders) return http::FailService(r, w, folders.error());
            bj::array out;
            for (const auto& f : *folders) out.push_back(bj::value_from(f));
            http::Ok(r, w, bj::object{{"folders", std::move(out)}});
          }));
  api.Put("/zadavu-folders/:id", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    platform::RuntimePolicySetting policy;
    // The limit is checked before the body is read, so a write over the budget costs no reading or
    // parsing.
    if (!CanvasWriteAllowed(r, w, service, *user, &policy)) return;
    auto body = r.ReadBody(kCanvasFolderBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    auto folder = RawBodyMember(*body, "folder");
    if (!folder) return http::Fail(r, w, 400, &folder.error());
    // Parsed a second time only to look at the id; the save below gets the raw text and not this
    // object.
    auto doc = ParseJsonObject(*folder);
    std::string id;
    if (!doc || !BindText(*doc, "id", &id)) return FailUserDataArgument(r, w, "文件夹数据格式错误");
    // An empty id is accepted and the one in the path is used. A body with id "a" sent to the path
    // of "b" is refused, so a save cannot land on a folder other than the one addressed.
    if (!id.empty() && id != r.Param("id")) {
      return FailUserDataArgument(r, w, "文件夹 ID 与请求路径不一致");
    }
    // Registration already required the canvas service, but the pointer is read again on each
    // request, so it is tested again before use.
    if (service->canvas == nullptr) return UserDataUnavailable(r, w);
    auto saved = service->canvas->UpsertUserZadavuFolder(user->id, r.Param("id"), *folder);
    if (!saved) return http::FailService(r, w, saved.error());
    http::Ok(r, w, bj::object{{"folder", bj::value_from(*saved)}});
  });
  api.Delete("/zadavu-folders/:id", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    if (service->canvas == nullptr) return UserDataUnavailable(r, w);
    if (auto done = service->canvas->DeleteUserZadavuFolder(user->id, r.Param("id")); !done) {
      return http::FailService(r, w, done.error());
    }
    // The answer repeats the id from the path, as the delete itself returns no document.
    http::Ok(r, w, bj::object{{"id", r.Param("id")}});
  });
  api.Get("/zadavu-projects/:id/drawings",
          CanvasRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                  const canvas::Service& canvas, const model::User& user) {
            // The service's result goes straight into the helper, which handles both its error and
            // its texts.
            OkParsedList(r, w, "drawings", canvas.UserZadavuDrawings(user.id, r.Param("id")));
          }));
  api.Get("/zadavu-projects/:id/drawings/:drawingId",
          CanvasRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                  const canvas::Service& canvas, const model::User& user) {
            OkParsed(r, w, "drawing",
                     canvas.UserZadavuDrawing(user.id, r.Param("id"), r.Param("drawingId")));
          }));
  // Saves one drawing under two size limits, the user's quota and a fixed ceiling. Which of them
  // is the smaller decides how a body that is too large is answered.
  api.Put("/zadavu-projects/:id/drawings/:drawingId",
          [service](http::Request& r, http::ResponseWriter& w) {
            auto user = ActingUser(r, w, *service);
            if (!user) return;
            platform::RuntimePolicySetting policy;
            if (!CanvasWriteAllowed(r, w, service, *user, &policy)) return;
            // A negative setting counts as 0, which also keeps the shift below from working on a
            // negative number.
            int64_t mb = std::max<int64_t>(0, policy.resource.structured_data_mb);
            // The quota is in units of 2^20 bytes, with 65536 bytes added on top: 5 gives 5242880
            // + 65536 = 5308416. A quota above the ceiling is caught before the shift, so a huge
            // setting cannot overflow, and gets a cap one past the ceiling.
            int64_t quota_cap =
                mb > (kDrawingBodyCeiling >> 20) ? kDrawingBodyCeiling + 1 : (mb << 20) + 65536;
            // False when the cap lies above the ceiling; the ceiling then limits the body and the
            // quota message is not used.
            bool quota_binds = quota_cap <= kDrawingBodyCeiling;
            auto body = r.ReadBody(quota_binds ? quota_cap : kDrawingBodyCeiling);
            // Only a body that is too large for the quota gets the 403. Other read failures, and a
            // body over the ceiling when the quota does not bind, get the 400 that follows.
            if (!body && body.error().Is(http::kErrBodyTooLarge) && quota_binds) {
              return http::WriteFailure(
                  r, w, 403, 40301, "quota_exceeded",
                  fmt::format("账号画布和素材数据已达到 {}MB 上限，请先删除不需要的内容", mb));
            }
            if (!body) return FailUserDataArgument(r, w, "画板数据格式错误");
            auto drawing = RawBodyMember(*body, "drawing");
            // Looks at the first character of the raw text, so an array or a string is refused
            // here without parsing the whole drawing.
            if (!drawing || !drawing->starts_with("{")) {
              return FailUserDataArgument(r, w, "画板数据格式错误");
            }
            if (service->canvas == nullptr) return UserDataUnavailable(r, w);
            // The project and drawing ids come from the path. The route does not compare them with
            // ids inside the document.
            auto saved = service->canvas->UpsertUserZadavuDrawing(user->id, r.Param("id"),
                                                                  r.Param("drawingId"), *drawing);
            if (!saved) return http::FailService(r, w, saved.error());
            // The service hands back the saved drawing as text. It is parsed so that the answer
            // holds an object and not a quoted string.
            auto v = ParsedText(*saved);
            if (!v) return http::FailService(r, w, v.error());
            http::Ok(r, w, bj::object{{"drawing", std::move(*v)}});
          });
  api.Delete("/zadavu-projects/:id/drawings/:drawingId",
             [service](http::Request& r, http::ResponseWriter& w) {
               auto user = ActingUser(r, w, *service);
               if (!user) return;
               if (service->canvas == nullptr) return UserDataUnavailable(r, w);
               if (auto done = service->canvas->DeleteUserZadavuDrawing(user->id, r.Param("id"),
                                                                        r.Param("drawingId"));
                   !done) {
                 return http::FailService(r, w, done.error());
               }
               http::Ok(r, w, bj::object{{"id", r.Param("drawingId")}});
             });
}

void RegisterAssetLibraryRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->canvas == nullptr) return;
  // Adds the user and canvas checks to a handler, so the routes built with it hold only their own
  // work.
  auto route = [service](CanvasHandler fn) { return CanvasRoute(service, std::move(fn)); };
  auto library = [service](LibraryHandler fn) {
    return [service, fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
      auto user = ActingUser(r, w, *service);
      if (!user) return;
      if (service->canvas == nullptr) return UserDataUnavailable(r, w);
      // The library is made for this one request and lives until fn returns, so a handler must not
      // keep a reference to it.
      asset::Library lib = service->canvas->Library();
      fn(r, w, lib, *user);
    };
  };
  // The handlers capture this by copy, because they go on living after this function has returned
  // and its locals are gone.
  auto ok_folder = [](http::Request& r, http::ResponseWriter& w,
                      const Result<model::AssetFolder>& folder) {
    if (!folder) return http::FailService(r, w, folder.error());
    http::Ok(r, w, bj::object{{"folder", bj::value_from(*folder)}});
  };

  api.Post("/assets/batch", route([](http::Request& r, http::ResponseWriter& w,
                                     const canvas::Service& canvas, const model::User& user) {
             auto o = ReadJsonObjectBody(r, kAssetBatchBodyLimit);
             if (!o) return http::Fail(r, w, 400, &o.error());
             // A body without "ids" gives an empty list and not a 400.
             auto ids = TextList(*o, "ids");
             if (!ids) return http::Fail(r, w, 400, &ids.error());
             OkParsedList(r, w, "assets", canvas.UserAssetsByIDs(user.id, *ids));
           }));
  // Handled by ListAssets, which fits the handler type directly and needs no lambda.
  api.Get("/assets", route(ListAssets));
  api.Get("/asset-folders", library([](http::Request& r, http::ResponseWriter& w,
                                       const asset::Library& lib, const model::User& user) {
            auto folders = lib.AssetFolders(user.id);
            if (!folders) return http::FailService(r, w, folders.error());
            bj::array out;
            for (const auto& f : *folders) out.push_back(bj::value_from(f));
            http::Ok(r, w, bj::object{{"folders", std::move(out)}});
          }));
  api.Post("/asset-folders",
           library([ok_folder](http::Request& r, http::ResponseWriter& w, const asset::Library& lib,
                               const model::User& user) {
             auto name = FolderName(r);
             if (!name) return http::Fail(r, w, 400, &name.error());
             // The result is passed on unopened; ok_folder answers both the error and the new
             // folder.
             ok_folder(r, w, lib.CreateAssetFolder(user.id, *name));
           }));
  api.Handle("PATCH", "/asset-folders/:id",
             library([ok_folder](http::Request& r, http::ResponseWriter& w,
                                 const asset::Library& lib, const model::User& user) {
               auto name = FolderName(r);
               if (!name) return http::Fail(r, w, 400, &name.error());
               ok_folder(r, w, lib.UpdateAssetFolder(user.id, r.Param("id"), *name));
             }));
  api.Delete("/asset-folders/:id", library([](http::Request& r, http::ResponseWriter& w,
                                              const asset::Library& lib, const model::User& user) {
               // The library may refuse the delete, and its error then decides the answer; the id
               // is repeated only on success.
               if (auto done = lib.DeleteAssetFolder(user.id, r.Param("id")); !done) {
                 return http::FailService(r, w, done.error());
               }
               http::Ok(r, w, bj::object{{"id", r.Param("id")}});
             }));
  api.Handle("PATCH", "/assets/folder",
             library([](http::Request& r, http::ResponseWriter& w, const asset::Library& lib,
                        const model::User& user) {
               // This body carries a list of asset ids besides the folder, so it may be eight
               // times as large as a folder body.
               auto o = ReadJsonObjectBody(r, kCanvasFolderBodyLimit * 8);
               if (!o) return http::Fail(r, w, 400, &o.error());
               auto ids = TextList(*o, "assetIds");
               if (!ids) return http::Fail(r, w, 400, &ids.error());
               std::string folder_id;
               if (auto bound = BindText(*o, "folderId", &folder_id); !bound) {
                 return http::Fail(r, w, 400, &bound.error());
               }
               // The whole list goes to the library in one call, so this handler has no partly
               // moved state of its own to report.
               if (auto moved = lib.MoveUserAssetsToFolder(user.id, *ids, folder_id); !moved) {
                 return http::FailService(r, w, moved.error());
               }
               bj::array echoed;
               // These are the ids from the request, in their order and with duplicates kept, not
               // a list reported by the library.
               for (const auto& id : *ids) echoed.emplace_back(id);
               http::Ok(r, w, bj::object{{"assetIds", std::move(echoed)}, {"folderId", folder_id}});
             }));
  // All or nothing: if either read or either parse fails, that failure is the answer and no half
  // snapshot is sent. The two lists come from separate reads, assets first.
  api.Get("/user-data/snapshot", route([](http::Request& r, http::ResponseWriter& w,
                                          const canvas::Service& canvas, const model::User& user) {
            auto assets = canvas.UserAssets(user.id);
            if (!assets) return http::FailService(r, w, assets.error());
            auto projects = canvas.UserZadavuProjects(user.id);
            if (!projects) return http::FailService(r, w, projects.error());
            auto a = ParsedTexts(*assets);
            if (!a) return http::FailService(r, w, a.error());
            auto p = ParsedTexts(*projects);
            if (!p) return http::FailService(r, w, p.error());
            http::Ok(r, w, bj::object{{"assets", std::move(*a)}, {"projects", std::move(*p)}});
          }));
  api.Get("/assets/:id", route([](http::Request& r, http::ResponseWriter& w,
                                  const canvas::Service& canvas, const model::User& user) {
            auto doc = canvas.UserAsset(user.id, r.Param("id"));
            if (!doc) {
              // Only a missing asset is the caller's 404; a storage failure
              // is logged and its text kept out of the answer.
              if (doc.error().Is(repository::kErrNotFound)) {
                return http::Fail(r, w, 404, &doc.error());
              }
              return http::FailService(r, w, doc.error());
            }
            auto v = ParsedText(*doc);
            if (!v) return http::FailService(r, w, v.error());
            http::Ok(r, w, bj::object{{"asset", std::move(*v)}});
          }));
  api.Put("/assets/:id", [service](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    if (!user) return;
    platform::RuntimePolicySetting policy;
    // The key and the limit differ from those of canvas saves, so saving assets does not use up
    // the budget for folders and drawings.
    if (!LoadPolicyWithinMinuteLimit(r, w, *service, "assets-write:" + user->id,
                                     &platform::RuntimeRequestPolicy::asset_write_per_minute,
                                     &policy)) {
      return;
    }
    const canvas::Service* canvas = service->canvas;
    if (canvas == nullptr) return UserDataUnavailable(r, w);
    auto body = r.ReadBody(kAssetBodyLimit);
    if (!body) return http::Fail(r, w, 400, &body.error());
    auto document = RawBodyMember(*body, "asset");
    if (!document) return http::Fail(r, w, 400, &document.error());
    std::string id;
    // The raw members are parsed only to find the id. If the document is not an object, has_id
    // stays false and the check below refuses it.
    auto members = canvas::ParseRawObject(*document);
    bool has_id = false;
    if (members) {
      auto it = members->find("id");
      if (it != members->end()) {
        auto parsed = ParseJson(it->second);
        // Only a JSON string counts, so {"id":7} is refused even on the path of "7".
        has_id = parsed && parsed->is_string();
        if (has_id) id = std::string(parsed->get_string());
      }
    }
    // Stricter than the folder route: a document without an id is refused as well and does not
    // take the one from the path.
    if (!has_id || id != r.Param("id"))
      return FailUserDataArgument(r, w, "素材 ID 与请求路径不一致");
    auto saved = canvas->UpsertUserAsset(user->id, *document);
    if (!saved) return http::FailService(r, w, saved.error());
    // The answer holds the summary of the saved asset and not the full document the client just
    // sent.
    auto v = ParsedText(canvas::SummaryJson(*saved));
    if (!v) return http::FailService(r, w, v.error());
    http::Ok(r, w, bj::object{{"asset", std::move(*v)}});
  });
  api.Delete("/assets/:id", route([](http::Request& r, http::ResponseWriter& w,
                                     const canvas::Service& canvas, const model::User& user) {
               // An absent or blank expectedStatus reaches the service as an empty string, so the
               // service sees no difference between the two.
               std::string expected = Trim(r.Query("expectedStatus").value_or(""));
               if (auto done = canvas.DeleteUserAsset(user.id, r.Param("id"), {expected}); !done) {
                 return http::FailService(r, w, done.error());
               }
               http::Ok(r, w, bj::object{{"id", r.Param("id")}});
             }));
}

}  // namespace zolvex::handler
