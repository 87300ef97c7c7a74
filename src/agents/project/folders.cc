// Project asset folders: the rules that keep the tree sound (short names
// unique among siblings regardless of case, no move under itself, at most
// 8 levels, fixed style and theme words) and the guarded writes over it.
#include "store/repository/projects/folders.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <deque>
#include <set>

#include "agents/project/service.h"
#include "base/kernel/app_error.h"
#include "base/kernel/random.h"
#include "base/kernel/utf8.h"
#include "store/sqldb/errors.h"

namespace zolvex::project {

namespace {

// Counted in code points, not bytes: 60 Chinese characters take 180 bytes in UTF-8 and are
// accepted.
constexpr size_t kMaxFolderNameRunes = 60;
// A folder at the top level is level 1.
constexpr int kMaxFolderLevels = 8;
// Used by the check over the loaded list and by the translated index error, so both read the same
// to the user.
constexpr char kFolderNameTaken[] = "同级目录下已存在同名文件夹";

// The first word is the default for a blank request, so the order matters here and in
// kFolderThemes.
constexpr std::string_view kFolderStyles[] = {"glass",   "paper",   "cinema",
                                              "compact", "stacked", "midnight"};
constexpr std::string_view kFolderThemes[] = {"aurora", "ember", "pearl", "obsidian"};

using Folders = std::vector<model::ProjectAssetFolder>;

// Length is measured after trimming, and the trimmed text is what callers store.
Result<std::string> ValidateFolderName(std::string_view name) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail(NewAppError(400, "文件夹名称不能为空"));
  if (RuneCount(trimmed) > kMaxFolderNameRunes) {
    return Fail(NewAppError(400, "文件夹名称不能超过 60 个字符"));
  }
  return trimmed;
}

// Blank gives the first word; otherwise the match is exact after trimming: " paper " gives
// "paper", while "Glass" is refused.
template <size_t N>
Result<std::string> ValidateFolderWord(std::string_view word, const std::string_view (&words)[N],
                                       const char* refusal) {
  const std::string_view trimmed = TrimSpace(word);
  if (trimmed.empty()) return std::string(words[0]);
  if (std::find(std::begin(words), std::end(words), trimmed) == std::end(words)) {
    return Fail(NewAppError(400, refusal));
  }
  return std::string(trimmed);
}

// Each code point by `map`; an invalid byte is kept as it is.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    // Sets `len` to the bytes consumed, which the loop then steps by. A negative result marks
    // bytes that do not decode.
    const int32_t rune = DecodeRune(s, i, len);
    if (rune < 0) {
      out.append(s.substr(i, len));
    } else {
      AppendRune(out, map(rune));
    }
  }
  return out;
}

// Stored beside the name as name_key and has to be recomputed whenever the name changes, since the
// unique index over siblings compares it.
std::string FolderNameKey(std::string_view name) {
  return MapRunes(TrimSpace(name), [](int32_t r) { return u_tolower(r); });
}

// Not the same as the key: "ς" folds to "σ" but is already lower case, so this check finds a clash
// between the two that the keys would not show.
std::string FoldCase(std::string_view name) {
  return MapRunes(name, [](int32_t r) { return u_foldCase(r, U_FOLD_CASE_DEFAULT); });
}

// `except_id` keeps a folder from clashing with its own entry during an update; creation passes an
// empty one.
bool FolderNameExists(const Folders& folders, std::string_view parent_id, std::string_view name,
                      std::string_view except_id) {
  const std::string folded = FoldCase(name);
  return std::any_of(folders.begin(), folders.end(), [&](const model::ProjectAssetFolder& f) {
    return f.id != except_id && f.parent_id == parent_id && FoldCase(f.name) == folded;
  });
}

