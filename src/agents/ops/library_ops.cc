/*
 * Answers agent calls that search canvases, list and fetch assets, poll tasks, and create,
 * connect, commit or patch canvases. The ops share one path: DecodeParams fills an args struct,
 * required arguments are checked, LibraryDomain confirms the binding, and the domain or one of its
 * ports does the work for ctx.user_id. Domain failures pass through MapDomainError on the way out.
 * An answer leaves either as the returned JSON value or as ready text in ctx.answer_text beside a
 * null value. Writes to an existing canvas also carry the revision the caller expects.
 */
#include <algorithm>
#include <boost/json/value_from.hpp>
#include <map>

#include "agents/ops/error.h"
#include "agents/ops/params.h"
#include "agents/ops/zadavu_ops.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"

namespace zolvex::ops {

namespace {

zolvex::Error LibraryInvalid(std::string reason, std::string message) {
  return InvalidArg(std::move(reason), std::move(message));
}

// Stands before the first use of ctx.domain in each op, since the ops dereference that pointer
// without a test of their own. With no domain bound the call ends in op_domain_unavailable.
Status LibraryDomain(const OpContext& ctx) {
  if (ctx.domain != nullptr) return Ok();
  return zolvex::Fail(MakeError(kInternal, "op_domain_unavailable", "操作域绑定不可用"));
}

// Zero in page and page_size stands for "not given": OpZadavuSearch turns it into a default, so no
// optional is needed.
struct LibrarySearchArgs {
  int64_t page = 0;
  int64_t page_size = 0;
  std::string query;
  std::string zadavu_id;
  std::string sort;
  // Pairs each wire name with its member, so this list is the format of the call. Changing a
  // quoted name changes what callers must send, while a member can be renamed freely.
  template <class F>
  void Fields(F& f) {
    f("page", page);
    f("pageSize", page_size);
    f("query", query);
    f("zadavuId", zadavu_id);
    f("sort", sort);
  }
};

struct AssetListArgs {
  int64_t page = 0;
  int64_t page_size = 0;
  std::string query;
  std::string kind;
  std::string category;
  bool favorite = false;
  bool recent = false;
  std::string project;
  bool generated = false;
  template <class F>
  void Fields(F& f) {
    f("page", page);
    f("pageSize", page_size);
    f("query", query);
    f("kind", kind);
    f("category", category);
    f("favorite", favorite);
    f("recent", recent);
    f("project", project);
    f("generated", generated);
  }
};

struct AssetArgs {
  std::string asset_id;
  template <class F>
  void Fields(F& f) {
    f("assetId", asset_id);
  }
};

struct TaskArgs {
  std::string task_id;
  template <class F>
  void Fields(F& f) {
    f("taskId", task_id);
  }
};

struct CanvasCreateArgs {
  std::string zadavu_id;
  std::string title;
  std::string project_id;
  std::string folder_id;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("title", title);
    f("projectId", project_id);
    f("folderId", folder_id);
  }
};

// expected_revision is a plain integer, so OpZadavuEdgeCreate sees no difference between a missing
// revision and 0.
struct EdgeArgs {
  std::string zadavu_id;
  std::string from_node_id;
  std::string to_node_id;
  int64_t expected_revision = 0;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("fromNodeId", from_node_id);
    f("toNodeId", to_node_id);
    f("expectedRevision", expected_revision);
  }
};

// The optionals let the op tell a missing member from a real one. Revision 0 has to stay valid, as
// it is what OpZadavuCreate writes into a new canvas.
struct CommitArgs {
  std::string zadavu_id;
  std::optional<int64_t> expected_revision;
  std::optional<boost::json::value> document;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("expectedRevision", expected_revision);
    f("document", document);
  }
};

