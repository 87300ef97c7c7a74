/*
 * Answers paged searches and access checks for an agent that works from one canvas. SearchProject
 * and ValidateProjectReference both start by loading that canvas through CurrentAgentProject, then
 * branch on whether its project_id is empty. With a project, listing and paging are left to the
 * canvas service, and access follows the project's links. Without one, the canvas's own title and
 * JSON document are searched in memory, and the asset ids found in the document also decide what
 * may be referenced.
 */
#include "agents/project/project_search.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/locator/locators.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/projects/project_assets.h"
#include "store/repository/resources/asset_store.h"

namespace zolvex::project {

namespace {

// Applied separately to the asset ids and to the nodes of one canvas: 1000 of either is accepted,
// 1001 is refused.
constexpr size_t kInMemoryLimit = 1000;

// Lower case per code point, so a query matches titles in any letter case.
std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0, len = 0; i < text.size(); i += len) {
    // DecodeRune reports through `len` how many bytes it consumed, and the loop advances by that,
    // so `len` must be nonzero for malformed bytes too or the loop would not end.
    const int32_t rune = DecodeRune(text, i, len);
    // A negative rune marks bytes that do not decode. They become U+FFFD, so the result is
    // well-formed and differing bad bytes compare as equal.
    AppendRune(out, rune < 0 ? 0xFFFD : u_tolower(rune));
  }
  return out;
}

// Only the title is folded here, so `query` must already have gone through Lower: "night" finds
// "Night Scene", while "Night" would not. An empty query matches every title.
bool Matches(std::string_view title, const std::string& query) {
  return query.empty() || Lower(title).find(query) != std::string::npos;
}

// Walks a JSON value without recursion, calling `fn` for every object
// member.
template <class F>
void EachMember(const boost::json::value& root, F fn) {
  // Holds pointers into `root`, so `fn` must not change the tree. The newest entry is visited
  // first, so members do not arrive in document order; both callers collect into a sorted set and
  // do not depend on it.
  std::vector<const boost::json::value*> stack{&root};
  while (!stack.empty()) {
    const boost::json::value* v = stack.back();
    stack.pop_back();
    if (v->is_object()) {
      for (const auto& [key, member] : v->get_object()) {
        fn(std::string_view(key), member);
        stack.push_back(&member);
      }
    } else if (v->is_array()) {
      for (const auto& e : v->get_array()) stack.push_back(&e);
    }
  }
}

// Pages count from 1. With 45 hits and size 20, page 2 starts at index 20, copies hits 20 to 39
// and has more because 40 < 45; page 3 copies the last 5 and has no more. A page past the end, or
// below 1, yields no items but still reports the full total.
void Page(boost::json::object& answer, boost::json::array hits, int64_t page, int64_t size) {
  const int64_t total = static_cast<int64_t>(hits.size());
  boost::json::array items;
  const int64_t start = (page - 1) * size;
  for (int64_t i = start; i >= 0 && i < total && i < page * size; ++i) {
    items.push_back(hits[static_cast<size_t>(i)]);
  }
  answer["items"] = std::move(items);
  answer["total"] = total;
  answer["hasMore"] = page * size < total;
}

