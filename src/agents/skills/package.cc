/*
 * Builds a SkillArchive from Markdown text or from ZIP bytes. Both routes fill a FileMap, read the
 * metadata out of SKILL.md and end in FinalizeSkillArchive, which checks the required fields and
 * the total size and computes the hash. A ZIP first has its entries sorted by kind and their names
 * cleaned, then NormalizeSkillArchiveRoot strips a wrapper folder, applies the subdir hint and
 * brings SKILL.md to the root. The functions share no state; the byte order of the map decides
 * which SKILL.md matches first and in what order files are hashed.
 */
#include "agents/skills/package.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "agents/skillhub/markdown.h"
#include "agents/skills/refusal.h"
#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/time_text.h"
#include "base/kernel/utf8.h"
#include "base/ziparchive/reader.h"

namespace zolvex::skills {

namespace {

// The view points into the caller's string, which must outlive it. A path ending in "/" gives an
// empty segment.
std::string_view LastSegment(std::string_view path) {
  size_t at = path.rfind('/');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// The folder of a path, "." for a file at the root.
std::string FolderOf(std::string_view path) {
  size_t at = path.rfind('/');
  return at == std::string_view::npos ? std::string(".") : std::string(path.substr(0, at));
}

// For comparing two folded strings, not for display. Folding maps one code point to one, so "ß"
// does not become "ss". Malformed bytes become U+FFFD, so two different broken names can compare
// equal. The loop ends only because DecodeRune reports how far to advance.
std::string FoldCase(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    int32_t r = DecodeRune(s, i, len);
    i += len;
    AppendRune(out, r < 0 ? 0xFFFD : u_foldCase(r, U_FOLD_CASE_DEFAULT));
  }
  return out;
}

// The file type bits of a Unix mode. A symbolic link, 0120777, masks to 0120000 and so equals
// neither accepted type.
constexpr uint32_t kUnixTypeMask = 0170000;
constexpr uint32_t kUnixDirectory = 0040000;
constexpr uint32_t kUnixRegular = 0100000;

enum class EntryKind { kFile, kDirectory, kSpecial };

// A trailing slash settles the matter before any attribute is looked at. Otherwise the high byte
// of creator_version names the system that wrote the entry, and with it the layout of
// external_attributes: 0x0b14 >> 8 is 11, which takes the DOS branch.
EntryKind KindOf(const ziparchive::ZipEntry& e) {
  if (e.name.ends_with("/")) return EntryKind::kDirectory;
  const int creator = e.creator_version >> 8;
  if (creator == 3 || creator == 19) {
    const uint32_t type = (e.external_attributes >> 16) & kUnixTypeMask;
    if (type == kUnixDirectory) return EntryKind::kDirectory;
    // Type 0 means the writer stored no file type, perhaps permissions alone, so the entry counts
    // as a plain file.
    if (type == 0 || type == kUnixRegular) return EntryKind::kFile;
    return EntryKind::kSpecial;
  }
  if (creator == 0 || creator == 11 || creator == 14) {
    // 0x10 is the DOS directory attribute.
    return (e.external_attributes & 0x10) != 0 ? EntryKind::kDirectory : EntryKind::kFile;
  }
  return EntryKind::kFile;
}

// Folders of nested SKILL.md files below the root one, each with "/".
std::vector<std::string> NestedSkillPrefixes(const FileMap& files) {
  std::vector<std::string> prefixes;
  for (const auto& [path, bytes] : files) {
    if (path != "SKILL.md" && LastSegment(path) == "SKILL.md") {
      prefixes.push_back(FolderOf(path) + "/");
    }
  }
  return prefixes;
}

// The prefix must end in "/": "foo" alone would also take "foobar/x". The bytes are copied and the
// source map stays as it was.
FileMap UnderPrefix(const FileMap& files, const std::string& prefix) {
  FileMap out;
  for (const auto& [path, bytes] : files) {
    if (path.starts_with(prefix)) out.emplace(path.substr(prefix.size()), bytes);
  }
  return out;
}

}  // namespace

Error ErrSkillPackageTooLarge() { return BadSkillRequest("技能包解压后不能超过 200MB"); }

Result<std::string> NormalizeSkillPath(std::string_view path) {
  std::string p = TrimmedText(path);
  // Done before the checks, so that "..\x" is judged as "../x".
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p.find('\0') != std::string::npos || p.front() == '/') {
    return Fail(BadSkillRequest("技能文件路径无效"));
  }
  std::string clean = LexicalCleanPath(p);
  // Cleaning has already resolved the dots: "a/../b" became "b" and passes, "a/../../b" became
  // "../b" and is refused, "a/.." became "." and names no file. Only a leading .git is refused, so
  // "x/.git/y" passes.
  if (clean == "." || clean == ".." || clean.starts_with("../") ||
      clean.find("/../") != std::string::npos || clean == ".git" || clean.starts_with(".git/")) {
    return Fail(BadSkillRequest("技能文件路径越界或包含禁止目录"));
  }
  if (RuneCount(clean) > 1000) return Fail(BadSkillRequest("技能文件路径过长"));
  return clean;
}

