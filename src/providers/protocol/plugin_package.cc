/*
 * Turns a plug-in package, either zip bytes or an npm folder, into a PluginPackage with a
 * validated manifest. For an archive, one reader counts the entries, then a second checks names,
 * types and sizes while it copies the data, and the manifest is decoded after the last entry. For
 * a folder, package.json supplies what the manifest leaves blank, listed paths are resolved inside
 * the root, and the folder is hashed. Folder paths are checked first as text and then with links
 * followed, since neither check covers the other's cases. Archive refusals made here carry
 * separate texts for the log and the page.
 */
#include "providers/protocol/plugin_package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "base/kernel/files.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "providers/protocol/manifest_path.h"
#include "providers/protocol/manifest_validate.h"

namespace zolvex::protocol {
namespace {

// A refusal of an archive: `text` in the parser's own words (what the log
// and the command line print), `user` in the words of the page.
Error Refused(std::string text, std::string user, const Error* cause = nullptr) {
  // With a cause, the context mode puts the cause's own text behind `text`, so the log reads like
  // "read plugin package file ...: reason". The user's text gets nothing from the cause.
  return Error::WithDetail(PackageUserText{std::move(user)}, std::move(text),
                           cause != nullptr ? Error::TextMode::kContext : Error::TextMode::kMessage,
                           cause);
}

// Shared by failures to open and failures to walk the headers, in both passes, so the page's words
// do not depend on where the damage was met.
constexpr char kUnreadableArchive[] = "无法读取插件包：它不是有效的 ZIP 压缩包";

namespace fs = std::filesystem;

// Folders a package never carries, in an archive or on disk.
bool LeftOutOfPackages(std::string_view segment) {
  // Compares one whole segment with exact case, so callers must split the path first; ".github" is
  // not matched.
  return segment == "node_modules" || segment == ".git";
}

// Frees the reader on the many early returns while an archive is parsed.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// libarchive keeps the message inside the reader and may have none to give, hence the null check.
// Call this before the reader is freed or used again.
Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return Error::New(text ? text : "unreadable zip archive");
}

zolvex::Result<ArchivePtr> OpenZip(std::string_view bytes) {
  ArchivePtr a(archive_read_new());
  if (!a) return Fail("out of memory");
  // Only the zip format is enabled, and this must come before the open call. Other archive formats
  // are therefore not recognized.
  archive_read_support_format_zip_seekable(a.get());
  // libarchive does not copy the buffer, so `bytes` must outlive the returned reader.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return Fail(ArchiveError(a.get()));
  }
  return a;
}

// Reads the current entry's data, stopping one byte past `limit`.
zolvex::Result<std::string> ReadEntry(archive* a, size_t limit) {
  std::string out;
  char buf[65536];
  while (true) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return Fail(ArchiveError(a));
    if (n == 0) break;
    // `out` holds at most `limit` bytes here, so `room` is at least 1 and cannot wrap. With a
    // limit of 10 and 8 bytes held, `room` is 3; a bigger chunk brings `out` to 11, which tells
    // the caller the entry is too large without reading the rest.
    size_t room = limit + 1 - out.size();
    out.append(buf, std::min(static_cast<size_t>(n), room));
    if (out.size() > limit) break;
  }
  return out;
}

bool StartsWithPrefix(std::string_view s, std::string_view p) { return s.starts_with(p); }

// A member by exact name, else by a name differing only in ASCII case.
const json::value* MemberFold(const json::object& o, std::string_view key) {
  // The exact name is tried first, so with both "Name" and "name" present the key "name" gets its
  // own member, whatever their order.
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o) {
    if (ToLowerAscii(std::string_view(kv.key())) == ToLowerAscii(key)) return &kv.value();
  }
  return nullptr;
}

// What the folder parser needs from package.json, before any defaults. `author` and `zolvex` stay
// raw JSON because their shape is judged later.
struct PackageJson {
  std::string name, version, description;
  json::value author;
  std::vector<std::string> skills, extensions;
  json::value zolvex;
  bool has_zolvex = false;
};

// Absent, null and empty lists all give an empty result, which ResolveListed takes as a request
// for the default folder. One element that is not a text fails the entire list.
zolvex::Result<std::vector<std::string>> TextList(const json::value* v, const char* what) {
  std::vector<std::string> out;
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Fail(std::string(what) + " must be a list of texts");
  for (const json::value& x : v->get_array()) {
    if (!x.is_string()) return Fail(std::string(what) + " must be a list of texts");
    out.emplace_back(x.get_string());
  }
  return out;
}

