/*
 * Carries skill requests from JSON parameters to the ports of the workspace and brings their
 * answers back as JSON values. A handler fills a small argument record, refuses values out of
 * range and takes its port from PortsOf(ctx.domain); a null port means the workspace lacks the
 * feature and answers unsupported. Ports other than the catalogue answer JSON text, which
 * SkillJsonResult parses, and port failures go through SkillPortError. Drafts and script runs look
 * up the canvas before calling their port, so a refused canvas creates and runs nothing. The
 * handlers keep no state between calls.
 */
#include "agents/ops/skill_ops.h"

#include <algorithm>
#include <boost/json.hpp>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/not_built.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::ops {

namespace {

// Both the largest page and the default one: a limit of 0 becomes 50, a limit of 51 is refused.
constexpr int64_t kSkillCatalogPageMax = 50;
// Counted in runes, not bytes, so a Chinese character takes one place and is not cut in half.
constexpr size_t kSkillDescriptionRunes = 300;

// A port's failure as an operation error: one already shaped passes as it
// is, a part of the workspace not in this build answers unsupported, the
// rest goes through the domain table.
zolvex::Error SkillPortError(std::string_view op_id, const zolvex::Error& e) {
  // Comes first so that an error from MapSkillMarketError keeps its code, reason and details
  // instead of being mapped a second time.
  if (FindOpError(e) != nullptr) return e;
  if (e.Is(kErrNotBuilt)) {
    // The original error goes along as the cause, so callers can still test the result with
    // Is(kErrNotBuilt).
    return MakeError(kUnsupported, "operation_not_available",
                     "当前工作区暂不提供该操作: " + std::string(op_id), {}, &e);
  }
  return MapDomainError(e);
}

// Shared last step of the handlers whose port answers JSON text. A port failure is mapped for
// op_id; text that does not parse becomes an operation error too, never a raw string in the
// answer.
Result<boost::json::value> SkillJsonResult(std::string_view op_id, const Result<std::string>& r) {
  if (!r) return zolvex::Fail(SkillPortError(op_id, r.error()));
  auto v = ParseJson(*r);
  if (!v) return zolvex::Fail(AsError(v.error()));
  return std::move(*v);
}

// Like the other argument records here, it lists its JSON keys in Fields, which hands the decoder
// a name and the member to fill. A key that is not sent leaves the zero value, so the handlers
// read 0 as "not given".
struct SkillCatalogArgs {
  std::string id;
  std::string q;
  int64_t offset = 0;
  int64_t limit = 0;
  template <class F>
  void Fields(F& f) {
    f("id", id);
    f("q", q);
    f("offset", offset);
    f("limit", limit);
  }
};

// One record for both pinned reads. It accepts a path for either operation, and the handler
// decides whether a path is forbidden or required.
struct SkillReadArgs {
  std::string skill_id, version_id, content_hash, skill_name, version, path;
  int64_t offset = 0;
  int64_t limit = 0;
  template <class F>
  void Fields(F& f) {
    f("skillId", skill_id);
    f("versionId", version_id);
    f("contentHash", content_hash);
    f("skillName", skill_name);
    f("version", version);
    f("path", path);
    f("offset", offset);
    f("limit", limit);
  }
};

// The pin here has no skill name or version label, unlike SkillReadArgs; the handler leaves those
// two empty.
struct SkillScriptArgs {
  std::string zadavu_id, skill_id, version_id, content_hash, script_path;
  std::vector<std::string> args;
  std::string stdin_text;
  int64_t timeout_sec = 0;
  bool use_workspace_output_dir = false;
  std::string note;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("skillId", skill_id);
    f("versionId", version_id);
    f("contentHash", content_hash);
    f("scriptPath", script_path);
    f("args", args);
    f("stdin", stdin_text);
    f("timeoutSec", timeout_sec);
    f("useWorkspaceOutputDir", use_workspace_output_dir);
    f("note", note);
  }
};

struct SkillMarketSearchArgs {
  std::string q;
  int64_t page = 0;
  int64_t page_size = 0;
  template <class F>
  void Fields(F& f) {
    f("q", q);
    f("page", page);
    f("pageSize", page_size);
  }
};

struct SkillMarketReadArgs {
  std::string skill_id, release_id, path;
  int64_t offset = 0;
  int64_t limit = 0;
  template <class F>
  void Fields(F& f) {
    f("skillId", skill_id);
    f("releaseId", release_id);
    f("path", path);
    f("offset", offset);
    f("limit", limit);
  }
};

struct SkillDraftArgs {
  std::string zadavu_id, name, description, instruction;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("name", name);
    f("description", description);
    f("instruction", instruction);
  }
};

