/*
 * Repairs the "assetId" values of a canvas document in place and returns the nodes it changed. The
 * service method first lets batch roots inherit, then collects the resources shown and the assets
 * named beside them, looks those assets up, and makes a dry walk to see whether a repair is
 * needed. If so, it scans the user's asset payloads for owners and walks the document again to
 * write. MediaAssetRepair carries the document, the bound node's id and the change list through
 * these phases. Once the first inheritance has run, early returns still hand back what it changed.
 */
#include "workbench/canvas/media_assets.h"

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <map>
#include <vector>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/locator/locators.h"
#include "store/repository/resources/asset_store.h"
#include "workbench/canvas/service.h"

namespace zolvex::canvas {
namespace {

using MediaOwnedSets = std::map<std::string, locator::IDSet, std::less<>>;

// The first resource id among the trimmed string values of the keys.
std::string MediaFirstResourceID(const json::object& o,
                                 std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    std::string id = locator::ResourceID(Trim(v->get_string()));
    if (!id.empty()) return id;
  }
  return "";
}

// Missing, non-string and blank values all come back as the empty string, so callers have one test
// for "names nothing".
std::string MediaTrimmedText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? Trim(v->get_string()) : std::string();
}

// The result points into the node, and is null when "metadata" is missing or no object.
json::object* MediaMetadataOf(json::object& node) {
  json::value* v = node.if_contains("metadata");
  return v ? v->if_object() : nullptr;
}

// Serves nodes and their history entries alike, so both are compared under the same key order.
std::string MediaNodeResourceID(const json::object& meta) {
  return MediaFirstResourceID(meta, {"storageKey", "content"});
}
// A clip may carry inline data instead of a resource. Such a "dataUrl" yields no id, and the clip
// is then passed over.
std::string MediaClipResourceID(const json::object& media) {
  return MediaFirstResourceID(media, {"storageKey", "url", "dataUrl", "content"});
}

// Takes a decoded payload so that the library scan need not parse twice. The null value that
// stands for an unreadable payload is no object and so gives the empty string.
std::string PrimaryResourceOfDecoded(const json::value& payload) {
  const json::object* o = payload.if_object();
  if (o == nullptr) return "";
  if (const json::value* data = o->if_contains("data"); data && data->is_object()) {
    std::string id = MediaFirstResourceID(data->get_object(), {"storageKey", "url", "dataUrl"});
    if (!id.empty()) return id;
  }
  if (const json::value* meta = o->if_contains("metadata"); meta && meta->is_object()) {
    std::string id = MediaFirstResourceID(meta->get_object(), {"resourceKey"});
    if (!id.empty()) return id;
  }
  return MediaFirstResourceID(*o, {"coverUrl"});
}

// One pass of the repair over a document. The walks go through the
// document again each time rather than keeping pointers into it, since a
// write into an object may move its members.
class MediaAssetRepair {
 public:
  // The document is held by reference and must outlive the repair. The bound id is trimmed because
  // Record compares it with trimmed node ids.
  MediaAssetRepair(json::object& doc, std::string_view bound_node_id)
      : doc_(doc), bound_(Trim(bound_node_id)) {}

  // Moves the list out, so this belongs at the very end of a repair.
  std::vector<writechange::Node> TakeChanged() { return std::move(changed_); }

  // Calls fn(node, metadata, is_image) for every media node with metadata.
  template <typename Fn>
  void ForEachMediaNode(Fn&& fn) {
    // Wrongly shaped parts are skipped, not reported as errors. The callback may add members to
    // the metadata it is given, but must not resize the node array or add members to the node, as
    // the loop and its references rest on both.
    json::value* nodes = doc_.if_contains("nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    for (json::value& v : nodes->get_array()) {
      json::object* node = v.if_object();
      if (node == nullptr) continue;
      // Lower-cased here so that "Image" passes the filter and also makes the exact comparison for
      // is_image true.
      const std::string type = ToLowerAscii(MediaTrimmedText(*node, "type"));
      if (!IsDocMediaKind(type)) continue;
      if (json::object* meta = MediaMetadataOf(*node)) fn(*node, *meta, type == "image");
    }
  }
  template <typename Fn>
  static void ForEachHistoryEntry(json::object& meta, Fn&& fn) {
    json::value* history = meta.if_contains("imageHistory");
    if (history == nullptr || !history->is_array()) return;
    for (json::value& e : history->get_array()) {
      if (json::object* entry = e.if_object()) fn(*entry);
    }
  }
  template <typename Fn>
  void ForEachClipMedia(Fn&& fn) {
    json::value* timeline = doc_.if_contains("timeline");
    if (timeline == nullptr || !timeline->is_object()) return;
    json::value* clips = timeline->get_object().if_contains("clips");
    if (clips == nullptr || !clips->is_array()) return;
    for (json::value& c : clips->get_array()) {
      json::object* clip = c.if_object();
      if (clip == nullptr) continue;
      json::value* media = clip->if_contains("directMedia");
      if (media == nullptr || !media->is_object()) continue;
      if (IsDocMediaKind(MediaTrimmedText(media->get_object(), "kind"))) fn(media->get_object());
    }
  }

