/*
 * Turns a suggested name into one usable file name, and tidies and checks destination paths. A
 * name is reduced to its last element, has unusable characters replaced, is trimmed, tested
 * against the device names and last cut to the byte limit. The order matters, because replacing
 * and trimming change both the text and its length. Numbered variants go through the same steps
 * again. Paths take a separate route that splits at "/" alone, whereas names also split at a
 * backslash. No state is kept between calls.
 */
#include "app/bootstrap/save_names.h"

#include <sys/stat.h>

#include <array>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::bootstrap {

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Names are judged as Windows would see them, so a leading "C:" or
// "\\host\share" is a volume even on this system.
size_t VolumeNameLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  // The shortest share prefix is five characters, such as "\\a\b". For "\\host\share\doc.txt" the
  // scan passes "host", then "share", and returns 12, leaving "\doc.txt". A host without a share
  // after it counts as no volume.
  if (p.size() >= 5 && IsSeparator(p[0]) && IsSeparator(p[1]) && !IsSeparator(p[2]) &&
      p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsSeparator(p[n])) ++n;
    if (n + 1 < p.size() && !IsSeparator(p[n + 1])) {
      ++n;
      while (n < p.size() && !IsSeparator(p[n])) ++n;
      return n;
    }
  }
  return 0;
}

std::string_view BaseElement(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && IsSeparator(p.back())) p.remove_suffix(1);
  // The volume goes before the search for the last separator, since "C:clip.mp4" has none and
  // would otherwise keep its drive letter.
  p.remove_prefix(VolumeNameLength(p));
  size_t i = p.size();
  while (i > 0 && !IsSeparator(p[i - 1])) --i;
  p.remove_prefix(i);
  // Only separators or a bare volume were given. The backslash returned here is later replaced, so
  // "///" and "C:" both end as "_" and not as the fallback.
  if (p.empty()) return "\\";
  return p;
}

std::string_view TrimSpacesAndDots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

std::string_view TrimRightSpacesAndDots(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

bool IsForbidden(int32_t rune) {
  if (rune >= 0 && rune < 0x20) return true;
  switch (rune) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return true;
    default:
      return false;
  }
}

// Takes the extension off so that callers can append the one they keep: "片段.mp4" gives "片段". A
// stem such as ".txt" is all extension and yields the default.
std::string Fallback(std::string_view fallback_stem) {
  std::string_view f = TrimSpace(fallback_stem);
  f.remove_suffix(SaveFileExtension(f).size());
  return f.empty() ? std::string(kDefaultSaveFileStem) : std::string(f);
}

// Lexical clean of a "/"-separated path: no repeated separators, no "."
// elements, and ".." dropping the element before it where there is one.
std::string CleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by another, so "../../a" stays whole. At the root there is
      // nothing above, so a rooted path drops the extra ".." instead.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) cleaned += '/';
    cleaned += out[k];
  }
  if (cleaned.empty()) cleaned = ".";
  return cleaned;
}

}  // namespace

std::string CleanSavePath(std::string_view path) { return CleanPath(TrimSpace(path)); }