zolvex::Result<PackageJson> DecodePackageJson(std::string_view text) {
  ZX_ASSIGN_OR_RETURN(json::value doc, ParseJson(text));
  PackageJson out;
  // A document that is just `null` gives blank fields instead of an error here.
  if (doc.is_null()) return out;
  if (!doc.is_object()) return Fail("package.json must be an object");
  const json::object& o = doc.get_object();
  for (auto [key, target] : {std::pair<const char*, std::string*>{"name", &out.name},
                             {"version", &out.version},
                             {"description", &out.description}}) {
    const json::value* v = MemberFold(o, key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Fail(std::string("package.json ") + key + " must be a text");
    *target = std::string(v->get_string());
  }
  // Taken in any shape: ExtractPackageAuthor later turns an unusable one into "", so a strange
  // author does not stop the package.
  if (const json::value* v = MemberFold(o, "author")) out.author = *v;
  if (const json::value* pi = MemberFold(o, "pi"); pi && !pi->is_null()) {
    if (!pi->is_object()) return Fail("package.json pi must be an object");
    ZX_ASSIGN_OR_RETURN(out.skills, TextList(MemberFold(pi->get_object(), "skills"), "pi.skills"));
    ZX_ASSIGN_OR_RETURN(out.extensions,
                        TextList(MemberFold(pi->get_object(), "extensions"), "pi.extensions"));
  }
  // Null counts as absent. A list or a text is kept with the flag set, so that
  // ParsePluginPackageDir can refuse it by name.
  if (const json::value* z = MemberFold(o, "zolvex"); z && !z->is_null()) {
    out.zolvex = *z;
    out.has_zolvex = true;
  }
  return out;
}

// The path with links followed, when it lies inside the canonical root.
zolvex::Status InsideRoot(const fs::path& root, const fs::path& resolved, std::string_view rel) {
  std::error_code ec;
  // The root is resolved too, because it may itself be reached through a link; comparing an
  // unresolved root with a resolved path would then refuse files that do lie inside.
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "resolve package root"));
  fs::path real = fs::canonical(resolved, ec);
  if (ec) return Ok();  // missing: the caller reports it
  // Compares whole path components. For root "/a/pkg", the path "/a/pkg-old/x" differs at the last
  // root component and is refused, though a plain text prefix test would accept it.
  auto mismatch = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
  if (mismatch.first != real_root.end()) {
    return Fail("path " + QuoteText(rel) + " escapes package root");
  }
  return Ok();
}

// Reads a regular file that is not a link, or nothing.
std::optional<std::string> ReadPlainFile(const fs::path& path) {
  // O_NOFOLLOW makes the open fail when the last component is a link, and O_NONBLOCK keeps a FIFO
  // without a writer from hanging the call before its type is known.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  // Type and size come from the open descriptor, so they describe the very file that is read, even
  // if the path is replaced meanwhile.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) <= kPluginPackageMaxFileBytes) {
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) data.append(buf, static_cast<size_t>(n));
    // Zero means the end was reached. After a read error `out` stays empty, so a partly read text
    // is not returned.
    if (n == 0) out = std::move(data);
  }
  close(fd);
  return out;
}

struct ResolvedList {
  std::vector<std::string> absolute;
  std::vector<std::string> relative;
};

// Resolves the listed paths, or the single `fallback` folder when none are listed. The two lists
// in the result run in parallel: index i in both belongs to the same entry, in the order written.
zolvex::Result<ResolvedList> ResolveListed(const fs::path& root,
                                           const std::vector<std::string>& entries, const char* key,
                                           const char* missing_what, bool folders_only,
                                           const char* fallback) {
  ResolvedList out;
  if (entries.empty()) {
    std::error_code ec;
    fs::path candidate = root / fallback;
    auto st = folders_only ? fs::status(candidate, ec) : fs::symlink_status(candidate, ec);
    bool present = folders_only ? fs::is_directory(st) : fs::exists(st);
    // A default nobody asked for is dropped quietly when it is absent or leads out of the package;
    // a listed path in the same state is an error.
    if (present && InsideRoot(root, candidate, fallback)) {
      out.absolute.push_back(candidate.string());
      out.relative.emplace_back(fallback);
    }
    return out;
  }
  for (const std::string& entry : entries) {
    auto resolved = ResolvePackageSubpath(root.string(), entry);
    if (!resolved) {
      return Fail(Error::Wrap(std::string("invalid ") + key + " path " + QuoteText(entry),
                              resolved.error()));
    }
    if (auto inside = InsideRoot(root, resolved->first, entry); !inside) {
      return Fail(
          Error::Wrap(std::string("invalid ") + key + " path " + QuoteText(entry), inside.error()));
    }
    std::error_code ec;
    auto st = fs::status(resolved->first, ec);
    // InsideRoot lets a missing path through, so existence is settled here. Skills need a folder,
    // while an extension may be a file or a folder.
    bool ok = folders_only ? fs::is_directory(st) : fs::exists(st);
    if (!ok) return Fail(std::string(missing_what) + " " + QuoteText(entry) + " does not exist");
    out.absolute.push_back(resolved->first);
    out.relative.push_back(resolved->second);
  }
  return out;
}

}  // namespace

