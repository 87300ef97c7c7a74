/*
 * Makes a uniquely named folder under the system's temporary directory and deletes the whole tree
 * on destruction.
 */
#include "base/testing/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace zolvex::testing {

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "zolvex-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl, so the real name exists only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal cannot throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zolvex::testing