// Nodes, connections and chat sessions each come as upserts, deletes and expected objects; loose
// document fields have only new and expected values. A new kind of change needs a member here, a
// line in Fields and a line in OpZadavuDocumentPatch, or it is dropped on the way to the domain.
struct DocumentPatchArgs {
  std::string zadavu_id;
  std::optional<int64_t> base_revision;
  std::vector<boost::json::object> upsert_nodes;
  std::vector<boost::json::object> upsert_connections;
  std::vector<boost::json::object> upsert_chat_sessions;
  std::vector<std::string> delete_node_ids;
  std::vector<std::string> delete_connection_ids;
  std::vector<std::string> delete_chat_session_ids;
  boost::json::object fields;
  std::map<std::string, boost::json::object> expected_nodes;
  std::map<std::string, boost::json::object> expected_connections;
  std::map<std::string, boost::json::object> expected_chat_sessions;
  boost::json::object expected_fields;
  bool force_history_snapshot = false;
  template <class F>
  void Fields(F& f) {
    f("zadavuId", zadavu_id);
    f("baseRevision", base_revision);
    f("upsertNodes", upsert_nodes);
    f("upsertConnections", upsert_connections);
    f("upsertChatSessions", upsert_chat_sessions);
    f("deleteNodeIds", delete_node_ids);
    f("deleteConnectionIds", delete_connection_ids);
    f("deleteChatSessionIds", delete_chat_session_ids);
    f("fields", fields);
    f("expectedNodes", expected_nodes);
    f("expectedConnections", expected_connections);
    f("expectedChatSessions", expected_chat_sessions);
    f("expectedFields", expected_fields);
    f("forceHistorySnapshot", force_history_snapshot);
  }
};

// Moves the objects out in their given order. The vector keeps its length, but its elements are
// spent and must not be read afterwards.
boost::json::array ObjectList(std::vector<boost::json::object>& in) {
  boost::json::array out;
  for (auto& o : in) out.emplace_back(std::move(o));
  return out;
}

// Moves the values out under their keys. std::map walks in key order, so the JSON object gets its
// members sorted whatever order the caller sent.
boost::json::object ObjectMap(std::map<std::string, boost::json::object>& in) {
  boost::json::object out;
  for (auto& [k, v] : in) out[k] = std::move(v);
  return out;
}

}  // namespace

Result<boost::json::value> OpZadavuSearch(OpContext& ctx, std::string_view params) {
  LibrarySearchArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  // Out-of-range paging is bent into range and not refused: page -3 becomes 1, and a size of 0
  // becomes 20, 35 stays 35 and 500 becomes 100.
  const int64_t page = args.page < 1 ? 1 : args.page;
  const int64_t size = args.page_size < 1 ? 20 : std::min<int64_t>(args.page_size, 100);
  // An agent's canvas id names the project filter of the library page: the
  // words "all" and "independent", or a short-drama project id.
  auto found = ctx.domain->UserZadavuProjectsPage(ctx.user_id, page, size, args.zadavu_id,
                                                  args.query, args.sort);
  // Leaves before answer_text is touched, so a failed search writes no partial answer.
  if (!found) return zolvex::Fail(MapDomainError(found.error()));
  // A page of large canvases answers megabytes of previews: it goes out as
  // the domain wrote it.
  ctx.answer_text = std::move(*found);
  // The null value is not the answer; the body already sits in ctx.answer_text.
  return boost::json::value();
}

Result<boost::json::value> OpAssetList(OpContext& ctx, std::string_view params) {
  AssetListArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  const int64_t page = args.page < 1 ? 1 : args.page;
  // Same clamping as in OpZadavuSearch, but with a default of 40.
  const int64_t size = args.page_size < 1 ? 40 : std::min<int64_t>(args.page_size, 100);
  // Filled by position, in an order that differs from AssetListArgs: kind and category come before
  // query. Neighbours of the same type can be swapped by mistake and still compile.
  AssetPageFilter filter{args.kind,   args.category, args.query,    args.favorite,
                         args.recent, args.project,  args.generated};
  auto found = ctx.domain->UserAssetsPage(ctx.user_id, page, size, filter);
  if (!found) return zolvex::Fail(MapDomainError(found.error()));
  return std::move(*found);
}