// Collects every hit before cutting the page, since the total needs them all. Assets come first in
// ascending id order, then nodes in document order, so an unchanged canvas pages consistently.
// `query` must be lower case already.
Status MediaOfCanvas(const repository::Repository& repo, const ProjectSearchPorts& ports,
                     std::string_view user_id, const model::ZadavuProject& canvas,
                     const std::string& query, std::string_view kind, int64_t page, int64_t size,
                     boost::json::object& answer) {
  const std::vector<std::string> assets = DocumentAssetReferences(canvas.payload_json);
  if (assets.size() > kInMemoryLimit) {
    return Fail(BadAuthRequest("当前画布关联素材过多，请缩小范围"));
  }
  boost::json::array hits;
  for (const std::string& id : assets) {
    // A lookup that fails ends the whole search with its error, even for an asset that the kind or
    // title filter would have dropped.
    ZX_ASSIGN_OR_RETURN(model::Asset a, repository::AssetForUser(repo, user_id, id));
    if ((kind.empty() || kind == a.kind) && Matches(a.title, query)) {
      hits.push_back(boost::json::object{{"assetId", a.id}, {"title", a.title}, {"kind", a.kind}});
    }
  }
  // Text that is not JSON gave an empty asset list above without an error, so this parse is what
  // reports it.
  ZX_ASSIGN_OR_RETURN(boost::json::object doc, ParseJsonObject(canvas.payload_json));
  const boost::json::value* nodes = JsonFind(doc, "nodes");
  // A missing or null "nodes" counts as a canvas without nodes; any other value that is not a list
  // is an error.
  if (nodes != nullptr && !nodes->is_null() && !nodes->is_array()) {
    return Fail(std::string("canvas nodes must be a list"));
  }
  if (nodes != nullptr && nodes->is_array()) {
    // Counts all entries before filtering, so text nodes use up the limit as well.
    if (nodes->get_array().size() > kInMemoryLimit) {
      return Fail(BadAuthRequest("当前画布节点过多，请缩小范围"));
    }
    for (const auto& n : nodes->get_array()) {
      if (!n.is_object()) continue;
      const auto& node = n.get_object();
      const std::string type = JsonString(node, "type").value_or("");
      const std::string title = JsonString(node, "title").value_or("");
      const std::string id = JsonString(node, "id").value_or("");
      if (type != "image" && type != "video" && type != "audio") continue;
      if (!kind.empty() && type != kind) continue;
      if (!Matches(title, query)) continue;
      // Searches the whole node, nested members included. A media node that names no resource has
      // nothing to offer and is skipped, as is one without an id to refer to it by.
      const std::vector<std::string> resources = ReferencedMediaResourceIDs(n);
      if (resources.empty() || id.empty()) continue;
      boost::json::array ids;
      for (const auto& r : resources) {
        // Runs only for nodes that passed every filter, so an unready resource in a node that does
        // not match cannot fail the search. In a matching node, the first refusal ends the search.
        if (ports.ready_resource) ZX_RETURN_IF_ERROR(ports.ready_resource(user_id, r));
        ids.emplace_back(r);
      }
      hits.push_back(boost::json::object{
          {"nodeId", id}, {"title", title}, {"kind", type}, {"resourceIds", std::move(ids)}});
    }
  }
  Page(answer, std::move(hits), page, size);
  return Ok();
}

}  // namespace

std::vector<std::string> DocumentAssetReferences(std::string_view document) {
  // The set removes duplicates and sorts; ValidateProjectReference runs a binary search on the
  // result and depends on that order.
  std::set<std::string> ids;
  auto parsed = ParseJson(document);
  if (!parsed) return {};
  EachMember(*parsed, [&](std::string_view key, const boost::json::value& v) {
    if (key != "assetId" || !v.is_string()) return;
    std::string id = Trim(std::string_view(v.get_string()));
    if (!id.empty()) ids.insert(std::move(id));
  });
  return {ids.begin(), ids.end()};
}

std::vector<std::string> ReferencedMediaResourceIDs(const boost::json::value& root) {
  std::set<std::string> ids;
  EachMember(root, [&](std::string_view key, const boost::json::value& v) {
    if (!v.is_string()) return;
    const std::string_view text(v.get_string());
    std::string id;
    // A bare id is only trimmed, while the other two keys hold locators that must be resolved to
    // an id. Whichever way it came, an empty id is not collected.
    if (key == "resourceId") id = Trim(text);
    if (key == "storageKey" || key == "content") id = locator::ResourceID(text);
    if (!id.empty()) ids.insert(std::move(id));
  });
  return {ids.begin(), ids.end()};
}

Result<model::ZadavuProject> CurrentAgentProject(const repository::Repository& repo,
                                                 const ProjectSearchPorts& ports,
                                                 std::string_view user_id,
                                                 std::string_view zadavu_id) {
  auto canvas = repository::ZadavuProjectForUser(repo, user_id, zadavu_id);
  // Every failed lookup becomes this one refusal, so the caller cannot tell a missing canvas from
  // someone else's.
  if (!canvas) return Fail(Forbidden("当前画布不存在或不属于当前工作区"));
  if (!canvas->project_id.empty() && ports.active_project) {
    ZX_RETURN_IF_ERROR(ports.active_project(user_id, canvas->project_id));
  }
  return std::move(*canvas);
}