  // The bound node's edits stay in the document but are left out of the list. A node without an id
  // is left out too, as nothing could identify it. A title that is no string is reported as empty.
  void Record(const json::object& node, const char* field) {
    const std::string id = MediaTrimmedText(node, "id");
    if (id.empty() || id == bound_) return;
    const json::value* title = node.if_contains("title");
    changed_ = writechange::Add(
        std::move(changed_), id,
        title && title->is_string() ? std::string_view(title->get_string()) : std::string_view(),
        {field});
  }

  // A batch root that names no asset takes the asset of its primary image
  // when both show the same resource.
  void InheritBatchRoots() {
    json::value* nodes = doc_.if_contains("nodes");
    if (nodes == nullptr || !nodes->is_array()) return;
    // The nodes by id, made at the first batch root that needs them (most
    // documents have none); the pass changes no id.
    std::map<std::string, json::object*, std::less<>> by_id;
    bool indexed = false;
    // The node's type is not checked here. Primary metadata is read live, so a root can also take
    // an id that an earlier root received in this same pass.
    for (json::value& v : nodes->get_array()) {
      json::object* node = v.if_object();
      json::object* meta = node ? MediaMetadataOf(*node) : nullptr;
      if (meta == nullptr) continue;
      const json::value* root = meta->if_contains("isBatchRoot");
      if (root == nullptr || !root->is_bool() || !root->get_bool()) continue;
      // A root that already names an asset is left alone here. The service method judges that id
      // later, as it does for other media nodes.
      if (!MediaTrimmedText(*meta, "assetId").empty()) continue;
      if (!indexed) {
        // The stored pointers stay good for the whole pass, because it adds members to metadata
        // objects and leaves the node array and the nodes' own members in place. Of two nodes with
        // the same id, the later one wins.
        for (json::value& w : nodes->get_array()) {
          json::object* n = w.if_object();
          if (n == nullptr) continue;
          std::string id = MediaTrimmedText(*n, "id");
          if (!id.empty()) by_id[id] = n;
        }
        indexed = true;
      }
      // A missing "primaryImageId" looks up the empty string, which the index does not hold, so
      // the root is skipped.
      auto primary = by_id.find(MediaTrimmedText(*meta, "primaryImageId"));
      if (primary == by_id.end()) continue;
      const json::object* primary_meta = MediaMetadataOf(*primary->second);
      if (primary_meta == nullptr) continue;
      const std::string asset = MediaTrimmedText(*primary_meta, "assetId");
      // Resource ids are compared, not raw text: " resource:r1 " on the root and
      // "/api/resources/r1/file" on the primary both give r1 and match.
      const std::string resource = MediaNodeResourceID(*meta);
      if (asset.empty() || resource.empty() || resource != MediaNodeResourceID(*primary_meta))
        continue;
      const json::value* was = meta->if_contains("assetId");
      if (was && was->is_string() && was->get_string() == asset) continue;
      (*meta)["assetId"] = asset;
      Record(*node, "assetId");
    }
  }

 private:
  json::object& doc_;
  std::string bound_;
  std::vector<writechange::Node> changed_;
};

}  // namespace

// Blank text and text that fails to parse both answer empty, so a caller cannot tell them from a
// payload without a primary resource.
std::string AssetPrimaryResourceID(std::string_view payload_json) {
  if (Trim(payload_json).empty()) return "";
  auto parsed = ParseJson(payload_json);
  return parsed ? PrimaryResourceOfDecoded(*parsed) : "";
}

bool IsDocMediaKind(std::string_view kind) {
  const std::string k = ToLowerAscii(Trim(kind));
  return k == "audio" || k == "image" || k == "video";
}