zolvex::Result<std::string> ValidatePluginPackagePath(std::string_view name) {
  std::string p = Trim(name);
  // A path must already equal its cleaned form: "ui//x.js" is refused, not repaired. Each file
  // thus has one spelling, which the duplicate check relies on. "../x" is clean as text, so
  // leading parent steps need their own test.
  if (p.empty() || p.find('\\') != std::string::npos || StartsWithPrefix(p, "/") ||
      CleanSlashPath(p) != p || StartsWithPrefix(p, "../") || p == "..") {
    return Fail(Refused("invalid plugin package path " + QuoteText(p),
                        "插件包中的文件路径无效：" + QuoteText(p)));
  }
  // Any file of the package may come along (the page's script under "ui/",
  // skills, extensions), as a package folder's files do; only what a folder
  // package leaves out too stays out.
  for (std::string_view segment : SplitText(p, "/")) {
    if (LeftOutOfPackages(segment)) {
      return Fail(
          Refused("plugin package path " + QuoteText(p) + " is outside the allowed package roots",
                  "插件包中的文件 " + QuoteText(p) + " 不在插件包允许的目录中"));
    }
  }
  return p;
}

zolvex::Result<PluginPackage> ParsePluginPackage(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kPluginPackageMaxBytes) {
    return Fail(Refused(
        "plugin package must be between 1 and " + std::to_string(kPluginPackageMaxBytes) + " bytes",
        "插件包的大小必须在 1 字节到 48 MiB 之间"));
  }
  const std::string kCount = "plugin package must contain between 1 and " +
                             std::to_string(kPluginPackageMaxEntries) + " files";
  const std::string kCountUser = "插件包必须包含 1 到 256 个文件";
  {
    // The central directory is read first, so counting skips the data.
    auto counter = OpenZip(bytes);
    if (!counter) {
      return Fail(Refused("decode plugin package", kUnreadableArchive, &counter.error()));
    }
    size_t count = 0;
    archive_entry* entry = nullptr;
    int rc;
    // A warning still yields a usable entry, so the walk goes on. Any other code ends it, and only
    // ARCHIVE_EOF counts as a proper end.
    while ((rc = archive_read_next_header(counter->get(), &entry)) == ARCHIVE_OK ||
           rc == ARCHIVE_WARN) {
      // Folders and links count as well as files. The 257th header stops the walk, before any
      // entry data has been unpacked.
      if (++count > kPluginPackageMaxEntries) return Fail(Refused(kCount, kCountUser));
    }
    if (rc != ARCHIVE_EOF) {
      const Error why = ArchiveError(counter->get());
      return Fail(Refused("decode plugin package", kUnreadableArchive, &why));
    }
    if (count == 0) return Fail(Refused(kCount, kCountUser));
  }
  // A reader only moves forward and the counting one is at its end, so the data needs a fresh one
  // over the same bytes.
  auto opened = OpenZip(bytes);
  if (!opened) return Fail(Refused("decode plugin package", kUnreadableArchive, &opened.error()));
  archive* a = opened->get();
  PluginPackage pkg;
  std::optional<std::string> manifest;
  size_t total = 0;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* raw = archive_entry_pathname(entry);
    // The name is checked before the type, so a bad folder name refuses the archive too. The error
    // already carries both texts and passes on unchanged. A null name becomes "" and fails as
    // empty.
    ZX_ASSIGN_OR_RETURN(std::string path, ValidatePluginPackagePath(raw ? raw : ""));
    // Compares trimmed names, so " manifest.json" collides with "manifest.json" and cannot replace
    // it. Folders are not recorded, so a repeated folder name is no duplicate.
    if (pkg.files.contains(path)) {
      return Fail(Refused("duplicate plugin package file " + QuoteText(path),
                          "插件包中有重复的文件：" + QuoteText(path)));
    }
    mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFDIR) continue;
    if (type == AE_IFLNK) {
      return Fail(Refused("plugin package cannot contain symlink " + QuoteText(path),
                          "插件包不能包含链接：" + QuoteText(path)));
    }
    const Error too_large = Refused("plugin package file " + QuoteText(path) + " exceeds " +
                                        std::to_string(kPluginPackageMaxFileBytes) + " bytes",
                                    "插件包中的文件 " + QuoteText(path) + " 超过 16 MiB");
    // The declared size is an early way out that saves unpacking. It may be unset or untrue, so
    // the bytes actually read are measured again below.
    if (archive_entry_size_is_set(entry) &&
        archive_entry_size(entry) > static_cast<la_int64_t>(kPluginPackageMaxFileBytes)) {
      return Fail(too_large);
    }
    auto data = ReadEntry(a, kPluginPackageMaxFileBytes);
    if (!data) {
      return Fail(Refused("read plugin package file " + QuoteText(path),
                          "插件包中的文件 " + QuoteText(path) + " 已损坏，无法读取",
                          &data.error()));
    }
    if (data->size() > kPluginPackageMaxFileBytes) return Fail(too_large);
    total += data->size();
    // The sum is tested after each file of at most 16 MiB, so it passes the limit by less than one
    // file before the refusal and cannot overflow.
    if (total > kPluginPackageMaxTotalBytes) {
      return Fail(Refused("plugin package files exceed " +
                              std::to_string(kPluginPackageMaxTotalBytes) + " bytes in total",
                          "插件包解压后的文件合计超过 128 MiB"));
    }
    // Copied before the data is moved into `files`; the other order would leave the manifest
    // empty. Only the exact name at the archive's root matches.
    if (path == "manifest.json") manifest = *data;
    pkg.files.emplace(path, std::move(*data));
  }
  if (rc != ARCHIVE_EOF) {
    const Error why = ArchiveError(a);
    return Fail(Refused("decode plugin package", kUnreadableArchive, &why));
  }
  if (!manifest || manifest->empty()) {
    return Fail(Refused("plugin package must contain manifest.json", "插件包缺少 manifest.json"));
  }
  if (manifest->size() > kPluginManifestMaxBytes) {
    return Fail(
        Refused("manifest.json exceeds " + std::to_string(kPluginManifestMaxBytes) + " bytes",
                "插件包中的 manifest.json 超过 512 KiB"));
  }
  auto decoded = UnmarshalManifest(*manifest);
  if (!decoded) {
    return Fail(Refused("decode plugin manifest", "插件包中的 manifest.json 不是有效的插件清单",
                        &decoded.error()));
  }
  // This error is passed on without page words of its own; PackageRefusalText has a general
  // sentence for errors that carry none.
  ZX_RETURN_IF_ERROR(ValidateManifest(*decoded));
  pkg.manifest = std::move(*decoded);
  pkg.manifest_raw = std::move(*manifest);
  return pkg;
}

