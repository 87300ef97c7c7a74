// The shell's saves outside the workspace, as the page calls them: one
// file through the save dialog (a stored medium, an Eagle item, bytes the
// page made, a ZIP of several entries), and many media at once into one
// folder the user picked, never replacing a file. The writing is the
// runtime's (app/bootstrap/owned_export.h); this adds the dialogs, the window
// checks and the folder grants.
//
// Every native step is a seam: the path and folder choosers and the two
// copiers. The window program fills the choosers with its dialogs; tests
// fill them all and run the logic without a window or a workspace. An
// unset chooser answers NotBuilt; an unset copier uses the runtime.
//
// Threading: the bound methods run on the window's call workers, several
// at a time; none holds a lock while a dialog is shown or a file is
// written, except that folder choices and batch saves run one at a time.
// SetWindowContext from the window's start-up hook; any method from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/bootstrap/owned_export.h"
#include "app/bootstrap/runtime.h"
#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::desktopshell {

inline constexpr char kSaveWindowNotReady[] = "应用尚未就绪，无法保存文件";
inline constexpr char kSaveWindowClosed[] = "应用已关闭，无法保存文件";

// One entry of a save dialog's type list: what it reads ("PNG 文件 (*.png)")
// and the name pattern it shows ("*.png").
struct SaveFileFilter {
  std::string display_name;
  std::string pattern;
  bool operator==(const SaveFileFilter&) const = default;
};

// What a save dialog shows.
struct SaveDialogOptions {
  std::string title;
  std::string default_file_name;
  // Where the dialog opens: the folder of the last save, else Downloads;
  // "" when neither is known.
  std::string default_folder;
  // The type of the suggested name, so the dialog lists files of that
  // type; none when the name has no extension.
  std::optional<SaveFileFilter> filter{};
};
// What a folder dialog shows; default_folder "" when none is known.
struct FolderDialogOptions {
  std::string title;
  std::string default_folder;
  bool create_folders = true;
};

// The chosen path, "" when the user cancelled.
using ChooseSavePathFn =
    std::function<Result<std::string>(const Context& window, const SaveDialogOptions&)>;
using ChooseSaveDirFn =
    std::function<Result<std::string>(const Context& window, const FolderDialogOptions&)>;
using CopyOwnedMediaFn =
    std::function<Status(std::string_view resource_id, std::string_view destination)>;
using CopyEagleMediaFn = std::function<Status(std::string_view base_url, std::string_view item_id,
                                              std::string_view destination)>;

// Puts the file on the system clipboard as a copied file.
using WriteMediaClipboardFn = std::function<Status(const Context& window, const std::string& path)>;

struct MediaSaveSeams {
  WriteMediaClipboardFn write_media_clipboard;
  ChooseSavePathFn choose_save_path;
  ChooseSaveDirFn choose_save_dir;
  CopyOwnedMediaFn copy_owned_media;
  CopyEagleMediaFn copy_eagle_media;
};

struct MediaSavesOptions {
  MediaSaveSeams seams;
  // The running workspace runtime, null while none is ready.
  std::function<std::shared_ptr<bootstrap::DesktopRuntime>()> runtime;
  // Where the folder dialog starts; "" when unknown.
  std::string downloads_dir;
  // The folder of clipboard copies: the temporary folder the shell started
  // with, outside the workspace.
  std::string clipboard_dir;
  const Clock* clock = &RealClock();
};

struct OwnedMediaBatchItem {
  std::string file_name{};
  std::string resource_id{};
  std::string data{};
};
struct OwnedMediaBatchFailure {
  std::string file_name;  // the cleaned name, not a numbered variant
  std::string reason;
};
struct OwnedMediaBatchResult {
  int saved = 0;
  int failed = 0;
  bool cancelled = false;
  std::string directory;
  std::vector<OwnedMediaBatchFailure> failures;
};

inline constexpr size_t kMaxBatchItems = 5000;
inline constexpr char kClipboardFilePrefix[] = "zolvex-clipboard-";

