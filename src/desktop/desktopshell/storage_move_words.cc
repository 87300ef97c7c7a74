#include "desktop/desktopshell/storage_move_words.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/kernel/text.h"

namespace zolvex::desktopshell {

namespace {

// The system writes its sentences for the user in Chinese; a link in any
// other words is a library's or the kernel's.
bool IsOwnText(std::string_view text) {
  for (size_t i = 0; i + 2 < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // U+3400 to U+9FFF are three bytes led by 0xE3 to 0xE9.
    if (lead >= 0xE3 && lead <= 0xE9) return true;
  }
  return false;
}

const char* ErrnoWords(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return "磁盘空间不足";
    case EACCES:
    case EPERM:
      return "没有访问所选目录的权限";
    case ENOENT:
      return "找不到需要的文件或目录";
    case EROFS:
      return "所选目录只能读取，不能写入";
    case EBUSY:
    case ETXTBSY:
      return "文件正被其他程序占用";
    default:
      return nullptr;
  }
}

}  // namespace

std::string StorageMoveFailureWords(const Error& cause) {
  std::vector<std::string> lines;
  cause.Walk([&](const Error& link) {
    std::string own = Trim(link.Message());
    if (IsOwnText(own) && std::find(lines.begin(), lines.end(), own) == lines.end()) {
      lines.push_back(std::move(own));
    }
    return false;
  });
  if (const char* words = ErrnoWords(cause.FindErrno())) lines.emplace_back(words);
  if (lines.empty()) return "系统未能完成文件操作";
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += "\n";
    out += line;
  }
  return out;
}

}  // namespace zolvex::desktopshell
