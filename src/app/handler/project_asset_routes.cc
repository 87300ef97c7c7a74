// The asset side of a project: its library (filtered or paged), asset
// folders, characters with their images and voice, asset versions, asset
// candidates and the receipts of chapter-apply writes.
#include <boost/json.hpp>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "agents/project/json.h"
#include "agents/project/service.h"
#include "app/handler/project_route_support.h"
#include "app/handler/route_bodies.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr int64_t kAssetFolderBodyLimit = 32768;
constexpr int64_t kCharacterBodyLimit = 262144;
constexpr int64_t kRepresentationsBodyLimit = 131072;
constexpr int64_t kAssetRecordBodyLimit = 65536;
constexpr int64_t kAssetVersionBodyLimit = 262144;
constexpr int64_t kCandidatesBodyLimit = 524288;
constexpr int64_t kAssetPageSize = 40;
constexpr int64_t kCandidatePageSize = 100;

template <class T>
bj::array AssetJsonList(const std::vector<T>& items) {
  bj::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(bj::value_from(item));
  return out;
}

int PageInt(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

std::string QueryText(const http::Request& r, std::string_view key) {
  return r.Query(key).value_or("");
}

// {"assetId": text}.
Result<std::string> ParseCandidateConfirm(const bj::object& body) {
  std::string asset;
  ZX_RETURN_IF_ERROR(BindText(body, "assetId", &asset));
  return asset;
}

void OkCharacter(http::Request& r, http::ResponseWriter& w,
                 const Result<project::CharacterDetail>& d) {
  if (!d) return FailProject(r, w, d.error());
  http::Ok(r, w, bj::value_from(*d));
}

void OkFolder(http::Request& r, http::ResponseWriter& w,
              const Result<model::ProjectAssetFolder>& f) {
  if (!f) return FailProject(r, w, f.error());
  http::Ok(r, w, bj::object{{"folder", bj::value_from(*f)}});
}

void OkAsset(http::Request& r, http::ResponseWriter& w, const Result<project::AssetSummary>& a) {
  if (!a) return FailProject(r, w, a.error());
  http::Ok(r, w, bj::object{{"asset", bj::value_from(*a)}});
}

void RegisterLibraryRoutes(http::Group& api, const Services* services) {
  api.Get("/projects/:id/assets",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            const std::string id = r.Param("id");
            if (!r.Query("page") && !r.Query("pageSize")) {
              project::ProjectAssetFilter filter{QueryText(r, "category"),
                                                 QueryText(r, "mediaType"), QueryText(r, "status"),
                                                 QueryText(r, "usage")};
              auto assets = projects.FilterProjectAssets(user.id, id, filter);
              if (!assets) return FailProject(r, w, assets.error());
              return http::Ok(r, w, bj::object{{"assets", AssetJsonList(*assets)}});
            }
            auto page = ParsePositiveQueryInt(QueryText(r, "page"), 1);
            if (!page) return http::Fail(r, w, 400, &page.error());
            auto size = ParsePositiveQueryInt(QueryText(r, "pageSize"), kAssetPageSize);
            if (!size) return http::Fail(r, w, 400, &size.error());
            auto listed = projects.ProjectAssetsPage(
                user.id, id, PageInt(*page), PageInt(*size), QueryText(r, "category"),
                QueryText(r, "mediaType"), QueryText(r, "status"), r.Query("folderId"),
                QueryText(r, "q"));
            if (!listed) return FailProject(r, w, listed.error());
            http::Ok(r, w, bj::value_from(*listed));
          }));
  api.Get("/projects/:id/asset-folders",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto folders = projects.ProjectAssetFolders(user.id, r.Param("id"));
            if (!folders) return FailProject(r, w, folders.error());
            http::Ok(r, w, bj::object{{"folders", AssetJsonList(*folders)}});
          }));
  api.Post("/projects/:id/asset-folders",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateProjectAssetFolderRequest>(
                 r, w, kAssetFolderBodyLimit, project::ParseCreateProjectAssetFolderRequest);
             if (!req) return;
             OkFolder(r, w, projects.CreateProjectAssetFolder(user.id, r.Param("id"), *req));
           }));
  api.Handle("PATCH", "/projects/:id/asset-folders/:folderId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::UpdateProjectAssetFolderRequest>(
                   r, w, kAssetFolderBodyLimit, project::ParseUpdateProjectAssetFolderRequest);
               if (!req) return;
               OkFolder(r, w,
                        projects.UpdateProjectAssetFolder(user.id, r.Param("id"),
                                                          r.Param("folderId"), *req));
             }));
  api.Delete("/projects/:id/asset-folders/:folderId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               const std::string folder = r.Param("folderId");
               if (auto gone = projects.DeleteProjectAssetFolder(user.id, r.Param("id"), folder);
                   !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"id", folder}});
             }));
}

void RegisterCharacterRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/characters",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CharacterRequest>(
                 r, w, kCharacterBodyLimit, project::ParseCharacterRequest);
             if (!req) return;
             OkCharacter(r, w,
                         projects.CreateProjectCharacter(user.id, r.Param("id"), req->name,
                                                         req->definition_json));
           }));
  api.Get("/projects/:id/characters/:assetId",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            OkCharacter(r, w,
                        projects.ProjectCharacter(user.id, r.Param("id"), r.Param("assetId")));
          }));
  api.Handle("PATCH", "/projects/:id/characters/:assetId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::CharacterRequest>(
                   r, w, kCharacterBodyLimit, project::ParseCharacterRequest);
               if (!req) return;
               OkCharacter(
                   r, w,
                   projects.UpdateProjectCharacter(user.id, r.Param("id"), r.Param("assetId"),
                                                   req->name, req->definition_json));
             }));
  api.Put("/projects/:id/characters/:assetId/representations",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto req = DecodeProjectBody<std::vector<project::CharacterRepresentationInput>>(
                r, w, kRepresentationsBodyLimit,
                project::ParseReplaceCharacterRepresentationsRequest);
            if (!req) return;
            OkCharacter(r, w,
                        projects.ReplaceProjectCharacterRepresentations(user.id, r.Param("id"),
                                                                        r.Param("assetId"), *req));
          }));
  api.Put("/projects/:id/characters/:assetId/voice",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto req = DecodeProjectBody<project::BindCharacterVoiceRequest>(
                r, w, kAssetRecordBodyLimit, project::ParseBindCharacterVoiceRequest);
            if (!req) return;
            OkCharacter(r, w,
                        projects.BindProjectCharacterVoice(user.id, r.Param("id"),
                                                           r.Param("assetId"), *req));
          }));
  api.Delete(
      "/projects/:id/characters/:assetId/voice",
      ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                const project::Service& projects, const model::User& user) {
        OkCharacter(
            r, w, projects.UnbindProjectCharacterVoice(user.id, r.Param("id"), r.Param("assetId")));
      }));
}

void RegisterAssetRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/assets",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::LinkProjectAssetRequest>(
                 r, w, kAssetRecordBodyLimit, project::ParseLinkProjectAssetRequest);
             if (!req) return;
             OkAsset(r, w, projects.LinkProjectAsset(user.id, r.Param("id"), *req));
           }));
  api.Delete("/projects/:id/assets/:assetId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               const std::string asset = r.Param("assetId");
               if (auto gone = projects.UnlinkProjectAsset(user.id, r.Param("id"), asset); !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"id", asset}});
             }));
  api.Handle("PATCH", "/projects/:id/assets/:assetId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::UpdateProjectAssetRequest>(
                   r, w, kAssetRecordBodyLimit, project::ParseUpdateProjectAssetRequest);
               if (!req) return;
               OkAsset(
                   r, w,
                   projects.UpdateProjectAsset(user.id, r.Param("id"), r.Param("assetId"), *req));
             }));
  api.Post("/projects/:id/assets/:assetId/versions",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateAssetVersionRequest>(
                 r, w, kAssetVersionBodyLimit, project::ParseCreateAssetVersionRequest);
             if (!req) return;
             auto version = projects.CreateProjectAssetVersion(user.id, r.Param("id"),
                                                               r.Param("assetId"), *req);
             if (!version) return FailProject(r, w, version.error());
             http::Ok(r, w, bj::object{{"version", bj::value_from(*version)}});
           }));
}

void RegisterCandidateRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/asset-candidates",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateAssetCandidatesRequest>(
                 r, w, kCandidatesBodyLimit, project::ParseCreateAssetCandidatesRequest);
             if (!req) return;
             auto stored = projects.CreateProjectAssetCandidates(
                 user.id, r.Param("id"), req->candidates, req->source, req->source_task_id);
             if (!stored) return FailProject(r, w, stored.error());
             http::Ok(r, w, bj::object{{"candidates", AssetJsonList(*stored)}});
           }));
  api.Get("/projects/:id/asset-candidates",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto page = ParsePositiveQueryInt(QueryText(r, "page"), 1);
            if (!page) return http::Fail(r, w, 400, &page.error());
            auto size = ParsePositiveQueryInt(QueryText(r, "pageSize"), kCandidatePageSize);
            if (!size) return http::Fail(r, w, 400, &size.error());
            auto listed = projects.ProjectAssetCandidatesPage(
                user.id, r.Param("id"), PageInt(*page), PageInt(*size), QueryText(r, "unitId"),
                QueryText(r, "status"), QueryText(r, "category"), QueryText(r, "q"));
            if (!listed) return FailProject(r, w, listed.error());
            http::Ok(r, w, bj::value_from(*listed));
          }));
  api.Post("/projects/:id/asset-candidates/:candidateId/confirm",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto asset =
                 DecodeProjectBody<std::string>(r, w, kAssetRecordBodyLimit, ParseCandidateConfirm);
             if (!asset) return;
             OkAsset(r, w,
                     projects.ConfirmProjectAssetCandidate(user.id, r.Param("id"),
                                                           r.Param("candidateId"), *asset));
           }));
  api.Post("/projects/:id/asset-candidates/:candidateId/dismiss",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto dismissed = projects.DismissProjectAssetCandidate(user.id, r.Param("id"),
                                                                    r.Param("candidateId"));
             if (!dismissed) return FailProject(r, w, dismissed.error());
             http::Ok(r, w, bj::object{{"candidate", bj::value_from(*dismissed)}});
           }));
  api.Get("/projects/:id/chapter-apply-receipts",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            // Split at every comma as sent; the service trims and drops.
            const std::string text = QueryText(r, "taskIds");
            std::vector<std::string> ids;
            size_t from = 0;
            for (;;) {
              size_t comma = text.find(',', from);
              ids.push_back(text.substr(from, comma - from));
              if (comma == std::string::npos) break;
              from = comma + 1;
            }
            auto receipts = projects.ChapterApplyReceipts(user.id, r.Param("id"), ids);
            if (!receipts) return FailProject(r, w, receipts.error());
            http::Ok(r, w, bj::object{{"receipts", AssetJsonList(*receipts)}});
          }));
}

}  // namespace

void RegisterProjectAssetRoutes(http::Group& api, const Services* services) {
  RegisterLibraryRoutes(api, services);
  RegisterCharacterRoutes(api, services);
  RegisterAssetRoutes(api, services);
  RegisterCandidateRoutes(api, services);
}

}  // namespace zolvex::handler
