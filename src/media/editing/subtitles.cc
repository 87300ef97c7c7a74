/*
 * Reads SRT text into cues and turns a plan's cues into picture overlays. ParseSubtitleSRT cuts
 * the text into blocks and hands both sides of each arrow to ParseSRTTimestamp.
 * RasterizeSubtitleOverlays takes the plan's own cues, or parses its SRT text when there are none,
 * and succeeds, with an empty list, only if no cue has both text and a positive duration.
 */
#include "media/editing/subtitles.h"

#include <charconv>

#include "base/kernel/text.h"

namespace zolvex::editing {
namespace {

struct Picture {
  int width = 0;
  int height = 0;
};

// There is no text renderer here; see the header.
Result<Picture> RasterizeSubtitleFrame(std::string_view, int, int) {
  return Fail(kNoSubtitleFilterMessage);
}

// The separator must not be empty, or pos would stop advancing. Empty input gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(sep, pos);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(pos));
      return out;
    }
    out.emplace_back(s.substr(pos, at - pos));
    pos = at + sep.size();
  }
}

// The whole word must be digits after an optional sign, so "12a" fails. from_chars itself refuses
// a leading '+', hence the strip.
bool ParseInt(std::string_view s, int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

Result<int64_t> ParseSRTTimestamp(std::string_view raw) {
  std::string text(raw);
  for (char& c : text)
    if (c == '.') c = ',';
  text = Trim(text);
  size_t comma = text.find(',');
  if (comma == std::string::npos) return Fail("invalid timestamp");
  std::string hms = text.substr(0, comma), frac = text.substr(comma + 1);
  auto parts = Split(hms, ":");
  if (parts.size() != 3) return Fail("invalid hms");
  std::string ms_word = frac;
  // Anything after the first blank is dropped, such as position settings behind the end time.
  if (size_t sp = frac.find_first_of(" \t\r\n"); sp != std::string::npos)
    ms_word = frac.substr(0, sp);
  int64_t h = 0, m = 0, s = 0, ms = 0;
  if (!ParseInt(parts[0], h) || !ParseInt(parts[1], m) || !ParseInt(parts[2], s) ||
      !ParseInt(ms_word, ms))
    return Fail("invalid number");
  // The fraction counts as whole milliseconds, so ",4" is 4 ms, not 400. Minutes and seconds have
  // no upper limit: "00:61:00,000" gives 3660000.
  return ms + h * 3600000 + m * 60000 + s * 1000;
}

Result<std::vector<Subtitle>> ParseSubtitleSRT(std::string_view raw) {
  std::string text(raw);
  std::string unified;
  for (size_t i = 0; i < text.size(); ++i) {
    // CRLF must become LF first, or the "\n\n" split would miss blank lines.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unified.push_back(text[i]);
  }
  std::vector<Subtitle> cues;
  for (const auto& block_raw : Split(Trim(unified), "\n\n")) {
    std::string block = Trim(block_raw);
    auto lines = Split(block, "\n");
    if (lines.size() < 2) continue;
    // The cue number is optional, so the timing may sit on either of the first two lines.
    size_t timing = lines[0].find("-->") != std::string::npos ? 0 : 1;
    size_t arrow = lines[timing].find("-->");
    if (arrow == std::string::npos) continue;
    auto start = ParseSRTTimestamp(std::string_view(lines[timing]).substr(0, arrow));
    auto end = ParseSRTTimestamp(std::string_view(lines[timing]).substr(arrow + 3));
    // A block without an arrow is skipped, but a bad or non-positive time range fails the whole
    // text.
    if (!start || !end || *start >= *end) return Fail("字幕时间戳格式无效");
    std::string body;
    for (size_t i = timing + 1; i < lines.size(); ++i) {
      if (i > timing + 1) body += "\n";
      body += lines[i];
    }
    body = Trim(body);
    if (body.empty()) continue;
    cues.push_back({"", *start, *end - *start, body});
  }
  return cues;
}

Result<std::vector<SubtitleOverlay>> RasterizeSubtitleOverlays(const std::string& dir,
                                                               const Plan& plan) {
  (void)dir;
  std::vector<Subtitle> cues = plan.subtitles;
  if (cues.empty() && !Trim(plan.subtitle_srt).empty()) {
    ZX_ASSIGN_OR_RETURN(cues, ParseSubtitleSRT(plan.subtitle_srt));
  }
  std::vector<SubtitleOverlay> overlays;
  int w = plan.out.width < 1 ? 1920 : plan.out.width;
  int h = plan.out.height < 1 ? 1080 : plan.out.height;
  for (const auto& cue : cues) {
    std::string text = Trim(cue.text);
    if (text.empty() || cue.duration_ms <= 0) continue;
    // Every new text needs a picture, and no picture can be drawn: the
    // first qualifying cue ends the road.
    ZX_ASSIGN_OR_RETURN(Picture picture, RasterizeSubtitleFrame(text, w, h));
    (void)picture;
  }
  return overlays;
}

}  // namespace zolvex::editing
