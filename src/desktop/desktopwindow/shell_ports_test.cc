#include "desktop/desktopwindow/shell_ports.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::desktopwindow {
namespace {

namespace fs = std::filesystem;

constexpr char kFileManagerXml[] =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' name='uris' direction='in'/>"
    "<arg type='s' name='startup' direction='in'/></method>"
    "</interface></node>";

// A file manager on a private session bus that records what it is asked
// to show.
struct FakeFileManager {
  std::vector<std::string> shown;
};

void OnFileManagerCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                       gpointer data) {
  auto* fm = static_cast<FakeFileManager*>(data);
  if (std::string(method) == "ShowItems") {
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) fm->shown.emplace_back(uri);
    g_variant_iter_free(uris);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

TEST(FileManagerReveal, ShowItemsGetsTheFileUri) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  FakeFileManager fm;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(conn, nullptr);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kFileManagerXml, nullptr);
  static const GDBusInterfaceVTable vtable = {OnFileManagerCall, nullptr, nullptr, {}};
  guint object = g_dbus_connection_register_object(
      conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, &fm, nullptr, nullptr);
  guint name =
      g_bus_own_name_on_connection(conn, "org.freedesktop.FileManager1",
                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  // The name is ours once the bus has answered.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }

  testing::TempDir dir;
  const fs::path file = dir / "诊断 包.zip";
  ASSERT_TRUE(WriteFileAtomic(file, "zip"));
  // The call blocks this thread, so the fake answers from a worker's view:
  // serve the bus on a thread of its own while we wait.
  GMainContext* serving = g_main_context_default();
  std::atomic<bool> done{false};
  Status shown = Ok();
  std::thread caller([&] {
    shown = ShowItemInFileManager(file.string());
    done = true;
    g_main_context_wakeup(serving);
  });
  while (!done) g_main_context_iteration(serving, TRUE);
  caller.join();
  ASSERT_TRUE(shown) << shown.error().Text();
  ASSERT_EQ(fm.shown.size(), 1u);
  EXPECT_EQ(fm.shown[0], FileUriOf(file.string()));
  char* back = g_filename_from_uri(fm.shown[0].c_str(), nullptr, nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::string(back), file.string());
  g_free(back);

  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(conn, object);
  g_dbus_node_info_unref(info);
  g_object_unref(conn);
  g_test_dbus_down(bus);
  g_object_unref(bus);

  // No file manager on the bus at all: an error, which sends the caller to
  // the folder instead.
  EXPECT_FALSE(ShowItemInFileManager(file.string()));
}

TEST(PageEvents, TheScriptDispatchesOneCustomEvent) {
  EXPECT_EQ(PageEventScript("desktop:skill-link", "\"/skills?releaseId=r1&skillId=s1\""),
            "window.dispatchEvent(new CustomEvent(\"desktop:skill-link\","
            "{detail:\"/skills?releaseId=r1&skillId=s1\"}));");
  EXPECT_EQ(PageEventScript("desktop:request-reload", ""),
            "window.dispatchEvent(new CustomEvent(\"desktop:request-reload\",{detail:null}));");
}

}  // namespace
}  // namespace zolvex::desktopwindow
