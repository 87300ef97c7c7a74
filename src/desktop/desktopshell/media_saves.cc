/*
 * Runs the save dialogs of the desktop window and writes media, artifacts, archives and batches to
 * the chosen place, and puts media files on the clipboard. Single saves go through one shared
 * flow: window check, dialog, second window check, write step. A batch either spends a one-time
 * folder token issued earlier or asks for a folder itself, then gives each item a free name. One
 * mutex guards the window, dialogs, remembered folder and grant; two others serialize batches and
 * clipboard copies, and are taken before it.
 */
#include "desktop/desktopshell/media_saves.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "app/bootstrap/save_names.h"
#include "base/kernel/app_error.h"
#include "base/kernel/not_built.h"
#include "base/kernel/random.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::desktopshell {

namespace {

// The expiry test uses a strict comparison, so a token is still accepted exactly five minutes
// after it was issued.
constexpr auto kBatchGrantLife = std::chrono::minutes(5);
constexpr int kMaxNameCandidates = 10000;
// 32 MiB, or 33554432 bytes, for the inline data of one batch call added together, not for each
// item. A sum of exactly this size passes.
constexpr int64_t kMaxBatchInlineBytes = 32 * 1024 * 1024;

Error Closed() { return NewAppError(409, kSaveWindowClosed); }
Error NotReadyBackend() { return NewAppError(503, "本地后端尚未就绪"); }
Error FolderUnusable() { return NewAppError(400, "所选保存文件夹不可用"); }

// The folder cleaned lexically; it must be an existing folder.
Result<std::string> ValidateBatchDirectory(std::string_view folder) {
  if (TrimSpace(folder).empty()) return Fail(FolderUnusable());
  std::string dir = bootstrap::CleanSavePath(folder);
  struct stat st {};
  // stat follows symbolic links, so a link that leads to a folder is accepted.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(FolderUnusable());
  return dir;
}

std::string JoinInFolder(const std::string& folder, const std::string& name) {
  // The root needs its own case: "/" and "a.png" must give "/a.png". A plain join would give
  // "//a.png", whose parent would fail the folder check in WriteBatchItemExclusive.
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// The type entry for a suggested name: its extension (from the last dot)
// as written in the pattern, upper-cased in the label. A name without an
// extension, or ending in the dot, lists every file.
std::optional<SaveFileFilter> FilterForName(std::string_view name) {
  const size_t dot = name.rfind('.');
  // For "clip.tar.gz" the last dot is at 8, so the extension is ".gz" and the label starts with
  // "GZ". "clip" and "clip." both give no filter.
  if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext = name.substr(dot);
  return SaveFileFilter{
      .display_name = ToUpperAscii(ext.substr(1)) + " 文件 (*" + std::string(ext) + ")",
      .pattern = "*" + std::string(ext),
  };
}

}  // namespace

MediaSaves::MediaSaves(MediaSavesOptions options) : o_(std::move(options)) {
  // The grant and clipboard code uses the clock without a null check, so it must be set here.
  if (!o_.clock) o_.clock = &RealClock();
}

void MediaSaves::SetWindowContext(Context window) {
  std::unique_lock lock(mu_);
  window_ = std::move(window);
}

void MediaSaves::SetDialogs(ChooseSavePathFn choose_save_path, ChooseSaveDirFn choose_save_dir,
                            std::string downloads_dir) {
  std::unique_lock lock(mu_);
  o_.seams.choose_save_path = std::move(choose_save_path);
  o_.seams.choose_save_dir = std::move(choose_save_dir);
  o_.downloads_dir = std::move(downloads_dir);
}

// Returns a copy so that a dialog runs without mu_ held. A dialog can stay open for long, and
// RememberFolder takes the same lock afterwards.
MediaSaveSeams MediaSaves::Seams() const {
  std::shared_lock lock(mu_);
  return o_.seams;
}

std::string MediaSaves::DownloadsDir() const {
  std::shared_lock lock(mu_);
  return o_.downloads_dir;
}

// The last folder chosen in this object's lifetime wins; until there is one, dialogs start in the
// downloads folder.
std::string MediaSaves::StartFolder() const {
  std::shared_lock lock(mu_);
  return last_folder_.empty() ? o_.downloads_dir : last_folder_;
}

void MediaSaves::RememberFolder(std::string folder) {
  if (TrimSpace(folder).empty()) return;
  std::unique_lock lock(mu_);
  last_folder_ = std::move(folder);
}

void MediaSaves::SetClipboardWriter(WriteMediaClipboardFn write) {
  std::unique_lock lock(mu_);
  o_.seams.write_media_clipboard = std::move(write);
}

// Token, path and expiry change together under one lock, so a grant is never seen half cleared. A
// batch that has already resolved its folder works on its own copy and goes on.
void MediaSaves::ClearBatchGrant() {
  std::unique_lock lock(mu_);
  batch_dir_token_.clear();
  batch_dir_path_.clear();
  batch_dir_expires_at_.reset();
}

// Gives a copy of the window context, so callers can test Done() later without the lock. A window
// not yet set is 503, a closed one 409.
Result<Context> MediaSaves::DialogContext() const {
  std::shared_lock lock(mu_);
  if (!window_) return Fail(NewAppError(503, kSaveWindowNotReady));
  if (window_->Done()) return Fail(Closed());
  return *window_;
}

// Hands back the chooser's answer unchanged; a blank one means cancelled and is left to the
// caller. The cleaned path serves only to remember the folder.
Result<std::string> MediaSaves::PromptSavePath(const Context& window,
                                               std::string_view suggested_name) {
  const ChooseSavePathFn choose = Seams().choose_save_path;
  if (!choose) return Fail(NotBuilt("保存对话框"));
  SaveDialogOptions dialog{
      .title = "保存文件",
      .default_file_name = bootstrap::SanitizeSaveFileNameWithFallbackStem(
          suggested_name, bootstrap::kDefaultSaveFileStem),
      .default_folder = StartFolder(),
  };
  // Built from the sanitized name, not the suggested one, so the filter matches the file name the
  // dialog shows.
  dialog.filter = FilterForName(dialog.default_file_name);
  auto chosen = choose(window, dialog);
  if (chosen && !TrimSpace(*chosen).empty()) {
    const std::string path = bootstrap::CleanSavePath(*chosen);
    const size_t slash = path.rfind('/');
    // "/home/u/a.png" remembers "/home/u". For "/a.png" the part before the slash is empty, which
    // RememberFolder would ignore, so the root is passed by name.
    if (slash != std::string::npos) RememberFolder(slash == 0 ? "/" : path.substr(0, slash));
  }
  return chosen;
}

// True means written, false means the user cancelled, and an error covers everything else. The
// write step runs at most once and before this returns, so it may capture the caller's locals by
// reference.
Result<bool> MediaSaves::SaveToChosenPath(std::string_view suggested_name, const WriteStep& write) {
  auto window = DialogContext();
  if (!window) return Fail(window.error());
  auto chosen = PromptSavePath(*window, suggested_name);
  if (!chosen) return Fail(chosen.error());
  if (TrimSpace(*chosen).empty()) return false;
  // The window may have closed while the dialog was open; nothing is written in that case.
  if (window->Done()) return Fail(Closed());
  if (auto st = write(*chosen); !st) return Fail(st.error());
  return true;
}

Status MediaSaves::CopyMedia(std::string_view resource_id, std::string_view destination) {
  if (o_.seams.copy_owned_media) return o_.seams.copy_owned_media(resource_id, destination);
  auto rt = o_.runtime ? o_.runtime() : nullptr;
  if (!rt) return Fail(NotReadyBackend());
  return rt->CopyOwnedResourceTo(resource_id, destination);
}

Status MediaSaves::CopyMediaExclusive(std::string_view resource_id, std::string_view destination) {
  if (!o_.seams.copy_owned_media) {
    auto rt = o_.runtime ? o_.runtime() : nullptr;
    if (!rt) return Fail(NotReadyBackend());
    return rt->CopyOwnedResourceExclusive(resource_id, destination);
  }
  // A copier of its own cannot publish exclusively, so the name is claimed
  // first and the copier writes over the claim.
  const std::string dest(destination);
  // O_EXCL makes the check and the creation one step, so a file that already has this name is
  // never overwritten.
  int fd = ::open(dest.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    // EEXIST is returned as a plain errno because WriteBatchItemExclusive looks for it to try the
    // next name. Other failures become a 500 and end that item.
    if (errno == EEXIST) return Fail(Error::FromErrno(EEXIST, dest));
    return Fail(WrapAppError(500, "无法写入所选位置", Error::Errno("create destination")));
  }
  ::close(fd);
  // A failed copy removes the claimed file, so no empty or partial file stays under that name.
  if (auto st = o_.seams.copy_owned_media(resource_id, dest); !st) {
    ::unlink(dest.c_str());
    return st;
  }
  return Ok();
}

Result<bool> MediaSaves::SaveOwnedMedia(std::string_view suggested_name,
                                        std::string_view resource_id) {
  const std::string id(resource_id);
  return SaveToChosenPath(suggested_name,
                          [&](const std::string& path) { return CopyMedia(id, path); });
}

Result<bool> MediaSaves::SaveEagleMedia(std::string_view suggested_name, std::string_view base_url,
                                        std::string_view item_id) {
  const std::string base(base_url), item(item_id);
  return SaveToChosenPath(suggested_name, [&](const std::string& path) -> Status {
    if (o_.seams.copy_eagle_media) return o_.seams.copy_eagle_media(base, item, path);
    auto rt = o_.runtime ? o_.runtime() : nullptr;
    if (!rt) return Fail(NotReadyBackend());
    return rt->CopyEagleItemTo(base, item, path);
  });
}

Result<bool> MediaSaves::SaveOwnedArtifact(std::string_view suggested_name,
                                           std::string_view bytes) {
  return SaveToChosenPath(suggested_name, [&](const std::string& path) {
    return bootstrap::WriteOwnedArtifact(path, bytes);
  });
}

Result<bool> MediaSaves::SaveOwnedArchive(
    std::string_view suggested_name, const std::vector<bootstrap::OwnedArchiveEntry>& entries) {
  return SaveToChosenPath(suggested_name, [&](const std::string& path) -> Status {
    auto rt = o_.runtime ? o_.runtime() : nullptr;
    if (!rt) return Fail(NotReadyBackend());
    // The context is fetched anew because the archive writer needs one of its own, and the write
    // step receives only the path.
    auto window = DialogContext();
    if (!window) return Fail(window.error());
    return rt->WriteOwnedArchiveTo(*window, entries, path);
  });
}

// Unlike PromptSaveDirectory, this neither starts from the remembered folder nor updates it.
Result<std::string> MediaSaves::ChooseFolder(const Context& window,
                                             const FolderDialogOptions& options) {
  const ChooseSaveDirFn choose = Seams().choose_save_dir;
  if (!choose) return Fail(NotBuilt("文件夹选择对话框"));
  return choose(window, options);
}

Result<std::string> MediaSaves::PromptSaveDirectory(const Context& window) {
  const ChooseSaveDirFn choose = Seams().choose_save_dir;
  if (!choose) return Fail(NotBuilt("文件夹选择对话框"));
  auto chosen = choose(window, FolderDialogOptions{
                                   .title = "选择批量保存文件夹",
                                   .default_folder = StartFolder(),
                                   .create_folders = true,
                               });
  if (chosen && !TrimSpace(*chosen).empty()) RememberFolder(bootstrap::CleanSavePath(*chosen));
  return chosen;
}

Result<std::string> MediaSaves::ChooseOwnedMediaBatchDirectory() {
  auto window = DialogContext();
  if (!window) return Fail(window.error());
  // Held while the dialog is open, so a second folder choice or a batch save waits until this one
  // is finished.
  std::lock_guard batch(batch_save_mu_);
  auto chosen = PromptSaveDirectory(*window);
  if (!chosen) return Fail(chosen.error());
  // An empty token tells the caller that the user cancelled. An earlier grant stays as it was.
  if (TrimSpace(*chosen).empty()) return std::string();
  if (window->Done()) return Fail(Closed());
  auto folder = ValidateBatchDirectory(*chosen);
  if (!folder) return Fail(folder.error());
  auto token = RandomHex(16);
  if (!token) return Fail(WrapAppError(500, "无法创建保存会话，请重试", token.error()));
  std::unique_lock lock(mu_);
  // There is one grant at a time: a new one replaces the old, whose token stops working.
  batch_dir_token_ = *token;
  batch_dir_path_ = *folder;
  batch_dir_expires_at_ = o_.clock->Now() + kBatchGrantLife;
  return *token;
}

// With a token, the stored grant is spent and no dialog opens; with a blank token, the user is
// asked. Callers hold batch_save_mu_.
Result<MediaSaves::Resolved> MediaSaves::ResolveBatchDirectory(const Context& window,
                                                               std::string_view token) {
  std::string_view given = TrimSpace(token);
  if (!given.empty()) {
    std::string folder;
    {
      std::unique_lock lock(mu_);
      const bool expired = batch_dir_expires_at_ && o_.clock->Now() > *batch_dir_expires_at_;
      const bool matches = !expired && !batch_dir_token_.empty() && batch_dir_token_ == given;
      if (matches) folder = batch_dir_path_;
      // A match uses the grant up, so a second call with the same token gets 403. An expired grant
      // is dropped too, but a wrong token leaves a live grant in place for its holder.
      if (matches || expired) {
        batch_dir_token_.clear();
        batch_dir_path_.clear();
        batch_dir_expires_at_.reset();
      }
      if (!matches) return Fail(NewAppError(403, "保存文件夹授权已失效，请重新选择"));
    }
    // The folder was valid when the grant was made but may have been removed since, so it is
    // checked again, outside mu_.
    auto valid = ValidateBatchDirectory(folder);
    if (!valid) return Fail(valid.error());
    return Resolved{*valid, false};
  }
  auto chosen = PromptSaveDirectory(window);
  if (!chosen) return Fail(chosen.error());
  if (TrimSpace(*chosen).empty()) return Resolved{"", true};
  if (window.Done()) return Fail(Closed());
  auto valid = ValidateBatchDirectory(*chosen);
  if (!valid) return Fail(valid.error());
  return Resolved{*valid, false};
}

Status MediaSaves::WriteBatchItemExclusive(const std::string& folder, const std::string& name,
                                           const std::string& resource_id,
                                           std::unordered_set<std::string>& taken,
                                           std::string_view data) {
  for (int i = 0; i < kMaxNameCandidates; ++i) {
    const std::string candidate = i == 0 ? name : bootstrap::AppendUniqueSaveFileSuffix(name, i);
    // Names are compared in lower case, so "A.png" and "a.png" in one batch count as a clash and
    // the second gets a suffix, even where the file system would keep both.
    const std::string key = ToLowerAscii(candidate);
    if (taken.contains(key)) continue;
    const std::string path = JoinInFolder(folder, candidate);
    // The candidate must lie directly in the folder. With folder "/d", a name "x/y.png" has the
    // parent "/d/x" and is refused; under the root the parent is the empty string.
    if (path.substr(0, path.rfind('/')) != (folder == "/" ? "" : folder)) {
      return Fail(NewAppError(500, "无法写入所选位置"));
    }
    Status st = resource_id.empty() ? bootstrap::WriteOwnedArtifactExclusive(path, data)
                                    : CopyMediaExclusive(resource_id, path);
    // The name exists on disk though this batch did not write it. It is recorded so later items
    // skip it without trying, and the next suffix is used.
    if (!st && st.error().OwnErrno() == EEXIST) {
      taken.insert(key);
      continue;
    }
    if (!st) return st;
    taken.insert(key);
    return Ok();
  }
  // Reached after the plain name and suffixes 1 to 9999 were all in use.
  return Fail(NewAppError(409, "目标文件夹内同名文件过多，请更换文件夹重试"));
}

// A failing item is counted and listed while the rest go on. Errors that concern the whole call,
// such as a bad count or an unusable folder, are returned instead of a result.
Result<OwnedMediaBatchResult> MediaSaves::SaveOwnedMediaBatch(
    const std::vector<OwnedMediaBatchItem>& items, std::string_view grant_token) {
  if (items.empty() || items.size() > kMaxBatchItems) {
    return Fail(NewAppError(400, "批量保存的文件数量无效"));
  }
  int64_t inline_bytes = 0;
  // Summed before the folder is resolved, so an oversized batch neither opens a dialog nor uses up
  // the token.
  for (const auto& item : items) inline_bytes += static_cast<int64_t>(item.data.size());
  if (inline_bytes > kMaxBatchInlineBytes) {
    return Fail(NewAppError(413, "本地附加文件过大，请分批保存后再试"));
  }
  auto window = DialogContext();
  if (!window) return Fail(window.error());
  std::lock_guard batch(batch_save_mu_);
  auto resolved = ResolveBatchDirectory(*window, grant_token);
  if (!resolved) return Fail(resolved.error());
  OwnedMediaBatchResult result;
  if (resolved->cancelled) {
    result.cancelled = true;
    return result;
  }
  result.directory = resolved->folder;
  std::unordered_set<std::string> taken;
  for (const auto& item : items) {
    // Closing the window ends the batch with an error; items already written stay in the folder.
    if (window->Done()) return Fail(Closed());
    const std::string name = bootstrap::SanitizeSaveFileNameWithFallbackStem(
        item.file_name, bootstrap::kDefaultSaveFileStem);
    const std::string id(TrimSpace(item.resource_id));
    // An item needs exactly one source, a resource id or inline data. The two tests are equal when
    // both are missing or both are given, and either case is a failure.
    if (id.empty() == item.data.empty()) {
      ++result.failed;
      result.failures.push_back({name, "缺少可保存的本地内容"});
      continue;
    }
    if (auto st = WriteBatchItemExclusive(result.directory, name, id, taken, item.data); !st) {
      ++result.failed;
      result.failures.push_back({name, st.error().Text()});
      continue;
    }
    ++result.saved;
  }
  return result;
}

void CleanupStaleMediaClipboardFiles(const std::string& folder, const std::string& keep,
                                     TimePoint now, std::chrono::nanoseconds max_age) {
  if (TrimSpace(folder).empty() || max_age <= std::chrono::nanoseconds::zero()) return;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  const uid_t me = ::getuid();
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(kClipboardFilePrefix)) continue;
    const std::string path = folder + "/" + std::string(name);
    if (path == keep) continue;
    struct stat st {};
    // lstat looks at the entry itself, so links are skipped, as are other users' files in a shared
    // folder.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const TimePoint modified{std::chrono::duration_cast<TimePoint::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
    // A file whose age equals max_age is already removed.
    if (now - modified >= max_age) ::unlink(path.c_str());
  }
  ::closedir(dir);
}

