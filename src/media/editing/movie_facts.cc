#include "media/editing/movie_facts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/kernel/files.h"
#include "base/kernel/text.h"

namespace zolvex::editing {
namespace {

// A render's movie box is a few hundred kilobytes per hour of sample
// tables; one beyond this is left to ffprobe.
constexpr uint64_t kMaxMovieBox = uint64_t{64} << 20;

uint32_t U32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
         (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}

uint64_t U64(std::string_view d, size_t at) {
  return (uint64_t{U32(d, at)} << 32) | U32(d, at + 4);
}

struct Box {
  std::string_view type;
  size_t body = 0;
  size_t end = 0;
};

// The boxes at one level of data[start, end); false when one does not fit,
// so a damaged box is never half read.
bool Children(std::string_view d, size_t start, size_t end, std::vector<Box>& out) {
  out.clear();
  size_t at = start;
  while (at < end) {
    if (end - at < 8) return false;
    uint64_t size = U32(d, at);
    size_t header = 8;
    if (size == 1) {
      if (end - at < 16) return false;
      size = U64(d, at + 8);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) return false;
    out.push_back({d.substr(at + 4, 4), at + header, at + static_cast<size_t>(size)});
    at += static_cast<size_t>(size);
  }
  return true;
}

const Box* Only(const std::vector<Box>& boxes, std::string_view type) {
  const Box* found = nullptr;
  for (const Box& b : boxes) {
    if (b.type != type) continue;
    if (found) return nullptr;
    found = &b;
  }
  return found;
}

// The one box of `type` among the children of `parent`, with all of them
// left in `level`; none when they do not all fit or `type` is not there
// exactly once.
std::optional<Box> OnlyChild(std::string_view d, const Box& parent, std::string_view type,
                             std::vector<Box>& level) {
  if (!Children(d, parent.body, parent.end, level)) return std::nullopt;
  const Box* found = Only(level, type);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// A regular file opened for reading, with its size; fd -1 for anything
// else. Closed with it.
struct OpenedFile {
  explicit OpenedFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd);
      fd = -1;
    }
    size = fd >= 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }
  ~OpenedFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;

  int fd;
  uint64_t size = 0;
};

// The bytes of the one top-level movie box; empty when there is none, more
// than one or it is too large.
std::string ReadMovieBox(const OpenedFile& file) {
  std::string moov;
  const int fd = file.fd;
  const uint64_t file_size = file.size;
  bool ok = fd >= 0;
  uint64_t at = 0, moov_at = 0, moov_size = 0;
  int found = 0;
  while (ok && at < file_size) {
    char head[16];
    if (file_size - at < 8 || !ReadFullyAt(fd, head, 8, static_cast<off_t>(at))) {
      ok = false;
      break;
    }
    std::string_view h(head, 16);
    uint64_t size = U32(h, 0);
    if (size == 1) {
      ok = file_size - at >= 16 && ReadFullyAt(fd, head + 8, 8, static_cast<off_t>(at + 8));
      if (!ok) break;
      size = U64(h, 8);
      ok = size >= 16;
    } else if (size == 0) {
      size = file_size - at;
    } else {
      ok = size >= 8;
    }
    if (!ok || size > file_size - at) {
      ok = false;
      break;
    }
    if (h.substr(4, 4) == "moov") {
      ++found;
      moov_at = at;
      moov_size = size;
    }
    at += size;
  }
  if (ok && found == 1 && moov_size <= kMaxMovieBox) {
    moov.resize(static_cast<size_t>(moov_size));
    if (!ReadFullyAt(fd, moov.data(), moov.size(), static_cast<off_t>(moov_at))) moov.clear();
  }
  return moov;
}

uint32_t LE32(std::string_view d, size_t at) {
  return uint32_t(uint8_t(d[at])) | (uint32_t(uint8_t(d[at + 1])) << 8) |
         (uint32_t(uint8_t(d[at + 2])) << 16) | (uint32_t(uint8_t(d[at + 3])) << 24);
}

uint16_t LE16(std::string_view d, size_t at) {
  return static_cast<uint16_t>(uint8_t(d[at]) | (uint8_t(d[at + 1]) << 8));
}

