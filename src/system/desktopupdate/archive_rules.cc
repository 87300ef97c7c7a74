/*
 * Decides whether an archive member's name is acceptable and whether an unpacked tree is a
 * complete installation for its platform and nothing more. Names are cut at "/" and checked
 * segment by segment. For trees, one entry point picks the platform's rules; these first demand
 * the required files and then walk the whole tree to refuse paths outside their list, so a missing
 * part is reported before an extra one. File checks use lstat, so a link at a required file's path
 * doesn't pass for its target. No state is shared, and the first failure ends a check.
 */
#include "system/desktopupdate/archive_rules.h"

#include <sys/stat.h>

#include <cctype>
#include <functional>

#include "base/kernel/text.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {

namespace fs = std::filesystem;

namespace {

// Windows takes a device name with an extension for the device itself, so just the part before the
// first dot counts, in upper or lower case: "Con.txt" gives CON and is reserved. The numbered
// ports need four characters with a final 1 to 9, so "COM0" and "COM10" are ordinary names.
bool ReservedDeviceName(std::string_view segment) {
  std::string stem = ToUpperAscii(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

bool AcceptableSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  if (s.find_first_of(":<>\"|?*") != std::string_view::npos) return false;
  // Windows drops a final dot or space, so "a." and "a" would end up as one file. The empty test
  // above is what makes back() valid here.
  if (s.back() == '.' || s.back() == ' ') return false;
  return !ReservedDeviceName(s);
}

Error Wrapped(std::string_view context, const Error& cause) {
  return Error::Wrap(std::string(context), cause);
}

// Every entry of the tree below `root` by its relative "/" path, the root
// itself as ".". Links are reported, never followed.
Status WalkTree(const fs::path& root, const std::function<Status(const std::string&)>& visit) {
  ZX_RETURN_IF_ERROR(visit("."));
  std::error_code ec;
  // Without options the walk doesn't descend into linked folders, and a folder it may not read
  // becomes an error instead of being skipped.
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(root);
    if (rel.empty()) return Fail(Error::New("relative path of " + it->path().string()));
    ZX_RETURN_IF_ERROR(visit(rel.generic_string()));
  }
  if (ec) return Fail(Error::New("walk " + root.string() + ": " + ec.message()));
  return Ok();
}

Status AllowOnly(const fs::path& root, const std::function<bool(const std::string&)>& allowed) {
  return WalkTree(root, [&](const std::string& rel) -> Status {
    if (!allowed(rel)) return Fail(Error::New(kExtraFilesText));
    return Ok();
  });
}

bool IsOrInside(const std::string& rel, std::string_view folder) {
  // The character after the prefix must be a slash: for folder "cli", "cli/zolvex" counts and
  // "cli-old" doesn't.
  return rel == folder ||
         (rel.size() > folder.size() && rel.starts_with(folder) && rel[folder.size()] == '/');
}

// A folder that may be absent; when present each named file must be a
// regular file.
Status OptionalToolFolder(const fs::path& folder,
                          std::initializer_list<std::pair<const char*, bool>> files,
                          std::string_view failure) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    // Absence is the one lstat failure that is accepted; once the folder exists, even empty, each
    // listed file is required.
    if (errno == ENOENT) return Ok();
    return Fail(Error::Errno(folder.string()));
  }
  for (const auto& [name, exec] : files) {
    if (auto ok = RequireRegularFile(folder / name, exec); !ok) {
      return Fail(Wrapped(failure, ok.error()));
    }
  }
  return Ok();
}

}  // namespace

Result<ZipName> SanitizeZipName(std::string_view raw) {
  // Surrounding blanks go first, so "  a/b " becomes "a/b" and a name of blanks alone is empty and
  // refused. front() below relies on the empty test coming first.
  std::string name = Trim(raw);
  const Error bad = kErrInvalidArchive;
  if (name.empty() || name.find('\0') != std::string::npos ||
      name.find('\\') != std::string::npos || name.front() == '/' ||
      (name.size() > 1 && name[1] == ':')) {
    return Fail(bad);
  }
  ZipName out;
  // One final slash marks a folder and is cut off; a second one stays and fails as an empty
  // segment.
  if (name.back() == '/') {
    out.folder = true;
    name.pop_back();
  }
  if (name.empty()) return Fail(bad);
  size_t start = 0;
  // The bound includes size() so that an empty last segment is seen: "a//" is "a/" by now, and
  // after the slash at 1 start is 2, equal to the size. For "a", start becomes 2 with size 1 and
  // the loop ends.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    if (!AcceptableSegment(std::string_view(name).substr(start, slash - start))) {
      return Fail(bad);
    }
    start = slash + 1;
  }
  out.clean = std::move(name);
  return out;
}

