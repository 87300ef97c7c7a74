/*
 * Serves a user's prompt customizations and style profiles over HTTP, turning service results into
 * JSON replies. Each route is wrapped by PromptRoute, which finds the acting user and the prompts
 * service before the handler runs; style routes add StyleRoute around that, so the feature gate is
 * passed first. Handlers that take a body decode it before calling the service: a decoding error
 * is a 400, while service errors go through FailService or, for a single profile,
 * FailStyleProfile. The routes hold the services pointer rather than a copy, so it must outlive
 * the route group.
 */
#include "app/handler/prompt_routes.h"

#include <boost/json.hpp>
#include <functional>

#include "app/handler/request_context.h"
#include "app/handler/root.h"
#include "app/handler/route_bodies.h"
#include "library/prompts/prompt_json.h"
#include "library/prompts/service.h"
#include "store/repository/core/repository.h"
#include "system/http/envelope.h"

namespace zolvex::handler {
namespace {

namespace bj = boost::json;

constexpr char kShortDramaFeature[] = "shortDrama";

using PromptHandler = std::function<void(http::Request&, http::ResponseWriter&,
                                         const prompts::Service&, const model::User&)>;

// The acting user and the prompts service, then the handler.
http::HandlerFunc PromptRoute(const Services* service, PromptHandler fn) {
  // The service pointer is captured and its prompts member is read anew on each request, while fn
  // is moved in and owned by the closure.
  return [service, fn = std::move(fn)](http::Request& r, http::ResponseWriter& w) {
    auto user = ActingUser(r, w, *service);
    // ActingUser was given the writer, so the reply for a request without a user is left to it.
    // This step runs before the prompts check, so such a request never reaches the 503 below.
    if (!user) return;
    const prompts::Service* prompts = service->prompts;
    if (prompts == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    // The handler gets references to the service and to a user that lives only in this call. A
    // handler that starts work outlasting the request must copy what it needs from the user.
    fn(r, w, *prompts, *user);
  };
}

// The feature gate comes before everything else a style route does.
http::HandlerFunc StyleRoute(const Services* service, PromptHandler fn) {
  // The inner PromptRoute closure is built once at registration, not per request. On a request the
  // order is scope present, feature on, acting user, prompts service, handler; with the feature
  // off, the user is never looked up.
  return [service, inner = PromptRoute(service, std::move(fn))](http::Request& r,
                                                                http::ResponseWriter& w) {
    if (service->scope == nullptr) {
      return http::WriteFailure(r, w, 503, 503, "unavailable", kUnavailableMessage);
    }
    if (auto on = service->scope->RequireFeature(kShortDramaFeature); !on) {
      return http::FailService(r, w, on.error());
    }
    inner(r, w);
  };
}

// A missing profile of this user is the caller's 404; anything else is
// the service's failure.
void FailStyleProfile(http::Request& r, http::ResponseWriter& w, const Error& e) {
  // Only kErrNotFound becomes a 404 here, and the test must come first because FailService takes
  // whatever is left.
  if (e.Is(repository::kErrNotFound)) return http::Fail(r, w, 404, &e);
  http::FailService(r, w, e);
}

// {"mode", "content"}.
struct CustomizationRequest {
  std::string mode;
  std::string content;
};
Result<CustomizationRequest> DecodeCustomizationRequest(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(auto o, ReadJsonObjectBody(r, kPromptCustomizationBodyLimit));
  CustomizationRequest out;
  // The fields are bound in order and the first error ends the decoding, so a body with both
  // fields wrong is reported for "mode" only.
  ZX_RETURN_IF_ERROR(BindText(o, "mode", &out.mode));
  ZX_RETURN_IF_ERROR(BindText(o, "content", &out.content));
  return out;
}

// {"profileJson": text}.
Result<std::string> DecodeStyleProfileRequest(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(auto o, ReadJsonObjectBody(r, kStyleProfileBodyLimit));
  std::string profile;
  ZX_RETURN_IF_ERROR(BindText(o, "profileJson", &profile));
  return profile;
}

// {"favorite": flag}.
Result<bool> DecodeStyleProfileFavoriteRequest(http::Request& r) {
  ZX_ASSIGN_OR_RETURN(auto o, ReadJsonObjectBody(r, kStyleProfileFavoriteBodyLimit));
  // Starts as false so that the value returned is defined even if BindBool succeeds without
  // writing to it.
  bool favorite = false;
  ZX_RETURN_IF_ERROR(BindBool(o, "favorite", &favorite));
  return favorite;
}

// Common ending for create and update: both reply with the profile the service returned, not with
// the text the client sent.
void OkProfile(http::Request& r, http::ResponseWriter& w,
               const Result<model::StyleProfile>& profile) {
  if (!profile) return FailStyleProfile(r, w, profile.error());
  http::Ok(r, w, bj::object{{"profile", bj::value_from(*profile)}});
}

}  // namespace

// These routes use PromptRoute directly, so they stay reachable when the short drama feature is
// off. The null check runs once, at registration: a prompts service set later does not bring the
// paths into being.
void RegisterPromptTemplateRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->prompts == nullptr) return;
  api.Get("/settings/prompt-templates",
          PromptRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                  const prompts::Service& prompts, const model::User& user) {
            auto preferences = prompts.UserPromptPreferences(user.id);
            if (!preferences) return http::FailService(r, w, preferences.error());
            bj::array out;
            out.reserve(preferences->size());
            // Preferences are rendered by UserPromptPreferenceJson, unlike the saved customization
            // below, which goes through value_from; a change to one shape does not carry over to
            // the other.
            for (const auto& p : *preferences)
              out.emplace_back(prompts::UserPromptPreferenceJson(p));
            http::Ok(r, w, bj::object{{"preferences", std::move(out)}});
          }));
  api.Handle("PATCH", "/settings/prompt-templates/:operation",
             PromptRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                     const prompts::Service& prompts, const model::User& user) {
               auto request = DecodeCustomizationRequest(r);
               if (!request) return http::Fail(r, w, 400, &request.error());
               // The operation name is taken from the path and passed on as it stands, so judging
               // whether it is known falls to the service. The reply is built from the saved
               // value, not from the request.
               auto saved = prompts.UpdateUserPromptCustomization(user.id, r.Param("operation"),
                                                                  request->mode, request->content);
               if (!saved) return http::FailService(r, w, saved.error());
               http::Ok(r, w, bj::object{{"customization", bj::value_from(*saved)}});
             }));
  api.Delete("/settings/prompt-templates/:operation",
             PromptRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                     const prompts::Service& prompts, const model::User& user) {
               if (auto done = prompts.ResetUserPromptCustomization(user.id, r.Param("operation"));
                   !done) {
                 return http::FailService(r, w, done.error());
               }
               http::Ok(r, w, bj::object{{"ok", true}});
             }));
}

