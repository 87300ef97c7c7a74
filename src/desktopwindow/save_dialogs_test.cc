/*
 * Checks that a media file copied to the clipboard can be read by another program. MediaSaves gets
 * a stub source that writes fixed bytes and the real GTK clipboard writer; xclip then reads the
 * offer as a URI list, and the decoded path must match the file found in the clipboard folder.
 * Copy and read both go through OnWorker, so the main thread stays free to serve GTK.
 */
#include "desktopwindow/save_dialogs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "bootstrap/owned_export.h"
#include "desktopshell/media_saves.h"
#include "kernel/files.h"
#include "procrun/runner.h"
#include "testing/temp_dir.h"

namespace zolvex::desktopwindow {
namespace {

namespace fs = std::filesystem;

// Runs fn on a worker while this thread serves GTK's main loop, as the
// window does for its calls.
template <typename Fn>
auto OnWorker(Fn fn) {
  std::atomic<bool> done{false};
  decltype(fn()) out{};
  std::jthread worker([&] {
    out = fn();
    // Set after `out`, which the loop's thread reads once it sees true, and before the wakeup, or
    // the loop could wake, find false and block again.
    done = true;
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
  for (const auto& e : fs::directory_iterator(dir / "clip")) path = e.path().string();
  ASSERT_FALSE(path.empty());

  // An X11 selection is served by its owner, here this process, so xclip would get no reply if the
  // main loop stood still.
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
  std::string uri = read->out.substr(0, read->out.find_first_of("\r\n"));
  char* decoded = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
  ASSERT_NE(decoded, nullptr) << uri;
  EXPECT_EQ(std::string(decoded), path);
  g_free(decoded);
  EXPECT_TRUE(fs::path(path).filename().string().starts_with("zolvex-clipboard-镜头 一号-"));
}

}  // namespace
}  // namespace zolvex::desktopwindow