// The domain hands back the asset as text, so it is parsed, passed through SanitizeForClient and
// wrapped together with its id.
Result<boost::json::value> OpAssetGet(OpContext& ctx, std::string_view params) {
  AssetArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // Trim serves only the test for a blank id; the domain gets the id exactly as sent.
  if (Trim(args.asset_id).empty())
    return zolvex::Fail(LibraryInvalid("invalid_params", "assetId 必填"));
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  auto text = ctx.domain->UserAsset(ctx.user_id, args.asset_id);
  if (!text) return zolvex::Fail(MapDomainError(text.error()));
  auto doc = ParseJson(*text);
  if (!doc) return zolvex::Fail(AsError(doc.error()));
  boost::json::object out;
  out["assetId"] = args.asset_id;
  out["asset"] = SanitizeForClient(*doc);
  return out;
}

Result<boost::json::value> OpTaskGet(OpContext& ctx, std::string_view params) {
  TaskArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.task_id).empty())
    return zolvex::Fail(LibraryInvalid("invalid_params", "taskId 必填"));
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  auto found = ctx.domain->UserTaskState(ctx.user_id, args.task_id);
  // Two layers are opened in turn: a failed lookup maps to a domain error, while a lookup that
  // worked but holds no task becomes task_not_found. Only then is the double dereference below
  // valid, and t lives as long as found.
  if (!found) return zolvex::Fail(MapDomainError(found.error()));
  if (!*found) return zolvex::Fail(MakeError(kNotFound, "task_not_found", "任务不存在"));
  const model::Task& t = **found;
  // An agent waiting on a task asks for it again and again: its members
  // are written straight into the answer, in sorted order, as the
  // envelope's writer would write the object they make.
  std::string& out = ctx.answer_text;
  // Room for a usual answer in one allocation; a longer one still grows as needed.
  out.reserve(320);
  // The first key opens the object and later ones add a comma: an empty out gives {"createdAt":
  // and the next call gives ,"delivery": after it. This relies on answer_text being empty on
  // entry. Names go in unescaped, so they must be plain literals; values take the escaping path in
  // text.
  const auto key = [&](std::string_view name) {
    out += out.empty() ? "{\"" : ",\"";
    out += name;
    out += "\":";
  };
  const auto text = [&](std::string_view name, std::string_view value) {
    key(name);
    AppendJsonString(out, value);
  };
  // The sorted order comes from the order of these calls alone. A new member has to be put in its
  // alphabetical place by hand, so one named "error" would go between delivery and outputs.
  text("createdAt", FormatRfc3339(t.created_at));
  key("delivery");
  if (t.delivery) {
    AppendJson(out, boost::json::value_from(*t.delivery), {.sort_keys = true});
  } else {
    // A task without a delivery still shows the key, with null, so the answer keeps the same set
    // of members.
    out += "null";
  }
  key("outputs");
  AppendJson(out, boost::json::value_from(t.outputs), {.sort_keys = true});
  key("progress");
  AppendJsonInt(out, t.progress);
  text("resultState", t.result_state);
  text("status", t.status);
  text("taskId", t.id);
  text("type", t.type);
  text("updatedAt", FormatRfc3339(t.updated_at));
  // Closes the brace that the first key opened.
  out += '}';
  return boost::json::value();
}

