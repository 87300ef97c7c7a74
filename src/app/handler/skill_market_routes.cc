/*
 * Serves the "/skills/market" routes: finding and reading market skills, installing and restoring
 * them, and publishing. A group step resolves the acting user and puts the id in the request
 * context, where handlers read it back with Owner. Handlers then decode a capped body where they
 * need one, call the skills service or the SkillPublishing port, and finish in MarketReply, which
 * tells success, market errors and other errors apart. The port's base methods fail as not built;
 * LibraryPublishing overrides them with calls to the skills service.
 */
#include <boost/json.hpp>
#include <memory>
#include <string>

#include "agents/skillhub/client.h"
#include "agents/skillhub/records.h"
#include "agents/skills/service.h"
#include "app/handler/request_context.h"
#include "app/handler/route_bodies.h"
#include "app/handler/skill_routes.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "system/http/envelope.h"

namespace zolvex::handler {

namespace bj = boost::json;

namespace {

inline const Error kErrSkillPublishingNotAvailable = NotBuilt("技能投稿");
inline const Error kErrPublicSkillDirectoryNotAvailable = NotBuilt("公共技能目录");

// Body caps in bytes: 4 KiB for the upload and submit confirmations, 64 KiB for the other JSON
// bodies below.
constexpr int64_t kConfirmationLimit = 4096;
constexpr int64_t kMarketBodyLimit = 65536;
// Not a body cap: this is the size given to MarketFile for one read, 32 KiB. The client chooses
// the offset but not this size.
constexpr int64_t kFileChunkLimit = 32768;

// The calling user's id, stored by the group's owner step.
struct MarketOwner {
  // Context values are looked up by type, so the wrapper keeps this id apart from other strings.
  std::string id;
};

// The reference points into the context's value, or to the static empty string when no owner was
// stored. The static is there because a reference to a local string would dangle.
const std::string& Owner(const http::Request& r) {
  static const std::string empty;
  const MarketOwner* owner = r.ctx.Value<MarketOwner>();
  return owner == nullptr ? empty : owner->id;
}

// Returning std::unexpected lets the same 400 convert to whichever Result the handler or port
// method has to give.
std::unexpected<Error> InvalidSubmission(std::string_view message) {
  return zolvex::Fail(NewAppError(400, std::string(message)));
}

// A decimal query value, 0 when it does not read as one.
int64_t QueryNumber(const http::Request& r, std::string_view name, std::string_view fallback) {
  // The fallback covers an absent parameter, not an unreadable one: without "page" the text is "1"
  // and gives 1, while "page=x" gives 0. Callers have to expect that 0.
  std::string text = r.Query(name).value_or(std::string(fallback));
  return ParseDecimalInt(text).value_or(0);
}

std::string MarketQueryText(const http::Request& r, std::string_view name) {
  return r.Query(name).value_or("");
}

// bj::parse throws on malformed text instead of returning an error, so this must be given text
// known to be valid JSON, such as SkillItemJson's output.
bj::value MarketParsed(const std::string& text) { return bj::parse(text); }

// Passes a failure on as it is and converts a value with the skillhub::ToJson overload for T, so a
// new result type needs such an overload.
template <typename T>
Result<bj::value> AsJson(const Result<T>& r) {
  if (!r) return zolvex::Fail(r.error());
  return skillhub::ToJson(*r);
}

// SkillItemJson gives text, which is parsed again so that "skill" holds an object and not a quoted
// string.
Result<bj::value> SkillReply(const Result<skills::SkillItem>& item) {
  if (!item) return zolvex::Fail(item.error());
  return bj::value(bj::object{{"skill", MarketParsed(skills::SkillItemJson(*item))}});
}

// The optional market_signed is written just when it holds a value, so a page can tell a missing
// marketSigned from false.
bj::object VersionJson(const model::SkillVersion& v) {
  bj::object o{{"id", v.id},
               {"skillId", v.skill_id},
               {"versionLabel", v.version_label},
               {"contentHash", v.content_hash},
               {"entryPath", v.entry_path},
               {"packageKey", v.package_key},
               {"fileCount", v.file_count},
               {"totalBytes", v.total_bytes},
               {"sourceCommit", v.source_commit},
               {"createdAt", FormatRfc3339(v.created_at)}};
  // Whether this market version's release was checked against a key.
  if (v.market_signed) o["marketSigned"] = *v.market_signed;
  return o;
}

// A small JSON body; nullopt when it does not decode.
std::optional<bj::object> SmallBody(http::Request& r, int64_t limit) {
  // The cause is dropped here: a body over the cap and one that is no JSON object both end in the
  // route's own 400 message.
  auto body = ReadJsonObjectBody(r, limit);
  if (!body) return std::nullopt;
  return std::move(*body);
}

}  // namespace

// From here on come the port's defaults. An implementation that leaves a method out answers with
// the not-built error for it, and MarketReply treats that like other failures.
Result<bj::value> SkillPublishing::MarketPublicSearch(const Context&, std::string_view) {
  return zolvex::Fail(kErrPublicSkillDirectoryNotAvailable);
}
Result<bj::object> SkillPublishing::MarketPublicAbout(const Context&,
                                                      const std::vector<std::string>&) {
  return zolvex::Fail(kErrPublicSkillDirectoryNotAvailable);
}
Result<bj::value> SkillPublishing::MarketAuthorization(const Context&, std::string_view, bool) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Status SkillPublishing::MarketDisconnect(const Context&, std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::MarketSubmissions(const Context&, std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::PublishPlans(std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::PreparePublishPlan(std::string_view, const bj::object&) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::PublishPlan(std::string_view, std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::RefreshPublication(const Context&, std::string_view,
                                                      std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::PublishUpload(const Context&, std::string_view, std::string_view,
                                                 std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}
Result<bj::value> SkillPublishing::PublishSubmit(const Context&, std::string_view, std::string_view,
                                                 int64_t, std::string_view) {
  return zolvex::Fail(kErrSkillPublishingNotAvailable);
}

// Market errors keep their own reason and Retry-After, while errors that FindMarketError does not
// recognise take the ordinary service failure path.
void MarketReply(http::Request& request, http::ResponseWriter& writer,
                 const Result<bj::value>& outcome) {
  if (outcome) return http::Ok(request, writer, *outcome);
  const skillhub::MarketError* market = skillhub::FindMarketError(outcome.error());
  if (market == nullptr) return http::FailService(request, writer, outcome.error());
  // A status from 400 to 599 passes through, so 404 stays 404. Others, such as 0 or 302, become
  // 502, which keeps a market failure from going out as a success or a redirect.
  int status = market->status >= 400 && market->status <= 599 ? market->status : 502;
  // Set before the body is written, since headers have to precede it.
  if (!market->retry_after.empty()) writer.Header().Set("Retry-After", market->retry_after);
  http::WriteJsonBody(
      writer, status,
      bj::object{{"code", status},
                 {"msg", market->message.empty() ? market->reason : market->message},
                 {"reason", market->reason}});
}

namespace {

// The publishing port over the skills library service.
class LibraryPublishing final : public SkillPublishing {
 public:
  // Holds a reference and owns nothing, so the skills service must outlive this object and each
  // shared_ptr to it.
  explicit LibraryPublishing(skills::Service& skills) : skills_(skills) {}

  Result<bj::value> MarketPublicSearch(const Context& ctx, std::string_view query) override {
    return skills::ToJson(skills_.MarketPublicSearch(ctx, query));
  }
  Result<bj::object> MarketPublicAbout(const Context& ctx,
                                       const std::vector<std::string>& ids) override {
    // The answer maps an id to its text. An id the service returns no text for is left out and is
    // not an error.
    bj::object out;
    for (auto& [id, text] : skills_.MarketPublicAbout(ctx, ids)) out[id] = text;
    return out;
  }
  // One method serves two routes: POST "/authorization/start" passes true for `start`, GET
  // "/authorization" passes false.
  Result<bj::value> MarketAuthorization(const Context& ctx, std::string_view owner,
                                        bool start) override {
    ZX_ASSIGN_OR_RETURN(skills::MarketAuthStatus status,
                        skills_.MarketAuthorization(ctx, owner, start));
    return skills::ToJson(status);
  }
  Status MarketDisconnect(const Context& ctx, std::string_view owner) override {
    return skills_.MarketDisconnect(ctx, owner);
  }
  Result<bj::value> MarketSubmissions(const Context& ctx, std::string_view owner) override {
    // The service hands over JSON as text; parsing it here keeps the reply from holding a quoted
    // string.
    ZX_ASSIGN_OR_RETURN(std::string text, skills_.MarketSubmissions(ctx, owner));
    return ParseJson(text);
  }
  Result<bj::value> PublishPlans(std::string_view owner) override {
    ZX_ASSIGN_OR_RETURN(std::vector<skills::PublishPlan> plans, skills_.PublishPlans(owner));
    bj::array out;
    for (const auto& p : plans) out.push_back(skills::ToJson(p));
    return bj::value(bj::object{{"plans", std::move(out)}});
  }
  // {skillId, metadata, publicationTarget, marketSkillId} prepares a plan;
  // with planId it prepares that plan again.
  Result<bj::value> PreparePublishPlan(std::string_view owner, const bj::object& request) override {
    std::string skill_id, plan_id;
    skills::PublishRequest prepared;
    // BindText accepts absent and null members, so this refuses wrong types alone: {"planId":5}
    // fails here, while {} passes and is stopped by the skill check below.
    if (!BindText(request, "skillId", &skill_id) || !BindText(request, "planId", &plan_id) ||
        !BindText(request, "publicationTarget", &prepared.target.kind) ||
        !BindText(request, "marketSkillId", &prepared.target.market_skill_id)) {
      return InvalidSubmission("请填写投稿信息");
    }
    // Absent or null metadata leaves prepared.metadata at its default; otherwise it must be an
    // object that MetadataFromJson can read.
    if (const bj::value* metadata = JsonFind(request, "metadata");
        metadata != nullptr && !metadata->is_null()) {
      if (!metadata->is_object()) return InvalidSubmission("请填写投稿信息");
      auto read = skillhub::MetadataFromJson(*metadata);
      if (!read) return InvalidSubmission("请填写投稿信息");
      prepared.metadata = std::move(*read);
    }
    // planId wins: when both ids are sent, the existing plan is prepared again and skillId is
    // ignored. With skillId alone a new plan is prepared, and with neither the service is not
    // called and the answer is a 400.
    Result<skills::PublishPlan> plan =
        !plan_id.empty()   ? skills_.PublishReprepare(owner, plan_id, prepared)
        : skill_id.empty() ? Result<skills::PublishPlan>(InvalidSubmission("请选择技能"))
                           : skills_.PublishPrepare(owner, skill_id, prepared);
    return PlanReply(plan);
  }
  Result<bj::value> PublishPlan(std::string_view owner, std::string_view id) override {
    return PlanReply(skills_.ReadPublishPlan(owner, id));
  }
  Result<bj::value> RefreshPublication(const Context& ctx, std::string_view owner,
                                       std::string_view id) override {
    return PlanReply(skills_.RefreshPublication(ctx, owner, id));
  }
  Result<bj::value> PublishUpload(const Context& ctx, std::string_view owner, std::string_view id,
                                  std::string_view archive_sha256) override {
    return PlanReply(skills_.PublishUpload(ctx, owner, id, archive_sha256));
  }
  Result<bj::value> PublishSubmit(const Context& ctx, std::string_view owner, std::string_view id,
                                  int64_t revision, std::string_view preview_digest) override {
    return PlanReply(skills_.PublishSubmit(ctx, owner, id, revision, preview_digest));
  }

 private:
  // Gives the methods that return a single plan one shape, {"plan": ...}; the list from
  // PublishPlans sits under "plans" instead.
  static Result<bj::value> PlanReply(const Result<skills::PublishPlan>& plan) {
    if (!plan) return zolvex::Fail(plan.error());
    return bj::value(bj::object{{"plan", skills::ToJson(*plan)}});
  }

  skills::Service& skills_;
};

}  // namespace

std::shared_ptr<SkillPublishing> LibrarySkillPublishing(skills::Service& skills) {
  return std::make_shared<LibraryPublishing>(skills);
}

// The handlers keep the addresses of `services` and `skills` and run long after this returns, so
// both must outlive the router. `publishing` must not be null, because the handlers call through
// it without a check.
void RegisterSkillMarketRoutes(http::Group& api, const Services& services, skills::Service& skills,
                               std::shared_ptr<SkillPublishing> publishing) {
  http::Group& market = api.SubGroup("/skills/market");
  const Services* svc = &services;
  // Without a user the chain ends here: `next` is not called, and the answer is left to
  // ActingUser, which has the writer. The id goes into the context before `next`, as Owner would
  // otherwise return an empty string.
  market.Use([svc](http::Request& r, http::ResponseWriter& w, const http::HandlerFunc& next) {
    auto user = ActingUser(r, w, *svc);
    if (!user) return;
    r.ctx = r.ctx.WithValue(MarketOwner{user->id});
    next(r, w);
  });
  skills::Service* s = &skills;
  // The handlers copy this shared_ptr into their captures, which keeps the port alive as long as
  // the routes.
  std::shared_ptr<SkillPublishing> pub = std::move(publishing);
  using R = http::Request;
  using W = http::ResponseWriter;

  // Page and size go to MarketSearch as parsed, without the range checks that "/catalog" makes.
  market.Get("/search", [s](R& r, W& w) {
    MarketReply(r, w,
                AsJson(s->MarketSearch(r.ctx, MarketQueryText(r, "q"), QueryNumber(r, "page", "1"),
                                       QueryNumber(r, "pageSize", "20"))));
  });
  market.Get("/public", [pub](R& r, W& w) {
    MarketReply(r, w, pub->MarketPublicSearch(r.ctx, MarketQueryText(r, "q")));
  });
  market.Post("/public/about", [pub](R& r, W& w) {
    auto body = SmallBody(r, kMarketBodyLimit);
    std::vector<std::string> ids;
    bool ok = body.has_value();
    if (ok) {
      const bj::value* list = JsonFind(*body, "ids");
      // A missing or null "ids" is accepted as an empty list; another type that is no array is
      // refused.
      if (list != nullptr && !list->is_null()) {
        ok = list->is_array();
        if (ok) {
          // One element of another type refuses the whole request: for ["a",3] the port is not
          // called, although "a" was already collected.
          for (const bj::value& id : list->get_array()) {
            if (!id.is_string()) {
              ok = false;
              break;
            }
            ids.emplace_back(id.get_string());
          }
        }
      }
    }
    if (!ok) return MarketReply(r, w, InvalidSubmission("请提供技能标识列表"));
    auto about = pub->MarketPublicAbout(r.ctx, ids);
    // The error is wrapped again because the Result types differ: `about` holds a bj::object,
    // MarketReply takes a bj::value.
    if (!about) return MarketReply(r, w, zolvex::Fail(about.error()));
    MarketReply(r, w, bj::value(bj::object{{"about", std::move(*about)}}));
  });
  market.Get("/catalog", [s](R& r, W& w) {
    int64_t page = QueryNumber(r, "page", "1");
    int64_t size = QueryNumber(r, "pageSize", "20");
    // Values out of range are replaced, not clamped: page -3 becomes 1, and pageSize 500 becomes
    // 20 rather than 100.
    if (page <= 0) page = 1;
    if (size < 1 || size > 100) size = 20;
    MarketReply(r, w, AsJson(s->MarketCatalog(r.ctx, MarketQueryText(r, "q"), page, size)));
  });
  market.Get("/releases/:skillId/:releaseId", [s](R& r, W& w) {
    MarketReply(r, w, AsJson(s->MarketRelease(r.ctx, r.Param("skillId"), r.Param("releaseId"))));
  });
  market.Get("/releases/:skillId/:releaseId/file", [s](R& r, W& w) {
    // Parsed directly because QueryNumber would turn an unreadable offset into 0 and return the
    // start of the file as if it had been asked for. An absent offset does mean 0.
    auto offset = ParseDecimalInt(r.Query("offset").value_or("0"));
    if (!offset) return MarketReply(r, w, InvalidSubmission("文件读取范围无效"));
    MarketReply(r, w,
                AsJson(s->MarketFile(r.ctx, r.Param("skillId"), r.Param("releaseId"),
                                     MarketQueryText(r, "path"), *offset, kFileChunkLimit)));
  });
  market.Post("/install", [s](R& r, W& w) {
    auto body = SmallBody(r, kMarketBodyLimit);
    std::string skill_id, release_id;
    // Wrong types are refused here, but an absent id goes on as an empty string for InstallMarket
    // to judge. The fork and rollback routes read their ids the same way.
    if (!body || !BindText(*body, "skillId", &skill_id) ||
        !BindText(*body, "releaseId", &release_id)) {
      return MarketReply(r, w, InvalidSubmission("请选择技能版本"));
    }
    MarketReply(r, w, SkillReply(s->InstallMarket(r.ctx, Owner(r), skill_id, release_id)));
  });
  market.Get("/versions/:skillId", [s](R& r, W& w) {
    auto versions = s->MarketVersions(Owner(r), r.Param("skillId"));
    if (!versions) return MarketReply(r, w, zolvex::Fail(versions.error()));
    bj::array out;
    for (const auto& v : *versions) out.push_back(VersionJson(v));
    MarketReply(r, w, bj::value(bj::object{{"versions", std::move(out)}}));
  });
  market.Post("/fork", [s](R& r, W& w) {
    auto body = SmallBody(r, kMarketBodyLimit);
    std::string skill_id;
    if (!body || !BindText(*body, "skillId", &skill_id)) {
      return MarketReply(r, w, InvalidSubmission("请选择技能"));
    }
    MarketReply(r, w, SkillReply(s->ForkMarket(Owner(r), skill_id)));
  });
  market.Post("/rollback", [s](R& r, W& w) {
    auto body = SmallBody(r, kMarketBodyLimit);
    std::string skill_id, version_id;
    if (!body || !BindText(*body, "skillId", &skill_id) ||
        !BindText(*body, "versionId", &version_id)) {
      return MarketReply(r, w, InvalidSubmission("请选择要恢复的版本"));
    }
    MarketReply(r, w, SkillReply(s->RollbackMarket(Owner(r), skill_id, version_id)));
  });
  market.Post("/authorization/start", [pub](R& r, W& w) {
    MarketReply(r, w, pub->MarketAuthorization(r.ctx, Owner(r), true));
  });
  market.Get("/authorization", [pub](R& r, W& w) {
    MarketReply(r, w, pub->MarketAuthorization(r.ctx, Owner(r), false));
  });
  market.Delete("/authorization", [pub](R& r, W& w) {
    // MarketDisconnect returns a Status with no value to show, so success is answered with a fixed
    // {"connected": false}.
    if (auto gone = pub->MarketDisconnect(r.ctx, Owner(r)); !gone) {
      return MarketReply(r, w, zolvex::Fail(gone.error()));
    }
    MarketReply(r, w, bj::value(bj::object{{"connected", false}}));
  });
  market.Get("/submissions",
             [pub](R& r, W& w) { MarketReply(r, w, pub->MarketSubmissions(r.ctx, Owner(r))); });
  market.Get("/publish-plans",
             [pub](R& r, W& w) { MarketReply(r, w, pub->PublishPlans(Owner(r))); });
  market.Post("/publish-plans", [pub](R& r, W& w) {
    auto body = SmallBody(r, kMarketBodyLimit);
    // Checks just that the body is a JSON object under the cap; its members are judged by
    // PreparePublishPlan.
    if (!body) return MarketReply(r, w, InvalidSubmission("请填写投稿信息"));
    MarketReply(r, w, pub->PreparePublishPlan(Owner(r), *body));
  });
  market.Get("/publish-plans/:id",
             [pub](R& r, W& w) { MarketReply(r, w, pub->PublishPlan(Owner(r), r.Param("id"))); });
  market.Post("/publish-plans/:id/refresh", [pub](R& r, W& w) {
    MarketReply(r, w, pub->RefreshPublication(r.ctx, Owner(r), r.Param("id")));
  });
  market.Post("/publish-plans/:id/upload", [pub](R& r, W& w) {
    auto body = SmallBody(r, kConfirmationLimit);
    bool confirmed = false;
    std::string sha;
    // `confirmed` has to be the JSON value true. Absent or null leaves it false and the text
    // "true" is a type error, so these end in the same 400 before PublishUpload is called. The
    // order matters: BindBool must run before !confirmed is tested.
    if (!body || !BindBool(*body, "confirmed", &confirmed) || !confirmed ||
        !BindText(*body, "archiveSha256", &sha)) {
      return MarketReply(r, w, InvalidSubmission("请先确认本次上传的文件"));
    }
    MarketReply(r, w, pub->PublishUpload(r.ctx, Owner(r), r.Param("id"), sha));
  });
  market.Post("/publish-plans/:id/submit", [pub](R& r, W& w) {
    auto body = SmallBody(r, kConfirmationLimit);
    bool confirmed = false;
    int64_t revision = 0;
    std::string digest;
    // The conditions run left to right and stop at the first failure.
    // {"confirmed":true,"revision":3,"previewDigest":"d"} reaches PublishSubmit with 3 and "d"; a
    // confirmed body without the other two reaches it with 0 and an empty digest.
    if (!body || !BindBool(*body, "confirmed", &confirmed) || !confirmed ||
        !BindInt(*body, "revision", &revision) || !BindText(*body, "previewDigest", &digest)) {
      return MarketReply(r, w, InvalidSubmission("请先确认本次公开的内容"));
    }
    MarketReply(r, w, pub->PublishSubmit(r.ctx, Owner(r), r.Param("id"), revision, digest));
  });
}

}  // namespace zolvex::handler
