/*
 * Gets a bundle completely onto disk before its visible name appears: the bytes are written,
 * flushed and closed under a temporary name, and a hard link then claims the first free numbered
 * name. Linking fails when the name exists, so testing and claiming are one step. If linking fails
 * for another reason, WriteDirect goes on from the same number and writes under the final name
 * itself.
 */
#include "desktop/desktopshell/diagnostic_zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/bootstrap/save_names.h"
#include "base/kernel/text.h"

namespace zolvex::desktopshell {
namespace {

bool EndsWithZip(std::string_view name) {
  return name.size() >= 4 && ToLowerAscii(name.substr(name.size() - 4)) == ".zip";
}

Status WriteAllAndSync(int fd, std::string_view bytes) {
  // write may take only part of the bytes; the view shrinks by what was taken, and an interrupted
  // call is repeated with the same rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Errno("write diagnostic bundle"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return Fail(Error::Errno("flush diagnostic bundle"));
  return Ok();
}

// Writes, flushes and closes; the first error wins and the file is closed
// either way.
Status WriteAndClose(int fd, std::string_view bytes) {
  Status st = WriteAllAndSync(fd, bytes);
  if (::close(fd) != 0 && st) st = Fail(Error::Errno("close diagnostic bundle"));
  return st;
}

std::string InFolder(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

Result<std::string> WriteDirect(const std::string& folder, std::string_view name,
                                std::string_view bytes, int from) {
  // Counting starts at the number whose link failed, because the lower ones were already found
  // taken.
  for (int n = from; n <= kMaxDiagnosticZipNames; ++n) {
    const std::string path = InFolder(folder, NumberedDiagnosticZipName(name, n));
    // O_EXCL joins the existence test to the creation, so a file that appears in between is never
    // overwritten; it gives EEXIST and the next number is tried.
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return Fail(Error::Errno("create " + path));
    if (auto st = WriteAndClose(fd, bytes); !st) {
      ::unlink(path.c_str());
      return Fail(st.error());
    }
    return path;
  }
  return Fail("下载目录中同名诊断包过多");
}

}  // namespace

std::string SanitizeDiagnosticZipName(std::string_view name) {
  std::string safe = bootstrap::SanitizeSaveFileNameWithFallbackStem(name, kDiagnosticZipStem);
  return EndsWithZip(safe) ? safe : safe + ".zip";
}

std::string NumberedDiagnosticZipName(std::string_view name, int n) {
  if (n <= 1) return std::string(name);
  const std::string_view ext = bootstrap::SaveFileExtension(name);
  // With the extension ".zip", "report.zip" and n = 3 give "report-3.zip".
  const std::string_view stem = name.substr(0, name.size() - ext.size());
  return std::string(stem) + "-" + std::to_string(n) + std::string(ext);
}

Result<std::string> WriteUniqueDiagnosticZip(std::string_view folder_in, std::string_view name,
                                             std::string_view bytes,
                                             const DiagnosticZipLink& link) {
  const std::string trimmed = Trim(folder_in);
  const std::string folder = trimmed.empty() ? "" : bootstrap::CleanSavePath(trimmed);
  if (folder.empty() || folder[0] != '/') return Fail("下载目录无效");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail("下载目录不存在");

  std::string temp = InFolder(folder, ".zolvex-diag-XXXXXX.tmp");
  // The 4 is the length of ".tmp", which leaves the six X before it to be replaced. The name is
  // filled in inside temp itself. The file sits in the target folder because a hard link cannot
  // cross file systems.
  int fd = ::mkostemps(temp.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("create temporary bundle"));
  (void)::fchmod(fd, 0600);
  if (auto written = WriteAndClose(fd, bytes); !written) {
    ::unlink(temp.c_str());
    return Fail(written.error());
  }
  for (int n = 1; n <= kMaxDiagnosticZipNames; ++n) {
    const std::string path = InFolder(folder, NumberedDiagnosticZipName(name, n));
    int err = link ? link(temp.c_str(), path.c_str())
                   : (::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno);
    if (err == 0) {
      ::unlink(temp.c_str());
      return path;
    }
    if (err == EEXIST) continue;
    // No hard links here: the same names, claimed by exclusive creation.
    ::unlink(temp.c_str());
    return WriteDirect(folder, name, bytes, n);
  }
  ::unlink(temp.c_str());
  return Fail("下载目录中同名诊断包过多");
}

}  // namespace zolvex::desktopshell