bool IsZipSymlink(uint16_t creator_version, uint32_t external_attributes) {
  // High byte 3 stands for Unix; without it the upper attribute bits aren't read as a Unix mode. A
  // recorded mode of 0120777 yields the type 0xA000, a symbolic link.
  const bool unix_creator = (creator_version >> 8) == 3;
  return unix_creator && ((external_attributes >> 16) & 0xF000) == 0xA000;
}

bool WithinRoot(const fs::path& root, const fs::path& path) {
  // Both sides are normalised first: "/d/../e" becomes "/e", which is "../e" relative to "/d" and
  // fails on its first component. Comparing whole components lets "/d/..x" pass. An absolute and a
  // relative path have no relation, so the result is empty and the answer is no.
  fs::path rel = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty()) return false;
  if (rel == ".") return true;
  if (rel.is_absolute()) return false;
  auto first = rel.begin();
  return !(first != rel.end() && *first == "..");
}

Status RequireRegularFile(const fs::path& path, bool make_executable) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Both codes mean the file isn't there; ENOTDIR arises when a parent is no folder. Callers can
    // tell this error from others and put their own text in its place.
    if (errno == ENOENT || errno == ENOTDIR) return Fail(kErrMissingExecutable);
    return Fail(Wrapped("无法读取更新包文件", Error::Errno(path.filename().string())));
  }
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("更新包可执行文件无效"));
  // Adds bits only when no execute bit is set at all: 0644 becomes 0755, while 0700 stays as it
  // is.
  if (make_executable && (st.st_mode & 0111) == 0) {
    if (::chmod(path.c_str(), (st.st_mode & 07777) | 0755) != 0) {
      return Fail(Wrapped("无法设置可执行权限", Error::Errno(path.filename().string())));
    }
  }
  return Ok();
}

Status ValidateAgentHost(const fs::path& folder, std::string_view node_runtime,
                         bool make_executable) {
  const std::string files[] = {"server.mjs",
                               "session-identity.mjs",
                               "zadavu-turn.mjs",
                               "request-budget.mjs",
                               "package.json",
                               "node_modules/@earendil-works/pi-coding-agent/package.json",
                               std::string(node_runtime)};
  for (const std::string& rel : files) {
    bool exec = make_executable && rel == node_runtime;
    if (auto ok = RequireRegularFile(folder / rel, exec); !ok) {
      return Fail(Wrapped("更新包内置助手资源不完整: " + rel, ok.error()));
    }
  }
  return Ok();
}

Status ValidateExtractedLayout(const fs::path& root, std::string_view platform) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return Fail(Error::New("layout root: " + ec.message()));
  if (platform == "windows-amd64") return ValidateWindowsLayout(abs);
  if (platform == "darwin-amd64" || platform == "darwin-arm64") return ValidateDarwinLayout(abs);
  if (platform == "linux-amd64") return ValidateLinuxLayout(abs);
  return Fail(kErrUnsupported);
}

Status ValidateWindowsLayout(const fs::path& root) {
  ZX_RETURN_IF_ERROR(ValidateAgentHost(root / "agent-host", "runtime/node.exe", false));
  for (const fs::path& media : {root / "agent-host" / "media-runtime", root / "media-runtime"}) {
    ZX_RETURN_IF_ERROR(OptionalToolFolder(media,
                                          {{"ffmpeg.exe", false},
                                           {"ffprobe.exe", false},
                                           {"LICENSE", false},
                                           {"README.txt", false},
                                           {"manifest.json", false}},
                                          "更新包视频工具不完整"));
  }
  if (auto exe = RequireRegularFile(root / "Zolvex.exe", false); !exe) {
    // Just the missing file gets a text of its own; other failures, such as a link in its place,
    // pass through unchanged.
    if (exe.error().Is(kErrMissingExecutable)) return Fail(Error::New("更新包缺少 Zolvex.exe"));
    return exe;
  }
  if (auto cli = RequireRegularFile(root / "cli" / "zolvex.exe", false); !cli) {
    return Fail(Wrapped("更新包缺少随包 zolvex CLI", cli.error()));
  }
  const fs::path plugins = root / "plugin-packages";
  struct stat st {};
  if (::lstat(plugins.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Error::New("更新包缺少 plugin-packages"));
    return Fail(Wrapped("无法读取 plugin-packages", Error::Errno("plugin-packages")));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("更新包缺少 plugin-packages"));
  int official = 0;
  std::error_code ec;
  for (fs::directory_iterator it(plugins, ec), end; !ec && it != end; it.increment(ec)) {
    // A folder here is refused, whereas the Linux rules skip it.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      return Fail(Error::New("官方插件目录布局无效"));
    // The ending is compared without regard to case. Files with other endings are neither counted
    // nor refused.
    if (ToLowerAscii(it->path().filename().string()).ends_with(".zolvex-plugin")) {
      ZX_RETURN_IF_ERROR(RequireRegularFile(it->path(), false));
      ++official;
    }
  }
  if (ec) return Fail(Error::New("plugin-packages: " + ec.message()));
  if (official == 0) return Fail(Error::New(kMissingPluginsText));
  return AllowOnly(root, [](const std::string& rel) {
    return rel == "." || rel == "Zolvex.exe" || IsOrInside(rel, "cli") ||
           IsOrInside(rel, "plugin-packages") || IsOrInside(rel, "media-runtime") ||
           IsOrInside(rel, "agent-host");
  });
}

