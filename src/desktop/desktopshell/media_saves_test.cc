/*
 * Runs the save logic against real files in a temporary folder, with the dialogs, the media copier
 * and the clipboard replaced by fakes. The MediaSavesTest fixture wires those fakes to its own
 * members, so a test sets the path or folder a dialog will answer, calls a method, then compares
 * the folder's contents and the error text. Grant expiry and the age of clipboard files follow a
 * fake clock that tests move by hand. The last test goes through CallMediaSaves, covering the JSON
 * layer together with the same logic.
 */
#include "desktop/desktopshell/media_saves.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/media_saves_calls.h"

namespace zolvex::desktopshell {
namespace {

namespace fs = std::filesystem;

// An unreadable file gives a marker text, so a comparison fails visibly and a missing file is not
// confused with an empty one.
std::string Read(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// Tests compare the full listing, which also catches leftovers such as a claimed but unwritten
// file.
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The shell with every native step replaced: the dialogs answer what the
// test sets, and the copier writes the bytes of a small set of "stored"
// media, refusing unknown ids as the runtime does.
class MediaSavesTest : public ::testing::Test {
 protected:
  // No runtime is set, so stored media can only come from the fake copier. The window context is
  // set last, since the save methods refuse to work without one.
  MediaSavesTest() {
    fs::create_directories(folder_);
    MediaSavesOptions o;
    o.clock = &clock_;
    o.seams.choose_save_path = [this](const Context& window, const SaveDialogOptions& d) {
      shown_names_.push_back(d.default_file_name);
      // Runs while the dialog counts as open, before it answers, so a test can close the window at
      // that moment.
      if (on_dialog_) on_dialog_(window);
      return Result<std::string>(chosen_path_);
    };
    o.seams.choose_save_dir = [this](const Context& window, const FolderDialogOptions& d) {
      EXPECT_EQ(d.title, "选择批量保存文件夹");
      if (on_dialog_) on_dialog_(window);
      return Result<std::string>(chosen_dir_);
    };
    o.seams.copy_owned_media = [this](std::string_view id, std::string_view dest) -> Status {
      auto it = stored_.find(std::string(id));
      if (it == stored_.end()) return Fail(NewAppError(404, "没有可导出的本机文件"));
      return bootstrap::WriteOwnedArtifact(dest, it->second);
    };
    o.clipboard_dir = (tmp_ / "clip").string();
    fs::create_directories(tmp_ / "clip");
    o.seams.write_media_clipboard = [this](const Context&, const std::string& path) -> Status {
      if (clipboard_fails_)
        return Fail(NewAppError(500, "视频复制失败，请检查系统剪贴板权限后重试"));
      on_clipboard_.push_back(path);
      return Ok();
    };
    saves_ = std::make_unique<MediaSaves>(std::move(o));
    saves_->SetWindowContext(window_);
  }

  testing::TempDir tmp_;
  // Built from tmp_, so it has to stay declared after it.
  fs::path folder_ = tmp_ / "saved";
  testing::FakeClock clock_;
  // Cancellable, because cancelling this context is how a test closes the window.
  Context window_ = Context::Background().WithCancel();
  std::map<std::string, std::string> stored_ = {{"r1", "png one"}, {"r2", "png two"}};
  std::string chosen_path_;
  std::string chosen_dir_;
  std::function<void(const Context&)> on_dialog_;
  std::vector<std::string> shown_names_;
  std::vector<std::string> on_clipboard_;
  bool clipboard_fails_ = false;
  // Declared last and so destroyed first: the fakes inside it hold pointers to the fixture and its
  // clock.
  std::unique_ptr<MediaSaves> saves_;
};

TEST_F(MediaSavesTest, SaveShowsTheCleanedNameAndWritesTheChosenPath) {
  chosen_path_ = (folder_ / "out.png").string();
  // Cleaning drops the directories and replaces the question mark, so the dialog is offered
  // "what_.png". The file still goes to the path the dialog answers, whatever its name.
  auto saved = saves_->SaveOwnedMedia("a/b/what?.png", "r1");
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(Read(folder_ / "out.png"), "png one");

  // A blank answer counts as cancelled, just like an empty one. The empty suggested name is
  // replaced by a default before the dialog shows it.
  chosen_path_ = "  ";
  auto cancelled = saves_->SaveOwnedArtifact("", "bytes");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(shown_names_, (std::vector<std::string>{"what_.png", "未命名媒体"}));
  EXPECT_EQ(Names(folder_), (std::set<std::string>{"out.png"}));
}

// The dialog lists files of the suggested name's type, its extension as
// written; a name without one lists every file.
TEST_F(MediaSavesTest, SaveDialogFiltersOnTheSuggestedNamesExtension) {
  std::vector<std::optional<SaveFileFilter>> shown;
  // The chooser records the filter and answers "", so each save ends as a cancel and writes
  // nothing. The local vector is captured by reference, which holds because no save runs after the
  // test body.
  saves_->SetDialogs(
      [&](const Context&, const SaveDialogOptions& d) {
        shown.push_back(d.filter);
        return Result<std::string>(std::string());
      },
      nullptr, "");
  // Only the last extension counts: "剧集.final.mp4" gives *.mp4. The label shows it in capitals
  // while the pattern keeps its case, so "photo.JPG" gives *.JPG. A name ending in a dot has no
  // extension.
  struct Case {
    const char* suggested;
    std::optional<SaveFileFilter> filter;
  } cases[] = {
      {"photo.JPG", SaveFileFilter{"JPG 文件 (*.JPG)", "*.JPG"}},
      {"a/b/what?.png", SaveFileFilter{"PNG 文件 (*.png)", "*.png"}},
      {"剧集.final.mp4", SaveFileFilter{"MP4 文件 (*.mp4)", "*.mp4"}},
      {"notes", std::nullopt},
      {"ends.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    shown.clear();
    // A cancel is a successful Result holding false, so this asserts only that no error came back.
    ASSERT_TRUE(saves_->SaveOwnedArtifact(c.suggested, "bytes"));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], c.filter) << c.suggested;
  }
}

// The first dialog opens in Downloads, each later one where the last save
// or batch folder went; a cancelled dialog moves nothing.
TEST_F(MediaSavesTest, DialogsOpenInDownloadsThenWhereTheLastSaveWent) {
  const fs::path downloads = tmp_ / "Downloads";
  const fs::path batch = tmp_ / "batch";
  fs::create_directories(downloads);
  fs::create_directories(batch);
  std::vector<std::string> opened_in;
  saves_->SetDialogs(
      [&](const Context&, const SaveDialogOptions& d) {
        opened_in.push_back(d.default_folder);
        return Result<std::string>(chosen_path_);
      },
      [&](const Context&, const FolderDialogOptions& d) {
        opened_in.push_back(d.default_folder);
        return Result<std::string>(chosen_dir_);
      },
      downloads.string());
  chosen_path_ = (folder_ / "a.png").string();
  ASSERT_TRUE(saves_->SaveOwnedArtifact("a.png", "bytes"));
  chosen_path_ = " ";
  ASSERT_TRUE(saves_->SaveOwnedArtifact("b.png", "bytes"));
  chosen_dir_ = batch.string();
  ASSERT_TRUE(saves_->ChooseOwnedMediaBatchDirectory());
  chosen_path_ = (folder_ / "c.png").string();
  ASSERT_TRUE(saves_->SaveOwnedArtifact("c.png", "bytes"));
  // Four dialogs are traced here. The first has no history and opens in Downloads; the second
  // opens in the saved folder and is cancelled, so the third, the folder dialog, opens there too.
  // Choosing the batch folder is enough to move the fourth, though no batch was written into it.
  EXPECT_EQ(opened_in, (std::vector<std::string>{downloads.string(), folder_.string(),
                                                 folder_.string(), batch.string()}));
}

// The window is checked again after the dialog returns, because it can close while the user is
// still choosing. Without that second check the valid path answered here would be written.
TEST_F(MediaSavesTest, ClosingTheWindowDuringTheDialogWritesNothing) {
  chosen_path_ = (folder_ / "out.png").string();
  // Cancels the context handed to the chooser. The later call is refused as well, so the cancel
  // reaches the context MediaSaves keeps.
  on_dialog_ = [](const Context& window) { window.Cancel(); };
  auto saved = saves_->SaveOwnedArtifact("x.png", "bytes");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), kSaveWindowClosed);
  EXPECT_TRUE(Names(folder_).empty());
  // And before any dialog once it is closed.
  auto again = saves_->SaveOwnedMedia("x.png", "r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), kSaveWindowClosed);
}

TEST_F(MediaSavesTest, WithoutWorkspaceOnlyTheArtifactIsWrittenAndOnlyAfterTheDialog) {
  // Built apart from the fixture because it must have no copier: the fixture's would answer in
  // place of the runtime and hide the missing workspace.
  MediaSavesOptions o;
  int dialogs = 0;
  o.seams.choose_save_path = [&](const Context&, const SaveDialogOptions&) {
    ++dialogs;
    return Result<std::string>((folder_ / "doc.txt").string());
  };
  // A callback that answers null is the state before a workspace is ready, when stored media and
  // archives cannot be written.
  o.runtime = [] { return std::shared_ptr<bootstrap::DesktopRuntime>(); };
  MediaSaves starting(std::move(o));
  auto not_started = starting.SaveOwnedArtifact("doc.txt", "text");
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().Text(), kSaveWindowNotReady);
  // The window check comes before the dialog, so an early call shows nothing to the user.
  EXPECT_EQ(dialogs, 0);

