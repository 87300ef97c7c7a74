#include "app/handler/project_routes.h"

#include <boost/json.hpp>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "agents/project/json.h"
#include "agents/project/project_reads.h"
#include "agents/project/service.h"
#include "app/handler/project_route_support.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "base/kernel/utf8.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

template <class T>
bj::array ProjectJsonList(const std::vector<T>& items) {
  bj::array out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(bj::value_from(item));
  return out;
}

int ClampPage(int64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// The project reads, or the 503 when the program has none.
const project::ProjectReads* ReadsOr503(const Services* services, http::Request& r,
                                        http::ResponseWriter& w) {
  if (services->project_reads == nullptr) {
    http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  }
  return services->project_reads;
}

template <class T>
void OkValue(http::Request& r, http::ResponseWriter& w, const Result<T>& v) {
  if (!v) return FailProject(r, w, v.error());
  http::Ok(r, w, bj::value_from(*v));
}

void RegisterFolderAndListRoutes(http::Group& api, const Services* services) {
  api.Get("/project-folders",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto folders = projects.ListProjectFolders(user.id);
            if (!folders) return FailProject(r, w, folders.error());
            http::Ok(r, w, bj::object{{"folders", ProjectJsonList(*folders)}});
          }));
  api.Post("/project-folders",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateProjectFolderRequest>(
                 r, w, kProjectRecordBodyLimit, project::ParseCreateProjectFolderRequest);
             if (!req) return;
             auto folder = projects.CreateProjectFolder(user.id, req->name, req->parent_id);
             if (!folder) return FailProject(r, w, folder.error());
             http::Ok(r, w, bj::object{{"folder", bj::value_from(*folder)}});
           }));
  api.Get("/voice-profiles",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto profiles = projects.ListVoiceProfiles(user.id);
            if (!profiles) return FailProject(r, w, profiles.error());
            http::Ok(r, w, bj::object{{"profiles", ProjectJsonList(*profiles)}});
          }));
  api.Get("/projects",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            // Which projects one library asset is in: all of them, unpaged.
            if (const std::optional<std::string> asset = r.Query("assetId");
                asset && !TrimSpace(*asset).empty()) {
              auto linking = projects.ListProjectsLinkingAsset(user.id, *asset);
              if (!linking) return FailProject(r, w, linking.error());
              return http::Ok(r, w, bj::object{{"projects", ProjectJsonList(*linking)}});
            }
            const std::optional<std::string> page_text = r.Query("page");
            const std::optional<std::string> size_text = r.Query("pageSize");
            if (!page_text && !size_text) {
              auto list = projects.ListProjects(user.id);
              if (!list) return FailProject(r, w, list.error());
              return http::Ok(r, w, bj::object{{"projects", ProjectJsonList(*list)}});
            }
            auto page = ParsePositiveQueryInt(page_text.value_or(""), 1);
            if (!page) return http::Fail(r, w, 400, &page.error());
            auto size = ParsePositiveQueryInt(size_text.value_or(""), kProjectListPageSize);
            if (!size) return http::Fail(r, w, 400, &size.error());
            auto listed = projects.ListProjectsPage(user.id, ClampPage(*page), ClampPage(*size));
            if (!listed) return FailProject(r, w, listed.error());
            http::Ok(r, w, bj::value_from(*listed));
          }));
}