Status ValidateDarwinLayout(const fs::path& root) {
  const fs::path app = root / "Zolvex.app";
  struct stat st {};
  if (::lstat(app.c_str(), &st) != 0) {
    if (errno == ENOENT) return Fail(Error::New("更新包缺少 Zolvex.app"));
    return Fail(Wrapped("无法读取 Zolvex.app", Error::Errno("Zolvex.app")));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("更新包缺少 Zolvex.app"));
  const fs::path contents = app / "Contents";
  ZX_RETURN_IF_ERROR(RequireRegularFile(contents / "MacOS" / "Zolvex", true));
  if (auto cli = RequireRegularFile(contents / "MacOS" / "cli" / "zolvex", true); !cli) {
    return Fail(Wrapped("更新包缺少随包 zolvex CLI", cli.error()));
  }
  const fs::path host = contents / "Resources" / "agent-host";
  ZX_RETURN_IF_ERROR(ValidateAgentHost(host, "runtime/bin/node", true));
  ZX_RETURN_IF_ERROR(OptionalToolFolder(
      host / "media-runtime",
      {{"ffprobe", true}, {"LICENSE", false}, {"README.txt", false}, {"manifest.json", false}},
      "更新包媒体检查工具不完整"));
  // Whatever lies inside Zolvex.app is allowed; the walk rejects its neighbours at the top.
  return AllowOnly(
      root, [](const std::string& rel) { return rel == "." || IsOrInside(rel, "Zolvex.app"); });
}

Status ValidateLinuxLayout(const fs::path& root) {
  const fs::path bundle = root / "Zolvex-linux";
  ZX_RETURN_IF_ERROR(RequireRegularFile(bundle / "Zolvex", true));
  ZX_RETURN_IF_ERROR(RequireRegularFile(bundle / "cli" / "zolvex", true));
  // The agent host runs on the system's Node: the bundle carries its
  // scripts and no runtime of its own.
  for (const char* rel : {"server.mjs", "plugin-host.mjs"}) {
    if (auto ok = RequireRegularFile(bundle / "agent-host" / rel, false); !ok) {
      return Fail(Wrapped(std::string("更新包内置助手资源不完整: ") + rel, ok.error()));
    }
  }
  int official = 0;
  std::error_code ec;
  // Opening the folder also serves as the check that it exists.
  fs::directory_iterator it(bundle / "plugin-packages", ec), end;
  if (ec) return Fail(Error::New("plugin-packages: " + ec.message()));
  for (; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    // Unlike the Windows rules this comparison respects case, so "x.ZOLVEX-PLUGIN" doesn't count.
    if (it->path().filename().string().ends_with(".zolvex-plugin")) {
      ZX_RETURN_IF_ERROR(RequireRegularFile(it->path(), false));
      ++official;
    }
  }
  if (ec) return Fail(Error::New("plugin-packages: " + ec.message()));
  if (official == 0) return Fail(Error::New(kMissingPluginsText));
  // README.md and zolvex-window.so are allowed by this list but not required by the checks above.
  return AllowOnly(root, [](const std::string& rel) {
    // The window is a module beside the program, loaded only when a window
    // opens (desktop/desktopshell/window_module.h); it ships in the bundle.
    return rel == "." || rel == "Zolvex-linux" || rel == "Zolvex-linux/Zolvex" ||
           rel == "Zolvex-linux/zolvex-window.so" || rel == "Zolvex-linux/README.md" ||
           IsOrInside(rel, "Zolvex-linux/plugin-packages") ||
           IsOrInside(rel, "Zolvex-linux/agent-host") || IsOrInside(rel, "Zolvex-linux/cli");
  });
}

}  // namespace zolvex::desktopupdate
