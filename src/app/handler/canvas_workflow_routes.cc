// The canvas workflow routes: the operation catalogue, the validation of a
// definition being edited, the templates with their editor view, and the
// runs with their image selection, retry, a new task for a failed step and
// cancel. Reads answer any
// signed-in caller; writes come only from the trusted desktop page and
// count against the caller's task creation limit under one key.
#include <boost/json.hpp>
#include <charconv>
#include <string>

#include "app/handler/guards.h"
#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "app/handler/services.h"
#include "app/handler/user_data_routes.h"
#include "base/kernel/json.h"
#include "system/http/envelope.h"
#include "workbench/canvasworkflow/catalogue.h"
#include "workbench/canvasworkflow/runs.h"
#include "workbench/canvasworkflow/templates.h"
#include "workbench/canvasworkflow/workspace_workflows.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;
namespace cw = canvasworkflow;

constexpr char kWorkflowWriteRefusal[] = "工作流只能由当前桌面界面创建和运行";
// 2'097'152 bytes is 2 * 1024 * 1024, or 2 MiB. Body and ObjectBody both read with this bound, so
// it holds for each route here that takes a body.
constexpr int64_t kWorkflowBodyLimit = 2'097'152;

// The acting user of a read, or of a write past its guard and limit;
// nullopt once the failure is written.
std::optional<model::User> Caller(http::Request& r, http::ResponseWriter& w, const Services& s,
                                  bool write) {
  // The guard comes first, so a refused write neither resolves the user nor reaches the minute
  // limit. For a read the left operand is false and the guard is not called.
  if (write && !RequireTrustedDesktopWritePrincipal(r, w, kWorkflowWriteRefusal)) {
    return std::nullopt;
  }
  auto user = ActingUser(r, w, s);
  // Two cases leave here: no user was found, which passes the nullopt on, or the call is a read,
  // which is done without touching the limit.
  if (!user || !write) return user;
  platform::RuntimePolicySetting policy;
  // The key holds the user id and no route name, so the writes of this file draw on one count per
  // user: a validation followed by a run start takes from the same allowance twice. `policy` is
  // only the output the call asks for and is not read afterwards.
  if (!LoadPolicyWithinMinuteLimit(r, w, s, "zadavu-workflow:" + user->id,
                                   &platform::RuntimeRequestPolicy::task_create_per_minute,
                                   &policy)) {
    return std::nullopt;
  }
  return user;
}

// The body as JSON, within the limit; a refusal is written as 400.
std::optional<bj::value> Body(http::Request& r, http::ResponseWriter& w) {
  // A body that cannot be read and one that does not parse both end as 400, each with its own
  // error text. ObjectBody differs in that it answers one fixed text for both.
  auto body = r.ReadBody(kWorkflowBodyLimit);
  if (!body) {
    http::Fail(r, w, 400, &body.error());
    return std::nullopt;
  }
  auto parsed = ParseJson(*body);
  if (!parsed) {
    http::Fail(r, w, 400, &parsed.error());
    return std::nullopt;
  }
  // Moves the value out of the Result, so a large definition is not copied on its way to the
  // route.
  return std::move(*parsed);
}

// Reads an optional integer member. A missing key and an explicit null both give 0, so callers
// cannot tell them from a sent 0. Text such as "3" is refused, with the key named in the message.
Result<int64_t> IntOf(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  // JSON written as 4.0 arrives as a double. It passes when the trip through int64_t gives the
  // same number back: 4.0 becomes 4, while 4.5 is cut to 4, compares unequal and falls through to
  // the error.
  if (v->is_double() &&
      v->as_double() == static_cast<double>(static_cast<int64_t>(v->as_double()))) {
    return static_cast<int64_t>(v->as_double());
  }
  return Fail(std::string(key) + " must be an integer");
}

// A request body's template fields.
Result<cw::TemplateRequest> TemplateBody(const bj::value& v, bool update) {
  // as_object below needs an object, so arrays, text and numbers have to be turned away first.
  if (!v.is_object()) return Fail("request body must be a JSON object");
  const bj::object& o = v.as_object();
  cw::TemplateRequest out;
  out.name = TextMember(o, "name");
  out.description = TextMember(o, "description");
  const bj::value* d = o.if_contains("definition");
  ZX_ASSIGN_OR_RETURN(out.definition,
                      cw::DefinitionFromJson(d != nullptr ? *d : bj::value(bj::object())));
  // Only an update reads the expected revision. On a create the member is ignored, even when it is
  // malformed, and the field keeps its default. An update that leaves it out passes 0.
  if (update) {
    ZX_ASSIGN_OR_RETURN(out.expected_revision, IntOf(o, "expectedRevision"));
  }
  return out;
}

