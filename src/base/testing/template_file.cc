/*
 * Keeps a process-wide map from key to a finished template file or to the error its making gave,
 * and copies the file out for each caller. Making happens under one mutex; copying happens after
 * it is released, so copies can run in parallel. A static object's destructor deletes the folder
 * at normal exit.
 */
#include "base/testing/template_file.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "base/testing/temp_dir.h"

namespace zolvex::testing {
namespace {

struct Templates {
  std::mutex mu;
  std::unique_ptr<TempDir> dir;
  // key -> the template's path, or the error its making returned
  std::map<std::string, Result<std::filesystem::path>, std::less<>> made;
};

Templates& All() {
  static Templates* t = new Templates;  // never destroyed: Cleanup below may still use it
  return *t;
}

// Removes the template folder when the process exits normally.
struct Cleanup {
  ~Cleanup() {
    std::lock_guard lock(All().mu);
    All().dir.reset();
  }
} cleanup;

}  // namespace

Status CopyOfTemplate(std::string_view key,
                      const std::function<Status(const std::filesystem::path&)>& make,
                      const std::filesystem::path& dest) {
  Templates& t = All();
  std::filesystem::path source;
  {
    std::lock_guard lock(t.mu);
    auto it = t.made.find(key);
    if (it == t.made.end()) {
      // The folder is created on first use, so a process that asks for no template leaves nothing
      // on disk.
      if (!t.dir) t.dir = std::make_unique<TempDir>();
      std::filesystem::path path = t.dir->path() / std::string(key);
      // Runs with the mutex held: `make` must not call CopyOfTemplate itself, and calls for other
      // keys wait until it returns.
      Status st = make(path);
      Result<std::filesystem::path> made = path;
      // A failure is stored like a path, so later calls with this key get the same error without
      // running `make` again.
      if (!st) made = std::unexpected(st.error());
      it = t.made.emplace(std::string(key), std::move(made)).first;
    }
    if (!it->second) return std::unexpected(it->second.error());
    source = *it->second;
  }
  std::error_code ec;
  // copy_options::none makes an existing dest an error instead of overwriting it.
  std::filesystem::copy_file(source, dest, std::filesystem::copy_options::none, ec);
  if (ec) return Fail("copy template " + std::string(key) + ": " + ec.message());
  return {};
}

}  // namespace zolvex::testing
