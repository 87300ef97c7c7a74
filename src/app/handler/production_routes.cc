// The canvas as a production workbench of one shot and stage: the context
// a canvas stands for, and the registration of one of its finished tasks
// as the stage's production record. The project service decides both.
#include <boost/json.hpp>
#include <string>

#include "agents/project/json.h"
#include "agents/project/service.h"
#include "app/handler/project_route_support.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

// In bytes, so 16 KiB. The body is read under this cap before any JSON parsing starts.
constexpr int64_t kProductionTaskBodyLimit = 16384;
constexpr char kBadProductionRequest[] = "制作记录参数无效";
// The only names a body may carry. A field added to the request must be listed here too, or the
// decoder refuses every body that sends it.
constexpr std::string_view kProductionTaskKeys[] = {"unitId",  "shotId", "shotRevisionId",
                                                    "stepKey", "taskId", "resourceId"};

// Exactly one JSON object of the six text members, nothing after it.
Result<project::ZadavuProductionTaskRequest> DecodeProductionTask(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(std::string body, r.ReadBody(kProductionTaskBodyLimit));
  ZX_ASSIGN_OR_RETURN(bj::object o, ParseJsonObject(body));
  // Checks just the members that are present: {"shot": "a"} fails on its name and {"shotId": 7} on
  // its type, while {} passes the loop and is left to the conversion below.
  for (const auto& member : o) {
    bool known = false;
    for (std::string_view key : kProductionTaskKeys) known = known || member.key() == key;
    if (!known || !member.value().is_string()) return Fail("unexpected member");
  }
  return project::ParseCanvasProductionTaskRequest(o);
}

}  // namespace

void RegisterZadavuProductionRoutes(http::Group& api, const Services* services) {
  api.Get("/projects/:id/canvases/:zadavuId/production-context",
          ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                    const project::Service& projects, const model::User& user) {
            // An absent query parameter reaches the service as "", the same as one sent empty, so
            // this handler rejects neither itself.
            auto context = projects.ZadavuProductionContext(
                user.id, r.Param("id"), r.Param("zadavuId"), r.Query("unitId").value_or(""),
                r.Query("shotId").value_or(""), r.Query("stepKey").value_or(""));
            if (!context) return FailProject(r, w, context.error());
            http::Ok(r, w, bj::object{{"context", bj::value_from(*context)}});
          }));
  api.Post("/projects/:id/canvases/:zadavuId/production-context",
           ProjectRoute(services, [](http::Request& r, http::ResponseWriter& w,
                                     const project::Service& projects, const model::User& user) {
             // Decoding comes first, so a malformed body never reaches the service and registers
             // nothing.
             auto req = DecodeProductionTask(r);
             if (!req) {
               // Read, parse and member failures all get this one answer; the decoder's own error
               // text, such as "unexpected member", is not passed on.
               return http::WriteFailure(r, w, 400, 400, "invalid_argument", kBadProductionRequest);
             }
             auto result = projects.RegisterZadavuProductionTask(user.id, r.Param("id"),
                                                                 r.Param("zadavuId"), *req);
             if (!result) return FailProject(r, w, result.error());
             // The result is the whole payload here, whereas the GET route nests its own under
             // "context". Clients read the two shapes differently.
             http::Ok(r, w, bj::value_from(*result));
           }));
}

}  // namespace zolvex::handler
