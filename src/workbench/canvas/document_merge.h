// Merging writes for callers that hold only part of a canvas document: the
// commit lays a document over the stored one key by key, the patch applies
// lists of node, edge and chat session changes and top-level fields to the
// current version so that what others saved since the caller's base
// revision survives. Outputs and uploads that finished on the server while
// the caller still showed them pending are kept.
//
// The functions here are pure building blocks over decoded documents; the
// reads and the save are the canvas Service's (service.h).
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::canvas {

struct DocumentPatch {
  int64_t base_revision = 0;
  boost::json::array upsert_nodes;
  std::vector<std::string> delete_node_ids;
  boost::json::array upsert_connections;
  std::vector<std::string> delete_connection_ids;
  boost::json::array upsert_chat_sessions;
  std::vector<std::string> delete_chat_session_ids;
  boost::json::object fields;  // a null value removes the key
  // Each changed entry or value as the caller last saw it, by id or key.
  boost::json::object expected_nodes;
  boost::json::object expected_connections;
  boost::json::object expected_chat_sessions;
  boost::json::object expected_fields;
  bool force_history_snapshot = false;
};

// The metadata key groups the node merge moves between versions.
const std::vector<std::string_view>& CanvasOutputKeys();
const std::vector<std::string_view>& CanvasUploadKeys();
const std::vector<std::string_view>& CanvasFailureKeys();

// The node or its metadata names stored media: a non-blank "storageKey",
// "assetId" or "resourceId", or a "content", "url" or "dataUrl" that is a
// link ("http:", "https:", "data:", "blob:", "resource:", "/api/resources/").
bool NodeHasMedia(const boost::json::object& node);
bool NodeHasBoundOutput(const boost::json::object& node);
bool NodeUploadOverlayFlag(const boost::json::object& metadata);
bool NodeHasSettledUpload(const boost::json::object& node);

struct MergedNode {
  boost::json::object node;
  bool preserved = false;  // server output or upload data kept
};
// The caller's node, with the server's finished task output or settled
// upload kept when the caller still showed it pending.
MergedNode MergePatchedNode(const boost::json::object& server, const boost::json::object& caller);

// Without "createdAt"/"updatedAt" and the restoring placeholder error.
boost::json::object StripNodeBookkeeping(const boost::json::object& node);
bool SameNormalizedNode(const boost::json::object& a, const boost::json::object& b);
// Empty values (absent, null, {}, [], "") are all the same; otherwise deep
// equality. Null pointers are absent values.
bool SamePatchValue(const boost::json::value* a, const boost::json::value* b);
// Every top-level key but the bookkeeping ones has the same patch value.
bool SameEffectiveZadavuDoc(const boost::json::object& a, const boost::json::object& b);
// Trimmed, non-blank ids.
std::set<std::string> ToIDSet(const std::vector<std::string>& ids);

struct MergedEntities {
  boost::json::array list;
  bool overlap = false;  // the caller's change met a change it had not seen
};
// Merges upserts into a list of entries with ids (edges, chat sessions);
// entries the drop test names are removed.
MergedEntities MergeEntitySliceWithOverlap(
    const boost::json::value* current, const boost::json::array& upserts,
    const boost::json::object& expected, bool server_advanced,
    const std::function<bool(const boost::json::object&)>& drop);

// The overlay of a commit over the current document (both JSON texts),
// with "id" and "revision" set; keys ascending.
Result<std::string> MergeZadavuDocumentOverlay(std::string_view current, std::string_view overlay,
                                               std::string_view zadavu_id, int64_t revision);
// The same with the overlay decoded, for one whose writing reads back as
// itself (OverlayReadsBackAsItself): the text it stands for is not written
// and parsed again.
Result<std::string> MergeZadavuDocumentOverlayObject(std::string_view current,
                                                     const boost::json::object& overlay,
                                                     std::string_view zadavu_id, int64_t revision);
// Whether a parse of the document's writing gives the document back, as far
// as a writing of it shows: every key valid UTF-8 (the writer mends the
// others, and two keys mended alike read back as one), no negative zero
// (written "-0", which reads back as the integer 0), and inside the
// parser's depth limit.
bool OverlayReadsBackAsItself(const boost::json::object& doc);

}  // namespace zolvex::canvas