std::string PackageRefusalText(const Error& error) {
  if (const auto* user = error.As<PackageUserText>()) return user->text;
  return "插件包中的 manifest.json 不是有效的插件清单，请检查后重新打包";
}

zolvex::Result<std::pair<std::string, std::string>> ResolvePackageSubpath(std::string_view root,
                                                                          std::string_view rel) {
  std::string p = Trim(rel);
  if (p.empty() || p.find('\\') != std::string::npos || StartsWithPrefix(p, "/")) {
    return Fail("path " + QuoteText(rel) + " must be relative to package root");
  }
  if (StartsWithPrefix(p, "./")) p.erase(0, 2);
  // The search for ".." is broader than the parent step and also refuses a name such as "a..b".
  // "./sk" has lost its prefix by now and passes as "sk".
  if (p.empty() || CleanSlashPath(p) != p || StartsWithPrefix(p, "../") ||
      p.find("..") != std::string::npos) {
    return Fail("path " + QuoteText(rel) + " escapes package root");
  }
  for (std::string_view seg : SplitText(p, "/")) {
    if (LeftOutOfPackages(seg)) {
      return Fail("path " + QuoteText(rel) + " cannot reference " + std::string(seg));
    }
  }
  fs::path base(std::string{root});
  fs::path joined = (base / p).lexically_normal();
  // Measures the joined path back against the root as a second textual guard: root "/pkg" and
  // "sk/a" give "/pkg/sk/a" and back "sk/a". Links are not looked at here; callers use InsideRoot
  // for that.
  fs::path back = joined.lexically_relative(base.lexically_normal());
  if (back.empty() || back.is_absolute() || StartsWithPrefix(back.string(), "..")) {
    return Fail("path " + QuoteText(rel) + " escapes package root");
  }
  return std::pair<std::string, std::string>{joined.string(), p};
}