Status MediaSaves::CopyOwnedMediaToClipboard(std::string_view file_name,
                                             std::string_view resource_id) {
  auto window = DialogContext();
  if (!window) return Fail(window.error());
  // Covers the whole copy, so clipboard_path_ names the file of the last successful copy and two
  // copies cannot delete each other's files.
  std::lock_guard clipboard(clipboard_mu_);
  const WriteMediaClipboardFn write = Seams().write_media_clipboard;
  const std::string name =
      bootstrap::SanitizeSaveFileNameWithFallbackStem(file_name, bootstrap::kDefaultSaveFileStem);
  const std::string ext(bootstrap::SaveFileExtension(name));
  const std::string stem = name.substr(0, name.size() - ext.size());
  // The folder is often the shared /tmp: the name is made by mkostemps
  // (O_EXCL, 0600), so a name planted there is never opened.
  std::string path = o_.clipboard_dir + "/" + kClipboardFilePrefix + stem + "-XXXXXX" + ext;
  // The call replaces the six X in place, so path then holds the real name. The suffix length
  // keeps the extension at the end: ".mp4" passes 4.
  int fd = ::mkostemps(path.data(), static_cast<int>(ext.size()), O_CLOEXEC);
  if (fd < 0) {
    return Fail(WrapAppError(500, "无法准备待复制的视频文件", Error::Errno("create copy")));
  }
  if (::close(fd) != 0) {
    Error cause = Error::Errno("close copy");
    ::unlink(path.c_str());
    return Fail(WrapAppError(500, "无法准备待复制的视频文件", std::move(cause)));
  }
  Status st = CopyMedia(resource_id, path);
  // Each step runs only if the one before succeeded, and any failure leads to the one unlink
  // below.
  if (st && window->Done()) st = Fail(NewAppError(409, "应用已关闭，无法复制视频"));
  if (st) st = write ? write(*window, path) : Fail(NotBuilt("系统剪贴板"));
  if (!st) {
    ::unlink(path.c_str());
    return st;
  }
  // The previous file goes only after the new one has been handed to the clipboard, so a failed
  // copy leaves the earlier one usable.
  if (!clipboard_path_.empty() && clipboard_path_ != path) ::unlink(clipboard_path_.c_str());
  clipboard_path_ = path;
  // Removes day-old files that clipboard_path_ no longer tracks, for example those left by an
  // earlier run.
  CleanupStaleMediaClipboardFiles(o_.clipboard_dir, path, o_.clock->Now(), std::chrono::hours(24));
  return Ok();
}

}  // namespace zolvex::desktopshell