  starting.SetWindowContext(Context::Background());
  auto media = starting.SaveOwnedMedia("a.png", "r1");
  ASSERT_FALSE(media);
  EXPECT_EQ(media.error().Text(), "本地后端尚未就绪");
  auto archive = starting.SaveOwnedArchive("a.zip", {{.name = "a.txt", .data = "x"}});
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().Text(), "本地后端尚未就绪");
  // Both refusals came after their dialogs, one dialog each. The artifact's bytes come with the
  // call, so it needs no runtime and succeeds below.
  EXPECT_EQ(dialogs, 2);
  auto artifact = starting.SaveOwnedArtifact("doc.txt", "text");
  ASSERT_TRUE(artifact) << artifact.error().Text();
  EXPECT_EQ(Read(folder_ / "doc.txt"), "text");
}

TEST_F(MediaSavesTest, BatchNumbersTakenNamesAndNeverReplaces) {
  ASSERT_TRUE(WriteFileAtomic(folder_ / "a.png", "theirs"));
  // The untidy ending checks that the folder is normalised before it is reported: the result names
  // folder_ without the trailing "/./".
  chosen_dir_ = folder_.string() + "/./";
  // On disk a.png is taken, so the first item becomes "a (1).png". The second is cleaned from
  // "dir/a.png" to the same name and becomes "a (2).png". "A.png" collides with all of these and
  // becomes "A (3).png", its id trimmed to r2. The item with two sources, the one with none and
  // the one with an unknown id fail, giving 3 saved and 3 failed without stopping the batch.
  auto result = saves_->SaveOwnedMediaBatch(
      {
          {.file_name = "a.png", .resource_id = "r1"},
          {.file_name = "dir/a.png", .data = "inline"},
          {.file_name = "both.png", .resource_id = "r1", .data = "x"},
          {.file_name = "none.png"},
          {.file_name = "A.png", .resource_id = " r2 "},
          {.file_name = "gone.png", .resource_id = "unknown"},
      },
      "");
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_FALSE(result->cancelled);
  EXPECT_EQ(result->directory, folder_.string());
  EXPECT_EQ(result->saved, 3);
  EXPECT_EQ(result->failed, 3);
  ASSERT_EQ(result->failures.size(), 3u);
  EXPECT_EQ(result->failures[0].file_name, "both.png");
  EXPECT_EQ(result->failures[0].reason, "缺少可保存的本地内容");
  EXPECT_EQ(result->failures[1].file_name, "none.png");
  EXPECT_EQ(result->failures[1].reason, "缺少可保存的本地内容");
  // This reason is the copier's own error text, passed on unchanged.
  EXPECT_EQ(result->failures[2].reason, "没有可导出的本机文件");
  EXPECT_EQ(Read(folder_ / "a.png"), "theirs");
  EXPECT_EQ(Read(folder_ / "a (1).png"), "png one");
  EXPECT_EQ(Read(folder_ / "a (2).png"), "inline");
  // Names this batch took count without regard to case.
  EXPECT_EQ(Read(folder_ / "A (3).png"), "png two");
  // No gone.png is listed, so the name claimed for the failed copy was released.
  EXPECT_EQ(Names(folder_),
            (std::set<std::string>{"a.png", "a (1).png", "a (2).png", "A (3).png"}));
}

