/*
 * Collects the stored resources that a canvas document shows and checks asset rows against them.
 * The parsing half walks nodes, image history and timeline clips into pairs of asset id and
 * resource id, and stops at the first member of a wrong type it reads. The guard half loads the
 * user's canvases, extracts the pairs from each payload, and looks up the matching row to see
 * whether its payload still names the resource. A canvas that can't be read counts as a refusal,
 * because its references are unknown.
 */
#include "library/asset/canvas_guard.h"

#include <boost/json.hpp>
#include <map>

#include "base/kernel/app_error.h"
#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/locator/locators.h"
#include "store/repository/canvas/canvas_store.h"
#include "store/repository/core/repository.h"

namespace zolvex::asset {
namespace {

const Error kErrUnreadableCanvas = Error::New("canvas document member has an unexpected type");

// Carries status 400, so a refused write reaches the caller as a request error with a readable
// message, unlike the 500 used when there is no repository.
Error GuardRefusal(std::string message) { return NewAppError(400, std::move(message)).ToError(); }

// Ignores case and surrounding blanks, so "Image" and " video " both count as media.
bool IsMediaKind(std::string_view text) {
  std::string k = ToLowerAscii(TrimSpace(text));
  return k == "audio" || k == "image" || k == "video";
}

// A leaf member: "" when absent or null, an error for another type.
Result<std::string> Leaf(const json::object& o, std::string_view name) {
  const json::value* v = JsonFind(o, name);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(kErrUnreadableCanvas);
  return std::string(v->as_string());
}

// An object member, or nullptr when absent or null.
Result<const json::object*> Object(const json::object& o, std::string_view name) {
  // The pointer refers into `o`, so the parsed document must outlive its use.
  const json::value* v = JsonFind(o, name);
  if (v == nullptr || v->is_null()) return static_cast<const json::object*>(nullptr);
  if (!v->is_object()) return Fail(kErrUnreadableCanvas);
  return &v->as_object();
}

Result<const json::array*> Array(const json::object& o, std::string_view name) {
  const json::value* v = JsonFind(o, name);
  if (v == nullptr || v->is_null()) return static_cast<const json::array*>(nullptr);
  if (!v->is_array()) return Fail(kErrUnreadableCanvas);
  return &v->as_array();
}

// The first resource id named by the locators, in order; "" for none.
Result<std::string> FirstResourceID(const json::object& o,
                                    std::initializer_list<std::string_view> locators) {
  // The loop goes on after a match, so a later locator of the wrong type still makes the document
  // unreadable. With "storageKey" naming r1 and "content" naming r2, the result is r1.
  std::string found;
  for (std::string_view name : locators) {
    auto text = Leaf(o, name);
    if (!text) return Fail(text.error());
    if (found.empty()) found = locator::ResourceID(*text);
  }
  return found;
}

// Adds at most one reference per object. An object whose locators name no resource, such as one
// holding only a data: URL, adds nothing, while a resource without an asset id is kept with an
// empty one.
Status Append(const json::object& o, std::initializer_list<std::string_view> locators,
              std::vector<ZadavuMediaReference>& out) {
  auto asset = Leaf(o, "assetId");
  if (!asset) return Fail(asset.error());
  auto id = FirstResourceID(o, locators);
  if (!id) return Fail(id.error());
  if (!id->empty()) out.push_back({Trim(*asset), *id});
  return Ok();
}

}  // namespace

// The parsed object lives only until this returns; the references own their strings, so nothing
// points back into it.
Result<std::vector<ZadavuMediaReference>> ZadavuMediaReferences(std::string_view document) {
  auto parsed = ParseJsonObject(document);
  if (!parsed) return Fail(parsed.error());
  return ZadavuMediaReferences(*parsed);
}

Result<std::vector<ZadavuMediaReference>> ZadavuMediaReferences(const json::object& doc) {
  std::vector<ZadavuMediaReference> out;

  auto nodes = Array(doc, "nodes");
  if (!nodes) return Fail(nodes.error());
  if (*nodes != nullptr) {
    for (const json::value& n : **nodes) {
      if (!n.is_object()) return Fail(kErrUnreadableCanvas);
      const json::object& node = n.as_object();
      auto type = Leaf(node, "type");
      if (!type) return Fail(type.error());
      auto metadata = Object(node, "metadata");
      if (!metadata) return Fail(metadata.error());
      // The type and metadata checks come before this skip, so even a text node with malformed
      // metadata makes the document unreadable.
      if (!IsMediaKind(*type) || *metadata == nullptr) continue;
      if (auto s = Append(**metadata, {"storageKey", "content"}, out); !s) return Fail(s.error());
      // Only image nodes have their history read; an "imageHistory" on a video node is ignored,
      // whatever its type.
      if (ToLowerAscii(TrimSpace(*type)) != "image") continue;
      auto history = Array(**metadata, "imageHistory");
      if (!history) return Fail(history.error());
      if (*history == nullptr) continue;
      for (const json::value& h : **history) {
        if (!h.is_object()) return Fail(kErrUnreadableCanvas);
        if (auto s = Append(h.as_object(), {"storageKey", "content"}, out); !s) {
          return Fail(s.error());
        }
      }
    }
  }

  auto timeline = Object(doc, "timeline");
  if (!timeline) return Fail(timeline.error());
  if (*timeline != nullptr) {
    auto clips = Array(**timeline, "clips");
    if (!clips) return Fail(clips.error());
    if (*clips != nullptr) {
      for (const json::value& c : **clips) {
        if (!c.is_object()) return Fail(kErrUnreadableCanvas);
        auto media = Object(c.as_object(), "directMedia");
        if (!media) return Fail(media.error());
        if (*media == nullptr) continue;
        auto kind = Leaf(**media, "kind");
        if (!kind) return Fail(kind.error());
        if (!IsMediaKind(*kind)) continue;
        if (auto s = Append(**media, {"storageKey", "url", "dataUrl", "content"}, out); !s) {
          return Fail(s.error());
        }
      }
    }
  }
  return out;
}

Status GuardCanvasReferencesInMode(const repository::Repository* repo, std::string_view user_id,
                                   const std::vector<model::Asset>& rows, GuardMode mode) {
  if (repo == nullptr) return Fail(NewAppError(500, "素材库暂不可用，请稍后重试"));
  std::map<std::string, const model::Asset*, std::less<>> by_id;
  // The map points into `rows`, which outlives it. When an id occurs twice, the later row wins.
  for (const model::Asset& r : rows) by_id[r.id] = &r;
  auto canvases = repository::ZadavuProjects(*repo, user_id);
  if (!canvases) return Fail(canvases.error());
  for (const model::ZadavuProject& canvas : *canvases) {
    auto refs = ZadavuMediaReferences(canvas.payload_json);
    if (!refs) {
      return Fail(GuardRefusal(mode == GuardMode::kReplacement
                                   ? "已有画布媒体数据无法解析，已停止替换素材库"
                                   : "已有画布媒体数据无法解析，已停止修改素材"));
    }
    for (const ZadavuMediaReference& ref : *refs) {
      // Without an asset id there is no row to compare with, so the reference can't block a write
      // in either mode.
      if (ref.asset_id.empty()) continue;
      auto it = by_id.find(ref.asset_id);
      // In single mode an unknown id belongs to an asset this write leaves alone. In replacement
      // mode the same miss means the asset would disappear, so it is refused on the next line.
      if (mode == GuardMode::kSingle && it == by_id.end()) continue;
      if (it == by_id.end()) return Fail(GuardRefusal("素材仍被画布引用，不能从素材库移除"));
      auto found =
          locator::DocumentReferencedIDs(it->second->payload_json, locator::IDSet{ref.resource_id});
      // A payload whose ids can't be read falls through to the refusal, just like one that names
      // another resource.
      if (found && found->contains(ref.resource_id)) continue;
      return Fail(GuardRefusal(mode == GuardMode::kReplacement
                                   ? "画布媒体与替换后的素材库记录不一致"
                                   : "素材仍被画布引用，不能替换为其他资源"));
    }
  }
  return Ok();
}

Status GuardZadavuReferences(const repository::Repository* repo, std::string_view user_id,
                             const model::Asset& row) {
  return GuardCanvasReferencesInMode(repo, user_id, {row}, GuardMode::kSingle);
}

Status GuardReplacementZadavuReferences(const repository::Repository* repo,
                                        std::string_view user_id,
                                        const std::vector<model::Asset>& rows) {
  return GuardCanvasReferencesInMode(repo, user_id, rows, GuardMode::kReplacement);
}

}  // namespace zolvex::asset
