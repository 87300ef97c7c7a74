/*
 * Finds the window's shared object beside the running executable and turns it into a checked table
 * of functions. The path from one function feeds the other, which publishes the table in g_module,
 * under the mutex, only after its checks pass.
 */
#include "desktop/desktopshell/window_module.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

namespace zolvex::desktopshell {
namespace {

std::mutex g_module_mu;
const WindowModule* g_module = nullptr;  // guarded by g_module_mu

}  // namespace

Result<std::string> WindowModulePath() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error::FromErrno(ec.value(), "找不到程序自身的位置"));
  return (self.parent_path() / kWindowModuleFile).string();
}

Result<const WindowModule*> LoadWindowModule(const std::string& path) {
  std::lock_guard lock(g_module_mu);
  // A failed attempt leaves this null, so a later call tries its own path afresh.
  if (g_module != nullptr) return g_module;
  auto failed = [](std::string why) { return Fail(Error::New("无法加载窗口模块: " + why)); };
  // Bound now: a symbol the program does not define fails the load.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return failed(why != nullptr ? why : path);
  }
  using Entry = const WindowModule* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kWindowModuleEntry));
  const WindowModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr) return failed(path + ": no entry " + kWindowModuleEntry);
  // The size catches a layout change made without a new version number; the function pointers are
  // read only once both match, as their offsets depend on the layout.
  if (module->version != kWindowModuleVersion || module->size != sizeof(WindowModule) ||
      module->show_warning_box == nullptr || module->run_desktop_window == nullptr) {
    return failed(path + ": built for another version of the program");
  }
  // Never unloaded: the toolkit's libraries do not support it.
  g_module = module;
  return g_module;
}

}  // namespace zolvex::desktopshell