TEST_F(MediaSavesTest, AGrantServesOneBatchForFiveMinutes) {
  chosen_dir_ = folder_.string();
  auto token = saves_->ChooseOwnedMediaBatchDirectory();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->size(), 32u);
  // Using the token spends the grant, so the same token is refused on the next call even though no
  // time has passed.
  ASSERT_TRUE(saves_->SaveOwnedMediaBatch({{.file_name = "1.png", .data = "1"}}, *token));
  auto twice = saves_->SaveOwnedMediaBatch({{.file_name = "2.png", .data = "2"}}, *token);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "保存文件夹授权已失效，请重新选择");

  auto late = saves_->ChooseOwnedMediaBatchDirectory();
  ASSERT_TRUE(late);
  // One second past the five minutes. An expired grant gives the same error as a spent one.
  clock_.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  auto expired = saves_->SaveOwnedMediaBatch({{.file_name = "3.png", .data = "3"}}, *late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Text(), "保存文件夹授权已失效，请重新选择");
  // A wrong token leaves a fresh grant in place.
  auto fresh = saves_->ChooseOwnedMediaBatchDirectory();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(saves_->SaveOwnedMediaBatch({{.file_name = "4.png", .data = "4"}}, "wrong"));
  // Exactly five minutes is still accepted, so the limit is inclusive. The clock starts when the
  // folder is chosen, and the refused wrong token above neither spent nor renewed the grant.
  clock_.Advance(std::chrono::minutes(5));
  EXPECT_TRUE(saves_->SaveOwnedMediaBatch({{.file_name = "5.png", .data = "5"}}, *fresh));
  // The refused batches, with 2.png, 3.png and 4.png, wrote nothing.
  EXPECT_EQ(Names(folder_), (std::set<std::string>{"1.png", "5.png"}));
}