struct SkillPublishArgs {
  std::string publication_target, market_skill_id, zadavu_id, skill_id;
  // Kept as a raw JSON value and handed to the publishing port without being looked into here.
  boost::json::value metadata;
  template <class F>
  void Fields(F& f) {
    f("publicationTarget", publication_target);
    f("marketSkillId", market_skill_id);
    f("zadavuId", zadavu_id);
    f("skillId", skill_id);
    f("metadata", metadata);
  }
};

struct SkillStatusArgs {
  std::string zadavu_id, plan_id;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("planId", plan_id);
  }
};

// 1 to 128 ASCII letters, digits, "_", "." and "-", the first a letter or
// digit.
bool ValidSkillMarketId(std::string_view id) {
  // The emptiness test must precede id.front(), which is undefined on an empty view.
  if (id.empty() || id.size() > 128) return false;
  // Compares ranges by hand rather than calling std::isalnum, so the result does not depend on the
  // locale and bytes above 127 are simply refused.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  // For example "r-1.0_a" passes, while ".r" already failed on its first character.
  return std::all_of(id.begin(), id.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; });
}

}  // namespace

zolvex::Error MapSkillMarketError(int status, std::string reason, std::string message,
                                  std::string_view retry_after, const zolvex::Error* cause) {
  // Statuses without a case keep this code: 429 and 502 both come out as internal, and the details
  // still tell them apart.
  std::string_view code = kInternal;
  switch (status) {
    case 400:
    case 422:
      code = kInvalidArgument;
      break;
    case 401:
    case 403:
      code = kPermissionDenied;
      break;
    case 404:
      code = kNotFound;
      break;
    case 409:
      code = kConflict;
      break;
    default:
      break;
  }
  boost::json::object details;
  details["upstreamStatus"] = status;
  if (!retry_after.empty()) details["retryAfter"] = std::string(retry_after);
  // Must run before the return below moves reason away. With reason "rate_limited" and no message,
  // both fields read "rate_limited".
  if (message.empty()) message = reason;
  return MakeError(code, std::move(reason), std::move(message), std::move(details), cause);
}

std::string TruncateSkillDescription(std::string_view description) {
  // Exactly 300 runes pass uncut; 301 become 300 plus the ellipsis, so a cut text is 301 runes
  // long.
  if (RuneCount(description) <= kSkillDescriptionRunes) return std::string(description);
  return FirstRunes(description, kSkillDescriptionRunes) + "…";
}

Result<boost::json::value> OpSkillCatalog(OpContext& ctx, std::string_view params) {
  SkillCatalogArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // The id and the query are measured in bytes, so 300 bytes of Chinese text in UTF-8 are about
  // 100 characters.
  if (args.offset < 0 || args.limit < 0 || args.limit > kSkillCatalogPageMax ||
      args.id.size() > 80 || args.q.size() > 300) {
    return zolvex::Fail(InvalidArg("invalid_skill_catalog_query", "技能查询参数无效"));
  }
  const int64_t limit = args.limit == 0 ? kSkillCatalogPageMax : args.limit;
  auto* port = PortsOf(ctx.domain).skill_catalog;
  if (port == nullptr) {
    return zolvex::Fail(Unsupported("skill_unavailable", "当前工作区无法读取技能"));
  }
  auto catalog = port->ReadSkillCatalog(ctx.user_id);
  if (!catalog) return zolvex::Fail(SkillPortError("skill.catalog", catalog.error()));
  // Case is folded for ASCII letters only. A query of spaces trims to nothing and then filters
  // nothing.
  const std::string needle = ToLowerAscii(TrimSpace(args.q));
  // Holds pointers into *catalog to avoid copying entries; catalog must stay alive and unchanged
  // until the page is built.
  std::vector<const SkillCatalogEntry*> kept;
  for (const SkillCatalogEntry& item : *catalog) {
    if (!args.id.empty() && item.skill_id != args.id) continue;
    // The newline stops a match from running from the end of the name into the description, unless
    // the query itself holds one.
    if (!needle.empty() &&
        ToLowerAscii(item.name + "\n" + item.description).find(needle) == std::string::npos) {
      continue;
    }
    kept.push_back(&item);
  }
  // Counts the entries left after the filters, not the whole catalogue, so callers can page
  // through a search.
  const int64_t total = static_cast<int64_t>(kept.size());
  // Clamping to total first also keeps offset + limit from overflowing. With 61 matches, offset
  // 100 becomes 61 and the page is empty, not an error; offset 50 with limit 50 gives entries 50
  // to 60.
  const int64_t offset = std::min(args.offset, total);
  const int64_t end = std::min(total, offset + limit);
  boost::json::array skills;
  for (int64_t i = offset; i < end; ++i) {
    boost::json::object o;
    o["pin"] = kept[i]->pin;
    o["name"] = kept[i]->name;
    o["description"] = TruncateSkillDescription(kept[i]->description);
    skills.push_back(std::move(o));
  }
  boost::json::object out;
  out["skills"] = std::move(skills);
  out["total"] = total;
  // The clamped offset and the effective limit are reported, which may differ from what the caller
  // sent.
  out["offset"] = offset;
  out["limit"] = limit;
  return out;
}

