// The canvas library page: one card per canvas with its node count, the
// previews of its image and video nodes and the storage keys of media kept
// outside the workspace's resource store. A stored document is read by one
// streaming pass that keeps, of each node, only the members its preview
// shows; every other member (chat histories among them) is skipped token
// by token while storage keys are watched for.
//
// All functions are pure and safe from any thread, and so is the cache of
// summaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::canvas {

// What a card takes from a stored document.
struct ParsedCanvasSummary {
  std::string workspace_project_id;           // trimmed
  std::string zadavu_title;                   // trimmed
  int64_t node_count = 0;                     // every entry of "nodes", objects or not
  std::vector<std::string> preview_nodes;     // compact JSON objects
  std::vector<std::string> local_media_keys;  // ascending, unique
};

struct ZadavuLibrarySummary {
  std::string id;
  std::string project_id;
  std::string folder_id;
  std::string title;
  int64_t revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  // What the card shows of the document, shared with the summaries kept
  // for later pages; none shows as a document without nodes.
  std::shared_ptr<const ParsedCanvasSummary> document;

  const ParsedCanvasSummary& shown() const;
};

struct ZadavuLibraryPage {
  std::vector<ZadavuLibrarySummary> projects;
  int64_t page = 0;
  int64_t page_size = 0;
  int64_t total = 0;
  bool has_more = false;
};

std::string CanvasLibrarySummaryJson(const ZadavuLibrarySummary& s);
std::string CanvasLibraryPageJson(const ZadavuLibraryPage& page);
// The same page with every object's members in sorted order, as a value
// written by the answer envelope would have them.
std::string CanvasLibraryPageSortedJson(const ZadavuLibraryPage& page);

// JSON null gives an empty result. Fails for text that is not JSON, for a
// top level that is no object ("zadavu payload must be a JSON object") and
// for a "nodes" that is neither an array nor null.
Result<ParsedCanvasSummary> ParseZadavuSummaryPayload(std::string_view text);

// The stored row a card's summary was read from. Every save of a canvas
// writes a new revision and update time, and a canvas made again under the
// id of a deleted one has a creation time of its own, so a summary kept
// under its row is the summary of the document that row holds.
struct CanvasSummaryKey {
  std::string user_id;
  std::string id;
  int64_t revision = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
};

// Summaries of the canvases the library pages showed last, for the pages
// read again: a page of large canvases otherwise reads each of their
// documents through on every read. Bounded in bytes (the summaries' texts
// and their keys); the least recently shown go first, and a summary larger
// than the bound is not kept. Safe from any thread.
class CanvasSummaryCache {
 public:
  explicit CanvasSummaryCache(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The summary kept for exactly this row, or none.
  std::shared_ptr<const ParsedCanvasSummary> Find(const CanvasSummaryKey& key);
  // Keeps `summary` for the row, in place of any kept for an earlier row of
  // the canvas.
  void Keep(const CanvasSummaryKey& key, std::shared_ptr<const ParsedCanvasSummary> summary);

  size_t bytes() const;
  size_t size() const;

 private:
  struct Entry {
    CanvasSummaryKey key;
    std::shared_ptr<const ParsedCanvasSummary> summary;
    size_t bytes = 0;
    std::list<std::string>::iterator recent;
  };
  void DropLocked(std::unordered_map<std::string, Entry>::iterator it);

  const size_t max_bytes_;
  mutable std::mutex mu_;
  size_t bytes_ = 0;
  std::list<std::string> recent_;  // canvases, the most recently shown first
  std::unordered_map<std::string, Entry> entries_;
};

// Whether a preview locator may be shown: at most 2,048 bytes, beginning
// with "https://", "http://", "/api/" or "/resources/".
bool SafeZadavuPreviewURL(std::string_view text);

}  // namespace zolvex::canvas