// ffprobe's duration of `units` at `scale` a second: microseconds rounded
// to nearest, printed as seconds with six decimals, read back as Probe
// reads it.
int64_t ProbedDurationMs(uint64_t units, uint64_t scale) {
  const unsigned __int128 micros =
      (static_cast<unsigned __int128>(units) * 1000000 + scale / 2) / scale;
  const double seconds = static_cast<double>(static_cast<int64_t>(micros)) * (1 / 1000000.0);
  char printed[64];
  std::snprintf(printed, sizeof printed, "%f", seconds);
  return DurationMsFromProbeText(printed);
}

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);

// A PNG whose first chunk is its header: ffprobe reads any such file as
// one video stream and gives no duration.
std::optional<SourceFacts> ReadStillFacts(std::string_view head) {
  if (U32(head, 8) != 13 || head.substr(12, 4) != "IHDR") return std::nullopt;
  SourceFacts facts;
  facts.has_video = true;
  return facts;
}

// The subformat of an extensible format chunk that says plain PCM: the
// format tag 1 followed by the fixed media subtype tail.
constexpr std::string_view kPcmSubformat(
    "\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16);

// The PCM layout of a WAV format chunk: channels, sample rate and bits a
// sample; none for another codec, a layout whose valid bits differ from
// its container's, or a block size that does not match.
struct PcmLayout {
  uint32_t channels = 0;
  uint32_t rate = 0;
  uint32_t bits = 0;
};

std::optional<PcmLayout> ReadPcmLayout(std::string_view fmt) {
  if (fmt.size() < 16) return std::nullopt;
  const uint16_t tag = LE16(fmt, 0);
  PcmLayout l{LE16(fmt, 2), LE32(fmt, 4), LE16(fmt, 14)};
  if (tag == 0xFFFE) {
    if (fmt.size() < 40 || LE16(fmt, 16) < 22 || LE16(fmt, 18) != l.bits ||
        fmt.substr(24, 16) != kPcmSubformat)
      return std::nullopt;
  } else if (tag != 1) {
    return std::nullopt;
  }
  if (l.channels == 0 || l.channels > 8 || l.rate == 0 || l.rate > 768000 ||
      (l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32) ||
      LE16(fmt, 12) != l.channels * l.bits / 8)
    return std::nullopt;
  return l;
}

// A PCM WAV: the chunks after the RIFF header, its format chunk before its
// samples, the samples its last chunk and wholly in the file. ffprobe
// counts the samples from the data chunk's size.
std::optional<SourceFacts> ReadWaveFacts(int fd, uint64_t file_size) {
  uint64_t at = 12;
  std::optional<PcmLayout> layout;
  while (at + 8 <= file_size) {
    char head[8];
    if (!ReadFullyAt(fd, head, sizeof head, static_cast<off_t>(at))) return std::nullopt;
    const std::string_view h(head, sizeof head);
    const std::string_view id = h.substr(0, 4);
    const uint64_t size = LE32(h, 4);
    const uint64_t body = at + 8;
    if (size > file_size - body) return std::nullopt;
    if (id == "data") {
      const uint64_t end = body + size + (size & 1);
      if (!layout || size == 0 || (end != file_size && body + size != file_size))
        return std::nullopt;
      const uint64_t samples = size * 8 / (uint64_t{layout->channels} * layout->bits);
      if (samples == 0) return std::nullopt;
      SourceFacts facts;
      facts.has_audio = true;
      facts.duration_ms = ProbedDurationMs(samples, layout->rate);
      if (facts.duration_ms <= 0) return std::nullopt;
      return facts;
    }
    if (id == "fmt ") {
      if (layout || size > 64) return std::nullopt;
      std::string fmt(static_cast<size_t>(size), '\0');
      if (!ReadFullyAt(fd, fmt.data(), fmt.size(), static_cast<off_t>(body))) return std::nullopt;
      layout = ReadPcmLayout(fmt);
      if (!layout) return std::nullopt;
    } else if (id == "ds64") {
      return std::nullopt;
    }
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

// The four-character code of a track's first sample entry, from its stsd
// body; empty when it has none.
std::string_view FirstSampleEntry(std::string_view d, const Box& stsd) {
  // Version and flags, the entry count, then the first entry's size and code.
  if (stsd.end - stsd.body < 16 || U32(d, stsd.body + 4) == 0) return {};
  return d.substr(stsd.body + 12, 4);
}

}  // namespace

int64_t DurationMsFromProbeText(std::string_view text) {
  std::string d = Trim(std::string(text));
  if (d.empty() || ToLowerAscii(d) == "n/a") return 0;
  double sec = 0;
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), sec);
  if (ec != std::errc() || end != d.data() + d.size() || !(sec > 0) || !std::isfinite(sec))
    return 0;
  return static_cast<int64_t>(sec * 1000);
}