std::string_view SaveFileExtension(std::string_view name) {
  // Scans from the end, so "Nul.tar.gz" gives ".gz", and a separator met first ends the search.
  // The result is a view into name and lives no longer than its text.
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (IsSeparator(c)) return {};
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

bool IsWindowsReservedDeviceName(std::string_view name) {
  static constexpr std::array<std::string_view, 22> kReserved = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // Cuts at the first dot, not the last, so "Nul.tar.gz" is judged by "Nul". Trimming afterwards
  // lets "lpt1 .png" match as well.
  std::string_view head = name.substr(0, name.find('.'));
  std::string upper = ToUpperAscii(head);
  std::string_view trimmed = TrimSpace(upper);
  for (std::string_view r : kReserved) {
    if (trimmed == r) return true;
  }
  return false;
}

std::string LimitSaveFileName(std::string_view name, std::string_view fallback_stem) {
  if (name.size() <= kMaxSaveFileNameBytes) return std::string(name);
  std::string_view ext = SaveFileExtension(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  // Strictly less, so at least one byte remains for the stem. With ".png", 176 bytes remain, which
  // hold 58 three-byte characters (174 bytes).
  if (ext.size() < kMaxSaveFileNameBytes) {
    std::string_view kept =
        TrimRightSpacesAndDots(CutUtf8(stem, kMaxSaveFileNameBytes - ext.size()));
    // Cutting can expose a bad stem: "CON" followed by many spaces trims back to "CON". The test
    // is therefore repeated on what was kept.
    if (kept.empty() || IsWindowsReservedDeviceName(kept)) {
      return std::string(fallback_stem) + std::string(ext);
    }
    return std::string(kept) + std::string(ext);
  }
  std::string_view cut = TrimRightSpacesAndDots(CutUtf8(name, kMaxSaveFileNameBytes));
  if (cut.empty() || IsWindowsReservedDeviceName(cut)) return std::string(fallback_stem);
  return std::string(cut);
}

std::string SanitizeSaveFileNameWithFallbackStem(std::string_view name,
                                                 std::string_view fallback_stem) {
  const std::string fallback = Fallback(fallback_stem);
  std::string base;
  // NUL bytes are dropped here rather than replaced, so they leave no "_" behind.
  for (char c : BaseElement(TrimSpace(name))) {
    if (c != '\0') base += c;
  }
  if (base.empty() || base == "." || base == "..") return fallback;

  std::string cleaned;
  cleaned.reserve(base.size());
  for (size_t i = 0; i < base.size();) {
    size_t len = 0;
    int32_t rune = DecodeRune(base, i, len);
    if (rune < 0) {
      // U+FFFD takes three bytes in UTF-8, so cleaned can grow longer than base; the length limit
      // has to come after this loop.
      AppendRune(cleaned, 0xFFFD);
    } else if (IsForbidden(rune)) {
      cleaned += '_';
    } else {
      cleaned.append(base, i, len);
    }
    i += len;
  }

  // Trimming precedes the device test because it can uncover a device name, as ".CON" becomes
  // "CON".
  std::string_view result = TrimSpacesAndDots(cleaned);
  if (result.empty()) return fallback;
  if (IsWindowsReservedDeviceName(result)) {
    return LimitSaveFileName(fallback + std::string(SaveFileExtension(result)), fallback);
  }
  return LimitSaveFileName(result, fallback);
}

std::string AppendUniqueSaveFileSuffix(std::string_view name, int n) {
  std::string_view ext = SaveFileExtension(name);
  std::string stem(name.substr(0, name.size() - ext.size()));
  const std::string suffix = " (" + std::to_string(n) + ")";
  if (stem.empty()) stem = kDefaultSaveFileStem;
  // Signed arithmetic lets an extension longer than the limit give a negative room instead of
  // wrapping round. For ".mp4" and " (12)" the room is 180 - 4 - 5 = 171.
  const long room = static_cast<long>(kMaxSaveFileNameBytes) - static_cast<long>(ext.size()) -
                    static_cast<long>(suffix.size());
  if (room > 0 && static_cast<size_t>(room) < stem.size()) {
    stem = std::string(TrimRightSpacesAndDots(CutUtf8(stem, static_cast<size_t>(room))));
    if (stem.empty()) stem = kDefaultSaveFileStem;
  }
  return SanitizeSaveFileNameWithFallbackStem(stem + suffix + std::string(ext),
                                              kDefaultSaveFileStem);
}

Result<std::string> SanitizeSaveDestination(std::string_view path) {
  std::string_view trimmed = TrimSpace(path);
  if (trimmed.empty()) return Fail(NewAppError(400, "没有选择保存位置"));
  std::string cleaned = CleanPath(trimmed);
  struct stat st {};
  // stat follows links, so a link to a folder is refused too. A path that cleans to "." is refused
  // as the current folder, while a failed stat lets the path through.
  if (::stat(cleaned.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(NewAppError(400, "保存位置不能是文件夹"));
  }
  return cleaned;
}

}  // namespace zolvex::bootstrap