TEST_F(MediaSavesTest, BatchRefusalsBeforeAnyDialog) {
  int dialogs = 0;
  on_dialog_ = [&](const Context&) { ++dialogs; };
  auto none = saves_->SaveOwnedMediaBatch({}, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "批量保存的文件数量无效");
  // 5001 items, one more than kMaxBatchItems allows.
  auto many = saves_->SaveOwnedMediaBatch(
      std::vector<OwnedMediaBatchItem>(kMaxBatchItems + 1, {.file_name = "a", .data = "x"}), "");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Text(), "批量保存的文件数量无效");
  // 16 MiB, used twice with one extra byte, so the inline data adds up to 33,554,433 bytes across
  // the two items.
  const std::string half(16 * 1024 * 1024, 'x');
  auto big = saves_->SaveOwnedMediaBatch(
      {{.file_name = "a", .data = half}, {.file_name = "b", .data = half + "x"}}, "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "本地附加文件过大，请分批保存后再试");
  // All three refusals depend on the items alone, so the user is not asked for a folder that could
  // not be used.
  EXPECT_EQ(dialogs, 0);

  // Cancelling is a successful result with the cancelled flag set and both counts at zero, so a
  // caller must look at the flag and not only for an error.
  chosen_dir_ = "";
  auto cancelled = saves_->SaveOwnedMediaBatch({{.file_name = "a", .data = "x"}}, "");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->cancelled);
  EXPECT_EQ(cancelled->saved + cancelled->failed, 0);
  // A folder that does not exist fails the whole call, instead of being reported as a failure for
  // each item.
  chosen_dir_ = (tmp_ / "missing").string();
  auto missing = saves_->SaveOwnedMediaBatch({{.file_name = "a", .data = "x"}}, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "所选保存文件夹不可用");
  EXPECT_TRUE(Names(folder_).empty());
}

