/*
 * Turns decoded request parameters into domain calls on a canvas and shapes the answers, with
 * OpContext as the state shared between a handler and its surroundings. The three Op handlers go
 * in one order: decode, check the parameters, check that a domain is bound, call it, map its
 * error. The read leaves its text in ctx.answer_text, while the writes leave the stored document
 * in the ctx.reloaded_ fields beside the answer they return. ZadavuWriteResult is the common end
 * of a write, and OpZadavuNodeUpdate skips it when the domain already hands back the edited node
 * and the document text.
 */
#include "agents/ops/zadavu_ops.h"

#include <boost/json/monotonic_resource.hpp>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"

namespace zolvex::ops {

namespace {

zolvex::Error Invalid(std::string reason, std::string message) {
  return InvalidArg(std::move(reason), std::move(message));
}

// The Op handlers run this after their parameter checks, so a bad request is reported as such even
// with no domain bound, and before the first use of ctx.domain.
Status NeedDomain(const OpContext& ctx) {
  if (ctx.domain != nullptr) return Ok();
  return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
}

struct GetArgs {
  std::string zadavu_id;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
  }
};

struct DraftArgs {
  std::string title;
  std::string type;
  std::string prompt;
  // Absent and empty differ: OpZadavuNodesCreate passes "" to the domain for a missing pluginData
  // and "{}" for an empty object.
  std::optional<boost::json::object> plugin_data;
  template <class F>
  void Fields(F& f) {
    f("title", title);
    f("type", type);
    f("prompt", prompt);
    f("pluginData", plugin_data);
  }
};

struct CreateArgs {
  std::string zadavu_id;
  // Not compared here; the handler passes it on and leaves the check of the revision to the
  // domain.
  int64_t expected_revision = 0;
  std::vector<DraftArgs> nodes;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("nodes", nodes);
  }
};

// Each field is optional so that an omitted one stays untouched while an empty string is still a
// change: a title of "" reaches the domain, a missing title does not.
struct PatchArgs {
  std::optional<std::string> title;
  std::optional<std::string> prompt;
  std::optional<std::string> content;
  std::optional<boost::json::object> plugin_data;
  template <class F>
  void Fields(F& f) {
    f("title", title);
    f("prompt", prompt);
    f("content", content);
    f("pluginData", plugin_data);
  }
};

struct UpdateArgs {
  std::string zadavu_id;
  std::string node_id;
  int64_t expected_revision = 0;
  PatchArgs patch;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("nodeId", node_id);
    f("expectedRevision", expected_revision);
    f("patch", patch);
  }
};

struct SearchArgs {
  std::string zadavu_id;
  std::string query;
  std::string kind;
  // Zero, also the value when the caller sends none, stands for the default: page 1 here and 20
  // entries for page_size.
  int64_t page = 0;
  int64_t page_size = 0;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("query", query);
    f("kind", kind);
    f("page", page);
    f("pageSize", page_size);
  }
};

}  // namespace

Handler ProjectSearchHandler(std::string scope) {
  // The scope is captured by value because the handler outlives the call that builds it.
  return [scope](OpContext& ctx, std::string_view params) -> Result<boost::json::value> {
    SearchArgs args;
    ZX_RETURN_IF_ERROR(DecodeParams(params, args));
    // The query limit counts bytes, not characters: 256 bytes hold 85 Chinese characters of three
    // bytes each. An empty query passes.
    if (args.zadavu_id.empty() || args.query.size() > 256 || args.page < 0 || args.page > 10000 ||
        args.page_size < 0 || args.page_size > 20) {
      return zolvex::Fail(
          Invalid("invalid_project_search", "搜索需要当前画布、有效页码，每页最多20条"));
    }
    if (!args.kind.empty() && args.kind != "image" && args.kind != "video" &&
        args.kind != "audio") {
      return zolvex::Fail(Invalid("invalid_media_kind", "媒体类型无效"));
    }
    // Even a valid kind such as "image" is refused in this scope, rather than silently ignored.
    if (scope == "zadavu" && !args.kind.empty()) {
      return zolvex::Fail(Invalid("unexpected_media_kind", "画布搜索不接收媒体类型"));
    }
    auto* search = PortsOf(ctx.domain).project_search;
    if (search == nullptr) {
      return zolvex::Fail(Unsupported("project_search_unavailable", "当前工作区无法搜索项目"));
    }
    auto answer = search->SearchAgentProject(ctx.user_id, args.zadavu_id, scope, args.query,
                                             args.kind, args.page == 0 ? 1 : args.page,
                                             args.page_size == 0 ? 20 : args.page_size);
    if (!answer) return zolvex::Fail(MapDomainError(answer.error()));
    return SanitizeForClient(*answer);
  };
}