std::string FitRunes(std::string_view text, size_t max) {
  return skillhub::FitSkillRunes(text, max);
}

// Refuses nothing: a field that SKILL.md lacks stays empty for the caller to fill or for
// FinalizeSkillArchive to reject. Name and description are fitted within their limits,
// technical_name keeps its full length.
SkillPackageMetadata ParseSkillPackageMetadata(std::string_view markdown) {
  skillhub::SkillMarkdownMetadata m = skillhub::ParseSkillMarkdown(markdown);
  SkillPackageMetadata out;
  out.name = FitRunes(m.name, kMaxSkillNameRunes);
  out.technical_name = m.technical_name;
  out.description = FitRunes(m.description, kMaxSkillDescriptionRunes);
  out.version = TruncateRunes(m.version, 64);
  return out;
}

Result<SkillArchive> ArchiveFromMarkdownWithFiles(std::string_view markdown, std::string_view name,
                                                  std::string_view description,
                                                  const FileMap* files) {
  if (markdown.empty() || static_cast<int64_t>(markdown.size()) > kMaxSkillPackageBytes ||
      !IsValidUtf8(markdown)) {
    return Fail(BadSkillRequest("Markdown 文件为空、过大或不是 UTF-8"));
  }
  SkillPackageMetadata metadata = ParseSkillPackageMetadata(markdown);
  // A fallback name is trimmed but not shortened, so one of 81 characters is refused later, while
  // the same length read from SKILL.md is cut to fit.
  if (metadata.name.empty()) metadata.name = TrimmedText(name);
  if (metadata.description.empty()) metadata.description = TrimmedText(description);
  FileMap map;
  if (files != nullptr) {
    // These paths are taken as they are, without NormalizeSkillPath, so the caller must pass clean
    // ones.
    for (const auto& [path, bytes] : *files) {
      if (path != "SKILL.md") map.emplace(path, bytes);
    }
  }
  map["SKILL.md"] = std::string(markdown);
  return FinalizeSkillArchive(std::move(map), std::move(metadata));
}

Result<SkillArchive> ArchiveFromMarkdown(std::string_view markdown, std::string_view name,
                                         std::string_view description) {
  return ArchiveFromMarkdownWithFiles(markdown, name, description, nullptr);
}