// Levels from the folder down to its deepest descendant; 1 for a leaf or
// for no folder at all.
int SubtreeHeight(const Folders& folders, std::string_view folder_id) {
  if (folder_id.empty()) return 1;
  int deepest = 1;
  // Views into the ids in `folders`, which must stay unchanged during the walk. A folder is queued
  // only when its id is new here, so a cycle in stored data cannot loop forever.
  std::set<std::string_view> seen{folder_id};
  std::deque<std::pair<std::string_view, int>> queue{{folder_id, 1}};
  while (!queue.empty()) {
    auto [id, level] = queue.front();
    queue.pop_front();
    deepest = std::max(deepest, level);
    for (const model::ProjectAssetFolder& f : folders) {
      if (f.parent_id == id && seen.insert(f.id).second) queue.emplace_back(f.id, level + 1);
    }
  }
  return deepest;
}

// Climbs from the proposed parent to the top level, counting levels on the way. An empty parent
// skips the climb; an empty `moving_id` means a new folder.
Status ValidateFolderParent(const Folders& folders, std::string_view moving_id,
                            std::string_view parent_id) {
  int levels = 0;
  std::set<std::string_view> visited;
  for (std::string_view current = parent_id; !current.empty();) {
    // Meeting the moved folder among the parent's ancestors, or as the parent itself, means the
    // move would close a loop.
    if (!moving_id.empty() && current == moving_id) {
      return Fail(NewAppError(400, "文件夹不能移动到自身或其子目录"));
    }
    if (!visited.insert(current).second) return Fail(NewAppError(400, "文件夹目录关系存在循环"));
    auto it = std::find_if(folders.begin(), folders.end(),
                           [&](const model::ProjectAssetFolder& f) { return f.id == current; });
    // The list holds one project's folders, so another project's id is also not found.
    if (it == folders.end()) return Fail(NewAppError(400, "父文件夹不存在或不属于当前项目"));
    ++levels;
    current = it->parent_id;
  }
  // The whole moved subtree must fit. With 3 levels, a parent at level 5 gives 5 + 3 = 8 and
  // passes; one at level 6 gives 9 and is refused.
  if (levels + SubtreeHeight(folders, moving_id) > kMaxFolderLevels) {
    return Fail(NewAppError(400, "文件夹层级不能超过 8 层"));
  }
  return Ok();
}

// One past the highest position, not the number of siblings: with positions 0 and 2 left after a
// deletion it gives 3, where a count would give 2 again. Without siblings it gives 0.
int NextSiblingPosition(const Folders& folders, std::string_view parent_id) {
  int next = 0;
  for (const model::ProjectAssetFolder& f : folders) {
    if (f.parent_id == parent_id) next = std::max(next, f.position + 1);
  }
  return next;
}

// The sibling name index is the table's one unique index besides its
// fresh key, so a unique violation there is a name another write took
// after the list was read.
Error FolderWriteError(const Error& err) {
  if (sqldb::SqliteCode(err) == sqldb::kSqliteConstraintUnique) {
    return NewAppError(400, kFolderNameTaken);
  }
  return MapProjectWriteError(err);
}

}  // namespace

Result<std::vector<model::ProjectAssetFolder>> Service::ProjectAssetFolders(
    std::string_view user_id, std::string_view project_id) const {
  // Reading asks for Owned; the writes below ask for Active.
  ZX_RETURN_IF_ERROR(Owned(user_id, project_id));
  return repository::ProjectAssetFolders(repo_, project_id);
}

// Checks everything against one loaded list and then writes. Another write may land in between, so
// the unique index has the last word on names.
Result<model::ProjectAssetFolder> Service::CreateProjectAssetFolder(
    std::string_view user_id, std::string_view project_id,
    const CreateProjectAssetFolderRequest& request) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(Folders folders, repository::ProjectAssetFolders(repo_, project_id));
  ZX_ASSIGN_OR_RETURN(std::string name, ValidateFolderName(request.name));
  const std::string parent(TrimSpace(request.parent_id));
  ZX_RETURN_IF_ERROR(ValidateFolderParent(folders, "", parent));
  if (FolderNameExists(folders, parent, name, "")) {
    return Fail(NewAppError(400, kFolderNameTaken));
  }
  model::ProjectAssetFolder folder;
  folder.position = NextSiblingPosition(folders, parent);
  ZX_ASSIGN_OR_RETURN(folder.style,
                      ValidateFolderWord(request.style, kFolderStyles, "不支持的文件夹样式"));
  ZX_ASSIGN_OR_RETURN(folder.theme,
                      ValidateFolderWord(request.theme, kFolderThemes, "不支持的文件夹主题"));
  folder.id = NewID();
  folder.project_id = std::string(project_id);
  folder.parent_id = parent;
  // Must come before the next line, which moves `name` away.
  folder.name_key = FolderNameKey(name);
  folder.name = std::move(name);
  folder.created_at = folder.updated_at = repo_.Now();
  auto stored = repository::CreateProjectAssetFolderActive(repo_, user_id, folder);
  if (!stored) return Fail(FolderWriteError(stored.error()));
  return folder;
}

