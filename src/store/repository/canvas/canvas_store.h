// The store of canvases (`zadavu_projects`) and of the canvas library's
// folders (`zadavu_library_folders`): loads and lists with and without the
// document, the revision-guarded create and save of a canvas, and the
// create, rename, cover change and tombstone of folders.
//
// A stored canvas has a revision of at least 1; a create stores 1 and every
// accepted save raises it by one. Every mismatch (stale, negative, a create
// over an existing id, a save of a missing or foreign canvas) is the one
// error kErrZadavuRevisionChanged: the caller reloads. A tombstoned folder
// is final and hidden from every read but the ...IncludingDeleted load.
//
// Threading contract: as Repository. None of these opens a transaction; the
// revision and tombstone conditions of the updates are the guards, and they
// join the caller's transaction when the repository is bound to one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrZadavuRevisionChanged = Error::New("zadavu revision changed");
inline const Error kErrCanvasLibraryFolderMissing = Error::New("zadavu library folder missing");
inline const Error kErrCanvasLibraryFolderDeleted = Error::New("zadavu library folder deleted");

Result<model::ZadavuProject> ZadavuProjectForUser(const Repository& repo, std::string_view user_id,
                                                  std::string_view id);
// Without payload_json.
Result<model::ZadavuProject> ZadavuProjectMetadata(const Repository& repo, std::string_view user_id,
                                                   std::string_view id);
// 0 with kErrNotFound for a missing canvas.
Result<int64_t> ZadavuProjectRevision(const Repository& repo, std::string_view user_id,
                                      std::string_view id);
Result<std::vector<model::ZadavuProject>> ZadavuProjects(const Repository& repo,
                                                         std::string_view user_id);
// id, title, library_folder_id, revision and times only.
Result<std::vector<model::ZadavuProject>> ZadavuProjectSummaries(const Repository& repo,
                                                                 std::string_view user_id);
// The user's canvases as the list shows them, in ZadavuProjectSummaries'
// order: the listed columns, the times as stored (empty for NULL), which
// a list writes without making them instants. Every text is kept in one
// buffer, so a list of a thousand canvases is a few allocations.
class ZadavuProjectList {
 public:
  struct Span {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  struct Entry {
    Span id, title, library_folder_id, created_at, updated_at;
    int64_t revision = 0;
  };
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view Text(Span s) const { return std::string_view(texts_).substr(s.at, s.size); }

 private:
  friend Result<ZadavuProjectList> ZadavuProjectEntries(const Repository& repo,
                                                        std::string_view user_id);
  std::string texts_;
  std::vector<Entry> entries_;
};
Result<ZadavuProjectList> ZadavuProjectEntries(const Repository& repo, std::string_view user_id);
// One canvas of the list as read, its texts as stored (times empty for
// NULL); valid only while the call it is handed to runs.
struct ZadavuProjectListRow {
  std::string_view id, title, library_folder_id, created_at, updated_at;
  int64_t revision = 0;
};
// The same canvases in the same order written straight into `out`, each by
// `write` and `separator` between two: no row is kept. Canvases of one
// update time are written as they come and their texts put back in row
// order once the run ends. The first error of `write` stops the list.
Status AppendZadavuProjectList(
    const Repository& repo, std::string_view user_id, std::string& out, char separator,
    const std::function<Status(std::string& out, const ZadavuProjectListRow& row)>& write);
Result<std::vector<model::ZadavuProject>> AllZadavuProjects(const Repository& repo);
Result<std::vector<model::ZadavuProject>> ZadavuProjectsInLibraryFolder(const Repository& repo,
                                                                        std::string_view user_id,
                                                                        std::string_view folder_id);

// One page of the user's canvases with their documents, for the canvas
// library. `project_filter`: "independent" keeps canvases without a project,
// "" or "all" keeps every canvas, any other text exactly that project id.
// `search` (trimmed, lower-cased) must occur in the lower-cased title, taken
// literally ("%" and "_" are no wildcards). `sort`: "name" (title, id),
// "nodes" (entries of the document's top-level "nodes" array, most first,
// then id) or anything else (newest update first, then id). `page` counts
// from 1. Each row of the page is handed to `visit` in order, in one
// record that the next row overwrites; the answer counts every match.
using CanvasRowVisitor = std::function<Status(const model::ZadavuProject&)>;
Result<int64_t> UserZadavuProjectsPage(const Repository& repo, std::string_view user_id,
                                       int64_t page, int64_t page_size,
                                       std::string_view project_filter, std::string_view search,
                                       std::string_view sort, const CanvasRowVisitor& visit);
// The same page's rows without their documents (payload_json empty), read
// in one statement; `rows` holds them in order.
Result<int64_t> UserZadavuProjectsPageRows(const Repository& repo, std::string_view user_id,
                                           int64_t page, int64_t page_size,
                                           std::string_view project_filter, std::string_view search,
                                           std::string_view sort,
                                           std::vector<model::ZadavuProject>& rows);

// Revision 0 creates (stored as 1), a positive revision R saves when the
// row holds R (stored as R + 1); on success the record holds the stored
// revision, on any failure it is unchanged.
Status UpsertZadavuProject(const Repository& repo, model::ZadavuProject& canvas);

Result<std::vector<model::ZadavuLibraryFolder>> ZadavuLibraryFolders(const Repository& repo,
                                                                     std::string_view user_id);
Result<model::ZadavuLibraryFolder> ZadavuLibraryFolderForUser(const Repository& repo,
                                                              std::string_view user_id,
                                                              std::string_view id);
Result<model::ZadavuLibraryFolder> ZadavuLibraryFolderIncludingDeleted(const Repository& repo,
                                                                       std::string_view user_id,
                                                                       std::string_view id);
// Creates the folder, or renames it and changes its cover (the record then
// gets the stored creation time).
Status UpsertZadavuLibraryFolder(const Repository& repo, model::ZadavuLibraryFolder& folder);
// Tombstoning twice succeeds; a folder that never existed is kErrNotFound.
Status TombstoneZadavuLibraryFolder(const Repository& repo, std::string_view user_id,
                                    std::string_view id, TimePoint at);
// Succeeds for an empty folder id or a file without the folders table;
// otherwise the live folder of the user must exist.
Status RequireLiveZadavuLibraryFolder(const Repository& repo, std::string_view user_id,
                                      std::string_view folder_id);

}  // namespace zolvex::repository