// Only the prompts service is checked here. A missing scope does not prevent registration;
// StyleRoute answers 503 for it on each request instead.
void RegisterStyleProfileRoutes(http::Group& api, const Services* service) {
  // Without the service the group's paths answer "unavailable" below.
  if (service == nullptr || service->prompts == nullptr) return;
  api.Get("/style-profiles",
          StyleRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                 const prompts::Service& prompts, const model::User& user) {
            auto profiles = prompts.ListStyleProfiles(user.id);
            // Listing goes to FailService directly, since no single profile is named that could be
            // the caller's 404.
            if (!profiles) return http::FailService(r, w, profiles.error());
            bj::array out;
            out.reserve(profiles->size());
            for (const auto& p : *profiles) out.push_back(bj::value_from(p));
            http::Ok(r, w, bj::object{{"profiles", std::move(out)}});
          }));
  api.Post("/style-profiles",
           StyleRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                  const prompts::Service& prompts, const model::User& user) {
             auto profile = DecodeStyleProfileRequest(r);
             if (!profile) return http::Fail(r, w, 400, &profile.error());
             OkProfile(r, w, prompts.CreateStyleProfile(user.id, *profile));
           }));
  api.Handle("PATCH", "/style-profiles/:id",
             StyleRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                    const prompts::Service& prompts, const model::User& user) {
               auto profile = DecodeStyleProfileRequest(r);
               if (!profile) return http::Fail(r, w, 400, &profile.error());
               OkProfile(r, w, prompts.UpdateStyleProfile(user.id, r.Param("id"), *profile));
             }));
  api.Handle("PATCH", "/style-profiles/:id/favorite",
             StyleRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                    const prompts::Service& prompts, const model::User& user) {
               auto favorite = DecodeStyleProfileFavoriteRequest(r);
               // This tests whether decoding failed, not the flag itself. For {"favorite": false}
               // the Result holds a value, so the check passes and *favorite is false, which
               // clears the mark. Writing if (!*favorite) here would turn every such request into
               // a 400.
               if (!favorite) return http::Fail(r, w, 400, &favorite.error());
               if (auto done = prompts.SetStyleProfileFavorite(user.id, r.Param("id"), *favorite);
                   !done) {
                 return FailStyleProfile(r, w, done.error());
               }
               // The service call returns nothing to show, so the reply echoes the id from the
               // path and the flag just stored.
               http::Ok(r, w, bj::object{{"id", r.Param("id")}, {"favorite", *favorite}});
             }));
  // No body is read: the profile id in the path is all the call needs, and anything the client
  // sends along is ignored by this handler.
  api.Post("/style-profiles/:id/use",
           StyleRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                  const prompts::Service& prompts, const model::User& user) {
             if (auto done = prompts.TouchStyleProfile(user.id, r.Param("id")); !done) {
               return FailStyleProfile(r, w, done.error());
             }
             http::Ok(r, w, bj::object{{"id", r.Param("id")}});
           }));
  api.Delete("/style-profiles/:id",
             StyleRoute(service, [](http::Request& r, http::ResponseWriter& w,
                                    const prompts::Service& prompts, const model::User& user) {
               if (auto done = prompts.DeleteStyleProfile(user.id, r.Param("id")); !done) {
                 return FailStyleProfile(r, w, done.error());
               }
               // The id comes from the request path, so it can still be reported once the profile
               // is gone.
               http::Ok(r, w, bj::object{{"id", r.Param("id")}});
             }));
}

}  // namespace zolvex::handler