zolvex::Result<std::string> HashPluginPackageDir(std::string_view root_text) {
  fs::path root(std::string{root_text});
  std::vector<std::string> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  if (ec) return Fail(Error::Wrap("hash plugin package directory", Error::FromErrno(ec.value())));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    // Looks at the entry itself, not a link's target, so links to files or folders are neither
    // hashed nor entered.
    auto st = e.symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(st)) {
      std::string name = e.path().filename().string();
      // Must be set before the loop's increment, which would otherwise descend. Only folders are
      // skipped by name; a regular file called ".git" is still hashed.
      if (LeftOutOfPackages(name)) it.disable_recursion_pending();
      continue;
    }
    if (!fs::is_regular_file(st)) continue;
    files.push_back(e.path().lexically_relative(root).generic_string());
  }
  // A failed increment can turn the iterator into the end one and finish the loop normally, so the
  // error is looked at again; a partial list would give a misleading hash.
  if (ec) return Fail(Error::Wrap("hash plugin package directory", Error::FromErrno(ec.value())));
  // Folder order differs between file systems. Sorted relative paths make the hash independent of
  // that order and of where the package lies.
  std::sort(files.begin(), files.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("hash plugin package directory: digest unavailable");
  }
  const char zero = 0;
  for (const std::string& rel : files) {
    auto data = ReadFile(root / rel);
    if (!data) return Fail(Error::Wrap("hash plugin file " + QuoteText(rel), data.error()));
    EVP_DigestUpdate(md.get(), rel.data(), rel.size());
    // Keeps path and content apart: without it, path "a" holding "bc" and path "ab" holding "c"
    // would feed the digest the same bytes.
    EVP_DigestUpdate(md.get(), &zero, 1);
    EVP_DigestUpdate(md.get(), data->data(), data->size());
    EVP_DigestUpdate(md.get(), &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string PackageIDFromName(std::string_view name) {
  std::string n = Trim(name);
  if (!StartsWithPrefix(n, "@")) return n;
  n.erase(0, 1);
  // Only the first slash is replaced, so "@a/b/c" gives "a-b/c".
  if (size_t slash = n.find('/'); slash != std::string::npos) n[slash] = '-';
  return n;
}

std::string ExtractPackageAuthor(const json::value& author) {
  if (author.is_string()) return Trim(std::string_view(author.get_string()));
  if (author.is_object()) {
    if (const json::value* n = author.get_object().if_contains("name"); n && n->is_string()) {
      return Trim(std::string_view(n->get_string()));
    }
  }
  return {};
}

void SetMapPath(json::object& target, std::string_view path, json::value value) {
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  while (!path.empty() && path.back() == '.') path.remove_suffix(1);
  std::vector<std::string_view> segments = SplitText(path, ".");
  json::object* at = &target;
  for (size_t i = 0; i + 1 < segments.size(); ++i) {
    // A missing member is inserted as null, which is no object and so becomes one. In {"a":5} the
    // path "a.b" replaces 5 with an object, losing the old value.
    json::value& next = (*at)[segments[i]];
    if (!next.is_object()) next = json::object();
    at = &next.get_object();
  }
  (*at)[segments.back()] = std::move(value);
}

zolvex::Result<PluginPackage> ParsePluginPackageDir(std::string_view dir) {
  std::string trimmed = Trim(dir);
  if (trimmed.empty()) return Fail("plugin package directory is required");
  std::error_code ec;
  fs::path root = fs::absolute(fs::path(trimmed).lexically_normal(), ec);
  if (ec) {
    return Fail(Error::Wrap("resolve plugin package directory", Error::FromErrno(ec.value())));
  }
  root = root.lexically_normal();
  // Normalizing "/a/pkg/" keeps an empty last component, and taking the parent gives "/a/pkg". The
  // root path "/" stays. This keeps `root_dir` the same with or without the trailing slash.
  if (root.has_filename() == false && root != root.root_path()) root = root.parent_path();
  auto text = ReadFile(root / "package.json");
  if (!text) return Fail(Error::Wrap("read package.json", text.error()));
  auto pj = DecodePackageJson(*text);
  if (!pj) return Fail(Error::Wrap("decode package.json", pj.error()));

  // Without a "zolvex" member an empty object is decoded, so a plain npm package can live on
  // defaults alone.
  std::string raw = "{}";
  if (pj->has_zolvex) {
    if (!pj->zolvex.is_object()) return Fail("package.json zolvex must be an object");
    raw = WriteJson(pj->zolvex);
  }
  auto decoded = UnmarshalManifest(raw);
  if (!decoded) return Fail(Error::Wrap("decode package.json zolvex manifest", decoded.error()));
  Manifest m = std::move(*decoded);
  // Author and display name are taken from the raw object, to serve as fallbacks for the vendor
  // and the name.
  json::value own_author;
  std::string display_name;
  if (pj->zolvex.is_object()) {
    const json::object& z = pj->zolvex.get_object();
    if (const json::value* a = MemberFold(z, "author")) own_author = *a;
    if (const json::value* d = MemberFold(z, "displayName"); d && d->is_string()) {
      display_name = Trim(std::string_view(d->get_string()));
    }
  }
  // From here on only blank fields are filled, so what the manifest says wins. The id comes before
  // the name because the name may fall back to it.
  protocol::Metadata& md = m.metadata;
  if (TrimSpace(m.api_version).empty()) m.api_version = kManifestV3;
  if (TrimSpace(md.id).empty()) md.id = PackageIDFromName(pj->name);
  if (TrimSpace(md.version).empty()) md.version = Trim(pj->version);
  if (TrimSpace(md.name).empty())
    md.name = FirstNonEmpty({display_name, Trim(pj->name), Trim(md.id)});
  if (TrimSpace(md.description).empty()) md.description = Trim(pj->description);
  if (TrimSpace(md.vendor).empty()) {
    md.vendor = FirstNonEmpty({ExtractPackageAuthor(own_author), ExtractPackageAuthor(pj->author)});
  }
  if (TrimSpace(md.documentation).empty()) {
    if (auto readme = ReadPlainFile(root / "README.md")) md.documentation = Trim(*readme);
  }

  ZX_ASSIGN_OR_RETURN(ResolvedList skills, ResolveListed(root, pj->skills, "pi.skills",
                                                         "pi.skills directory", true, "skills"));
  ZX_ASSIGN_OR_RETURN(ResolvedList extensions,
                      ResolveListed(root, pj->extensions, "pi.extensions", "pi.extensions path",
                                    false, "extensions"));
  // A manifest with its own list keeps it, while `skill_dirs` and `extension_paths` still come
  // from "pi" or the default folders.
  if (m.contributes.skills.empty()) m.contributes.skills = skills.relative;
  if (m.contributes.extensions.empty()) m.contributes.extensions = extensions.relative;
  for (ManifestZadavuNode& node : m.contributes.zadavu_nodes) node.Normalize();
  // Runs after the defaults and Normalize, so it judges the completed manifest, not the text in
  // package.json.
  ZX_RETURN_IF_ERROR(ValidateManifest(m));

  if (!TrimSpace(m.client).empty()) {
    ZX_ASSIGN_OR_RETURN(auto client, ResolvePackageSubpath(root.string(), m.client));
    // The textual check above cannot see links, and this one passes a missing file, so the
    // regular-file test below is needed as well.
    ZX_RETURN_IF_ERROR(InsideRoot(root, client.first, m.client));
    auto st = fs::status(client.first, ec);
    if (!fs::is_regular_file(st)) {
      return Fail("manifest.client " + QuoteText(m.client) + " is missing from package directory");
    }
  }
  PluginPackage pkg;
  // Written from the completed manifest, so the stored text includes the defaults and can differ
  // from the "zolvex" object on disk.
  pkg.manifest_raw = MarshalManifest(m);
  ZX_ASSIGN_OR_RETURN(pkg.sha256, HashPluginPackageDir(root.string()));
  pkg.manifest = std::move(m);
  pkg.root_dir = root.string();
  pkg.package_name = Trim(pj->name);
  pkg.skill_dirs = std::move(skills.absolute);
  pkg.extension_paths = std::move(extensions.absolute);
  return pkg;
}

}  // namespace zolvex::protocol
