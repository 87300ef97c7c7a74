#include "store/repository/resources/asset_library.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::repository {
namespace {

// The document's values are read from the library's key columns, which
// the triggers of the assets table keep (model::AssetLibraryKeyColumns).
constexpr std::string_view kGenerated = "library_generated = 1";
constexpr std::string_view kPersonal = "(library_generated = 0 OR library_kept = 1)";
constexpr std::string_view kFavorite = "library_favorite = 1";
constexpr std::string_view kProjectGroup = "library_project_group";

// How the substring index finds the assets whose search text holds a
// text: a statement whose one column, `id`, is the rowid of each, without
// repeats, and its arguments.
struct IndexLookup {
  std::string sql;
  std::vector<sqldb::Value> args;
};

class Where {
 public:
  explicit Where(std::string_view user_id) {
    sql_ = "WHERE user_id = ? AND kind <> 'entity'";
    args_.emplace_back(user_id);
  }
  void Add(std::string_view cond) {
    sql_ += " AND ";
    sql_ += cond;
  }
  void Add(std::string_view cond, sqldb::Value v) {
    Add(cond);
    args_.push_back(std::move(v));
  }
  void Bind(sqldb::Value v) { args_.push_back(std::move(v)); }
  const std::string& sql() const { return sql_; }
  std::vector<sqldb::Value>& args() { return args_; }
  // Set when the conditions search the key column row by row.
  void MarkColumnSearch() { column_search_ = true; }
  bool column_search() const { return column_search_; }
  // Set when the conditions name the rows the substring index found.
  void MarkIndexSearch() { index_search_ = true; }
  bool index_search() const { return index_search_; }
  // Set when the substring index can tell the search's matches exactly
  // but holds too many of them to read their rows: how it was asked and
  // the column's pattern.
  void MarkBroadIndexSearch(IndexLookup lookup, std::string pattern) {
    broad_lookup_ = std::move(lookup);
    broad_pattern_ = std::move(pattern);
  }
  const std::optional<IndexLookup>& broad_lookup() const { return broad_lookup_; }
  const std::string& broad_pattern() const { return broad_pattern_; }

