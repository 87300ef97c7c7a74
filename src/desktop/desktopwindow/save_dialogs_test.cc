/*
 * Drives the GTK clipboard writer and the save dialog against a real display, and skips when GTK
 * cannot open one. Both tests put the blocking call on a worker thread while the test's own thread
 * iterates the default main context, where the GTK side of the call is served. The worker stores
 * its result, sets an atomic flag and wakes the context, in that order. The clipboard offer is
 * read back through a separate xclip process; the chooser is looked up among the toplevel windows,
 * measured and then cancelled.
 */
#include "desktop/desktopwindow/save_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/bootstrap/owned_export.h"
#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"
#include "desktop/desktopshell/media_saves.h"
#include "desktop/desktopshell/window_rules.h"

namespace zolvex::desktopwindow {
namespace {

namespace fs = std::filesystem;

// Runs fn on a worker while this thread serves GTK's main loop, as the
// window does for its calls.
template <typename Fn>
auto OnWorker(Fn fn) {
  std::atomic<bool> done{false};
  decltype(fn()) out{};
  // Declared after done and out, so the jthread is joined before the two objects it refers to are
  // destroyed. The result is stored before the flag, which lets this thread read it without a
  // lock.
  std::jthread worker([&] {
    out = fn();
    done = true;
    // The loop below may be blocked with no event due; without this wakeup it could sleep on after
    // done turned true.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  return out;
}

TEST(GtkClipboard, TheCopyIsOfferedAsAFileUri) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testing::TempDir dir;
  fs::create_directories(dir / "clip");
  desktopshell::MediaSavesOptions o;
  o.clipboard_dir = (dir / "clip").string();
  o.seams.copy_owned_media = [](std::string_view, std::string_view dest) {
    return bootstrap::WriteOwnedArtifact(dest, "video bytes");
  };
  o.seams.write_media_clipboard = WriteFileToGtkClipboard;
  desktopshell::MediaSaves saves(std::move(o));
  saves.SetWindowContext(Context::Background().WithCancel());

  Status copied = OnWorker([&] { return saves.CopyOwnedMediaToClipboard("镜头 一号.mp4", "r1"); });
  ASSERT_TRUE(copied) << copied.error().Text();
  std::string path;
  // The folder started empty, so the entry found is the copy; path stays empty when nothing was
  // written.
  for (const auto& e : fs::directory_iterator(dir / "clip")) path = e.path().string();
  ASSERT_FALSE(path.empty());

  // While this process owns the clipboard, xclip's request is answered from this thread's main
  // loop. Running xclip here directly would leave nobody to answer it.
  auto read = OnWorker([&] {
    procrun::Options run;
    run.program = "xclip";
    run.args = {"-selection", "clipboard", "-t", "text/uri-list", "-o"};
    run.env = {"DISPLAY=" + std::string(getenv("DISPLAY") ? getenv("DISPLAY") : "")};
    for (const char* name : {"XAUTHORITY", "PATH"}) {
      if (const char* v = getenv(name)) run.env.push_back(std::string(name) + "=" + v);
    }
    return procrun::Run(Context::Background().WithTimeout(std::chrono::seconds(20)), run);
  });
  ASSERT_TRUE(read) << read.error().Text();
  ASSERT_TRUE(read->Succeeded()) << read->err;
  // Keeps the first line of the URI list; without a line break the whole output is taken.
  std::string uri = read->out.substr(0, read->out.find_first_of("\r\n"));
  // Undoes the percent-escapes of the space and the Chinese characters, so the result compares
  // with the plain path. Null means it was no file URI.
  char* decoded = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  ASSERT_NE(decoded, nullptr) << uri;
  EXPECT_EQ(std::string(decoded), path);
  g_free(decoded);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("zolvex-clipboard-镜头 一号-"));
}

// The chooser GTK shows over `parent` when no portal serves it, once up.
GtkWindow* ShownChooser(GtkWidget* parent) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr; l = l->next) {
    auto* w = static_cast<GtkWindow*>(l->data);
    // A chooser exists before it is on screen, so it must also be mapped before its size means
    // anything.
    if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_window_get_transient_for(w) == GTK_WINDOW(parent) &&
        gtk_widget_get_mapped(GTK_WIDGET(w))) {
      found = w;
    }
  }
  // Frees the list alone; the windows in it, including the one returned, stay GTK's.
  g_list_free(all);
  return found;
}

// Under the test's 1366x768 display: the save dialog opens in the folder it
// is given, not the program's working folder, and fits the screen.
TEST(GtkSaveDialog, OpensInItsFolderAndFitsA768PixelScreen) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testing::TempDir dir;
  const fs::path start = dir / "下载";
  fs::create_directories(start);
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(parent);
  const desktopshell::ChooseSavePathFn choose = GtkSavePathDialog(GTK_WINDOW(parent));
  const Context window = Context::Background().WithCancel();
  std::atomic<bool> done{false};
  // Neither a path nor the empty string, so the last check cannot pass on the initial value.
  Result<std::string> answer = std::string("unanswered");
  std::jthread worker([&] {
    answer = choose(window, {"保存文件", "镜头.png", start.string()});
    done = true;
    g_main_context_wakeup(nullptr);
  });
  GtkWindow* dialog = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The iterations do not block, so the deadline is checked even when no event arrives; done ends
  // the wait early if the call returned without a dialog.
  while (dialog == nullptr && !done && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    dialog = ShownChooser(parent);
  }
  ASSERT_NE(dialog, nullptr) << "no chooser appeared";
  while (gtk_events_pending()) gtk_main_iteration();

  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()) != nullptr
                               ? gdk_display_get_primary_monitor(gdk_display_get_default())
                               : gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  int width = 0, height = 0;
  gtk_window_get_size(dialog, &width, &height);
  EXPECT_LE(height, area.height - 2 * desktopshell::kDialogMargin) << "screen " << area.height;
  EXPECT_LE(width, area.width - 2 * desktopshell::kDialogMargin);
  char* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(fs::path(current), start);
  g_free(current);

  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // Cancelling counts as a success whose path is empty, not as an error.
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, "");
  gtk_widget_destroy(parent);
}

}  // namespace
}  // namespace zolvex::desktopwindow
