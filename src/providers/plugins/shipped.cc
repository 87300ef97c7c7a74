/*
 * Finds the shipped plug-in folders and rearranges package folders on disk by renaming them.
 * Promotion moves a package out of a staging folder's node_modules and then merges the hoisted
 * dependencies into it. Migration first sets the installed folder aside, promotes the package in
 * there, checks it and renames it into its final place. The state of a migration lives only in the
 * folder names, so the order of the renames is what lets a later run see how far an earlier one
 * came.
 */
#include "providers/plugins/shipped.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/registry_record.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {
namespace {

namespace fs = std::filesystem;

// Links are not followed, so a link to a folder is no folder here and is moved as a single entry.
bool IsFolder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// A dangling link counts as existing, since its name is taken all the same.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Whether the folder parses as the package of plug-in `id`.
bool ReadsAsPlugin(const fs::path& dir, std::string_view id) {
  if (!IsFolder(dir)) return false;
  auto pkg = protocol::ParsePluginPackageDir(dir.string());
  return pkg && pkg->manifest.metadata.id == id;
}

// Looks at the whole first component: "../x" climbs out, while a folder named "..x" does not.
bool StartsWithDotDot(const fs::path& rel) {
  const std::string s = rel.string();
  return s == ".." || s.starts_with("../");
}

}  // namespace

bool IsBundledPluginID(std::string_view id) {
  for (std::string_view b : kBundledPluginIDs) {
    if (b == id) return true;
  }
  return false;
}

Result<fs::path> OfficialDir(const ShippedPlaces& places) {
  if (!places.official_dir) {
    return Fail("未找到官方插件目录 plugin-packages；请设置 ZADAVU_OFFICIAL_PLUGIN_DIR");
  }
  return places.official_dir();
}

std::vector<fs::path> BundledPluginSearchRoots(const ShippedPlaces& places) {
  std::vector<fs::path> roots;
  if (!places.agent_host_script.empty()) {
    roots.push_back(places.agent_host_script.parent_path() / "bundled-plugins");
  }
  if (places.official_dir) {
    auto dir = places.official_dir();
    // A failed look-up is merely left out here; OfficialDir hands the same error on to its caller.
    if (dir && !dir->empty()) roots.push_back(*dir);
  }
  return roots;
}

std::optional<fs::path> BundledSampleDir(const ShippedPlaces& places, std::string_view id) {
  // The id becomes part of a path below, so only the listed names get that far.
  if (!IsBundledPluginID(id)) return std::nullopt;
  for (const fs::path& root : BundledPluginSearchRoots(places)) {
    const fs::path folder = root / id;
    std::error_code ec;
    if (fs::is_regular_file(fs::status(folder / "package.json", ec))) return folder;
  }
  return std::nullopt;
}

void RemoveTree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

Result<fs::path> PromoteStagedPackageRoot(const fs::path& staging, const fs::path& package) {
  // Works on the path text alone. The result is empty when the two cannot be related, for instance
  // one absolute and the other relative.
  const fs::path rel = package.lexically_relative(staging).lexically_normal();
  if (rel.empty()) {
    return Fail("插件暂存目录路径非法：" + package.string());
  }
  if (rel == ".") return staging;
  if (StartsWithDotDot(rel) || rel.is_absolute()) {
    return Fail("插件暂存目录路径非法：" + rel.string());
  }
  const fs::path promoted = staging / ".promoted-root";
  RemoveTree(promoted);
  if (auto st = RenamePath(package, promoted); !st) {
    return Fail(WrapText("提升插件包根目录失败：", st.error()));
  }
  const fs::path nm = staging / "node_modules";
  const std::string nm_prefix = nm.string() + "/";
  // For node_modules/@scope/name this tries @scope and stops at node_modules. A scope folder still
  // holding other packages refuses the removal, and that error is dropped.
  for (fs::path dir = package.parent_path();
       dir != staging && dir != nm && dir.string().starts_with(nm_prefix);
       dir = dir.parent_path()) {
    std::error_code ec;
    fs::remove(dir, ec);  // only an empty folder goes
  }
  // Has to come after the package was moved out, or the package would be merged into its own
  // node_modules.
  if (IsFolder(nm)) {
    if (auto st = MergeHoistedNodeModules(nm, promoted / "node_modules"); !st) {
      return Fail(WrapText("迁移插件运行时依赖失败：", st.error()));
    }
  }
  return promoted;
}

Status MergeHoistedNodeModules(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  // Listed in full before anything moves, because renaming entries during the iteration leaves
  // open which ones it still visits.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(Error::FromErrno(ec.value(), "read " + source.string()));
  for (const fs::directory_entry& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name == ".package-lock.json") continue;
    if (name.starts_with("@") && IsFolder(entry.path())) {
      ZX_RETURN_IF_ERROR(MergeHoistedNodeModules(entry.path(), target / name));
      continue;
    }
    struct stat st {};
    if (::lstat((target / name).c_str(), &st) == 0) continue;
    // Only "not there" allows the move. With any other error the target might hold its own copy.
    if (errno != ENOENT) return Fail(Error::Errno("stat " + (target / name).string()));
    ZX_RETURN_IF_ERROR(MakeDirs(target, 0755));
    ZX_RETURN_IF_ERROR(RenamePath(entry.path(), target / name));
  }
  return Ok();
}

