/*
 * Finds facts about a video by walking length-prefixed boxes. For a file or reader, the top-level
 * headers are read one by one and skipped by size until the movie box, which is then loaded whole
 * and searched in memory. In memory, ParseBox checks each box against its enclosing range, and the
 * scans above it rely on that check for their bounds. The codec search descends through containers
 * with its own stack, while size and duration come from flat scans at fixed levels.
 */
#include "media/playback/mp4.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/kernel/files.h"

namespace zolvex::playback {
namespace {

constexpr int kMaxNesting = 32;

uint32_t Be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

uint64_t Be64(const char* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

// Offsets count from the start of the scanned data, not from the parent box. The type is a view
// into that data, which must outlive the Box.
struct Box {
  std::string_view type;
  size_t start = 0;
  size_t body = 0;  // first byte after the header
  size_t end = 0;
};

// A box inside [start, end) of data; nullopt when none fits there.
std::optional<Box> ParseBox(std::string_view data, size_t start, size_t end) {
  if (end > data.size() || start >= end || end - start < 8) return std::nullopt;
  uint64_t size = Be32(data.data() + start);
  size_t header = 8;
  // Size 0 means that the box fills the rest of the range; size 1 means that a 64-bit size follows
  // the type.
  if (size == 0) {
    size = end - start;
  } else if (size == 1) {
    if (end - start < 16) return std::nullopt;
    size = Be64(data.data() + start + 8);
    header = 16;
  }
  // Comparing with the bytes left, instead of adding to start, rules out overflow. A size of at
  // least the header also moves every scan forward by 8 bytes or more, so the loops end.
  if (size < header || size > end - start) return std::nullopt;
  return Box{data.substr(start + 4, 4), start, start + header, start + static_cast<size_t>(size)};
}

// Calls fn for each box at one level; fn returns false to stop.
template <class Fn>
void EachBox(std::string_view data, size_t start, size_t end, Fn fn) {
  size_t pos = start;
  while (auto box = ParseBox(data, pos, end)) {
    if (!fn(*box)) return;
    pos = box->end;
  }
}

std::optional<Box> FirstBox(std::string_view data, size_t start, size_t end,
                            std::string_view type) {
  std::optional<Box> found;
  EachBox(data, start, end, [&](const Box& b) {
    if (b.type != type) return true;
    found = b;
    return false;
  });
  return found;
}

bool IsContainer(std::string_view type) {
  return type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl";
}

std::string CodecOf(std::string_view format) {
  if (format == "avc1") return "h264";
  if (format == "hvc1" || format == "hev1") return "h265";
  if (format == "mp4v") return "mpeg4";
  if (format == "av01") return "av1";
  if (format == "vp09") return "vp9";
  return {};
}

// Depth-first over the containers of a movie body, in document order,
// with an explicit stack; too deep a nesting ends the walk with nothing.
std::string CodecInBody(std::string_view body) {
  struct Level {
    size_t pos, end;
  };
  std::vector<Level> stack = {{0, body.size()}};
  while (!stack.empty()) {
    Level& level = stack.back();
    auto box = ParseBox(body, level.pos, level.end);
    if (!box) {
      stack.pop_back();
      continue;
    }
    // Must happen before push_back, which may reallocate the vector and leave level dangling. Once
    // the child level is popped, the parent resumes at the next sibling.
    level.pos = box->end;
    if (box->type == "stsd") {
      // Version and flags, entry count, entry size and format take 4 bytes each, so the format
      // starts at 12 and 16 bytes are needed. An unknown format lets the search go on to later
      // tracks.
      if (box->end - box->body >= 16) {
        std::string codec = CodecOf(body.substr(box->body + 12, 4));
        if (!codec.empty()) return codec;
      }
      continue;
    }
    if (IsContainer(box->type)) {
      if (stack.size() >= kMaxNesting) return {};
      stack.push_back({box->body, box->end});
    }
  }
  return {};
}

// Borrows the descriptor; the caller keeps it open for the reader's life and closes it.
class FdReader : public ReaderAt {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  bool ReadAt(char* buf, size_t size, int64_t offset) override {
    return ReadFullyAt(fd_, buf, size, offset);
  }

 private:
  int fd_;
};

struct FileHeader {
  std::string type;
  uint64_t size = 0;
  size_t header = 8;
};

// Unlike ParseBox, refuses size 0. A 64-bit size of 8 to 15 still passes although its header takes
// 16 bytes, so callers compare size with header before using the body length.
std::optional<FileHeader> ReadHeader(ReaderAt& r, int64_t offset) {
  char buf[16];
  if (!r.ReadAt(buf, 8, offset)) return std::nullopt;
  FileHeader h{std::string(buf + 4, 4), Be32(buf), 8};
  if (h.size == 1) {
    if (!r.ReadAt(buf + 8, 8, offset + 8)) return std::nullopt;
    h.size = Be64(buf + 8);
    h.header = 16;
  }
  if (h.size < 8) return std::nullopt;  // "invalid box size"
  return h;
}

// Splits off whole seconds so that the multiplication by 1000 can be checked: 2500 at timescale
// 1000 gives 2 and a rest of 500, so 2000 + 500 ms. A zero timescale or a result beyond int64_t
// gives 0.
int64_t DurationMs(uint64_t duration, uint64_t timescale) {
  if (timescale == 0) return 0;
  uint64_t whole = duration / timescale, rest = duration % timescale;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (whole > kMax / 1000) return 0;
  // rest < timescale, so rest * 1000 fits unless timescale is huge.
  unsigned __int128 frac = static_cast<unsigned __int128>(rest) * 1000 / timescale;
  uint64_t ms = whole * 1000;
  if (ms > kMax - static_cast<uint64_t>(frac)) return 0;
  return static_cast<int64_t>(ms + static_cast<uint64_t>(frac));
}

}  // namespace

std::vector<BoxSpan> Boxes(std::string_view data, size_t start, size_t end) {
  std::vector<BoxSpan> out;
  EachBox(data, start, end, [&](const Box& b) {
    out.push_back({b.type, b.start, b.body, b.end});
    return true;
  });
  return out;
}

std::string_view FirstPayload(std::string_view data, size_t start, size_t end,
                              std::string_view type) {
  auto box = FirstBox(data, start, end, type);
  if (!box) return {};
  return data.substr(box->body, box->end - box->body);
}

VideoFacts ProbeGeneratedVideoMedia(std::string_view data) {
  auto moov = FirstBox(data, 0, data.size(), "moov");
  if (!moov) return {};
  VideoFacts result;
  EachBox(data, moov->body, moov->end, [&](const Box& trak) {
    if (trak.type != "trak") return true;
    std::string_view handler;
    EachBox(data, trak.body, trak.end, [&](const Box& mdia) {
      if (mdia.type != "mdia") return true;
      std::string_view hdlr = FirstPayload(data, mdia.body, mdia.end, "hdlr");
      if (hdlr.size() < 12) return true;
      handler = hdlr.substr(8, 4);
      return false;
    });
    if (handler != "vide") return true;
    VideoFacts facts;
    std::string_view tkhd = FirstPayload(data, trak.body, trak.end, "tkhd");
    if (!tkhd.empty()) {
      size_t matrix = 0;
      // Sizes are 16.16 fixed point, so 1920 is stored as 1920 << 16. Version 1 widens three
      // fields from 4 to 8 bytes, which moves the matrix from 40 to 52 and the width from 76 to
      // 88.
      if (tkhd[0] == 0 && tkhd.size() >= 84) {
        facts.width = static_cast<int>(Be32(tkhd.data() + 76) >> 16);
        facts.height = static_cast<int>(Be32(tkhd.data() + 80) >> 16);
        matrix = 40;
      } else if (tkhd[0] == 1 && tkhd.size() >= 96) {
        facts.width = static_cast<int>(Be32(tkhd.data() + 88) >> 16);
        facts.height = static_cast<int>(Be32(tkhd.data() + 92) >> 16);
        matrix = 52;
      }
      // The track's size is given before its matrix turns it: a quarter
      // turn (a and d zero, b and c not) swaps the sides a viewer sees.
      if (matrix != 0) {
        const uint32_t a = Be32(tkhd.data() + matrix), b = Be32(tkhd.data() + matrix + 4);
        const uint32_t c = Be32(tkhd.data() + matrix + 12), d = Be32(tkhd.data() + matrix + 16);
        if (a == 0 && d == 0 && b != 0 && c != 0) std::swap(facts.width, facts.height);
      }
    }
    if (auto mdia = FirstBox(data, trak.body, trak.end, "mdia")) {
      std::string_view mdhd = FirstPayload(data, mdia->body, mdia->end, "mdhd");
      if (!mdhd.empty() && mdhd[0] == 0 && mdhd.size() >= 20) {
        facts.duration_ms = DurationMs(Be32(mdhd.data() + 16), Be32(mdhd.data() + 12));
      } else if (!mdhd.empty() && mdhd[0] == 1 && mdhd.size() >= 32) {
        facts.duration_ms = DurationMs(Be64(mdhd.data() + 24), Be32(mdhd.data() + 20));
      }
    }
    // A video track lacking a width or height is passed over, and its duration is dropped with it.
    if (facts.width != 0 && facts.height != 0) {
      result = facts;
      return false;
    }
    return true;
  });
  return result;
}

VideoFacts ProbeVideoReader(ReaderAt& reader, int64_t size) {
  int64_t pos = 0;
  while (size - pos >= 8) {
    auto h = ReadHeader(reader, pos);
    if (!h || h->size > static_cast<uint64_t>(size - pos)) return {};
    if (h->type == "moov") {
      // Checked before the allocation, so a huge declared size cannot claim that much memory.
      if (h->size > static_cast<uint64_t>(kMaxMovieBoxBytes)) return {};
      if (h->size < h->header) return {};
      std::string box(h->size, '\0');
      if (!reader.ReadAt(box.data(), box.size(), pos)) return {};
      if (h->header == 16) {
        // The same box with an 8-byte header.
        std::string compact(box.size() - 8, '\0');
        // The limit above keeps the size within 32 bits, and the header check leaves at least 8
        // bytes in compact. A size of 116 becomes 108, with the same 100 body bytes.
        uint32_t small = static_cast<uint32_t>(h->size - 8);
        compact[0] = char(small >> 24), compact[1] = char(small >> 16);
        compact[2] = char(small >> 8), compact[3] = char(small);
        compact.replace(4, 4, "moov");
        compact.replace(8, std::string::npos, box, 16, std::string::npos);
        box = std::move(compact);
      }
      return ProbeGeneratedVideoMedia(box);
    }
    pos += static_cast<int64_t>(h->size);
  }
  return {};
}

// The file's length is not asked for: the walk ends when a header cannot be read in full.
std::string ProbeCodec(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  FdReader reader(fd);
  int64_t pos = 0;
  while (true) {
    auto h = ReadHeader(reader, pos);
    if (!h) return {};
    if (h->type == "moov") {
      if (h->size > static_cast<uint64_t>(kMaxMovieBoxBytes) || h->size < h->header) return {};
      std::string body(h->size - h->header, '\0');
      if (!body.empty() && !reader.ReadAt(body.data(), body.size(), pos + int64_t(h->header)))
        return {};
      return CodecInBody(body);
    }
    // Keeps pos from overflowing; a smaller size that still passes the end of the file makes the
    // next header read fail.
    if (h->size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - pos)) return {};
    pos += static_cast<int64_t>(h->size);
  }
}

}  // namespace zolvex::playback