Result<model::ProjectAssetFolder> Service::UpdateProjectAssetFolder(
    std::string_view user_id, std::string_view project_id, std::string_view folder_id,
    const UpdateProjectAssetFolderRequest& request) const {
  // The revision is read before the folder list and handed to the write. Read after the list, it
  // could not reveal a change made between the two.
  ZX_ASSIGN_OR_RETURN(model::Project project, Active(user_id, project_id));
  ZX_ASSIGN_OR_RETURN(model::ProjectAssetFolder folder,
                      repository::ProjectAssetFolder(repo_, project_id, TrimSpace(folder_id)));
  ZX_ASSIGN_OR_RETURN(Folders folders, repository::ProjectAssetFolders(repo_, project_id));
  // A field that is absent keeps its stored value.
  if (request.name) {
    ZX_ASSIGN_OR_RETURN(folder.name, ValidateFolderName(*request.name));
    folder.name_key = FolderNameKey(folder.name);
  }
  if (request.parent_id) {
    const std::string parent(TrimSpace(*request.parent_id));
    // Passing the folder's own id makes the check count its subtree and refuse a move beneath
    // itself.
    ZX_RETURN_IF_ERROR(ValidateFolderParent(folders, folder.id, parent));
    // Naming the current parent again is not a move, so the folder keeps its place among its
    // siblings.
    if (parent != folder.parent_id) {
      folder.position = NextSiblingPosition(folders, parent);
      folder.parent_id = parent;
    }
  }
  // Absent keeps the style, but a blank one that is given resets it to "glass".
  if (request.style) {
    ZX_ASSIGN_OR_RETURN(folder.style,
                        ValidateFolderWord(*request.style, kFolderStyles, "不支持的文件夹样式"));
  }
  if (request.theme) {
    ZX_ASSIGN_OR_RETURN(folder.theme,
                        ValidateFolderWord(*request.theme, kFolderThemes, "不支持的文件夹主题"));
  }
  // Runs after name and parent are both settled, so a rename combined with a move is checked where
  // the folder will end up.
  if (FolderNameExists(folders, folder.parent_id, folder.name, folder.id)) {
    return Fail(NewAppError(400, kFolderNameTaken));
  }
  folder.updated_at = repo_.Now();
  auto stored =
      repository::UpdateProjectAssetFolderActive(repo_, user_id, project.revision, folder);
  if (!stored) return Fail(FolderWriteError(stored.error()));
  return folder;
}

Status Service::DeleteProjectAssetFolder(std::string_view user_id, std::string_view project_id,
                                         std::string_view folder_id) const {
  ZX_RETURN_IF_ERROR(Active(user_id, project_id));
  // Whether the folder is empty is not checked here; a refusal comes back through this write's
  // error.
  auto deleted =
      repository::DeleteProjectAssetFolderActive(repo_, user_id, project_id, TrimSpace(folder_id));
  if (!deleted) return Fail(MapProjectWriteError(deleted.error()));
  return Ok();
}

// Absent and blank both give an empty id, meaning no folder. No user is passed in, so checking
// access to the project is up to the caller.
Result<std::string> Service::ResolveAssetFolderID(
    std::string_view project_id, const std::optional<std::string>& folder_id) const {
  if (!folder_id) return std::string();
  const std::string id(TrimSpace(*folder_id));
  if (id.empty()) return id;
  if (!repository::ProjectAssetFolder(repo_, project_id, id)) {
    return Fail(NewAppError(400, "目标文件夹不存在或不属于当前素材库"));
  }
  return id;
}

}  // namespace zolvex::project
