// A workspace after a year of use, for the benchmarks that read one: the
// library's assets of the three media kinds with their versions, output
// representations, stored files and video posters; the tasks that made
// them over every state and type, with their results and log lines; the
// canvases, a few of them large, with a year of history snapshots; and the
// short-drama projects with chapters, shots, their revisions, asset
// references and artifacts, and the canvases bound to them.
//
// The rows go in through the record layer (the stores' records and
// `repository::Create`) in one transaction on a migrated workspace
// database, so a workspace of the full size is built in seconds. No file
// of the resources is written: the rows name objects a read never opens.
// For benchmarks only.
#pragma once

#include <cstdint>
#include <string>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::bench {

struct LargeWorkspaceShape {
  int assets = 100000;
  int tasks = 50000;
  int canvases = 1000;
  int large_canvases = 10;
  int large_canvas_nodes = 2000;
  int projects = 200;
  // The first `large_projects` projects have `large_chapters` chapters of
  // `large_chapter_shots` shots (the very first chapter `first_chapter_shots`);
  // the rest `chapters` of `chapter_shots`.
  int large_projects = 5;
  int large_chapters = 12;
  int large_chapter_shots = 60;
  int first_chapter_shots = 200;
  int chapters = 4;
  int chapter_shots = 10;
  // Assets linked to each project, and references of each shot to them.
  int project_assets = 100;
  int shot_references = 3;
  // History snapshots of each canvas, spread over the last year.
  int snapshots_per_canvas = 12;
  int asset_folders = 20;
};

// What a benchmark needs to find its way in what was built.
struct LargeWorkspaceFacts {
  std::string user_id;
  std::string project_id;  // a large project
  std::string unit_id;     // its first chapter
  int unit_shots = 0;
  int unit_references = 0;
  std::string large_canvas_id;
  std::string search_word;  // in the titles of about 1 % of the assets
  int64_t search_hits = 0;
  int64_t rows = 0;           // rows written
  int64_t payload_bytes = 0;  // bytes of JSON documents written
};

// Fills the workspace of `user_id` (the id of its workspace row) on `repo`
// in one transaction. The times run back a year from the repository's now.
Result<LargeWorkspaceFacts> BuildLargeWorkspace(const repository::Repository& repo,
                                                std::string_view user_id,
                                                const LargeWorkspaceShape& shape = {});

// A second shape of library: `assets` assets of the three media kinds
// with titles of 120-220 characters mixing Chinese, Latin words and
// digits, in `folders` folders (one asset in ten in none), their documents
// holding the title, the folder, a source and a project; written oldest
// first as inserts into the assets table, whose triggers fill the library
// keys, the facet totals and the search index. Three texts are put into
// the titles: a word into 1 % of them, two characters into one in twelve
// and a broad text into a third; no other part of a title holds them.
struct FolderLibraryShape {
  int assets = 100000;
  int folders = 3000;
};

struct FolderLibraryFacts {
  std::string user_id;
  std::string word = "foxglove";
  std::string two_chars = "雨夜";
  std::string broad = "生成图片";
  int64_t assets = 0;
  int64_t payload_bytes = 0;
};

// Fills the library of `user_id` on `repo` in one transaction.
Result<FolderLibraryFacts> BuildFolderLibrary(const repository::Repository& repo,
                                              std::string_view user_id,
                                              const FolderLibraryShape& shape = {});

// The id of the first workspace row of the data folder `data` (made by the
// program's first open); empty when it has none.
std::string WorkspaceIdOf(const std::string& data);

}  // namespace zolvex::bench