 private:
  std::string sql_;
  bool column_search_ = false;
  bool index_search_ = false;
  std::optional<IndexLookup> broad_lookup_;
  std::string broad_pattern_;
  std::vector<sqldb::Value> args_;
};

void AddStatus(Where& w, std::string_view raw) {
  std::string status = Trim(raw);
  if (status.empty()) return;
  if (status == "active") {
    w.Add("status <> 'archived'");
  } else if (status == "archived") {
    w.Add("status = 'archived'");
  } else {
    w.Add("status = ?", status);
  }
}

void AddPersonal(Where& w) { w.Add(kPersonal); }

// The search over the document itself, for a text the key column cannot
// answer: lower(title) or a searched value or a tag LIKE the pattern.
void AddDocumentSearch(Where& w, const std::string& pattern) {
  std::string cond =
      "(lower(title) LIKE ? ESCAPE '\\' OR (CASE WHEN json_valid(payload_json) THEN (";
  w.Bind(pattern);
  for (std::string_view path : model::AssetSearchPaths()) {
    cond += "lower(COALESCE(CAST(json_extract(payload_json, '";
    cond += path;
    cond += "') AS TEXT), '')) LIKE ? ESCAPE '\\' OR ";
    w.Bind(pattern);
  }
  cond +=
      "(CASE WHEN json_type(payload_json, '$.tags') = 'array' THEN EXISTS (SELECT 1 FROM "
      "json_each(payload_json, '$.tags') AS tag WHERE lower(COALESCE(CAST(tag.value AS TEXT), "
      "'')) LIKE ? ESCAPE '\\') ELSE 0 END)) ELSE 0 END))";
  w.Bind(pattern);
  w.Add(cond);
}

// The text as an FTS5 phrase: one string, its quotes doubled.
std::string SearchPhrase(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

// The lookup for `text`, or nullopt when the index cannot find it: a
// text of one character begins no trigram of its own; a text that is not
// UTF-8 might be read otherwise by the tokenizer than by LIKE. Three
// characters or more are a phrase of trigrams; two are the trigrams that
// start with them, a range of the index's terms (every entry ends in a
// mark, so each pair of its text starts one).
std::optional<IndexLookup> IndexLookupOf(std::string_view text) {
  if (!IsValidUtf8(text)) return std::nullopt;
  const size_t runes = RuneCount(text);
  if (runes >= static_cast<size_t>(model::kAssetLibrarySearchMinChars)) {
    const std::string table(model::kAssetLibrarySearchTable);
    return IndexLookup{"SELECT rowid AS id FROM " + table + " WHERE " + table + " MATCH ?",
                       {sqldb::Value(SearchPhrase(text))}};
  }
  if (runes != static_cast<size_t>(model::kAssetLibrarySearchPairChars)) return std::nullopt;
  // The terms that start with the text's bytes sort from the text itself
  // to just before the text with its last byte one higher (a UTF-8 text
  // ends in a byte below 0xC0, so that byte stays below 0xC1).
  std::string past(text);
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  return IndexLookup{"SELECT DISTINCT doc AS id FROM " +
                         std::string(model::kAssetLibrarySearchTermsTable) +
                         " WHERE term >= ? AND term < ?",
                     {sqldb::Value(std::string(text)), sqldb::Value(std::move(past))}};
}

// The rowids of the assets whose search text the substring index finds for
// `lookup`, or nullopt past the matches whose rows are worth fetching one
// by one. With another condition beside the search its total is the search
// column's count, a test of every asset's text in the search index, so the
// rows serve up to kAssetSearchIndexHitShare of the library. A search
// alone (`alone`) has its total from the index's matches, however many, so
// past kAssetSearchIndexMinHits its page is cheaper found by the column in
// change order, which reaches a page of matches about as soon as a page
// over their share, than by fetching the row of every match.
Result<std::optional<std::vector<int64_t>>> IndexedSearchRows(const Repository& repo,
                                                              const IndexLookup& lookup,
                                                              bool alone) {
  int64_t limit = kAssetSearchIndexMinHits;
  if (!alone) {
    // The last rowid is one step down the table, and the table's size bound.
    ZX_ASSIGN_OR_RETURN(auto last, repo.conn().QueryValue("SELECT max(rowid) FROM assets"));
    const int64_t rows = last ? last->AsInt() : 0;
    limit = std::max(limit, rows / kAssetSearchIndexHitShare);
  }
  std::vector<int64_t> hits;
  std::vector<sqldb::Value> args = lookup.args;
  args.emplace_back(limit + 1);
  ZX_RETURN_IF_ERROR(repo.conn().Query(lookup.sql + " LIMIT ?", std::span<const sqldb::Value>(args),
                                       [&](const sqldb::Stmt& st) -> Status {
                                         hits.push_back(st.Int64(0));
                                         return Ok();
                                       }));
  if (static_cast<int64_t>(hits.size()) > limit) return std::nullopt;
  return hits;
}

// Whether the filter is a search and nothing else: the base set and the
// search's text are then all its total depends on.
bool IsSearchAlone(const UserAssetPageFilter& f) {
  return !Trim(f.query).empty() && Trim(f.kind).empty() && Trim(f.category).empty() &&
         !f.folder_id && !f.uncategorized && Trim(f.status).empty() && !f.favorite && !f.recent &&
         Trim(f.project).empty() && Trim(f.project_id).empty() && !f.generated && !f.personal;
}

std::string RowidList(const std::vector<int64_t>& rowids) {
  std::string out = "[";
  for (size_t i = 0; i < rowids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(rowids[i]);
  }
  out += ']';
  return out;
}

Status AddSearch(const Repository& repo, Where& w, std::string_view raw, bool alone) {
  std::string text = ToLowerAscii(Trim(raw));
  if (text.empty()) return Ok();
  std::string pattern = ContainsLikePattern(text);
  // The searched values are joined by the separator in one column, so a
  // text without it (and without a NUL, where LIKE stops reading the
  // pattern) matches the column exactly where it matches one of them.
  if (text.find(model::kAssetSearchSeparator) != std::string::npos ||
      text.find('\0') != std::string::npos) {
    AddDocumentSearch(w, pattern);
    return Ok();
  }
  // The column's LIKE decides which rows a page lists; the index only
  // narrows the rows it is tested on, so what it finds can never add one.
  w.Add("library_search_text LIKE ? ESCAPE '\\'", pattern);
  std::optional<IndexLookup> lookup = IndexLookupOf(text);
  if (!lookup) {
    w.MarkColumnSearch();
    return Ok();
  }
  ZX_ASSIGN_OR_RETURN(auto hits, IndexedSearchRows(repo, *lookup, alone));
  if (!hits) {
    w.MarkColumnSearch();
    w.MarkBroadIndexSearch(std::move(*lookup), std::move(pattern));
    return Ok();
  }
  w.Add("rowid IN (SELECT value FROM json_each(?))", RowidList(*hits));
  w.MarkIndexSearch();
  return Ok();
}

// The index a count reads: SQLite would take the narrower search index for
// a count that names none of the counts' columns, and a search in change
// order through the older index reads every row it tests. The rows the
// substring index found are read by their rowids alone.
std::string CountFrom(const Where& w) {
  if (w.index_search()) return "FROM assets NOT INDEXED ";
  return std::string("FROM assets INDEXED BY ") +
         std::string(w.column_search() ? model::kAssetLibrarySearchIndex
                                       : model::kAssetLibraryCountsIndex) +
         " ";
}

// The filter conditions in their fixed order after the base set.
Status AddFilter(const Repository& repo, Where& w, bool search, const UserAssetPageFilter& f) {
  if (std::string kind = Trim(f.kind); !kind.empty()) w.Add("kind = ?", kind);
  if (std::string category = Trim(f.category); !category.empty()) {
    w.Add("category = ?", category);
  }
  if (f.uncategorized) {
    w.Add("folder_id = ''");
  } else if (f.folder_id) {
    w.Add("folder_id = ?", Trim(*f.folder_id));
  }
  AddStatus(w, f.status);
  if (search) ZX_RETURN_IF_ERROR(AddSearch(repo, w, f.query, IsSearchAlone(f)));
  if (f.favorite) w.Add(kFavorite);
  if (f.recent) {
    w.Add("updated_at >= ?", repo.Now() - std::chrono::hours(720));
  }
  if (std::string project = Trim(f.project); !project.empty()) {
    w.Add(std::string(kProjectGroup) + " = ?", project);
  }
  if (std::string project_id = Trim(f.project_id); !project_id.empty()) {
    w.Add(
        "EXISTS (SELECT 1 FROM project_asset_links AS link WHERE link.asset_id = assets.id AND "
        "link.project_id = ?)",
        project_id);
  }
  if (f.generated) w.Add(kGenerated);
  if (f.personal) AddPersonal(w);
  return Ok();
}

Result<int64_t> CountWhere(const Repository& repo, Where& w) {
  ZX_ASSIGN_OR_RETURN(auto v, repo.conn().QueryValue("SELECT COUNT(*) " + CountFrom(w) + w.sql(),
                                                     std::span<const sqldb::Value>(w.args())));
  return v ? v->AsInt() : 0;
}

Result<std::vector<UserAssetFacetRow>> GroupWhere(const Repository& repo, Where& w,
                                                  std::string_view key) {
  std::string k(key);
  std::string sql =
      "SELECT " + k + " AS key, COUNT(*) AS count " + CountFrom(w) + w.sql() + " GROUP BY " + k;
  std::vector<UserAssetFacetRow> out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(sql, std::span<const sqldb::Value>(w.args()),
                                       [&](const sqldb::Stmt& st) -> Status {
                                         out.push_back({std::string(st.Text(0)), st.Int64(1)});
                                         return Ok();
                                       }));
  return out;
}

// The total of a search alone whose matches the substring index holds too
// many of to read their rows: the index's matches that are assets of the
// user, each found by one step down the user's index (whose entries end in
// the rowid) rather than in its row, less the user's entity cards and rows
// without a kind among them, which are few and tested by the column. For a
// text the index can serve it finds exactly what the column's LIKE finds
// (model::kAssetLibrarySearchTable), so this is the column's count, and an
// entry whose asset is gone counts nothing.
Result<int64_t> BroadSearchTotal(const Repository& repo, std::string_view user_id, const Where& w) {
  const IndexLookup& lookup = *w.broad_lookup();
  std::vector<sqldb::Value> args = lookup.args;
  args.emplace_back(std::string(user_id));
  ZX_ASSIGN_OR_RETURN(
      auto held, repo.conn().QueryValue("SELECT COUNT(*) FROM (" + lookup.sql +
                                            ") AS s CROSS JOIN assets AS a INDEXED BY "
                                            "idx_assets_user_id WHERE a.user_id = ? AND a.rowid "
                                            "= s.id",
                                        std::span<const sqldb::Value>(args)));
  ZX_ASSIGN_OR_RETURN(
      auto cards,
      repo.conn().QueryValue(
          "SELECT COUNT(*) FROM assets WHERE +user_id = ? AND (kind = 'entity' OR kind IS NULL) "
          "AND library_search_text LIKE ? ESCAPE '\\'",
          {sqldb::Value(std::string(user_id)), sqldb::Value(w.broad_pattern())}));
  return (held ? held->AsInt() : 0) - (cards ? cards->AsInt() : 0);
}

std::string AssetColumns() {
  std::string cols;
  for (const sqldb::Column& c : model::Asset::Table().columns()) {
    if (!cols.empty()) cols += ", ";
    cols += c.name;
  }
  return cols;
}

}  // namespace