Result<boost::json::value> SearchProject(const repository::Repository& repo,
                                         const canvas::Service& canvases,
                                         const ProjectSearchPorts& ports, std::string_view user_id,
                                         std::string_view zadavu_id, int64_t page,
                                         std::string_view scope, std::string_view query,
                                         std::string_view kind, int64_t page_size) {
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      CurrentAgentProject(repo, ports, user_id, zadavu_id));
  // Starts as a complete empty answer, so a branch that finds nothing can return it as it is.
  boost::json::object answer{
      {"zadavuId", zadavu_id}, {"projectId", canvas.project_id}, {"page", page},
      {"pageSize", page_size}, {"items", boost::json::array()},  {"total", 0},
      {"hasMore", false}};
  // The folded text is for the in-memory matching; the canvas service is given the query as the
  // caller wrote it.
  const std::string q = Lower(query);
  if (scope == "zadavu") {
    if (!canvas.project_id.empty()) {
      ZX_ASSIGN_OR_RETURN(
          canvas::ZadavuLibraryPage found,
          canvases.UserZadavuProjectsPage(user_id, page, page_size, canvas.project_id, query, ""));
      boost::json::array items;
      for (const auto& s : found.projects) {
        items.push_back(boost::json::object{{"zadavuId", s.id},
                                            {"title", s.title},
                                            {"revision", s.revision},
                                            {"nodeCount", s.shown().node_count}});
      }
      answer["items"] = std::move(items);
      answer["total"] = found.total;
      answer["hasMore"] = found.has_more;
    } else if (Matches(canvas.title, q)) {
      // The canvas is the only possible hit, so the total is 1 on every page but the item appears
      // on page 1 alone. Page 2 returns total 1, no items and hasMore false.
      answer["total"] = 1;
      if (page == 1) {
        answer["items"] = boost::json::array{boost::json::object{
            {"zadavuId", canvas.id}, {"title", canvas.title}, {"revision", canvas.revision}}};
      }
    }
    return boost::json::value(std::move(answer));
  }
  if (!canvas.project_id.empty()) {
    asset::UserAssetPageFilter filter;
    filter.kind = std::string(kind);
    filter.query = std::string(query);
    filter.project_id = canvas.project_id;
    ZX_ASSIGN_OR_RETURN(asset::UserAssetPage found,
                        canvases.UserAssetsPage(user_id, static_cast<int>(page),
                                                static_cast<int>(page_size), filter));
    boost::json::array items;
    // Each asset arrives as JSON text. Only its id, title and kind are passed on, and one text
    // that does not parse as an object fails the search.
    for (const std::string& text : found.assets) {
      ZX_ASSIGN_OR_RETURN(boost::json::object a, ParseJsonObject(text));
      items.push_back(boost::json::object{{"assetId", JsonString(a, "id").value_or("")},
                                          {"title", JsonString(a, "title").value_or("")},
                                          {"kind", JsonString(a, "kind").value_or("")}});
    }
    answer["items"] = std::move(items);
    answer["total"] = found.total;
    answer["hasMore"] = found.has_more;
    return boost::json::value(std::move(answer));
  }
  ZX_RETURN_IF_ERROR(MediaOfCanvas(repo, ports, user_id, canvas, q, kind, page, page_size, answer));
  return boost::json::value(std::move(answer));
}

Status ValidateProjectReference(const repository::Repository& repo, const ProjectSearchPorts& ports,
                                std::string_view user_id, std::string_view zadavu_id,
                                std::string_view kind, std::string_view referenced_id) {
  ZX_ASSIGN_OR_RETURN(model::ZadavuProject canvas,
                      CurrentAgentProject(repo, ports, user_id, zadavu_id));
  const std::string id = Trim(referenced_id);
  // Inside a project an asset must be both the user's and linked to the project; a canvas must be
  // the user's and carry the same project id. Any other kind falls through to the refusal.
  if (!canvas.project_id.empty()) {
    if (kind == "asset") {
      if (!repository::AssetForUser(repo, user_id, id)) {
        return Fail(Forbidden("素材不属于当前项目"));
      }
      ZX_ASSIGN_OR_RETURN(bool linked, repository::ProjectAssetLinked(repo, canvas.project_id, id));
      if (linked) return Ok();
    } else if (kind == "zadavu") {
      auto other = repository::ZadavuProjectForUser(repo, user_id, id);
      if (other && other->project_id == canvas.project_id) return Ok();
    }
    return Fail(Forbidden("资源不属于当前画布的项目"));
  }
  // Without a project only assets can pass; kind "zadavu" is refused even for the current canvas's
  // own id. Being named in the document is not enough, since the asset must also be the user's.
  if (kind == "asset" && !id.empty() && repository::AssetForUser(repo, user_id, id)) {
    const std::vector<std::string> refs = DocumentAssetReferences(canvas.payload_json);
    if (std::binary_search(refs.begin(), refs.end(), id)) return Ok();
  }
  return Fail(Forbidden("当前画布未关联项目，只能使用已引用的资源"));
}

}  // namespace zolvex::project