// Builds the handler for both pinned reads: "skill.get" reads the main text, and any other id is
// treated as a file read. The closure owns op_id because it is called after this function has
// returned.
Handler SkillReadHandler(std::string op_id) {
  return [op_id = std::move(op_id)](OpContext& ctx,
                                    std::string_view params) -> Result<boost::json::value> {
    SkillReadArgs args;
    ZX_RETURN_IF_ERROR(DecodeParams(params, args));
    if (args.offset < 0 || args.limit < 0) {
      return zolvex::Fail(InvalidArg("invalid_skill_read_range", "技能读取分页参数无效"));
    }
    auto* port = PortsOf(ctx.domain).skill_resources;
    if (port == nullptr) {
      return zolvex::Fail(Unsupported("skill_unavailable", "当前工作区无法读取技能"));
    }
    // Copied as the caller gave it; checking that the parts name a real version is left to the
    // port.
    const SkillPinRef pin{args.skill_id, args.version_id, args.content_hash, args.skill_name,
                          args.version};
    const SkillReadRange range{args.offset, args.limit};
    if (op_id == "skill.get") {
      // A stray path is refused rather than ignored, so a caller who wanted a file does not get
      // the main text instead.
      if (!args.path.empty()) {
        return zolvex::Fail(InvalidArg("unexpected_path", "正文读取不接收文件路径"));
      }
      return SkillJsonResult(op_id, port->ReadPinnedSkill(ctx.user_id, pin, range));
    }
    if (args.path.empty()) {
      return zolvex::Fail(InvalidArg("skill_path_required", "辅助文件读取需要包内路径"));
    }
    return SkillJsonResult(op_id, port->ReadPinnedSkillFile(ctx.user_id, pin, args.path, range));
  };
}

Result<boost::json::value> OpSkillScriptRun(OpContext& ctx, std::string_view params) {
  SkillScriptArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // Scripts run code on the user's machine: only the built-in assistant,
  // inside one of its turns, may even propose one.
  if (ctx.caller.Resolved().kind != kCallerAssistant || TrimSpace(ctx.turn_id).empty()) {
    return zolvex::Fail(
        MakeError(kPermissionDenied, "scope_denied", "技能脚本只能在内置助手对话轮次中发起运行"));
  }
  // Trimming serves this blank test alone; the id is looked up and passed on as sent.
  if (TrimSpace(args.zadavu_id).empty()) {
    return zolvex::Fail(InvalidArg("invalid_params", "zadavuId 必填"));
  }
  // Only success matters here, the project itself is not used. This lookup comes before the port
  // check, so an unknown canvas answers not_found even where scripts cannot run.
  auto canvas = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!canvas) return zolvex::Fail(MapDomainError(canvas.error()));
  auto* port = PortsOf(ctx.domain).skill_scripts;
  if (port == nullptr) {
    return zolvex::Fail(Unsupported("skill_unavailable", "当前工作区无法运行技能脚本"));
  }
  SkillScriptRunParams run;
  // The record is moved from here on, so every check that reads args.zadavu_id has to stay above.
  run.zadavu_id = std::move(args.zadavu_id);
  run.pin = SkillPinRef{std::move(args.skill_id), std::move(args.version_id),
                        std::move(args.content_hash), "", ""};
  run.script_path = std::move(args.script_path);
  run.args = std::move(args.args);
  run.stdin_text = std::move(args.stdin_text);
  run.timeout_sec = args.timeout_sec;
  run.use_workspace_output_dir = args.use_workspace_output_dir;
  run.note = std::move(args.note);
  return SkillJsonResult("skill.script.run",
                         port->ProposeOrRunScript(ctx.ctx, ctx.user_id, ctx.turn_id, run));
}

