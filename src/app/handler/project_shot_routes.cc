// The production side of a project: a chapter's workflow and its steps, a
// task's output registered with a step, and the shots of a chapter with
// their revisions and the asset versions they use.
#include <boost/json.hpp>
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

// The five limits are handed to DecodeProjectBody by the routes below, sized to what each body
// carries. The largest, 2097152, is eight times kShotBodyLimit because the storyboard route takes
// a whole list of shots in one body, where the single-shot routes take one.
constexpr int64_t kUnitWorkflowBodyLimit = 65536;
constexpr int64_t kStepBodyLimit = 262144;
constexpr int64_t kShotBodyLimit = 262144;
constexpr int64_t kStoryboardBodyLimit = 2097152;
constexpr int64_t kShotLinkBodyLimit = 65536;

// {"unitId": text}.
Result<std::string> ParseUnitWorkflowBody(const bj::object& body) {
  std::string unit;
  // An error from BindText leaves the function here, so a caller gets either the bound text or the
  // error and has to test the result before using it.
  ZX_RETURN_IF_ERROR(BindText(body, "unitId", &unit));
  return unit;
}

// Shared ending for the two step routes, so both answer with the same {"step": ...} shape. It
// takes the whole Result, which lets a route pass the service call straight in as the argument;
// the temporary lives until this function returns, so the reference stays valid.
void OkStep(http::Request& r, http::ResponseWriter& w,
            const Result<model::WorkflowStepInstance>& step) {
  if (!step) return FailProject(r, w, step.error());
  http::Ok(r, w, bj::object{{"step", bj::value_from(*step)}});
}

// Each lambda captures nothing and works only with what ProjectRoute hands it: the request, the
// writer, the project service and the acting user. State needed by a new route has to come through
// those arguments or the capture list.
void RegisterWorkflowRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/workflows",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             // Decoding comes before the service call, so a rejected body changes nothing in the
             // project. DecodeProjectBody is given the writer as well as the request, and the
             // handler returns without writing on failure: the error reply is left to the decoder,
             // and a second one must not be added here.
             auto unit = DecodeProjectBody<std::string>(r, w, kUnitWorkflowBodyLimit,
                                                        ParseUnitWorkflowBody);
             if (!unit) return;
             auto workflow = projects.CreateUnitWorkflow(user.id, r.Param("id"), *unit);
             if (!workflow) return FailProject(r, w, workflow.error());
             http::Ok(r, w, bj::object{{"workflow", bj::value_from(*workflow)}});
           }));
  api.Handle("PATCH", "/projects/:id/workflow-steps/:stepId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               auto req = DecodeProjectBody<project::UpdateWorkflowStepRequest>(
                   r, w, kStepBodyLimit, project::ParseUpdateWorkflowStepRequest);
               if (!req) return;
               OkStep(r, w,
                      projects.UpdateWorkflowStep(user.id, r.Param("id"), r.Param("stepId"), *req));
             }));
  api.Post("/projects/:id/workflow-steps/:stepId/task-output",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::RegisterTaskOutputRequest>(
                 r, w, kStepBodyLimit, project::ParseRegisterTaskOutputRequest);
             if (!req) return;
             // The service call is evaluated first and its Result, good or bad, goes to OkStep,
             // which picks the reply. Both ids come from the path and the user id from the session
             // argument, never from the body.
             OkStep(r, w,
                    projects.RegisterTaskOutput(user.id, r.Param("id"), r.Param("stepId"), *req));
           }));
}

