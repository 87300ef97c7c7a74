// The staged changes of the installed set: install from an uploaded package,
// switch on or off, record or clear a load error, uninstall. Each stages a
// candidate registry (nothing live or stored changes, except the blob an
// install stores), commits it in one store transaction and only then
// publishes it, all under the mutation lock.
#include <algorithm>

#include "base/kernel/text.h"
#include "providers/plugins/hot_update.h"
#include "providers/plugins/plugin_files.h"
#include "providers/plugins/runtime.h"
#include "providers/plugins/service.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/manifest_loader.h"
#include "providers/protocol/plugin_package.h"

namespace zolvex::plugins {
namespace {

// The user asked about a plug-in that is not installed: their mistake, not
// ours, so it answers 404 as the other plug-in routes do.
Error NotInstalled(std::string_view id) { return PluginNotFound(Trim(id)); }

}  // namespace

// Trimmed and lower-cased before the comparison, so " Import " gives "import". Any other stage, an
// empty one included, gives "" instead of an error, so a caller can store the result without
// checking it.
std::string NormalizeLoadErrorStage(std::string_view stage) {
  std::string s = ToLowerAscii(Trim(stage));
  return s == "import" || s == "activate" ? s : "";
}

// Looks in the map it is handed, not in the published one, so staging can build the answer from a
// candidate before it goes live. An id missing from that map is a failure, which stops the change
// before anything is committed.
Result<View> PluginRuntime::ViewFromPlugins(const PluginMap& plugins,
                                            std::string_view plugin_id) const {
  auto it = plugins.find(plugin_id);
  if (it == plugins.end()) return Fail("插件保存后未加载");
  return ClonePluginView(ViewFromRecord(it->second));
}

// The order matters: a failed store write returns before publishing, so readers keep the old set
// and committed stays unset for AbortUncommitted. Callers pass nullopt when the change carries no
// platform state, and an empty delete_plugin_id when no plug-in is being removed.
Status PluginRuntime::CommitAndPublish(StagedMutation* staged,
                                       const std::optional<model::PluginPlatformState>& platform,
                                       std::string_view delete_plugin_id) {
  if (staged == nullptr) return Fail("插件变更未准备");
  ZX_RETURN_IF_ERROR(PersistRecords(staged->candidate_records, platform, delete_plugin_id));
  // From here on the stored records may name the new blob, so AbortUncommitted must no longer
  // discard it.
  staged->committed = true;
  // Copied out of staged rather than moved, because CommitUninstall still reads candidate_plugins
  // after publishing.
  PublishLive(LiveState{staged->candidate_plugins, staged->candidate_registry});
  return Ok();
}

// Does nothing for a null or committed change. Of the staging methods here only the install sets
// blob_created, so a failed switch, load error or uninstall has no file to undo.
void PluginRuntime::AbortUncommitted(StagedMutation* staged) {
  if (staged == nullptr || staged->committed) return;
  if (staged->blob_created) DiscardBlobIfUnreferenced(staged->new_blob);
}

// The caller holds the mutation lock. Size, package, manifest and reserved id are all checked
// before the blob is written, so those refusals leave nothing behind; each later failure has to go
// through discard_on_failure.
Result<StagedMutation> PluginRuntime::StageInstallLocked(std::string_view package,
                                                         std::string_view file_name) {
  if (package.empty() || package.size() > kUploadMaxBytes) {
    return Fail("plugin package must be between 1 and " + std::to_string(kUploadMaxBytes) +
                " bytes");
  }
  // What is wrong with the package itself is the uploader's to mend.
  auto parsed = protocol::ParsePluginPackage(package);
  if (!parsed) return Fail(InvalidPackage(parsed.error()));
  protocol::PluginPackage pkg = std::move(*parsed);
  // Loaded only as a test, the result is dropped: a manifest whose providers do not load is
  // reported as an invalid package before any file is stored.
  if (auto loaded = protocol::LoadInstalledProviders(pkg.manifest_raw); !loaded) {
    return Fail(InvalidPackage(loaded.error()));
  }
  const std::string id = pkg.manifest.metadata.id;
  std::optional<Record> installed = LookupLive(id);
  if (installed && IsShippedSource(installed->source)) {
    return Fail(
        PackageError(409, "plugin_id_reserved", "内置插件 " + QuoteText(id) + " 不能通过上传覆盖"));
  }
  protocol::Manifest manifest = pkg.manifest;
  // A reinstall keeps the user's switch: a plug-in that was off stays off after an update. A first
  // install starts on, whatever the package's own manifest says.
  manifest.metadata.enabled = installed ? installed->metadata.enabled : true;
  const std::string raw = protocol::MarshalManifest(manifest);
  // Taken over the uploaded bytes, not over raw, so changing the enabled flag later leaves the
  // digest, and the revision compared with it, as they were.
  const std::string digest = PluginHash(package);
  const std::string blob = digest + std::string(kBlobSuffix);
  std::string stored_name = BlobName(file_name);
  if (stored_name.empty()) stored_name = id + std::string(kBlobSuffix);

  // The result tells whether this call created the blob. The same bytes give the same name, so the
  // file may already be there and belong to an installed record.
  auto created = EnsurePluginBlob(package_dir_ / blob, package);
  if (!created) return Fail(WrapText("保存插件包失败：", created.error()));
  auto discard_on_failure = [&](Error e) {
    if (*created) DiscardBlobIfUnreferenced(blob);
    return Fail(std::move(e));
  };

  auto records = CurrentRecords();
  if (!records) return discard_on_failure(records.error());
  const TimePoint now = clock_.Now();
  RegistryRecord record;
  record.id = id;
  record.raw = raw;
  record.source = "uploaded";
  record.file_name = stored_name;
  record.package_path = blob;
  record.package_sha256 = digest;
  // A reinstall keeps the first install time; only updated_at moves.
  record.installed_at = installed ? installed->installed_at : RecordTime(now);
  record.updated_at = now;
  auto same = std::find_if(records->begin(), records->end(),
                           [&](const RegistryRecord& r) { return r.id == id; });
  // Replacing in place keeps the record's position in the list. The end check guards the
  // dereference, and a live plug-in that has no record gets one appended.
  if (installed && same != records->end()) {
    *same = std::move(record);
  } else {
    records->push_back(std::move(record));
  }
  auto built = Build(*records);
  if (!built) return discard_on_failure(built.error());
  auto view = ViewFromPlugins(*built->plugins, id);
  if (!view) return discard_on_failure(view.error());

  StagedMutation staged;
  staged.previous_plugins = CapturePublished().plugins;
  staged.candidate_records = std::move(*records);
  staged.candidate_plugins = std::move(built->plugins);
  staged.candidate_registry = std::move(built->registry);
  staged.view = std::move(*view);
  // Empty on a first install, which Install takes to mean that there is no old package to discard.
  staged.replaced_blob = installed ? installed->package_path : "";
  staged.new_blob = blob;
  staged.blob_created = *created;
  return staged;
}

Result<View> PluginRuntime::Install(std::string_view package, std::string_view file_name) {
  auto lock = BeginMutation();
  ZX_ASSIGN_OR_RETURN(StagedMutation staged, StageInstallLocked(package, file_name));
  if (auto st = CommitAndPublish(&staged, std::nullopt, ""); !st) {
    AbortUncommitted(&staged);
    return Fail(st.error());
  }
  // Only after the commit, since until then the stored records still name the old blob. Uploading
  // the same bytes again gives replaced_blob equal to new_blob, and the file must stay.
  if (!staged.replaced_blob.empty() && staged.replaced_blob != staged.new_blob) {
    DiscardBlobIfUnreferenced(staged.replaced_blob);
  }
  return std::move(staged.view);
}

// The caller holds the mutation lock. The live manifest is parsed, given the new flag and written
// back as raw; the package blob is not touched, so replaced_blob and new_blob are left unset.
Result<StagedMutation> PluginRuntime::StageSetEnabledLocked(std::string_view plugin_id,
                                                            bool enabled) {
  std::optional<Record> live = LookupLive(Trim(plugin_id));
  if (!live) return Fail(NotInstalled(plugin_id));
  ZX_ASSIGN_OR_RETURN(protocol::Manifest manifest, protocol::UnmarshalManifest(live->raw));
  manifest.metadata.enabled = enabled;
  const std::string raw = protocol::MarshalManifest(manifest);
  ZX_ASSIGN_OR_RETURN(std::vector<RegistryRecord> records, CurrentRecords());
  const TimePoint now = clock_.Now();
  for (RegistryRecord& r : records) {
    if (r.id != live->metadata.id) continue;
    r.raw = raw;
    // Switching either way drops the recorded load error, so an old failure does not stay on a
    // plug-in that is about to be tried again.
    r.load_error.clear();
    r.load_error_stage.clear();
    r.updated_at = now;
  }
  ZX_ASSIGN_OR_RETURN(LiveState built, Build(records));
  ZX_ASSIGN_OR_RETURN(View view, ViewFromPlugins(*built.plugins, manifest.metadata.id));
  StagedMutation staged;
  staged.previous_plugins = CapturePublished().plugins;
  staged.candidate_records = std::move(records);
  staged.candidate_plugins = std::move(built.plugins);
  staged.candidate_registry = std::move(built.registry);
  staged.view = std::move(view);
  return staged;
}

// The caller holds the mutation lock, as SetEnabled does. The availability goes to the store
// together with the records, so the two cannot disagree after a failed write.
Result<View> PluginRuntime::SetEnabledLocked(std::string_view plugin_id, bool enabled) {
  ZX_ASSIGN_OR_RETURN(StagedMutation staged, StageSetEnabledLocked(plugin_id, enabled));
  model::PluginPlatformState platform;
  platform.plugin_id = Trim(plugin_id);
  platform.available = enabled;
  platform.created_at = platform.updated_at = clock_.Now();
  if (auto st = CommitAndPublish(&staged, platform, ""); !st) {
    AbortUncommitted(&staged);
    return Fail(st.error());
  }
  return std::move(staged.view);
}

Result<View> PluginRuntime::SetEnabled(std::string_view plugin_id, bool enabled) {
  auto lock = BeginMutation();
  return SetEnabledLocked(plugin_id, enabled);
}

// The empty revision makes the change unconditional for most plug-ins, but for a hot-updated
// built-in it changes nothing and returns the current view.
Result<View> PluginRuntime::SetLoadError(std::string_view plugin_id, std::string_view message,
                                         std::string_view stage) {
  return SetLoadErrorAtRevision(plugin_id, message, stage, "");
}

// A report about a revision that is no longer live is answered with the current view, not an
// error. With live digest "ab12", a report for "cd34" is ignored while "AB12" matches, as case is
// folded. An empty message clears the error.
Result<View> PluginRuntime::SetLoadErrorAtRevision(std::string_view plugin_id,
                                                   std::string_view message, std::string_view stage,
                                                   std::string_view revision) {
  auto lock = BeginMutation();
  std::optional<Record> live = LookupLive(Trim(plugin_id));
  if (!live) return Fail(NotInstalled(plugin_id));
  const std::string rev = Trim(revision);
  const std::string text = Trim(message);
  const std::string digest = Trim(live->package_sha256);
  if (IsHotUpdatedBuiltinRecord(data_dir_.string(), places_, live->metadata.id, *live)) {
    if (rev.empty() || ToLowerAscii(rev) != ToLowerAscii(digest)) {
      return ClonePluginView(ViewFromRecord(*live));
    }
    // A matching failure goes back to the bundled copy instead of being recorded. Without a
    // bundled copy, or with an empty message, the code falls through and updates the record. The
    // lock is already held, hence the Locked call.
    if (!text.empty() && BundledSampleDir(places_, live->metadata.id)) {
      return RollbackHotUpdatedBuiltinLocked(live->metadata.id, *live);
    }
  }
  // Looser than the test for hot-updated built-ins: a report without a revision, or a record
  // without a digest, is let through.
  if (!rev.empty() && !digest.empty() && ToLowerAscii(rev) != ToLowerAscii(digest)) {
    return ClonePluginView(ViewFromRecord(*live));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<RegistryRecord> records, CurrentRecords());
  const std::string stored_stage = text.empty() ? "" : NormalizeLoadErrorStage(stage);
  const TimePoint now = clock_.Now();
  for (RegistryRecord& r : records) {
    if (r.id != live->metadata.id) continue;
    r.load_error = text;
    r.load_error_stage = stored_stage;
    r.updated_at = now;
  }
  ZX_ASSIGN_OR_RETURN(LiveState built, Build(records));
  ZX_ASSIGN_OR_RETURN(View view, ViewFromPlugins(*built.plugins, live->metadata.id));
  StagedMutation staged;
  staged.previous_plugins = CapturePublished().plugins;
  staged.candidate_records = std::move(records);
  staged.candidate_plugins = std::move(built.plugins);
  staged.candidate_registry = std::move(built.registry);
  staged.view = std::move(view);
  if (auto st = CommitAndPublish(&staged, std::nullopt, ""); !st) {
    AbortUncommitted(&staged);
    return Fail(st.error());
  }
  return std::move(staged.view);
}

// The caller holds the mutation lock. No view is staged, as the candidate no longer contains the
// plug-in and Uninstall returns only a status.
Result<StagedMutation> PluginRuntime::StageUninstallLocked(std::string_view plugin_id) {
  std::optional<Record> live = LookupLive(Trim(plugin_id));
  if (!live) return Fail(NotInstalled(plugin_id));
  if (IsShippedSource(live->source)) {
    return Fail(PackageError(409, "plugin_builtin",
                             "内置插件 " + QuoteText(plugin_id) + " 不能卸载，可停用该插件"));
  }
  ZX_ASSIGN_OR_RETURN(std::vector<RegistryRecord> records, CurrentRecords());
  std::erase_if(records, [&](const RegistryRecord& r) { return r.id == live->metadata.id; });
  ZX_ASSIGN_OR_RETURN(LiveState built, Build(records));
  StagedMutation staged;
  staged.previous_plugins = CapturePublished().plugins;
  staged.candidate_records = std::move(records);
  staged.candidate_plugins = std::move(built.plugins);
  staged.candidate_registry = std::move(built.registry);
  staged.replaced_blob = live->package_path;
  return staged;
}

// Call only after a successful CommitAndPublish: it removes files that the stored records name
// until then. Either map may be null, in which case the folder cleanup is skipped.
void PluginRuntime::CommitUninstall(const StagedMutation& staged) {
  DiscardBlobIfUnreferenced(staged.replaced_blob);
  if (staged.previous_plugins && staged.candidate_plugins) {
    CleanupUninstalledPackageDir(*staged.previous_plugins, *staged.candidate_plugins);
  }
}

Status PluginRuntime::Uninstall(std::string_view plugin_id) {
  auto lock = BeginMutation();
  ZX_ASSIGN_OR_RETURN(StagedMutation staged, StageUninstallLocked(plugin_id));
  // The id is trimmed as in the lookup, so " foo " removes the state of the same plug-in whose
  // record was staged out.
  if (auto st = CommitAndPublish(&staged, std::nullopt, Trim(plugin_id)); !st) {
    AbortUncommitted(&staged);
    return Fail(WrapText("清理插件状态：", st.error()));
  }
  CommitUninstall(staged);
  return Ok();
}

}  // namespace zolvex::plugins