MigrationOutcome MigrateNestedPackageDir(std::string_view data_dir, std::string_view plugin_id,
                                         std::string_view package_dir) {
  MigrationOutcome unchanged{{std::string(package_dir), false}, std::nullopt};
  const fs::path d = fs::path(Trim(data_dir)).lexically_normal();
  const std::string id = Trim(plugin_id);
  const fs::path p = fs::path(Trim(package_dir)).lexically_normal();
  // The id is joined into paths that get renamed and deleted, so separators, "..", and names with
  // a leading dot are turned away.
  if (d.empty() || d == "." || id.empty() || id.front() == '.' ||
      id.find_first_of("/\\") != std::string::npos || fs::path(id).filename() != id) {
    return unchanged;
  }
  const fs::path plugins = d / "plugins";
  const fs::path target = plugins / id;
  if (target.lexically_relative(plugins) != id) return unchanged;
  // "plugins/foo/node_modules/@s/foo" gives "@s/foo" and is migrated; the flat "plugins/foo" gives
  // ".." and stays as recorded.
  const fs::path rel = p.lexically_relative(target / "node_modules");
  if (rel.empty() || rel == "." || StartsWithDotDot(rel)) return unchanged;

  const fs::path aside = plugins / (".migrating-layout-" + id);
  const fs::path nested_aside = aside / "node_modules" / rel;
  const fs::path promoted = aside / ".promoted-root";
  auto migrated = [&] { return MigrationOutcome{{target.string(), true}, std::nullopt}; };
  auto failed = [&](Error e) {
    MigrationOutcome out = unchanged;
    out.error = std::move(e);
    return out;
  };

  // The folder is already flat, so only the leftover is cleared and the flat path reported.
  if (ReadsAsPlugin(target, id)) {
    RemoveTree(aside);
    return migrated();
  }
  // The target is missing, so a run stopped between its two renames. A promoted package that reads
  // correctly is finished; otherwise the old layout is put back and the migration starts over.
  if (!Exists(target) && IsFolder(aside)) {
    if (ReadsAsPlugin(promoted, id)) {
      // The crash may have come while the hoisted dependencies were being
      // merged: finish that first, or removing the moved-aside folder
      // would take them with it.
      if (IsFolder(aside / "node_modules")) {
        if (auto st = MergeHoistedNodeModules(aside / "node_modules", promoted / "node_modules");
            !st) {
          return failed(WrapText("恢复已提升插件目录失败：", st.error()));
        }
      }
      if (auto st = RenamePath(promoted, target); !st) {
        return failed(WrapText("恢复已提升插件目录失败：", st.error()));
      }
      RemoveTree(aside);
      return migrated();
    }
    if (Exists(promoted)) {
      if (auto st = MakeDirs(nested_aside.parent_path(), 0755); !st) {
        return failed(WrapText("恢复中断迁移目录失败：", st.error()));
      }
      if (auto st = RenamePath(promoted, nested_aside); !st) {
        return failed(WrapText("恢复中断迁移包失败：", st.error()));
      }
    }
    if (auto st = RenamePath(aside, target); !st) {
      return failed(WrapText("恢复迁移备份目录失败：", st.error()));
    }
  }
  // Checked after the recovery, since this path lies below the target that may just have been
  // restored.
  if (!IsFolder(p)) return unchanged;

  RemoveTree(aside);
  if (auto st = RenamePath(target, aside); !st) return failed(st.error());

  // Undoes in reverse: the package returns to its nested place, then the whole folder to the
  // target. Failures here are joined to the cause.
  auto roll_back = [&](Error cause) {
    std::vector<Error> noted;
    if (Exists(promoted)) {
      if (auto st = MakeDirs(nested_aside.parent_path(), 0755); !st) {
        noted.push_back(st.error());
      } else if (auto mv = RenamePath(promoted, nested_aside); !mv) {
        noted.push_back(mv.error());
      }
    }
    if (auto st = RenamePath(aside, target); !st) noted.push_back(st.error());
    if (noted.empty()) return failed(std::move(cause));
    return failed(
        Error::Join({std::move(cause), WrapText("迁移回滚失败：", Error::Join(std::move(noted)))}));
  };

  auto root = PromoteStagedPackageRoot(aside, nested_aside);
  if (!root) return roll_back(root.error());
  // Parsed and matched by id while still set aside, so a wrong package never takes the target's
  // name.
  auto pkg = protocol::ParsePluginPackageDir(root->string());
  if (!pkg) return roll_back(WrapText("迁移后插件包校验失败：", pkg.error()));
  if (pkg->manifest.metadata.id != id) {
    return roll_back(Error::New("迁移后插件包 ID 不匹配：got " +
                                QuoteText(pkg->manifest.metadata.id) + ", want " + QuoteText(id)));
  }
  if (auto st = RenamePath(*root, target); !st) return roll_back(st.error());
  RemoveTree(aside);
  return migrated();
}

}  // namespace zolvex::plugins