Result<UserAssetPage> UserAssetsPage(const Repository& repo, std::string_view user_id, int page,
                                     int page_size, const UserAssetPageFilter& filter,
                                     bool count_total) {
  Where w(user_id);
  ZX_RETURN_IF_ERROR(AddFilter(repo, w, /*search=*/true, filter));
  UserAssetPage out;
  std::vector<sqldb::Value> args = w.args();
  args.emplace_back(static_cast<int64_t>(page_size));
  args.emplace_back((static_cast<int64_t>(page) - 1) * static_cast<int64_t>(page_size));
  if (w.index_search()) {
    // The matches found by the index are few: one pass over their rows
    // gives the page's rowids in order with the count of all of them, and
    // only the page's rows are read whole.
    std::vector<int64_t> rowids;
    std::optional<int64_t> total;
    ZX_RETURN_IF_ERROR(repo.conn().Query(
        "SELECT rowid, COUNT(*) OVER () " + CountFrom(w) + w.sql() +
            " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?",
        std::span<const sqldb::Value>(args), [&](const sqldb::Stmt& st) -> Status {
          rowids.push_back(st.Int64(0));
          total = st.Int64(1);
          return Ok();
        }));
    // A page past the last match has no row to carry the count.
    if (count_total && !total) {
      ZX_ASSIGN_OR_RETURN(total, CountWhere(repo, w));
    }
    if (count_total) out.total = *total;
    if (rowids.empty()) return out;
    const std::vector<sqldb::Value> page_rows{sqldb::Value(RowidList(rowids))};
    ZX_ASSIGN_OR_RETURN(out.assets,
                        QueryRecords<model::Asset>(
                            repo,
                            "SELECT " + AssetColumns() +
                                " FROM assets WHERE rowid IN (SELECT value FROM json_each(?)) "
                                "ORDER BY updated_at DESC, id DESC",
                            page_rows));
    return out;
  }
  if (count_total && w.broad_lookup() && IsSearchAlone(filter)) {
    ZX_ASSIGN_OR_RETURN(out.total, BroadSearchTotal(repo, user_id, w));
  } else if (count_total) {
    ZX_ASSIGN_OR_RETURN(out.total, CountWhere(repo, w));
  }
  ZX_ASSIGN_OR_RETURN(
      out.assets, QueryRecords<model::Asset>(
                      repo,
                      "SELECT " + AssetColumns() + " FROM assets " +
                          (w.column_search()
                               ? "INDEXED BY " + std::string(model::kAssetLibrarySearchIndex) + " "
                               : std::string()) +
                          w.sql() + " ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?",
                      args));
  return out;
}