Result<boost::json::value> OpZadavuCreate(OpContext& ctx, std::string_view params) {
  CanvasCreateArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  // Creation goes through a port the domain may not offer, so a null creator is an answer of its
  // own and not an internal error. LibraryDomain has to run first, as the ports are taken from
  // ctx.domain.
  auto* creator = PortsOf(ctx.domain).project_creator;
  if (creator == nullptr) {
    return zolvex::Fail(Unsupported("zadavu_create_unavailable", "当前工作区无法创建画布"));
  }
  const std::string title = Trim(args.title);
  boost::json::object doc;
  doc["revision"] = 0;
  // A title of spaces alone trims to nothing and gets the default name too.
  doc["title"] = title.empty() ? std::string("未命名画布") : title;
  doc["nodes"] = boost::json::array();
  doc["connections"] = boost::json::array();
  doc["viewport"] = boost::json::object{{"x", 0}, {"y", 0}, {"k", 1}};
  const std::string id = Trim(args.zadavu_id);
  // A lookup that succeeds means the id is taken, so the op stops before the upsert below. With a
  // blank id the check is skipped and the document carries no "id" member.
  if (!id.empty()) {
    if (ctx.domain->UserZadavuProject(ctx.user_id, id)) {
      return zolvex::Fail(MakeError(kConflict, "zadavu_already_exists", "画布已存在"));
    }
    doc["id"] = id;
  }
  // Blank ids leave their key out of the document altogether, in place of storing an empty string.
  if (const std::string p = Trim(args.project_id); !p.empty()) doc["projectId"] = p;
  if (const std::string f = Trim(args.folder_id); !f.empty()) doc["folderId"] = f;
  auto summary = creator->UpsertUserZadavuProject(ctx.user_id, WriteJson(doc));
  if (!summary) return zolvex::Fail(MapDomainError(summary.error()));
  boost::json::object out;
  // Prefers the id the creator reports, which is the only source when the caller named none.
  out["zadavuId"] = summary->id.empty() ? id : summary->id;
  out["title"] = summary->title;
  out["revision"] = summary->revision;
  out["createdAt"] = FormatRfc3339(summary->created_at);
  out["updatedAt"] = FormatRfc3339(summary->updated_at);
  return out;
}

Result<boost::json::value> OpZadavuEdgeCreate(OpContext& ctx, std::string_view params) {
  EdgeArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.zadavu_id).empty() || Trim(args.from_node_id).empty() ||
      Trim(args.to_node_id).empty()) {
    return zolvex::Fail(LibraryInvalid("invalid_params", "zadavuId、fromNodeId、toNodeId 必填"));
  }
  // Refused before the domain is asked, so a self-loop costs no canvas lookup.
  if (args.from_node_id == args.to_node_id) {
    return zolvex::Fail(LibraryInvalid("self_loop", "不能把节点连接到自身"));
  }
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  auto summary = ctx.domain->ConnectUserZadavuNodesAtRevision(
      ctx.user_id, args.zadavu_id, args.from_node_id, args.to_node_id, args.expected_revision);
  if (!summary) return zolvex::Fail(MapDomainError(summary.error()));
  // The revision tells whether an edge was added: with 7 expected, a summary at 8 means created,
  // and one still at 7 means the edge was already there.
  const bool created = summary->revision != args.expected_revision;
  // The lambda captures locals by reference, so it has to run before this op returns. It looks the
  // edge up in the document it is given, because the summary is not read for an edge id.
  return ZadavuWriteResult(ctx, args.zadavu_id, [&](const boost::json::object& doc) {
    std::string edge_id;
    if (const auto* list = JsonFind(doc, "connections"); list && list->is_array()) {
      for (const auto& e : list->get_array()) {
        if (!e.is_object()) continue;
        const auto& o = e.get_object();
        // Direction counts: an edge from b to a does not match a request from a to b. A connection
        // lacking either member compares unequal and is passed over, and the first match wins.
        if (JsonString(o, "fromNodeId") == args.from_node_id &&
            JsonString(o, "toNodeId") == args.to_node_id) {
          edge_id = JsonString(o, "id").value_or("");
          break;
        }
      }
    }
    // edgeId stays an empty string when no connection matches; the write is still reported.
    return boost::json::object{{"zadavuId", args.zadavu_id},
                               {"duplicate", !created},
                               {"created", created},
                               {"edgeId", edge_id}};
  });
}