TEST_F(MediaSavesTest, ExclusiveCopyThroughACopierUndoesItsClaim) {
  // The destination is created before the copier runs, so a failed copy must remove it again, or
  // an empty x.png would remain and block the retry below.
  auto failed = saves_->CopyMediaExclusive("unknown", (folder_ / "x.png").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "没有可导出的本机文件");
  EXPECT_TRUE(Names(folder_).empty());
  ASSERT_TRUE(saves_->CopyMediaExclusive("r1", (folder_ / "x.png").string()));
  auto taken = saves_->CopyMediaExclusive("r2", (folder_ / "x.png").string());
  ASSERT_FALSE(taken);
  // The errno survives in the error, which lets a caller tell a taken name from a failed copy. The
  // undo must apply only to a claim this call made: the earlier x.png keeps its bytes.
  EXPECT_TRUE(taken.error().HasErrno(EEXIST));
  EXPECT_EQ(Read(folder_ / "x.png"), "png one");
}

TEST_F(MediaSavesTest, TheClipboardKeepsOneCopyAndSweepsDayOldOnes) {
  const fs::path clip = tmp_ / "clip";
  ASSERT_TRUE(saves_->CopyOwnedMediaToClipboard("镜头 01.mp4", "r1"));
  ASSERT_TRUE(saves_->CopyOwnedMediaToClipboard("镜头 02.mp4", "r2"));
  ASSERT_EQ(on_clipboard_.size(), 2u);
  const fs::path second = on_clipboard_[1];
  EXPECT_EQ(second.parent_path(), clip);
  // The file name is the prefix, the suggested name's stem, a dash and a further part, then the
  // extension, so the pasted file keeps a readable name and its type.
  EXPECT_TRUE(second.filename().string().starts_with("zolvex-clipboard-镜头 02-"));
  EXPECT_EQ(second.extension(), ".mp4");
  // The second copy replaced the first, which is gone from the folder.
  EXPECT_EQ(Names(clip), (std::set<std::string>{second.filename().string()}));
  EXPECT_EQ(Read(second), "png two");
  // Only the owner can read or write the copy; the clipboard folder may be a shared temporary one.
  EXPECT_EQ(fs::status(second).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A failed copy leaves no new file and keeps the one on the clipboard.
  auto missing = saves_->CopyOwnedMediaToClipboard("x.mp4", "unknown");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "没有可导出的本机文件");
  // Here the copy itself succeeds and only the clipboard refuses it. The new file must be deleted
  // and the earlier one kept, because the clipboard still points to that one. The old copy can
  // therefore go only after the clipboard has taken the new one.
  clipboard_fails_ = true;
  EXPECT_FALSE(saves_->CopyOwnedMediaToClipboard("x.mp4", "r1"));
  clipboard_fails_ = false;
  EXPECT_EQ(Names(clip), (std::set<std::string>{second.filename().string()}));

  // Left-overs of earlier runs, aged by the fake clock's distance.
  const auto age = [&](const std::string& name, std::chrono::hours h) {
    const fs::path p = clip / name;
    EXPECT_TRUE(WriteFileAtomic(p, "old"));
    // The sweep measures age from the injected clock, so the file times are set relative to it and
    // not to real time. from_sys is needed because last_write_time takes the file clock's time
    // points.
    fs::last_write_time(p, fs::file_time_type::clock::from_sys(clock_.Now() - h));
  };
  // Only this file meets every condition for the sweep. The others each miss one: 23 hours is
  // under a day, "other-1.mp4" lacks the prefix, and the last two are a directory and a link, not
  // regular files.
  age("zolvex-clipboard-old-1.mp4", std::chrono::hours(25));
  age("zolvex-clipboard-new-1.mp4", std::chrono::hours(23));
  age("other-1.mp4", std::chrono::hours(25));
  fs::create_directories(clip / "zolvex-clipboard-dir");
  fs::create_symlink(clip / "other-1.mp4", clip / "zolvex-clipboard-link.mp4");
  ASSERT_TRUE(saves_->CopyOwnedMediaToClipboard("c.mp4", "r1"));
  const std::string third = fs::path(on_clipboard_.back()).filename().string();
  // The second copy is missing too, as the third took its place on the clipboard. The link
  // survives along with the old file it points to, so the sweep did not follow it.
  EXPECT_EQ(Names(clip),
            (std::set<std::string>{third, "zolvex-clipboard-new-1.mp4", "other-1.mp4",
                                   "zolvex-clipboard-dir", "zolvex-clipboard-link.mp4"}));
}