std::vector<writechange::Node> Service::ReconcileBoundZadavuDocMediaAssets(
    std::string_view user_id, json::object* doc, std::string_view bound_node_id) const {
  // Without a repository or a document nothing is touched, not even batch roots.
  if (!repo_ || doc == nullptr) return {};
  MediaAssetRepair repair(*doc, bound_node_id);
  // Runs before the references are collected, so that inherited ids are checked against the
  // library like those already written.
  repair.InheritBatchRoots();

  locator::IDSet referenced;
  std::set<std::string, std::less<>> named;
  bool unnamed = false;
  // An asset id without a resource beside it is not noted, since there would be nothing to check
  // it against. One resource without an asset is enough to set `unnamed`, which later forces the
  // scan.
  auto note = [&](const std::string& resource, const std::string& asset) {
    if (resource.empty()) return;
    referenced.insert(resource);
    if (asset.empty()) {
      unnamed = true;
    } else {
      named.insert(asset);
    }
  };
  repair.ForEachMediaNode([&](json::object&, json::object& meta, bool image) {
    note(MediaNodeResourceID(meta), MediaTrimmedText(meta, "assetId"));
    if (!image) return;
    MediaAssetRepair::ForEachHistoryEntry(meta, [&](json::object& entry) {
      note(MediaNodeResourceID(entry), MediaTrimmedText(entry, "assetId"));
    });
  });
  repair.ForEachClipMedia([&](json::object& media) {
    note(MediaClipResourceID(media), MediaTrimmedText(media, "assetId"));
  });
  if (referenced.empty()) return repair.TakeChanged();

  MediaOwnedSets owned;
  // The asset's decoded payload (null when it does not decode), in
  // `storage`.
  auto decode = [](std::string_view payload, json::storage_ptr storage) {
    // Uses `storage` before it is moved into the options below. Blank or unparsable payloads leave
    // this value null.
    json::value decoded(storage);
    if (TrimSpace(payload).empty()) return decoded;
    JsonParseOptions options;
    options.storage = std::move(storage);
    auto parsed = ParseJson(payload, options);
    if (parsed) decoded = std::move(*parsed);
    return decoded;
  };
  // Records the asset's owned set; answers its decoded payload. A payload
  // whose references cannot be read counts as owning none.
  auto record_owned = [&](std::string_view id, std::string_view payload,
                          json::storage_ptr storage = {}) {
    // The entry is made even when decoding fails. Presence in `owned` thus means that the library
    // has the asset, while an empty set means that nothing is known to contradict a reference to
    // it. Clearing matters because the scan may record the same asset a second time.
    locator::IDSet& set = owned[std::string(id)];
    set.clear();
    json::value decoded = decode(payload, std::move(storage));
    if (decoded.is_null()) return decoded;
    // A failed read may have filled part of the set, and a partial set would wrongly condemn
    // references to the resources it lacks.
    if (!locator::CollectOwnedDocumentReferencesFromDecoded(payload, decoded, set)) {
      set.clear();
    }
    return decoded;
  };
  bool lookup_ok = true;
  if (!named.empty()) {
    auto rows = repository::AssetsForUserIDs(repo(), user_id,
                                             std::vector<std::string>(named.begin(), named.end()));
    if (rows) {
      for (const model::Asset& a : *rows) record_owned(a.id, a.payload_json);
    } else {
      // `owned` stays empty, so node and clip references stand as unknown. The flag keeps history
      // entries from being taken for references to deleted assets.
      lookup_ok = false;
    }
  }
  // Named and either unknown to the library or holding the resource.
  auto node_ref_stands = [&](const std::string& asset, const std::string& resource) {
    if (asset.empty()) return false;
    // An asset recorded with r9 and r8 does not stand for r1, whereas an id absent from `owned`
    // does.
    auto it = owned.find(asset);
    return it == owned.end() || it->second.empty() || it->second.contains(resource);
  };
  // A history entry whose asset is gone is repaired too, when the lookup
  // could tell.
  auto entry_stands = [&](const std::string& asset, const std::string& resource) {
    if (asset.empty()) return false;
    if (!lookup_ok) return true;
    auto it = owned.find(asset);
    // Unlike for nodes, absence from `owned` fails here, because a successful lookup would have
    // recorded the asset.
    return it != owned.end() && (it->second.empty() || it->second.contains(resource));
  };

  // The dry walk exists to avoid reading the whole library when all references stand. It must
  // apply the same tests as the writing walk below, or a needed repair would be missed.
  bool needed = unnamed;
  repair.ForEachMediaNode([&](json::object&, json::object& meta, bool image) {
    const std::string resource = MediaNodeResourceID(meta);
    const std::string asset = MediaTrimmedText(meta, "assetId");
    if (!resource.empty() && !asset.empty() && !node_ref_stands(asset, resource)) needed = true;
    if (!image) return;
    MediaAssetRepair::ForEachHistoryEntry(meta, [&](json::object& entry) {
      const std::string r = MediaNodeResourceID(entry);
      const std::string a = MediaTrimmedText(entry, "assetId");
      if (!r.empty() && !a.empty() && !entry_stands(a, r)) needed = true;
    });
  });
  repair.ForEachClipMedia([&](json::object& media) {
    const std::string r = MediaClipResourceID(media);
    const std::string a = MediaTrimmedText(media, "assetId");
    if (!r.empty() && !a.empty() && !node_ref_stands(a, r)) needed = true;
  });
  if (!needed) return repair.TakeChanged();

  // Only ids and payloads are read, as they stand in the statement's row:
  // the library can hold thousands.
  std::map<std::string, std::vector<std::string>, std::less<>> holders;
  // Owned sets are read only for the assets the document names, so only
  // those are recorded again; every other payload is read for its primary
  // resource alone, each in a small arena of its own, and only when its
  // bytes could name a referenced resource at all.
  unsigned char scratch[4096];
  const Status read = repository::ForEachAssetPayload(
      repo(), user_id, [&](std::string_view id, std::string_view payload) -> Status {
        // Named assets bypass the byte filter, so that their owned sets are renewed from this read
        // even when they hold none of the referenced resources.
        const bool is_named = named.contains(id);
        if (!is_named && !locator::MayReferenceAnyResourceID(payload, referenced)) return Ok();
        // The arena fills `scratch` first and takes further blocks only when a payload needs more.
        // It is declared before the storage pointer and the decoded value, so it outlives both,
        // and the buffer is free again for the next row. Only the primary id, a plain string,
        // leaves the arena.
        json::monotonic_resource arena(scratch, sizeof scratch);
        json::storage_ptr storage(&arena);
        std::string primary = PrimaryResourceOfDecoded(is_named ? record_owned(id, payload, storage)
                                                                : decode(payload, storage));
        // Two assets with primary resource r2 both end up under r2, which is how an ambiguous
        // owner shows later.
        if (!primary.empty() && referenced.contains(primary)) {
          holders[primary].emplace_back(id);
        }
        return Ok();
      });
  // An interrupted scan may have seen one of two holders, and a resource would then look uniquely
  // owned. No owner is assigned from it.
  if (!read) return repair.TakeChanged();
  // Answers empty for no holder and for several, so callers treat "unknown" and "ambiguous" the
  // same way.
  auto unique_owner = [&](const std::string& resource) -> std::string {
    auto it = holders.find(resource);
    return it != holders.end() && it->second.size() == 1 ? it->second.front() : std::string();
  };

  repair.ForEachMediaNode([&](json::object& node, json::object& meta, bool image) {
    if (image) {
      bool history_changed = false;
      // An entry whose id does not stand gets the unique owner. Without one, a stale id is
      // removed, while an entry that had none stays as it is.
      MediaAssetRepair::ForEachHistoryEntry(meta, [&](json::object& entry) {
        const std::string resource = MediaNodeResourceID(entry);
        if (resource.empty()) return;
        const std::string asset = MediaTrimmedText(entry, "assetId");
        if (entry_stands(asset, resource)) return;
        const std::string owner = unique_owner(resource);
        if (!owner.empty()) {
          if (owner != asset) {
            entry["assetId"] = owner;
            history_changed = true;
          }
        } else if (!asset.empty()) {
          entry.erase("assetId");
          history_changed = true;
        }
      });
      // Recorded once per node, however many of its entries changed.
      if (history_changed) repair.Record(node, "imageHistory");
    }
    const std::string resource = MediaNodeResourceID(meta);
    if (resource.empty()) return;
    const std::string asset = MediaTrimmedText(meta, "assetId");
    if (node_ref_stands(asset, resource)) return;
    const std::string owner = unique_owner(resource);
    // Without a unique owner the node keeps even an id that does not stand, where a history entry
    // would lose it.
    if (!owner.empty() && owner != asset) {
      meta["assetId"] = owner;
      repair.Record(node, "assetId");
    }
  });
  // The walk above may just have given a primary image its id, so roots that found nothing in the
  // first pass get a second chance.
  repair.InheritBatchRoots();
  repair.ForEachClipMedia([&](json::object& media) {
    const std::string resource = MediaClipResourceID(media);
    if (resource.empty() || node_ref_stands(MediaTrimmedText(media, "assetId"), resource)) return;
    const std::string owner = unique_owner(resource);
    // Clip edits are not recorded, because the change list describes nodes.
    if (!owner.empty()) media["assetId"] = owner;
  });
  return repair.TakeChanged();
}

}  // namespace zolvex::canvas