Result<boost::json::value> OpZadavuDocumentCommit(OpContext& ctx, std::string_view params) {
  CommitArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  if (Trim(args.zadavu_id).empty()) {
    return zolvex::Fail(LibraryInvalid("invalid_params", "zadavuId 必填"));
  }
  // Absence is tested apart from the range, so 0 passes and -1 gets its own message.
  if (!args.expected_revision) {
    return zolvex::Fail(LibraryInvalid("invalid_params", "expectedRevision 必填"));
  }
  if (*args.expected_revision < 0) {
    return zolvex::Fail(LibraryInvalid("invalid_params", "expectedRevision 无效"));
  }
  // An explicit JSON null counts as a missing document. Other JSON types pass this test and go on
  // to the domain.
  if (!args.document || args.document->is_null()) {
    return zolvex::Fail(LibraryInvalid("invalid_params", "document 必填"));
  }
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  auto summary = ctx.domain->CommitUserZadavuDocument(
      ctx.user_id, args.zadavu_id, *args.expected_revision, WriteJson(*args.document));
  if (!summary) return zolvex::Fail(MapDomainError(summary.error()));
  boost::json::object out;
  out["zadavuId"] = args.zadavu_id;
  out["revision"] = summary->revision;
  out["title"] = summary->title;
  out["updatedAt"] = FormatRfc3339(summary->updated_at);
  return out;
}

Result<boost::json::value> OpZadavuDocumentPatch(OpContext& ctx, std::string_view params) {
  DocumentPatchArgs args;
  ZX_RETURN_IF_ERROR(DecodeParams(params, args));
  // One message covers a blank id, a missing revision and a negative one. The order matters, as
  // the optional is dereferenced only once it is known to be set.
  if (Trim(args.zadavu_id).empty() || !args.base_revision || *args.base_revision < 0) {
    return zolvex::Fail(LibraryInvalid("invalid_params", "zadavuId 和有效 baseRevision 必填"));
  }
  ZX_RETURN_IF_ERROR(LibraryDomain(ctx));
  CanvasDocumentPatch patch;
  patch.base_revision = *args.base_revision;
  // From here args gives up its contents to the patch. Once the patch is filled, only
  // args.zadavu_id is still read.
  patch.upsert_nodes = ObjectList(args.upsert_nodes);
  patch.upsert_connections = ObjectList(args.upsert_connections);
  patch.upsert_chat_sessions = ObjectList(args.upsert_chat_sessions);
  patch.delete_node_ids = std::move(args.delete_node_ids);
  patch.delete_connection_ids = std::move(args.delete_connection_ids);
  patch.delete_chat_session_ids = std::move(args.delete_chat_session_ids);
  patch.fields = std::move(args.fields);
  patch.expected_nodes = ObjectMap(args.expected_nodes);
  patch.expected_connections = ObjectMap(args.expected_connections);
  patch.expected_chat_sessions = ObjectMap(args.expected_chat_sessions);
  patch.expected_fields = std::move(args.expected_fields);
  patch.force_history_snapshot = args.force_history_snapshot;
  auto outcome = ctx.domain->PatchUserZadavuDocument(ctx.user_id, args.zadavu_id, patch);
  if (!outcome) return zolvex::Fail(MapDomainError(outcome.error()));
  boost::json::object out;
  out["zadavuId"] = args.zadavu_id;
  out["revision"] = outcome->summary.revision;
  out["title"] = outcome->summary.title;
  out["updatedAt"] = FormatRfc3339(outcome->summary.updated_at);
  out["serverAdvanced"] = outcome->server_advanced;
  out["mediaPreserved"] = outcome->media_preserved;
  out["snapshotCaptured"] = outcome->snapshot_captured;
  out["mergedFromRevision"] = outcome->merged_from_revision;
  // The document goes back only when the outcome carries one. Text that does not parse leaves the
  // key out and the op still succeeds, since the patch call has already returned its result.
  if (outcome->document) {
    if (auto doc = ParseJson(*outcome->document)) out["document"] = std::move(*doc);
  }
  return out;
}

}  // namespace zolvex::ops