Result<SkillArchive> ArchiveFromZip(std::string_view zip, std::string_view subdir) {
  auto opened = ziparchive::Reader::OpenBytes(zip);
  if (!opened) return Fail(BadSkillRequest("ZIP 文件无法解析"));
  // Borrowed from opened, which has to stay alive for the whole loop.
  const ziparchive::Reader& reader = **opened;
  FileMap files;
  int64_t total = 0;
  const auto& entries = reader.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    const ziparchive::ZipEntry& e = entries[i];
    // The kind is settled before the name is cleaned: a folder entry is skipped whatever its name,
    // and a link is refused even below __MACOSX.
    EntryKind kind = KindOf(e);
    if (kind == EntryKind::kDirectory) continue;
    if (kind == EntryKind::kSpecial) return Fail(BadSkillRequest("技能包不能包含软链接或特殊文件"));
    ZX_ASSIGN_OR_RETURN(std::string path, NormalizeSkillPath(e.name));
    // Finder leftovers are dropped before they count towards the size. __MACOSX is matched only at
    // the top, .DS_Store at any depth.
    if (path.starts_with("__MACOSX/") || LastSegment(path) == ".DS_Store") continue;
    // Compared after cleaning, so "a/b.txt" and "a\b.txt" collide here instead of one silently
    // winning.
    if (files.contains(path)) return Fail(BadSkillRequest("技能包包含重复文件路径"));
    // The reader yields no more than an entry declares, so a declared size
    // past what is left is already too large.
    const uint64_t left = static_cast<uint64_t>(kMaxSkillPackageBytes - total);
    if (e.uncompressed_size > left) return Fail(ErrSkillPackageTooLarge());
    // The bytes are in memory, so a failed read is the archive's own fault:
    // an entry whose data does not match the size it declares, or damaged.
    auto read = reader.ReadAll(i, left);
    if (!read) {
      return Fail(WrapAppError(400,
                               "技能包中的文件 " + QuoteText(path) +
                                   " 已损坏或与记录的大小不符，请重新打包后再上传",
                               read.error())
                      .ToError());
    }
    std::string bytes = std::move(*read);
    total += static_cast<int64_t>(bytes.size());
    if (total > kMaxSkillPackageBytes) return Fail(ErrSkillPackageTooLarge());
    files.emplace(std::move(path), std::move(bytes));
  }
  ZX_ASSIGN_OR_RETURN(FileMap rooted, NormalizeSkillArchiveRoot(std::move(files), subdir));
  // at() cannot throw: NormalizeSkillArchiveRoot succeeds only with SKILL.md at the root.
  SkillPackageMetadata metadata = ParseSkillPackageMetadata(rooted.at("SKILL.md"));
  return FinalizeSkillArchive(std::move(rooted), std::move(metadata));
}

// Each SKILL.md is tried by folder name, then by its own names, before the next one is looked at.
// If "a/SKILL.md" is named "b" and "b/SKILL.md" exists too, the id "b" gives "a". An empty id
// would equal a missing name, so callers pass a non-empty one.
std::string MatchSkillSubdirBySkillID(const FileMap& files, std::string_view id) {
  const std::string want = FoldCase(id);
  for (const auto& [path, bytes] : files) {
    if (LastSegment(path) != "SKILL.md") continue;
    std::string folder = FolderOf(path);
    if (folder != "." && FoldCase(LastSegment(folder)) == want) return folder;
    skillhub::SkillMarkdownMetadata m = skillhub::ParseSkillMarkdown(bytes);
    if (FoldCase(m.technical_name) == want || FoldCase(m.name) == want) return folder;
  }
  return "";
}