// Deletes the regular files of this user named kClipboardFilePrefix... in
// folder (not below it) last modified at least max_age before now, except
// keep. Examined by lstat, so a link or a stranger's file in a shared
// folder is never followed or removed; failures are skipped.
void CleanupStaleMediaClipboardFiles(const std::string& folder, const std::string& keep,
                                     TimePoint now, std::chrono::nanoseconds max_age);

class MediaSaves {
 public:
  explicit MediaSaves(MediaSavesOptions options);

  // The window's context; a done context means the window is closing.
  void SetWindowContext(Context window);
  // The window program's dialogs, set before the page can call.
  void SetDialogs(ChooseSavePathFn choose_save_path, ChooseSaveDirFn choose_save_dir,
                  std::string downloads_dir);
  void SetClipboardWriter(WriteMediaClipboardFn write);
  // The grant goes with the workspace that saw it.
  void ClearBatchGrant();

  // A copy of the stored medium in the clipboard folder, placed on the
  // clipboard; the copy before it is deleted, and day-old ones swept.
  Status CopyOwnedMediaToClipboard(std::string_view file_name, std::string_view resource_id);

  // True when written, false when the user cancelled the dialog.
  Result<bool> SaveOwnedMedia(std::string_view suggested_name, std::string_view resource_id);
  Result<bool> SaveEagleMedia(std::string_view suggested_name, std::string_view base_url,
                              std::string_view item_id);
  Result<bool> SaveOwnedArtifact(std::string_view suggested_name, std::string_view bytes);
  Result<bool> SaveOwnedArchive(std::string_view suggested_name,
                                const std::vector<bootstrap::OwnedArchiveEntry>& entries);

  // A grant token for the chosen folder, "" when the user cancelled.
  Result<std::string> ChooseOwnedMediaBatchDirectory();
  // With an empty token the folder dialog is shown here.
  Result<OwnedMediaBatchResult> SaveOwnedMediaBatch(const std::vector<OwnedMediaBatchItem>& items,
                                                    std::string_view grant_token);

  // The window context, or "应用尚未就绪…" / "应用已关闭…".
  Result<Context> DialogContext() const;
  // The window's folder dialog; "" when cancelled.
  Result<std::string> ChooseFolder(const Context& window, const FolderDialogOptions& options);
  // The save dialog with the suggested name cleaned; "" when cancelled.
  Result<std::string> PromptSavePath(const Context& window, std::string_view suggested_name);
  // The destination claimed as a new file, then the resource copied onto
  // it; the claim is undone when the copy fails.
  Status CopyMediaExclusive(std::string_view resource_id, std::string_view destination);

 private:
  using WriteStep = std::function<Status(const std::string& path)>;
  Result<bool> SaveToChosenPath(std::string_view suggested_name, const WriteStep& write);
  Status CopyMedia(std::string_view resource_id, std::string_view destination);
  Result<std::string> PromptSaveDirectory(const Context& window);
  struct Resolved {
    std::string folder;
    bool cancelled = false;
  };
  Result<Resolved> ResolveBatchDirectory(const Context& window, std::string_view token);
  Status WriteBatchItemExclusive(const std::string& folder, const std::string& name,
                                 const std::string& resource_id,
                                 std::unordered_set<std::string>& taken, std::string_view data);

  MediaSaveSeams Seams() const;
  std::string DownloadsDir() const;
  // The folder the last dialog chose, else Downloads.
  std::string StartFolder() const;
  void RememberFolder(std::string folder);

  // The dialogs and the downloads folder are guarded by mu_ (SetDialogs),
  // as is the last folder chosen; the rest of o_ is fixed at construction.
  MediaSavesOptions o_;
  mutable std::shared_mutex mu_;
  std::optional<Context> window_;
  // The folder of the last path a dialog chose, for the next dialog.
  std::string last_folder_;
  std::string batch_dir_token_;
  std::string batch_dir_path_;
  std::optional<TimePoint> batch_dir_expires_at_;
  std::mutex batch_save_mu_;
  // Serialises clipboard copies and guards the copy on the clipboard now.
  std::mutex clipboard_mu_;
  std::string clipboard_path_;
};

}  // namespace zolvex::desktopshell
