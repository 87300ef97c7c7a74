/*
 * Rewrites diagnostic text in two passes over a copy: first the literal strings derived from the
 * caller's paths, then the numbered patterns in a fixed order. CleanPath works on the text alone
 * and never consults the file system; the first pass uses it to cover other spellings of a path.
 */
#include "media/mediatools/redact.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::mediatools {
namespace {

constexpr char kMediaExt[] =
    "(?i:mp4|mov|m4v|mkv|webm|avi|ts|m4a|mp3|wav|aac|flac|ogg|png|jpg|jpeg|webp)";

// The index ties this table to the calls in RedactDiagnosticText and is not checked, so a new or
// moved entry means changing both. The objects are built on the first call and kept until the
// process ends.
const RE2& Pattern(int which) {
  static const RE2* patterns[] = {
      // addresses
      new RE2(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s"':]+)"),
      // quoted paths
      new RE2(R"("[^"\r\n]*[/\\][^"\r\n]*"|'[^'\r\n]*[/\\][^'\r\n]*')"),
      // media paths that may hold spaces
      new RE2(std::string(R"((?:[A-Za-z]:)?[/\\][^\r\n"':]*?\.)") + kMediaExt),
      // Windows paths
      new RE2(R"([A-Za-z]:[/\\][^\s"':]+)"),
      // Unix and relative paths, keeping the character before them
      new RE2(R"((^|[\s"'=(])\.{0,2}/[^\s"':)]+)"),
      // media file names
      new RE2(std::string(R"([^\s"':/\\]+\.)") + kMediaExt),
  };
  return *patterns[which];
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty string is found at every position, so the loop would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Stepping over the inserted mark keeps it from being searched again.
    pos += to.size();
  }
}

std::string Slashed(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The dot must come after the last separator: "clip.webm" has an extension, "a.b/c" has none.
bool HasExtension(std::string_view s) {
  size_t sep = s.find_last_of("/\\");
  size_t dot = s.rfind('.');
  return dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep);
}

// The folder of a path, cleaned ("." when it has none).
std::string DirOf(std::string_view p) {
  size_t sep = p.rfind('/');
  if (sep == std::string_view::npos) return ".";
  // The slash is kept so that "/x" gives "/" and not ".".
  return CleanPath(p.substr(0, sep + 1));
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool pending_space = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    int32_t r = DecodeRune(s, i, len);
    if (r >= 0 && IsUnicodeSpace(r)) {
      // A space is only noted here and written once another character follows, so runs at either
      // end vanish.
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view elem = path.substr(i, end - i);
    i = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the element before it, unless that is itself a kept "..". At the root it is
      // dropped: "/../x" gives "/x", while "../../x" stays whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string RedactDiagnosticText(std::string_view input, const std::vector<std::string>& paths) {
  std::vector<std::string> literals;
  for (const auto& raw : paths) {
    std::string p = Trim(raw);
    // Options and single characters would match all over the message if used as literals.
    if (p.size() <= 1 || p.front() == '-') continue;
    if (p.find_first_of("/\\") == std::string::npos && !HasExtension(p)) continue;
    literals.push_back(p);
    literals.push_back(CleanPath(p));
    literals.push_back(Slashed(p));
    std::string dir = DirOf(p);
    // A folder of "." or "/" would replace every full stop or slash.
    if (dir.size() > 1) {
      literals.push_back(dir);
      literals.push_back(Slashed(dir));
    }
  }
  // Longest first: if "/data/u" went before "/data/u/in put.mov", the file name would be left
  // behind.
  std::stable_sort(literals.begin(), literals.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string text(input);
  for (const auto& l : literals) ReplaceAll(text, l, "<path>");

  RE2::GlobalReplace(&text, Pattern(0), "<url>");
  RE2::GlobalReplace(&text, Pattern(1), "<path>");
  RE2::GlobalReplace(&text, Pattern(2), "<path>");
  RE2::GlobalReplace(&text, Pattern(3), "<path>");
  RE2::GlobalReplace(&text, Pattern(4), "\\1<path>");
  RE2::GlobalReplace(&text, Pattern(5), "<file>");

  std::string out = CollapseSpace(text);
  // Counts characters, not bytes, so no multi-byte character is split; the ellipsis comes on top
  // of the 240.
  if (RuneCount(out) > 240) out = FirstRunes(out, 240) + "…";
  return out;
}

}  // namespace zolvex::mediatools
