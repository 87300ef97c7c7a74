// How the operation session reaches the skills library: the library and
// its checks among the session's parts, the agents' pinned reads, the
// script proposals and runs of the assistant (agents/ops/skill_scripts.h),
// the market reads (search, release, file; 10 s each) and the publication
// steps (preparation within a canvas and the status read). Methods of
// OperationSkillPorts.
#include <algorithm>
#include <boost/json.hpp>
#include <limits>

#include "agents/assistant/assistant_models.h"
#include "agents/ops/skill_scripts.h"
#include "agents/skillhub/client.h"
#include "agents/skillhub/records.h"
#include "agents/skills/agent_skill_checks.h"
#include "agents/skills/service.h"
#include "app/app/operation_session.h"
#include "base/kernel/app_error.h"
#include "base/kernel/json.h"

namespace zolvex::app {

// ---- the operation session's skill ports ----

Result<skills::AgentResource> OperationSkillPorts::AgentSkillVersion(
    std::string_view user_id, const skills::Pin& pin, const skills::SkillReadOptions& options) {
  // The check and the read below work on the same library and the same pin. A pin whose
  // requirements this workspace does not meet returns its error here, before any version is read.
  skills::Service& skills = session_.parts().skills;
  ZX_RETURN_IF_ERROR(
      session_.parts().skill_checks.CheckAgentSkillRequirements(skills, user_id, pin));
  return skills.AgentVersion(user_id, pin, options);
}

Result<skills::AgentFile> OperationSkillPorts::AgentSkillFile(
    std::string_view user_id, const skills::Pin& pin, std::string_view path,
    const skills::SkillReadOptions& options) {
  // The same gate as for a version, repeated because a file can be read without its version having
  // been read first. Mind the argument order further down: AgentFile takes the path before the
  // pin.
  skills::Service& skills = session_.parts().skills;
  ZX_RETURN_IF_ERROR(
      session_.parts().skill_checks.CheckAgentSkillRequirements(skills, user_id, pin));
  return skills.AgentFile(user_id, path, pin, options);
}

Result<std::vector<skills::AgentCatalogItem>> OperationSkillPorts::AgentSkillCatalog(
    std::string_view user_id) {
  // No requirement check here, so a skill the workspace cannot use yet is still listed. It is
  // refused when its version or a file is read, or when one of its scripts is to run.
  return session_.parts().skills.AgentCatalog(user_id);
}

namespace {

// The values are matched to Pin's fields by position, so this list has to follow the order in
// which Pin declares them.
skills::Pin PinOf(const ops::SkillPinRef& ref) {
  return skills::Pin{ref.skill_id, ref.version_id, ref.content_hash, ref.skill_name, ref.version};
}

}  // namespace

Result<std::vector<ops::SkillCatalogEntry>> OperationSkillPorts::ReadSkillCatalog(
    std::string_view user_id) {
  ZX_ASSIGN_OR_RETURN(std::vector<skills::AgentCatalogItem> items, AgentSkillCatalog(user_id));
  std::vector<ops::SkillCatalogEntry> out;
  out.reserve(items.size());
  for (const skills::AgentCatalogItem& item : items) {
    // PinJson gives text, which is parsed back so that the entry carries a JSON value and not a
    // string holding JSON. One pin that fails to parse fails the whole catalogue; no shortened
    // list is returned.
    ZX_ASSIGN_OR_RETURN(boost::json::value pin, ParseJson(skills::PinJson(item.pin)));
    out.push_back({item.pin.skill_id, std::move(pin), item.name, item.description});
  }
  return out;
}

Result<std::string> OperationSkillPorts::ReadPinnedSkill(std::string_view user_id,
                                                         const ops::SkillPinRef& pin,
                                                         const ops::SkillReadRange& range) {
  // Offset and limit are handed on as they came, since no bounds are applied at this level.
  skills::SkillReadOptions options;
  options.offset = range.offset;
  options.limit = range.limit;
  // This goes through AgentSkillVersion and not straight to the library, which is what applies the
  // requirement check to reads made by operations.
  ZX_ASSIGN_OR_RETURN(skills::AgentResource resource,
                      AgentSkillVersion(user_id, PinOf(pin), options));
  return skills::AgentResourceJson(resource);
}

Result<std::string> OperationSkillPorts::ReadPinnedSkillFile(std::string_view user_id,
                                                             const ops::SkillPinRef& pin,
                                                             std::string_view path,
                                                             const ops::SkillReadRange& range) {
  skills::SkillReadOptions options;
  options.offset = range.offset;
  options.limit = range.limit;
  // AgentSkillFile brings the requirement check along, as in ReadPinnedSkill. The path is passed
  // on unexamined.
  ZX_ASSIGN_OR_RETURN(skills::AgentFile file, AgentSkillFile(user_id, PinOf(pin), path, options));
  return skills::AgentFileJson(file);
}

Result<std::string> OperationSkillPorts::ProposeOrRunSkillScript(
    const Context& ctx, std::string_view user_id, std::string_view turn_id,
    const skills::ScriptRunRequest& request) {
  // The check precedes the proposal, so a skill with unmet requirements leaves neither a proposal
  // nor a run, whatever turn the call came from.
  skills::Service& skills = session_.parts().skills;
  ZX_RETURN_IF_ERROR(
      session_.parts().skill_checks.CheckAgentSkillRequirements(skills, user_id, request.pin));
  // The workspace's own library, so that a run can be cancelled from the
  // assistant routes; the proposal rows go through the session's handle,
  // which for a script run is the plain one.
  ZX_ASSIGN_OR_RETURN(
      boost::json::object answer,
      ops::ProposeOrRunSkillScript(ctx, session_.repo(), &skills, user_id, turn_id, request));
  // One answer shape serves both outcomes. Its status tells them apart: "requires_confirmation"
  // for a proposal that waits for the user, "completed" for a script that ran at once.
  return WriteJson(answer);
}

Result<std::string> OperationSkillPorts::ProposeOrRunScript(const Context& ctx,
                                                            std::string_view user_id,
                                                            std::string_view turn_id,
                                                            const ops::SkillScriptRunParams& run) {
  // Translates the operation's parameters into the library's request; the turn id goes in twice,
  // in the request and as an argument, from the same value. The timeout is clamped because a bare
  // cast could wrap into an acceptable number: 4294967356 (2^32 + 60) would become 60 seconds,
  // while the clamp gives 2147483647.
  skills::ScriptRunRequest request;
  request.zadavu_id = run.zadavu_id;
  request.turn_id = std::string(turn_id);
  request.pin = PinOf(run.pin);
  request.script_path = run.script_path;
  request.args = run.args;
  request.stdin_text = run.stdin_text;
  // A limit past an int stays past the runner's bound, so it is refused.
  request.timeout_sec = static_cast<int>(std::clamp<int64_t>(
      run.timeout_sec, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  request.use_workspace_output_dir = run.use_workspace_output_dir;
  request.note = run.note;
  return ProposeOrRunSkillScript(ctx, user_id, turn_id, request);
}

Result<skills::SkillItem> OperationSkillPorts::DraftSkill(std::string_view user_id,
                                                          skills::SkillMutationRequest request) {
  // On the session's handle, so the draft joins the operation's
  // transaction; nothing runs on the worker from here.
  skills::Service skills = skills::Service::New(session_.repo(), session_.parts().data_dir);
  // The service used here is a temporary one built for this call, unlike the shared library the
  // other methods take from the session's parts.
  return skills.CreateSkill(user_id, std::move(request));
}

Result<std::string> OperationSkillPorts::CreateSkillDraft(std::string_view user_id,
                                                          const ops::SkillDraftRequest& draft) {
  // The caller chooses the name, description and instruction. Tag and privacy are fixed here, so a
  // draft made by an operation starts out private.
  skills::SkillMutationRequest request;
  request.skill_name = draft.name;
  request.description = draft.description;
  request.instruction = draft.instruction;
  request.tag = "others";
  request.is_private = true;
  ZX_ASSIGN_OR_RETURN(skills::SkillItem item, DraftSkill(user_id, std::move(request)));
  return skills::SkillItemJson(item);
}

namespace {

// The market reads of agents run on their own short clock, whatever the
// caller's.
constexpr std::chrono::seconds kMarketReadLimit{10};

// Turns a market result into JSON text, or its error into the one operations report. T can be any
// type that skillhub::ToJson accepts. A refusal by the market is mapped with its status, reason,
// message and retry delay, and the original error goes along by address, so `r` has to outlive the
// mapping call.
template <class T>
Result<std::string> MarketJson(const Result<T>& r) {
  if (!r) {
    if (const skillhub::MarketError* m = skillhub::FindMarketError(r.error())) {
      return Fail(
          ops::MapSkillMarketError(m->status, m->reason, m->message, m->retry_after, &r.error()));
    }
    // Errors that hold no MarketError are passed on unchanged, so a local failure keeps its own
    // status and reason.
    return Fail(r.error());
  }
  return WriteJson(skillhub::ToJson(*r));
}

}  // namespace

Result<std::string> OperationSkillPorts::SearchSkillMarket(std::string_view query, int page,
                                                           int page_size) {
  // The limit is built per call on a background context: consecutive reads do not share the ten
  // seconds, and cancelling the caller does not cancel the read.
  const Context ctx = Context::Background().WithTimeout(kMarketReadLimit);
  return MarketJson(session_.parts().skills.MarketSearch(ctx, query, page, page_size));
}

Result<std::string> OperationSkillPorts::GetSkillMarketRelease(std::string_view market_skill_id,
                                                               std::string_view release_id) {
  const Context ctx = Context::Background().WithTimeout(kMarketReadLimit);
  return MarketJson(session_.parts().skills.MarketRelease(ctx, market_skill_id, release_id));
}

Result<std::string> OperationSkillPorts::ReadSkillMarketFile(std::string_view market_skill_id,
                                                             std::string_view release_id,
                                                             std::string_view path, int64_t offset,
                                                             int64_t limit) {
  // Offset and limit go to the library as given, zero included.
  const Context ctx = Context::Background().WithTimeout(kMarketReadLimit);
  return MarketJson(
      session_.parts().skills.MarketFile(ctx, market_skill_id, release_id, path, offset, limit));
}

// The publication steps of operations run on the market client's own
// limit, whatever the caller's.
Result<std::string> OperationSkillPorts::SkillPublicationStatus(std::string_view user_id,
                                                                std::string_view plan_id) {
  // The error branch repeats the mapping of MarketJson because the plan is serialised by
  // skills::ToJson, which that template does not call. A change to the mapping belongs in both
  // places.
  auto plan = session_.parts().skills.PublicationStatus(Context::Background(), user_id, plan_id);
  if (!plan) {
    if (const skillhub::MarketError* m = skillhub::FindMarketError(plan.error())) {
      return Fail(ops::MapSkillMarketError(m->status, m->reason, m->message, m->retry_after,
                                           &plan.error()));
    }
    return Fail(plan.error());
  }
  return WriteJson(skills::ToJson(*plan));
}

Result<std::string> OperationSkillPorts::PrepareSkillPublication(
    std::string_view user_id, const ops::SkillPublicationRequest& request) {
  // The canvas is looked up for this user first, so an unknown canvas is reported before the
  // metadata is looked at and before a plan is prepared.
  ZX_RETURN_IF_ERROR(session_.UserZadavuProject(user_id, request.zadavu_id));
  skills::PublishRequest prepared;
  // Target and market skill id are not judged here; a missing target is refused by the preparation
  // in the library.
  prepared.target = {request.publication_target, request.market_skill_id};
  // Null means that no metadata was sent and leaves the request's default in place. An empty
  // object is different: it is parsed and assigned.
  if (!request.metadata.is_null()) {
    // The placeholder error sends a value such as the string "x" down the same branch as an object
    // that does not parse. Its Result type is spelled out because both arms of the conditional
    // need one common type. The caller sees the 400 below in either case, without the parser's
    // detail.
    auto metadata = request.metadata.is_object()
                        ? skillhub::MetadataFromJson(request.metadata)
                        : Result<skillhub::Metadata>(Fail(Error::New("not an object")));
    if (!metadata) {
      AppError e = NewAppError(400, "请填写投稿信息");
      e.reason = "invalid_argument";
      return Fail(e);
    }
    prepared.metadata = std::move(*metadata);
  }
  ZX_ASSIGN_OR_RETURN(skills::PublishPlan plan,
                      session_.parts().skills.PublishPrepareInZadavu(user_id, request.skill_id,
                                                                     request.zadavu_id, prepared));
  return WriteJson(skills::ToJson(plan));
}

}  // namespace zolvex::app