// Needs ctx.domain only when `stored` is empty. The callers' write has already succeeded by now,
// so an error from here means the answer could not be built, not that nothing was written.
Result<boost::json::value> ZadavuWriteResult(
    OpContext& ctx, std::string_view zadavu_id,
    const std::function<boost::json::object(const boost::json::object&)>& project,
    std::string stored) {
  // A document handed over by the write spares the second read; otherwise the canvas is fetched
  // again for the same user.
  auto text = !stored.empty() ? Result<std::string>(std::move(stored))
                              : ctx.domain->UserZadavuProject(ctx.user_id, zadavu_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  // The reloaded document is read for the answer and dropped: its strings
  // and containers go with one arena, which a value the answer copies out
  // of it keeps alive.
  auto doc = ParseJsonObject(
      *text, {.storage = boost::json::make_shared_resource<boost::json::monotonic_resource>()});
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  // The projection runs while the parsed document is still in place, and the revision is set after
  // it so that it overrides one the projection wrote. Both must come before the document is moved
  // into ctx below.
  boost::json::object out = project(*doc);
  out["revision"] = ZadavuRevision(*doc);
  ctx.reloaded_canvas_id = std::string(zadavu_id);
  ctx.reloaded_document = std::move(*text);
  // Moving the object hands over its tree together with its share of the arena, so nothing is
  // copied and the memory lives as long as this pointer.
  ctx.reloaded_object = std::make_shared<const boost::json::object>(std::move(*doc));
  return out;
}

// The pointer leads into `doc`, so it holds only while that document lives unchanged. Entries that
// are no object, or have no text id, are passed over.
const boost::json::object* FindCanvasNodeObject(const boost::json::object& doc,
                                                std::string_view id) {
  const boost::json::value* nodes = JsonFind(doc, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return nullptr;
  for (const auto& n : nodes->get_array()) {
    if (!n.is_object()) continue;
    const boost::json::value* v = JsonFind(n.get_object(), "id");
    if (v != nullptr && v->is_string() && v->get_string() == id) return &n.get_object();
  }
  return nullptr;
}

int64_t ZadavuRevision(const boost::json::object& doc) { return RevisionFromResult(doc); }

Result<boost::json::value> OpZadavuGet(OpContext& ctx, std::string_view params) {
  GetArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  const std::string id = Trim(args.zadavu_id);
  if (id.empty()) return zolvex::Fail(Invalid("invalid_params", "zadavuId 必填"));
  ZX_RETURN_IF_ERROR(NeedDomain(ctx));
  auto shown = ctx.domain->UserZadavuClientText(ctx.user_id, id);
  if (!shown) return zolvex::Fail(MapDomainError(shown.error()));
  // {"zadavuId","zadavu"} written with sorted members, from the canvas as
  // the domain wrote it rather than parsed and written once more.
  std::string& out = ctx.answer_text;
  // Only a capacity hint: the string still grows when quoting or escaping the id needs more. The
  // pieces are appended, so answer_text must be empty on entry for the result to be valid JSON.
  out.reserve(shown->size() + args.zadavu_id.size() + 24);
  out += R"({"zadavu":)";
  out += *shown;
  out += R"(,"zadavuId":)";
  // Writing the id as a JSON value quotes and escapes it. It is echoed as the caller sent it,
  // while the lookup used the trimmed form: " c1 " reads canvas "c1" and answers " c1 ".
  out += WriteJson(boost::json::value(boost::json::string(args.zadavu_id)));
  out += '}';
  // The null value carries no data; the answer is the text left in ctx.answer_text.
  return boost::json::value();
}

Result<boost::json::value> OpZadavuNodesCreate(OpContext& ctx, std::string_view params) {
  CreateArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  const std::string id = Trim(args.zadavu_id);
  if (id.empty()) return zolvex::Fail(Invalid("invalid_params", "zadavuId 必填"));
  if (args.nodes.empty() || args.nodes.size() > 8) {
    return zolvex::Fail(Invalid("invalid_batch", "nodes 必须是 1..8 项的数组"));
  }
  ZX_RETURN_IF_ERROR(NeedDomain(ctx));
  std::vector<CanvasNodeDraft> drafts;
  for (const DraftArgs& n : args.nodes) {
    drafts.push_back({n.title, n.type, n.prompt, n.plugin_data ? WriteJson(*n.plugin_data) : ""});
  }
  auto created = ctx.domain->CreateUserZadavuNodes(ctx.user_id, id, drafts, args.expected_revision);
  if (!created) return zolvex::Fail(MapDomainError(created.error()));
  // The projection ignores the document and lists the nodes the domain returned, so the canvas is
  // read again just for its revision and the ctx fields. Capturing by reference is fine because
  // the projection runs before this call returns.
  return ZadavuWriteResult(ctx, id, [&](const boost::json::object&) {
    boost::json::array list;
    for (const auto& n : *created) {
      list.push_back(boost::json::object{{"id", n.id}, {"title", n.title}, {"type", n.type}});
    }
    return boost::json::object{{"zadavuId", args.zadavu_id}, {"created", std::move(list)}};
  });
}

Result<boost::json::value> OpZadavuNodeUpdate(OpContext& ctx, std::string_view params) {
  UpdateArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  const std::string id = Trim(args.zadavu_id), node = Trim(args.node_id);
  if (id.empty() || node.empty()) {
    return zolvex::Fail(Invalid("invalid_params", "zadavuId 与 nodeId 必填"));
  }
  const PatchArgs& p = args.patch;
  // Sending both is allowed when they agree: "a" with "a" passes and sets both fields, "a" with
  // "b" is refused.
  if (p.prompt && p.content && *p.prompt != *p.content) {
    return zolvex::Fail(
        Invalid("conflicting_patch_fields", "patch.prompt 与 patch.content 不能同时提交不同内容"));
  }
  boost::json::object fields;
  if (p.title) fields["title"] = *p.title;
  if (p.prompt) fields["prompt"] = *p.prompt;
  if (p.content) fields["content"] = *p.content;
  if (p.plugin_data) fields["pluginData"] = *p.plugin_data;
  if (fields.empty()) return zolvex::Fail(Invalid("empty_patch", "patch 至少要有一个字段"));
  ZX_RETURN_IF_ERROR(NeedDomain(ctx));
  auto updated = ctx.domain->UpdateUserZadavuNodeFields(ctx.user_id, id, args.node_id,
                                                        WriteJson(fields), args.expected_revision);
  if (!updated) return zolvex::Fail(MapDomainError(updated.error()));
  // Read in the same transaction as the registry's document before the
  // handler, the domain's earlier canvas is that document decoded.
  const bool before_held =
      updated->earlier && ctx.before_document != nullptr && ctx.before_canvas_id == id;
  // The flag is worked out before this move, since `earlier` can no longer be tested afterwards;
  // the node edit below depends on it.
  if (before_held) ctx.before_object = std::move(updated->earlier);
  // Both parts are needed for the short way: without the node there is nothing to show, and
  // without the text ctx would lack the reloaded document. It parses nothing and leaves
  // ctx.reloaded_object unset.
  if (updated->edited_node && !updated->document.empty()) {
    // The node the domain edited is the stored document's node of that id,
    // as a parse of it gives it, and the answer needs nothing else of the
    // megabytes the document may hold.
    boost::json::object out{
        {"zadavuId", args.zadavu_id}, {"nodeId", args.node_id}, {"node", *updated->edited_node}};
    out["revision"] = updated->revision;
    ctx.reloaded_canvas_id = id;
    ctx.reloaded_document = std::move(updated->document);
    // The edit is recorded only when ctx.before_object was filled above, so that it has the
    // earlier canvas it applies to. The answer copied the node before it is moved away here.
    if (before_held) {
      ctx.node_edit = NodeEdit{args.node_id, std::move(updated->edited_node), updated->revision};
    }
    return out;
  }
  return ZadavuWriteResult(
      ctx, id,
      [&](const boost::json::object& doc) {
        // Stays JSON null when the reloaded canvas has no node of that id, so the answer still has
        // its "node" member.
        boost::json::value found = nullptr;
        if (const auto* nodes = JsonFind(doc, "nodes"); nodes && nodes->is_array()) {
          for (const auto& n : nodes->get_array()) {
            if (n.is_object() && JsonString(n.get_object(), "id") == args.node_id) {
              found = n;
              break;
            }
          }
        }
        return boost::json::object{
            {"zadavuId", args.zadavu_id}, {"nodeId", args.node_id}, {"node", std::move(found)}};
      },
      std::move(updated->document));
}

}  // namespace zolvex::ops