void RegisterShotRoutes(http::Group& api, const Services* services) {
  api.Post("/projects/:id/shots",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::CreateProjectShotRequest>(
                 r, w, kShotBodyLimit, project::ParseCreateProjectShotRequest);
             if (!req) return;
             auto shot = projects.CreateProjectShot(user.id, r.Param("id"), *req);
             // Every return in these lambdas must have type void, because the return type is
             // deduced from all of them. Returning FailProject(...) next to a plain return works
             // only while FailProject itself returns void.
             if (!shot) return FailProject(r, w, shot.error());
             http::Ok(r, w, bj::object{{"shot", bj::value_from(*shot)}});
           }));
  // Takes the full shot list of one unit as a PUT. The expected ids and expected revision from the
  // body travel with the new shots in a single service call, so the comparison is not done in this
  // handler and must not be split off into a separate call.
  api.Put("/projects/:id/units/:unitId/shots",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            auto req = DecodeProjectBody<project::ReplaceProjectUnitShotsRequest>(
                r, w, kStoryboardBodyLimit, project::ParseReplaceProjectUnitShotsRequest);
            if (!req) return;
            auto shots = projects.ReplaceProjectUnitShots(
                user.id, r.Param("id"), r.Param("unitId"), req->shots, req->expected_shot_ids,
                req->expected_revision, req->source_task_id);
            if (!shots) return FailProject(r, w, shots.error());
            bj::array out;
            // Reserving the final size first avoids regrowing the array; an empty result gives
            // "shots": [] rather than a missing key.
            out.reserve(shots->size());
            for (const model::Shot& s : *shots) out.push_back(bj::value_from(s));
            // The move matters: a plain out would copy every shot's JSON into the reply object.
            http::Ok(r, w, bj::object{{"shots", std::move(out)}});
          }));
  api.Post("/projects/:id/shots/:shotId/revisions",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::ShotRevisionRequest>(
                 r, w, kShotBodyLimit, project::ParseShotRevisionRequest);
             if (!req) return;
             // One call yields both the shot and its new revision, and the reply carries the two
             // together, so a client need not fetch the shot again. The caller's
             // expected_revision_id is passed on unexamined.
             auto made = projects.CreateShotRevision(user.id, r.Param("id"), r.Param("shotId"),
                                                     req->input, req->expected_revision_id);
             if (!made) return FailProject(r, w, made.error());
             http::Ok(r, w,
                      bj::object{{"shot", bj::value_from(made->shot)},
                                 {"revision", bj::value_from(made->revision)}});
           }));
  api.Delete(
      "/projects/:id/shots/:shotId",
      ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                const project::Service& projects, const model::User& user) {
        // Declaring gone in the if keeps it alive for the error branch and out of scope
        // afterwards. Success carries no value to return, hence the fixed {"deleted": true}.
        if (auto gone = projects.DeleteProjectShot(user.id, r.Param("id"), r.Param("shotId"));
            !gone) {
          return FailProject(r, w, gone.error());
        }
        http::Ok(r, w, bj::object{{"deleted", true}});
      }));
  api.Post("/projects/:id/shots/:shotId/assets",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             auto req = DecodeProjectBody<project::LinkShotAssetRequest>(
                 r, w, kShotLinkBodyLimit, project::ParseLinkShotAssetRequest);
             if (!req) return;
             auto reference = projects.LinkShotAsset(user.id, r.Param("id"), r.Param("shotId"),
                                                     req->asset_version_id, req->role);
             if (!reference) return FailProject(r, w, reference.error());
             http::Ok(r, w, bj::object{{"reference", bj::value_from(*reference)}});
           }));
  // Three path ids go to the service, so the reference is named together with its shot and project
  // rather than by its own id alone. It answers "unlinked", not "deleted", and clients can tell
  // the two replies apart by that key.
  api.Delete("/projects/:id/shots/:shotId/assets/:referenceId",
             ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                       const project::Service& projects, const model::User& user) {
               if (auto gone = projects.UnlinkShotAsset(user.id, r.Param("id"), r.Param("shotId"),
                                                        r.Param("referenceId"));
                   !gone) {
                 return FailProject(r, w, gone.error());
               }
               http::Ok(r, w, bj::object{{"unlinked", true}});
             }));
}

}  // namespace

// The two groups share no path, so their order here does not affect which handler a request
// reaches.
void RegisterProjectShotAndWorkflowRoutes(http::Group& api, const Services* services) {
  RegisterWorkflowRoutes(api, services);
  RegisterShotRoutes(api, services);
}

}  // namespace zolvex::handler