// Keeps the order of `ops`. The catalogue and the editor view share it, so an operation looks the
// same in both answers.
bj::array OperationsJson(const std::vector<cw::Operation>& ops) {
  bj::array out;
  for (const cw::Operation& op : ops) out.push_back(cw::OperationToJson(op));
  return out;
}

// Ends a request with a service result: an error goes through FailService, which keeps it apart
// from the plain 400 given for bad bodies. It writes the response in either case, so a route must
// not write after calling it.
template <class T>
void Answer(http::Request& r, http::ResponseWriter& w, const Result<T>& got,
            bj::value (*to_json)(const T&)) {
  if (!got) return http::FailService(r, w, got.error());
  http::Ok(r, w, to_json(*got));
}

using Route = void (*)(http::Request&, http::ResponseWriter&, const Services&,
                       const cw::WorkspaceWorkflows&, const model::User&);

// The route behind its caller check, with the workflows present.
http::HandlerFunc Workflow(const Services* services, bool write, Route route) {
  // The lambda keeps the bare `services` pointer, so that object must outlive the registered
  // handlers. The null checks run on each request rather than at registration, and before Caller,
  // so a 503 here spends nothing of the user's limit.
  return [services, write, route](http::Request& r, http::ResponseWriter& w) {
    if (services == nullptr || services->scope == nullptr || services->workflows == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    auto user = Caller(r, w, *services, write);
    // Caller has already written the failure, so a second answer must not be added.
    if (!user) return;
    route(r, w, *services, *services->workflows, *user);
  };
}

// Hands out a borrowed pointer. On null the 503 is already written and the route just returns.
const cw::Templates* TemplatesOr503(http::Request& r, http::ResponseWriter& w,
                                    const cw::WorkspaceWorkflows& port) {
  const cw::Templates* t = port.TemplateStore();
  if (t == nullptr) http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  return t;
}

// Here the route owns the service object, so it has to stay in a local until the call on it has
// returned.
std::unique_ptr<cw::Runs> RunsOr503(http::Request& r, http::ResponseWriter& w,
                                    const cw::WorkspaceWorkflows& port) {
  auto runs = port.RunService();
  if (!runs) http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
  return runs;
}

void ListOperations(http::Request& r, http::ResponseWriter& w, const Services&,
                    const cw::WorkspaceWorkflows& port, const model::User&) {
  http::Ok(r, w, bj::object{{"operations", OperationsJson(port.PresentedOperations())}});
}

// The order of checks decides the answer: unparseable JSON gets 400 even with no template store,
// but a JSON array gets 503 in that case, as its shape is checked after the store. A definition
// that fails Prepare is reported as an error, so `valid` is never sent as false.
void ValidateDefinition(http::Request& r, http::ResponseWriter& w, const Services&,
                        const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto body = Body(r, w);
  if (!body) return;
  const cw::Templates* t = TemplatesOr503(r, w, port);
  if (t == nullptr) return;
  if (!body->is_object()) return http::Fail(r, w, 400, "request body must be a JSON object");
  const bj::object& o = body->as_object();
  const bj::value* d = o.if_contains("definition");
  auto definition = cw::DefinitionFromJson(d != nullptr ? *d : bj::value(bj::object()));
  if (!definition) return http::Fail(r, w, 400, &definition.error());
  auto revision = IntOf(o, "templateRevision");
  if (!revision) return http::Fail(r, w, 400, &revision.error());
  auto prepared = t->Prepare(user.id, TextMember(o, "templateId"), *revision, *definition);
  if (!prepared) return http::FailService(r, w, prepared.error());
  // Sends back the definition that Prepare returned, not the one that was submitted.
  http::Ok(r, w, bj::object{{"valid", true}, {"definition", cw::DefinitionToJson(*prepared)}});
}

void Editor(http::Request& r, http::ResponseWriter& w, const Services&,
            const cw::WorkspaceWorkflows& port, const model::User& user) {
  // 0 means that no revision was asked for. A missing or empty query value leaves it at 0, while
  // an explicit "0" is refused below.
  int64_t revision = 0;
  if (auto q = r.Query("revision"); q && !q->empty()) {
    auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), revision);
    // from_chars stops at the first character it cannot use, so the end must be compared too: "12"
    // gives 12, but "12abc" stops after 2 characters and is refused. "0" and "-3" parse and fail
    // the range test, "+3" does not parse, and a number too large for int64_t sets `ec`.
    if (ec != std::errc() || end != q->data() + q->size() || revision < 1) {
      return http::Fail(r, w, 400, "工作流版本必须为正整数");
    }
  }
  const cw::Templates* t = TemplatesOr503(r, w, port);
  if (t == nullptr) return;
  auto view = t->Editor(user.id, r.Param("id"), revision);
  if (!view) return http::FailService(r, w, view.error());
  http::Ok(r, w,
           bj::object{{"workflow", cw::TemplateToJson(view->workflow)},
                      {"operations", OperationsJson(view->operations)}});
}