bool UserAssetTotalIsKindCountSum(const UserAssetPageFilter& f) {
  return Trim(f.kind).empty() && Trim(f.category).empty() && !f.folder_id && !f.uncategorized &&
         Trim(f.query).empty() && !f.favorite && !f.recent && Trim(f.project).empty() &&
         Trim(f.project_id).empty() && !f.generated;
}

Result<UserAssetFacetLists> UserAssetFacets(const Repository& repo, std::string_view user_id,
                                            std::string_view status, std::optional<bool> personal) {
  Where w(user_id);
  AddStatus(w, status);
  if (personal.value_or(false)) AddPersonal(w);
  UserAssetFacetLists out;
  ZX_ASSIGN_OR_RETURN(out.kinds, GroupWhere(repo, w, "kind"));
  ZX_ASSIGN_OR_RETURN(out.categories, GroupWhere(repo, w, "category"));
  ZX_ASSIGN_OR_RETURN(out.folders, GroupWhere(repo, w, "folder_id"));
  return out;
}

Result<UserAssetQuickCounts> UserAssetQuickFilterCounts(const Repository& repo,
                                                        std::string_view user_id,
                                                        std::optional<bool> personal) {
  UserAssetPageFilter f;
  f.status = "active";
  f.personal = personal.value_or(false);
  UserAssetQuickCounts out;
  {
    UserAssetPageFilter fav = f;
    fav.favorite = true;
    Where w(user_id);
    ZX_RETURN_IF_ERROR(AddFilter(repo, w, /*search=*/false, fav));
    ZX_ASSIGN_OR_RETURN(out.favorites, CountWhere(repo, w));
  }
  {
    UserAssetPageFilter recent = f;
    recent.recent = true;
    Where w(user_id);
    ZX_RETURN_IF_ERROR(AddFilter(repo, w, /*search=*/false, recent));
    ZX_ASSIGN_OR_RETURN(out.recent, CountWhere(repo, w));
  }
  return out;
}