void RegisterProjectRecordRoutes(http::Group& api, const Services* services) {
  api.Post("/projects",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateProjectRequest>(
                 r, w, kProjectRecordBodyLimit, project::ParseCreateProjectRequest);
             if (!req) return;
             auto made = projects.CreateProject(user.id, *req);
             if (!made) return FailProject(r, w, made.error());
             http::Ok(r, w, bj::object{{"project", bj::value_from(*made)}});
           }));
  api.Post("/projects/:id/duplicate",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto copy = projects.DuplicateProject(user.id, r.Param("id"));
             if (!copy) return FailProject(r, w, copy.error());
             http::Ok(r, w, bj::object{{"project", bj::value_from(*copy)}});
           }));
  api.Handle(
      "PATCH", "/projects/:id/folder",
      ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                const project::Service& projects, const model::User& user) {
        auto move = DecodeProjectBody<project::MoveProjectToFolderRequest>(
            r, w, kProjectRecordBodyLimit, project::ParseMoveProjectToFolderRequest);
        if (!move) return;
        const std::string id = r.Param("id");
        if (auto moved = projects.MoveProjectToFolder(user.id, id, move->folder_id, move->revision);
            !moved) {
          return FailProject(r, w, moved.error());
        }
        http::Ok(r, w, bj::object{{"id", id}, {"folderId", move->folder_id}});
      }));
  api.Get("/projects/:id",
          ProjectRoute(services, [services](http::Request& r, http::ResponseWriter& w,
                                            const project::Service&, const model::User& user) {
            const project::ProjectReads* reads = ReadsOr503(services, r, w);
            if (reads == nullptr) return;
            OkValue(r, w, reads->Detail(user.id, r.Param("id")));
          }));
  api.Get("/projects/:id/core",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto core = projects.ProjectCore(user.id, r.Param("id"));
            if (!core) return FailProject(r, w, core.error());
            http::Ok(r, w, bj::value_from(*core));
          }));
  api.Get("/projects/:id/overview",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto overview = projects.ProjectOverview(user.id, r.Param("id"));
            if (!overview) return FailProject(r, w, overview.error());
            http::Ok(r, w, bj::value_from(*overview));
          }));
  api.Handle("PATCH", "/projects/:id",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::UpdateProjectRequest>(
                   r, w, kProjectRecordBodyLimit, project::ParseUpdateProjectRequest);
               if (!req) return;
               auto saved = projects.UpdateProject(user.id, r.Param("id"), *req);
               if (!saved) return FailProject(r, w, saved.error());
               http::Ok(r, w, bj::object{{"project", bj::value_from(*saved)}});
             }));
  api.Delete("/projects/:id",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               const std::string id = r.Param("id");
               if (auto gone = projects.DeleteProject(user.id, id); !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"id", id}});
             }));
}

void RegisterUnitRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/units",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateProjectUnitRequest>(
                 r, w, kProjectUnitBodyLimit, project::ParseCreateProjectUnitRequest);
             if (!req) return;
             auto unit = projects.CreateProjectUnit(user.id, r.Param("id"), *req);
             if (!unit) return FailProject(r, w, unit.error());
             http::Ok(r, w, bj::object{{"unit", bj::value_from(*unit)}});
           }));
  api.Get("/projects/:id/units",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto units = projects.ProjectUnitSummaries(user.id, r.Param("id"));
            if (!units) return FailProject(r, w, units.error());
            http::Ok(r, w, bj::value_from(*units));
          }));
  api.Get("/projects/:id/units/:unitId",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto unit = projects.GetProjectUnit(user.id, r.Param("id"), r.Param("unitId"));
            if (!unit) return FailProject(r, w, unit.error());
            http::Ok(r, w, bj::object{{"unit", bj::value_from(*unit)}});
          }));
  api.Get("/projects/:id/units/:unitId/workspace",
          ProjectRoute(services, [services](http::Request& r, http::ResponseWriter& w,
                                            const project::Service&, const model::User& user) {
            const project::ProjectReads* reads = ReadsOr503(services, r, w);
            if (reads == nullptr) return;
            auto workspace = reads->ChapterWorkspace(user.id, r.Param("id"), r.Param("unitId"));
            if (!workspace) return FailProject(r, w, workspace.error());
            // Hundreds of kilobytes for a long chapter: written as text.
            http::OkWritten(
                r, w,
                [&](std::string& out) {
                  project::AppendSortedChapterWorkspaceJson(out, *workspace);
                  return Ok();
                },
                [&] { return bj::value_from(*workspace); });
          }));
  api.Post("/projects/:id/units/import",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<std::vector<project::CreateProjectUnitRequest>>(
                 r, w, kProjectImportBodyLimit, project::ParseImportProjectUnitsRequest);
             if (!req) return;
             auto units = projects.ImportProjectUnits(user.id, r.Param("id"), *req);
             req.reset();
             if (!units) return FailProject(r, w, units.error());
             // The answer does not echo the imported texts.
             for (model::ProjectUnit& u : *units) u.source_text.clear();
             http::Ok(r, w, bj::object{{"units", ProjectJsonList(*units)}});
           }));
  api.Handle("PATCH", "/projects/:id/units/reorder",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::ReorderProjectUnitsRequest>(
                   r, w, kProjectReorderBodyLimit, project::ParseReorderProjectUnitsRequest);
               if (!req) return;
               if (auto done = projects.ReorderProjectUnits(user.id, r.Param("id"), req->unit_ids,
                                                            req->revision);
                   !done) {
                 return FailProject(r, w, done.error());
               }
               bj::array sent;
               sent.reserve(req->unit_ids.size());
               for (const std::string& id : req->unit_ids) sent.emplace_back(id);
               http::Ok(r, w, bj::object{{"unitIds", std::move(sent)}});
             }));
  api.Handle("PATCH", "/projects/:id/units/:unitId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::UpdateProjectUnitRequest>(
                   r, w, kProjectUnitBodyLimit, project::ParseUpdateProjectUnitRequest);
               if (!req) return;
               auto unit =
                   projects.UpdateProjectUnit(user.id, r.Param("id"), r.Param("unitId"), *req);
               if (!unit) return FailProject(r, w, unit.error());
               http::Ok(r, w, bj::object{{"unit", bj::value_from(*unit)}});
             }));
  api.Delete("/projects/:id/units/:unitId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               const std::string unit = r.Param("unitId");
               if (auto gone = projects.DeleteProjectUnit(user.id, r.Param("id"), unit); !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"id", unit}});
             }));
}

void RegisterCanvasLinkRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/zadavu-links",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::LinkZadavuUnitRequest>(
                 r, w, kProjectRecordBodyLimit, project::ParseLinkCanvasUnitRequest);
             if (!req) return;
             auto link = projects.LinkZadavuUnit(user.id, r.Param("id"), req->zadavu_id,
                                                 req->unit_id, req->role);
             if (!link) return FailProject(r, w, link.error());
             http::Ok(r, w, bj::object{{"link", bj::value_from(*link)}});
           }));
  api.Delete("/projects/:id/zadavu-links/:zadavuId/units/:unitId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               const std::string zadavu = r.Param("zadavuId");
               const std::string unit = r.Param("unitId");
               if (auto gone = projects.UnlinkZadavuUnit(user.id, r.Param("id"), zadavu, unit);
                   !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"zadavuId", zadavu}, {"unitId", unit}});
             }));
  api.Delete("/projects/:id/canvases/:zadavuId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               const std::string zadavu = r.Param("zadavuId");
               if (auto gone = projects.UnlinkZadavuProject(user.id, r.Param("id"), zadavu);
                   !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"zadavuId", zadavu}});
             }));
  api.Get("/projects/:id/canvases",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto page = ParsePositiveQueryInt(r.Query("page").value_or(""), 1);
            if (!page) return http::Fail(r, w, 400, &page.error());
            auto size =
                ParsePositiveQueryInt(r.Query("pageSize").value_or(""), kProjectCanvasPageSize);
            if (!size) return http::Fail(r, w, 400, &size.error());
            auto listed = projects.ProjectZadavuesPage(user.id, r.Param("id"), ClampPage(*page),
                                                       ClampPage(*size));
            if (!listed) return FailProject(r, w, listed.error());
            http::Ok(r, w, bj::value_from(*listed));
          }));
}

}  // namespace

void RegisterProjectRoutes(http::Group& api, const Services* services) {
  // Without the service the group's paths answer "unavailable" below.
  if (services == nullptr || services->projects == nullptr) return;
  RegisterFolderAndListRoutes(api, services);
  RegisterProjectRecordRoutes(api, services);
  RegisterUnitRoutes(api, services);
  RegisterCanvasLinkRoutes(api, services);
  RegisterProjectAssetRoutes(api, services);
  RegisterProjectShotAndWorkflowRoutes(api, services);
  RegisterZadavuProductionRoutes(api, services);
}

}  // namespace zolvex::handler