// The flag is a template parameter so that both forms fit the plain Route function pointer. The
// body is checked before the store is looked up, so a bad body is a 400 even when the store is
// absent.
template <bool kUpdate>
void WriteTemplate(http::Request& r, http::ResponseWriter& w, const Services&,
                   const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto body = Body(r, w);
  if (!body) return;
  auto request = TemplateBody(*body, kUpdate);
  if (!request) return http::Fail(r, w, 400, &request.error());
  const cw::Templates* t = TemplatesOr503(r, w, port);
  if (t == nullptr) return;
  if constexpr (kUpdate) {
    Answer<cw::Template>(r, w, t->Update(user.id, r.Param("id"), *request), &cw::TemplateToJson);
  } else {
    Answer<cw::Template>(r, w, t->Create(user.id, *request), &cw::TemplateToJson);
  }
}

void ListTemplates(http::Request& r, http::ResponseWriter& w, const Services&,
                   const cw::WorkspaceWorkflows& port, const model::User& user) {
  const cw::Templates* t = TemplatesOr503(r, w, port);
  if (t == nullptr) return;
  auto listed = t->List(user.id);
  if (!listed) return http::FailService(r, w, listed.error());
  bj::array out;
  for (const cw::Template& one : *listed) out.push_back(cw::TemplateToJson(one));
  // A user with no templates gets an empty array, not an error.
  http::Ok(r, w, bj::object{{"workflows", std::move(out)}});
}

void GetTemplate(http::Request& r, http::ResponseWriter& w, const Services&,
                 const cw::WorkspaceWorkflows& port, const model::User& user) {
  const cw::Templates* t = TemplatesOr503(r, w, port);
  if (t == nullptr) return;
  Answer<cw::Template>(r, w, t->Get(user.id, r.Param("id")), &cw::TemplateToJson);
}

void DeleteTemplate(http::Request& r, http::ResponseWriter& w, const Services&,
                    const cw::WorkspaceWorkflows& port, const model::User& user) {
  const cw::Templates* t = TemplatesOr503(r, w, port);
  if (t == nullptr) return;
  // The id is kept in a local because it is used twice: for the deletion and as the whole content
  // of the answer.
  const std::string id = r.Param("id");
  if (Status st = t->Delete(user.id, id); !st) return http::FailService(r, w, st.error());
  http::Ok(r, w, bj::object{{"id", id}});
}

// The path id names a workflow here, as it does in StartRun. In the run routes further down it
// names the run itself.
void ListRuns(http::Request& r, http::ResponseWriter& w, const Services&,
              const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  auto listed = runs->List(user.id, r.Param("id"));
  if (!listed) return http::FailService(r, w, listed.error());
  bj::array out;
  for (const cw::Run& one : *listed) out.push_back(cw::RunToJson(one));
  http::Ok(r, w, bj::object{{"runs", std::move(out)}});
}

void StartRun(http::Request& r, http::ResponseWriter& w, const Services&,
              const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto body = Body(r, w);
  if (!body) return;
  // The parsed value is passed on without a shape check, so RunRequestFromJson has to refuse what
  // is not a usable request, and its error becomes the 400.
  auto request = cw::RunRequestFromJson(*body);
  if (!request) return http::Fail(r, w, 400, &request.error());
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  Answer<cw::Run>(r, w,
                  runs->Start(user.id, r.Param("id"), request->template_revision,
                              request->client_operation_id, request->inputs),
                  &cw::RunToJson);
}