namespace {

// The facts of an MP4 this reader answers for, from its movie box.
std::optional<SourceFacts> MovieFactsOf(const OpenedFile& file) {
  const std::string moov = ReadMovieBox(file);
  if (moov.empty()) return std::nullopt;
  std::string_view d = moov;
  std::vector<Box> top, level;
  if (!Children(d, 0, d.size(), top) || top.size() != 1) return std::nullopt;
  std::vector<Box> movie;
  if (!Children(d, top[0].body, top[0].end, movie)) return std::nullopt;
  // Fragments carry their own durations, which the movie header does not
  // give; ffprobe reads those differently.
  if (std::any_of(movie.begin(), movie.end(), [](const Box& b) { return b.type == "mvex"; }))
    return std::nullopt;
  const Box* mvhd = Only(movie, "mvhd");
  if (!mvhd) return std::nullopt;
  uint64_t time_scale = 0, duration = 0;
  const size_t mvhd_size = mvhd->end - mvhd->body;
  if (mvhd_size < 4) return std::nullopt;
  const uint8_t version = uint8_t(d[mvhd->body]);
  if (version == 0 && mvhd_size >= 20) {
    time_scale = U32(d, mvhd->body + 12);
    duration = U32(d, mvhd->body + 16);
  } else if (version == 1 && mvhd_size >= 32) {
    time_scale = U32(d, mvhd->body + 20);
    duration = U64(d, mvhd->body + 24);
  } else {
    return std::nullopt;
  }
  if (time_scale == 0 || duration == 0 || duration > (uint64_t{1} << 40)) return std::nullopt;

  SourceFacts facts;
  int tracks = 0;
  for (const Box& trak : movie) {
    if (trak.type != "trak") continue;
    ++tracks;
    const std::optional<Box> mdia = OnlyChild(d, trak, "mdia", level);
    if (!mdia) return std::nullopt;
    const std::optional<Box> minf = OnlyChild(d, *mdia, "minf", level);
    const Box* hdlr = Only(level, "hdlr");
    if (!minf || !hdlr || hdlr->end - hdlr->body < 12) return std::nullopt;
    const std::string_view handler = d.substr(hdlr->body + 8, 4);
    const std::optional<Box> stbl = OnlyChild(d, *minf, "stbl", level);
    if (!stbl) return std::nullopt;
    const std::optional<Box> stsd = OnlyChild(d, *stbl, "stsd", level);
    if (!stsd) return std::nullopt;
    const std::string_view entry = FirstSampleEntry(d, *stsd);
    if (handler == "vide" && entry == "avc1") {
      facts.has_video = true;
    } else if (handler == "soun" && entry == "mp4a") {
      facts.has_audio = true;
    } else {
      return std::nullopt;
    }
  }
  if (tracks == 0) return std::nullopt;

  facts.duration_ms = ProbedDurationMs(duration, time_scale);
  if (facts.duration_ms <= 0) return std::nullopt;
  return facts;
}

}  // namespace

std::optional<SourceFacts> ReadMovieFacts(const std::string& path) {
  return MovieFactsOf(OpenedFile(path));
}

std::optional<SourceFacts> ReadHeaderFacts(const std::string& path) {
  const OpenedFile file(path);
  char head[16];
  if (file.fd < 0 || file.size < sizeof head || !ReadFullyAt(file.fd, head, sizeof head, 0))
    return std::nullopt;
  const std::string_view h(head, sizeof head);
  if (h.substr(0, 8) == kPngSignature) return ReadStillFacts(h);
  if (h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WAVE")
    return ReadWaveFacts(file.fd, file.size);
  return MovieFactsOf(file);
}

}  // namespace zolvex::editing