TEST_F(MediaSavesTest, PageCallsTakeJsonArgumentsAndBase64Bytes) {
  chosen_path_ = (folder_ / "doc.txt").string();
  auto artifact = CallMediaSaves(*saves_, "SaveOwnedArtifact", R"(["doc.txt","5paH5qGj"])");
  ASSERT_TRUE(artifact && *artifact) << (artifact ? artifact->error().Text() : "unknown");
  EXPECT_EQ(**artifact, "true");
  EXPECT_EQ(Read(folder_ / "doc.txt"), "文档");

  chosen_dir_ = folder_.string();
  // The empty token makes the call show the folder dialog. The second item has neither source, yet
  // the call succeeds and reports it under failures.
  auto batch =
      CallMediaSaves(*saves_, "SaveOwnedMediaBatch",
                     R"([[{"fileName":"a.png","resourceId":"r1"},{"fileName":"b.png"}],""])");
  ASSERT_TRUE(batch && *batch);
  // The whole text is compared, so the order of the keys counts as well as their values.
  EXPECT_EQ(**batch, R"({"saved":1,"failed":1,"cancelled":false,"directory":")" + folder_.string() +
                         R"(","failures":[{"fileName":"b.png","reason":"缺少可保存的本地内容"}]})");

  // The clipboard copy is one of the page's calls too.
  auto copied = CallMediaSaves(*saves_, "CopyOwnedMediaToClipboard", R"(["c.mp4","r2"])");
  ASSERT_TRUE(copied && *copied) << (copied ? copied->error().Text() : "unknown method");
  EXPECT_EQ(**copied, "null");
  ASSERT_EQ(on_clipboard_.size(), 1u);
  EXPECT_EQ(Read(on_clipboard_[0]), "png two");

  auto bad = CallMediaSaves(*saves_, "SaveOwnedArtifact", R"(["x.txt","not base64!"])");
  // Two layers are checked: the outer optional is set because the name is known, and the Result
  // inside holds the error. For the unknown name below, the optional itself is empty.
  ASSERT_TRUE(bad);
  ASSERT_FALSE(*bad);
  EXPECT_EQ(bad->error().Text(), "保存参数无效");
  EXPECT_FALSE(CallMediaSaves(*saves_, "StartupState", "[]"));
}

}  // namespace
}  // namespace zolvex::desktopshell