void GetRun(http::Request& r, http::ResponseWriter& w, const Services&,
            const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  Answer<cw::Run>(r, w, runs->Get(user.id, r.Param("id")), &cw::RunToJson);
}

void RetryRun(http::Request& r, http::ResponseWriter& w, const Services&,
              const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  Answer<cw::Run>(r, w, runs->Retry(user.id, r.Param("id")), &cw::RunToJson);
}

// A JSON object body, bounded like every other workflow body (an unbounded
// read would let a caller hold any amount of memory); anything else is
// refused 400 with `refusal`.
std::optional<bj::object> ObjectBody(http::Request& r, http::ResponseWriter& w,
                                     std::string_view refusal) {
  auto body = r.ReadBody(kWorkflowBodyLimit);
  // A failed read is turned into a failed parse result, so one test below covers an unreadable
  // body, invalid JSON and JSON that is not an object.
  auto parsed = body ? ParseJson(*body) : Result<bj::value>(Fail(body.error()));
  if (!parsed || !parsed->is_object()) {
    http::Fail(r, w, 400, refusal);
    return std::nullopt;
  }
  return std::move(parsed->as_object());
}

// The fixed refusal covers only a body that is no JSON object. An empty object passes, and the two
// members are then left to Select to judge.
void SelectImage(http::Request& r, http::ResponseWriter& w, const Services&,
                 const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto parsed = ObjectBody(r, w, "请选择图片");
  if (!parsed) return;
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  const bj::object& o = *parsed;
  Answer<cw::Run>(
      r, w,
      runs->Select(user.id, r.Param("id"), TextMember(o, "nodeId"), TextMember(o, "resourceId")),
      &cw::RunToJson);
}

void RegenerateStep(http::Request& r, http::ResponseWriter& w, const Services&,
                    const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto parsed = ObjectBody(r, w, "请选择要重新生成的步骤");
  if (!parsed) return;
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  Answer<cw::Run>(r, w, runs->Regenerate(user.id, r.Param("id"), TextMember(*parsed, "nodeId")),
                  &cw::RunToJson);
}

// Reads no body. It is the one route in this file that hands the request's context to the service
// call.
void CancelRun(http::Request& r, http::ResponseWriter& w, const Services&,
               const cw::WorkspaceWorkflows& port, const model::User& user) {
  auto runs = RunsOr503(r, w, port);
  if (!runs) return;
  Answer<cw::Run>(r, w, runs->Cancel(r.ctx, user.id, r.Param("id")), &cw::RunToJson);
}

}  // namespace

// The boolean decides whether Caller applies the write guard and the minute limit, so a new route
// that changes data must pass true. Validation is registered as a write as well and counts like
// one. `services` may be null here, in which case the routes exist and answer 503.
void RegisterZadavuWorkflowRoutes(http::Group& api, const Services* services) {
  api.Get("/zadavu-workflow-operations", Workflow(services, false, &ListOperations));
  api.Post("/zadavu-workflows/validate", Workflow(services, true, &ValidateDefinition));
  api.Get("/zadavu-workflows/:id/editor", Workflow(services, false, &Editor));
  api.Put("/zadavu-workflows/:id", Workflow(services, true, &WriteTemplate<true>));
  api.Get("/zadavu-workflows", Workflow(services, false, &ListTemplates));
  api.Post("/zadavu-workflows", Workflow(services, true, &WriteTemplate<false>));
  api.Get("/zadavu-workflows/:id", Workflow(services, false, &GetTemplate));
  api.Delete("/zadavu-workflows/:id", Workflow(services, true, &DeleteTemplate));
  api.Get("/zadavu-workflows/:id/runs", Workflow(services, false, &ListRuns));
  api.Post("/zadavu-workflows/:id/runs", Workflow(services, true, &StartRun));
  api.Get("/zadavu-workflow-runs/:id", Workflow(services, false, &GetRun));
  api.Post("/zadavu-workflow-runs/:id/retry", Workflow(services, true, &RetryRun));
  api.Post("/zadavu-workflow-runs/:id/select-image", Workflow(services, true, &SelectImage));
  api.Post("/zadavu-workflow-runs/:id/regenerate", Workflow(services, true, &RegenerateStep));
  api.Post("/zadavu-workflow-runs/:id/cancel", Workflow(services, true, &CancelRun));
}

}  // namespace zolvex::handler