Result<std::vector<UserAssetFacetRow>> UserAssetProjectCounts(const Repository& repo,
                                                              std::string_view user_id,
                                                              std::optional<bool> personal) {
  Where w(user_id);
  AddStatus(w, "active");
  if (personal.value_or(false)) AddPersonal(w);
  return GroupWhere(repo, w, kProjectGroup);
}

Result<UserAssetGenerated> UserAssetGeneratedCounts(const Repository& repo,
                                                    std::string_view user_id) {
  Where w(user_id);
  AddStatus(w, "active");
  w.Add(kGenerated);
  UserAssetGenerated out;
  ZX_ASSIGN_OR_RETURN(out.total, CountWhere(repo, w));
  ZX_ASSIGN_OR_RETURN(out.kinds, GroupWhere(repo, w, "kind"));
  return out;
}

namespace {

// The facets' status rule (AddStatus) as a column: 1 where the row passes.
std::string StatusColumn(std::string_view raw, std::vector<sqldb::Value>& args) {
  std::string status = Trim(raw);
  if (status.empty()) return "1";
  if (status == "active") return "status <> 'archived'";
  if (status == "archived") return "status = 'archived'";
  args.emplace_back(status);
  return "status = ?";
}

std::vector<UserAssetFacetRow> FacetRows(
    const std::map<std::string, int64_t, std::less<>>& counts) {
  std::vector<UserAssetFacetRow> out;
  out.reserve(counts.size());
  for (const auto& [key, count] : counts) out.push_back({key, count});
  return out;
}

}  // namespace