Result<FileMap> NormalizeSkillArchiveRoot(FileMap files, std::string_view subdir) {
  if (files.empty()) return Fail(BadSkillRequest("技能包为空"));
  // If all paths share a first folder, the smallest has it too, so only its first segment needs
  // testing. One level is removed: "a/b/SKILL.md" becomes "b/SKILL.md" here, and the search at the
  // end removes "b/".
  const std::string& smallest = files.begin()->first;
  if (size_t slash = smallest.find('/'); slash != std::string::npos) {
    const std::string prefix = smallest.substr(0, slash + 1);
    bool shared = true;
    for (const auto& [path, bytes] : files) {
      if (!path.starts_with(prefix)) {
        shared = false;
        break;
      }
    }
    if (shared) files = UnderPrefix(files, prefix);
  }
  // Outer slashes are dropped first because NormalizeSkillPath refuses a leading one. A hint of
  // only slashes counts as no hint.
  std::string hint = TrimmedText(subdir);
  for (char& c : hint) {
    if (c == '\\') c = '/';
  }
  while (hint.starts_with("/")) hint.erase(0, 1);
  while (hint.ends_with("/")) hint.pop_back();
  if (!hint.empty()) {
    ZX_ASSIGN_OR_RETURN(hint, NormalizeSkillPath(hint));
    // An exact, case-sensitive folder path wins. Only a single word that names no folder is looked
    // up as a skill.
    FileMap picked = UnderPrefix(files, hint + "/");
    if (picked.empty() && hint.find('/') == std::string::npos) {
      std::string folder = MatchSkillSubdirBySkillID(files, hint);
      // The root skill was meant, so folders that hold skills of their own are left out: of
      // SKILL.md, b/SKILL.md, b/x and c.txt, only SKILL.md and c.txt remain.
      if (folder == ".") {
        std::vector<std::string> nested = NestedSkillPrefixes(files);
        for (const auto& [path, bytes] : files) {
          bool inside = false;
          for (const auto& p : nested) inside = inside || path.starts_with(p);
          if (!inside) picked.emplace(path, bytes);
        }
      } else if (!folder.empty()) {
        picked = UnderPrefix(files, folder + "/");
      }
    }
    if (picked.empty()) return Fail(BadSkillRequest("GitHub 子目录不存在或为空"));
    files = std::move(picked);
  }
  // A SKILL.md at the root ends the search, and nested ones stay in the package as ordinary files.
  if (files.contains("SKILL.md")) return files;
  std::vector<std::string> roots;
  for (const auto& [path, bytes] : files) {
    if (LastSegment(path) == "SKILL.md") roots.push_back(FolderOf(path));
  }
  if (roots.empty()) return Fail(BadSkillRequest("技能包中缺少 SKILL.md"));
  if (roots.size() > 1) return Fail(BadSkillRequest("技能包包含多个 SKILL.md，请指定单个技能目录"));
  // Files outside the skill's folder are dropped here.
  return UnderPrefix(files, roots.front() + "/");
}

Result<SkillArchive> FinalizeSkillArchive(FileMap files, SkillPackageMetadata metadata) {
  if (!files.contains("SKILL.md")) return Fail(BadSkillRequest("技能包入口必须是 SKILL.md"));
  if (metadata.name.empty()) return Fail(BadSkillRequest("SKILL.md 缺少 name，且无法从标题推断"));
  if (metadata.description.empty())
    return Fail(BadSkillRequest("SKILL.md 缺少 description，且无法从正文推断"));
  // Reached by names that did not come through ParseSkillPackageMetadata; they are refused,
  // whereas a long description is cut.
  if (RuneCount(metadata.name) > kMaxSkillNameRunes)
    return Fail(BadSkillRequest("技能名称超过长度限制"));
  metadata.description = FitRunes(metadata.description, kMaxSkillDescriptionRunes);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail(Error::New("start the package digest"));
  }
  int64_t total = 0;
  const unsigned char zero = 0;
  // Each file adds its path, a zero byte, its bytes and a zero byte, in map order, so renaming a
  // file changes the hash even when its content does not. Path lengths do not count towards total.
  for (const auto& [path, bytes] : files) {
    total += static_cast<int64_t>(bytes.size());
    if (total > kMaxSkillPackageBytes) return Fail(ErrSkillPackageTooLarge());
    EVP_DigestUpdate(ctx.get(), path.data(), path.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hash;
  for (unsigned int i = 0; i < digest_len; ++i) {
    const unsigned char b = digest[i];
    // High half first: the byte 0xe8 becomes "e8", and the 32 bytes of SHA-256 give 64 characters.
    hash.push_back(kHex[b >> 4]);
    hash.push_back(kHex[b & 15]);
  }
  return SkillArchive{std::move(files), std::move(metadata), std::move(hash), total};
}

std::vector<std::string> SortedSkillPaths(const FileMap& files) {
  std::vector<std::string> out;
  out.reserve(files.size());
  for (const auto& [path, bytes] : files) out.push_back(path);
  return out;
}

}  // namespace zolvex::skills