Result<boost::json::value> OpSkillMarketSearch(OpContext& ctx, std::string_view params) {
  SkillMarketSearchArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // The query length is in bytes, and the query goes to the market untrimmed.
  if (args.q.size() > 200 || args.page < 0 || args.page_size < 0 || args.page_size > 20) {
    return zolvex::Fail(InvalidArg("invalid_market_query", "市场查询参数无效"));
  }
  // The page stays within an int whatever the caller sent.
  const int page =
      args.page == 0 ? 1 : static_cast<int>(std::min<int64_t>(args.page, 1'000'000'000));
  // The range check above caps the size at 20, so this cast cannot lose anything.
  const int page_size = args.page_size == 0 ? 10 : static_cast<int>(args.page_size);
  auto* port = PortsOf(ctx.domain).skill_market;
  if (port == nullptr) {
    return zolvex::Fail(Unsupported("market_unavailable", "当前工作区无法查询技能市场"));
  }
  return SkillJsonResult("skill.market.search", port->SearchSkillMarket(args.q, page, page_size));
}

Handler SkillMarketReadHandler(std::string op_id) {
  return [op_id = std::move(op_id)](OpContext& ctx,
                                    std::string_view params) -> Result<boost::json::value> {
    SkillMarketReadArgs args;
    ZX_RETURN_IF_ERROR(DecodeParams(params, args));
    // Both ids are checked before the port is looked up, so an invalid id never reaches the
    // market.
    if (!ValidSkillMarketId(args.skill_id) || !ValidSkillMarketId(args.release_id)) {
      return zolvex::Fail(InvalidArg("release_required", "必须指定有效的技能发布版本"));
    }
    auto* port = PortsOf(ctx.domain).skill_market;
    if (port == nullptr) {
      return zolvex::Fail(Unsupported("market_unavailable", "当前工作区无法查询技能市场"));
    }
    // Path, offset and limit matter for this operation alone; a release read accepts them and
    // drops them.
    if (op_id == "skill.market.file") {
      return SkillJsonResult(op_id, port->ReadSkillMarketFile(args.skill_id, args.release_id,
                                                              args.path, args.offset, args.limit));
    }
    return SkillJsonResult(op_id, port->GetSkillMarketRelease(args.skill_id, args.release_id));
  };
}

Result<boost::json::value> OpSkillDraft(OpContext& ctx, std::string_view params) {
  SkillDraftArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  auto* port = PortsOf(ctx.domain).skill_publishing;
  if (port == nullptr) {
    return zolvex::Fail(Unsupported("skill_unavailable", "当前工作区无法保存技能草稿"));
  }
  // Must succeed before CreateSkillDraft, which stores something. The canvas id is not part of the
  // draft request.
  auto canvas = ctx.domain->UserZadavuProject(ctx.user_id, args.zadavu_id);
  if (!canvas) return zolvex::Fail(MapDomainError(canvas.error()));
  return SkillJsonResult(
      "skill.draft",
      port->CreateSkillDraft(ctx.user_id, {std::move(args.name), std::move(args.description),
                                           std::move(args.instruction)}));
}

Result<boost::json::value> OpSkillPublishPrepare(OpContext& ctx, std::string_view params) {
  SkillPublishArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  auto* port = PortsOf(ctx.domain).skill_publishing;
  if (port == nullptr) {
    return zolvex::Fail(Unsupported("skill_unavailable", "当前工作区无法准备投稿"));
  }
  // Filled by position in the member order of SkillPublicationRequest. Four of the five members
  // are strings, so swapping two of them would still compile and send the wrong values.
  SkillPublicationRequest request{std::move(args.skill_id), std::move(args.zadavu_id),
                                  std::move(args.metadata), std::move(args.publication_target),
                                  std::move(args.market_skill_id)};
  ZX_ASSIGN_OR_RETURN(boost::json::value plan,
                      SkillJsonResult("skill.publish.prepare",
                                      port->PrepareSkillPublication(ctx.user_id, request)));
  boost::json::object out;
  out["plan"] = std::move(plan);
  // Tells the caller that preparing is not publishing: the user still has to confirm the upload.
  out["actionRequired"] = "user_upload_confirmation";
  return out;
}

Result<boost::json::value> OpSkillPublishStatus(OpContext& ctx, std::string_view params) {
  SkillStatusArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  auto* port = PortsOf(ctx.domain).skill_publishing;
  if (port == nullptr) {
    return zolvex::Fail(Unsupported("skill_unavailable", "当前工作区无法读取投稿"));
  }
  ZX_ASSIGN_OR_RETURN(boost::json::value plan,
                      SkillJsonResult("skill.publish.status",
                                      port->SkillPublicationStatus(ctx.user_id, args.plan_id)));
  // The plan names its own canvas, so it has to be read before it can be compared. On a mismatch
  // the plan is dropped and the caller sees only the refusal.
  std::string owner;
  if (plan.is_object()) owner = JsonString(plan.get_object(), "zadavuId").value_or("");
  if (owner != args.zadavu_id) {
    return zolvex::Fail(
        MakeError(kPermissionDenied, "publication_zadavu_mismatch", "这份投稿不属于当前画布"));
  }
  return plan;
}

}  // namespace zolvex::ops