Result<UserAssetSideCountLists> UserAssetSideCounts(const Repository& repo,
                                                    std::string_view user_id,
                                                    std::string_view status,
                                                    std::optional<bool> personal) {
  // The facet totals hold one row per facet, key, status and side of the
  // personal rule (model::AssetLibraryFacet); the status rules are columns
  // of each row, and the rows of one key are summed here. A condition that
  // is NULL for a row reads as 0, as it fails a WHERE clause: a status the
  // asset does not have is NULL again here. Without a status rule the
  // kinds, categories and folders come from their totals over every
  // status, so a page reads about one row for each count it shows; only
  // the facets it shows are read, through the index that holds them whole.
  const bool any_status = Trim(status).empty();
  const std::string_view kind_facet =
      any_status ? model::kAssetFacetAnyStatusKind : model::kAssetFacetKind;
  const std::string_view category_facet =
      any_status ? model::kAssetFacetAnyStatusCategory : model::kAssetFacetCategory;
  const std::string_view folder_facet =
      any_status ? model::kAssetFacetAnyStatusFolder : model::kAssetFacetFolder;
  std::vector<sqldb::Value> args;
  std::string sql = "SELECT facet, key, " + StatusColumn(status, args) +
                    ", status <> 'archived', personal, asset_count FROM (SELECT facet, key, CASE "
                    "WHEN status_known THEN status END AS status, personal, asset_count FROM "
                    "asset_library_facets INDEXED BY " +
                    std::string(model::kAssetLibraryFacetsReadIndex) +
                    " WHERE user_id = ? AND facet IN (?, ?, ?, ?, ?, ?))";
  args.emplace_back(user_id);
  for (std::string_view facet :
       {kind_facet, category_facet, folder_facet, model::kAssetFacetProject,
        model::kAssetFacetFavorite, model::kAssetFacetGenerated}) {
    args.emplace_back(std::string(facet));
  }
  const bool only_personal = personal.value_or(false);
  // A key already counted is found by its text, without a copy.
  using Counts = std::map<std::string, int64_t, std::less<>>;
  Counts kinds, categories, folders, projects, generated_kinds;
  auto add = [](Counts& counts, std::string_view key, int64_t n) {
    auto at = counts.find(key);
    if (at == counts.end()) at = counts.emplace(std::string(key), 0).first;
    at->second += n;
  };
  UserAssetSideCountLists out;
  ZX_RETURN_IF_ERROR(repo.conn().Query(
      sql, std::span<const sqldb::Value>(args), [&](const sqldb::Stmt& st) -> Status {
        const std::string_view facet = st.Text(0);
        const std::string_view key = st.Text(1);
        const bool passes = st.Int64(2) != 0;
        const bool active = st.Int64(3) != 0;
        const bool in_personal = !only_personal || st.Int64(4) != 0;
        const int64_t n = st.Int64(5);
        if (facet == kind_facet) {
          if (passes && in_personal) add(kinds, key, n);
        } else if (facet == category_facet) {
          if (passes && in_personal) add(categories, key, n);
        } else if (facet == folder_facet) {
          if (passes && in_personal) add(folders, key, n);
        } else if (facet == model::kAssetFacetProject) {
          if (active && in_personal) add(projects, key, n);
        } else if (facet == model::kAssetFacetFavorite) {
          if (active && in_personal) out.quick.favorites += n;
        } else if (facet == model::kAssetFacetGenerated) {
          if (active) {
            out.generated.total += n;
            add(generated_kinds, key, n);
          }
        }
        return Ok();
      }));
  // The recent count moves with the clock, so it is counted, from the
  // recent index's entries of the last 30 days alone.
  {
    Where w(user_id);
    AddStatus(w, "active");
    if (only_personal) AddPersonal(w);
    w.Add("updated_at >= ?", repo.Now() - std::chrono::hours(720));
    ZX_ASSIGN_OR_RETURN(
        auto v,
        repo.conn().QueryValue("SELECT COUNT(*) FROM assets INDEXED BY " +
                                   std::string(model::kAssetLibraryRecentIndex) + " " + w.sql(),
                               std::span<const sqldb::Value>(w.args())));
    out.quick.recent = v ? v->AsInt() : 0;
  }
  out.facets.kinds = FacetRows(kinds);
  out.facets.categories = FacetRows(categories);
  out.facets.folders = FacetRows(folders);
  out.projects = FacetRows(projects);
  out.generated.kinds = FacetRows(generated_kinds);
  return out;
}

}  // namespace zolvex::repository
