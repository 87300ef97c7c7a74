// The skill library and skills market routes of the local API: browsing,
// importing, creating, editing, deleting, marking and reading the skills of
// the library (below "/skills"), and the skills market below
// "/skills/market" with its own answers for market failures.
//
// The routes keep no state: each resolves the calling user through the
// services' request scope and calls one operation of the skills library
// service. The public skills directory, the market sign-in and the
// publishing workflow are reached through SkillPublishing; the routes use
// the port over the library (LibrarySkillPublishing) unless given another.
//
// Called from request threads concurrently; the service and the port guard
// their own state.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/handler/services.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "system/http/router.h"

namespace zolvex::skills {
class Service;
}

namespace zolvex::handler {

// The publishing side of the skills market and the public skills
// directory. Every operation answers the skills market's errors
// (skillhub::MarketError) or the application's; the default answers
// NotBuilt("技能投稿") for publishing and NotBuilt("公共技能目录") for the
// directory.
class SkillPublishing {
 public:
  virtual ~SkillPublishing() = default;
  virtual Result<boost::json::value> MarketPublicSearch(const Context& ctx, std::string_view query);
  virtual Result<boost::json::object> MarketPublicAbout(const Context& ctx,
                                                        const std::vector<std::string>& ids);
  virtual Result<boost::json::value> MarketAuthorization(const Context& ctx, std::string_view owner,
                                                         bool start);
  virtual Status MarketDisconnect(const Context& ctx, std::string_view owner);
  virtual Result<boost::json::value> MarketSubmissions(const Context& ctx, std::string_view owner);
  virtual Result<boost::json::value> PublishPlans(std::string_view owner);
  // `request` is the body of POST "/publish-plans" as sent.
  virtual Result<boost::json::value> PreparePublishPlan(std::string_view owner,
                                                        const boost::json::object& request);
  virtual Result<boost::json::value> PublishPlan(std::string_view owner, std::string_view id);
  virtual Result<boost::json::value> RefreshPublication(const Context& ctx, std::string_view owner,
                                                        std::string_view id);
  virtual Result<boost::json::value> PublishUpload(const Context& ctx, std::string_view owner,
                                                   std::string_view id,
                                                   std::string_view archive_sha256);
  virtual Result<boost::json::value> PublishSubmit(const Context& ctx, std::string_view owner,
                                                   std::string_view id, int64_t revision,
                                                   std::string_view preview_digest);
};

// The port over the skills library: each operation is the library's, its
// answer as the page reads it (plans as {"plan": ...}, the list as
// {"plans": [...]}).
std::shared_ptr<SkillPublishing> LibrarySkillPublishing(skills::Service& skills);

// Registers the market routes and then the library routes on the API
// group. Without the skills service (or without services) every path
// below "/skills" answers 503 "unavailable". `publishing` null takes the
// port over `skills`.
void RegisterDesktopSkillRoutes(http::Group& api, const Services* services, skills::Service* skills,
                                SkillPublishing* publishing = nullptr);

// Writes the outcome of a market operation: `data` with Ok when there is no
// error; a market error as {"code","msg","reason"} (no "data") under its
// status when that lies in 400-599, else 502, with its Retry-After; any
// other error through FailService.
void MarketReply(http::Request& request, http::ResponseWriter& writer,
                 const Result<boost::json::value>& outcome);

// An empty (trimmed) text is false; otherwise the usual boolean words
// ("1", "t", "T", "TRUE", "true", "True" and their false forms).
Result<bool> ParseOptionalBool(std::string_view text);

}  // namespace zolvex::handler
