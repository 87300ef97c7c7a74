// Reads the box structure of MP4 (ISO base media) files directly, without
// ffprobe: the video codec of the first recognised sample entry, the size
// and duration of the first sized video track (the size as shown, a
// quarter turn of the track matrix applied), and the payload of a box.
// Only the movie box and a few of its descendants are read; sample data is
// never touched, and a movie box above 128 MiB is not read at all.
//
// Malformed input never fails a caller: it gives the empty codec or zeros.
// No walk here recurses; container nesting beyond 32 levels (valid files
// nest five) is treated as malformed.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex::playback {

inline constexpr int64_t kMaxMovieBoxBytes = 128ll << 20;

struct VideoFacts {
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  bool operator==(const VideoFacts&) const = default;
};

// A random-access source of bytes.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Fills size bytes at offset; false when they cannot all be read.
  virtual bool ReadAt(char* buf, size_t size, int64_t offset) = 0;
};

// "h264", "h265", "mpeg4", "av1", "vp9" or "".
std::string ProbeCodec(const std::string& path);
VideoFacts ProbeVideoReader(ReaderAt& reader, int64_t size);
VideoFacts ProbeGeneratedVideoMedia(std::string_view bytes);
// One box found by a flat scan: its type, where it starts, where its body
// starts (after the 8- or 16-byte header) and where it ends; all offsets
// into the scanned data.
struct BoxSpan {
  std::string_view type;
  size_t start = 0;
  size_t body = 0;
  size_t end = 0;
};
// The consecutive boxes at one level between start and end, in order. The
// scan ends at the first box whose header or length does not fit (lengths
// are checked in 64 bit, so a huge declared size cannot wrap).
std::vector<BoxSpan> Boxes(std::string_view data, size_t start, size_t end);
// The body of the first box of `type` at one level between start and end;
// empty when none.
std::string_view FirstPayload(std::string_view data, size_t start, size_t end,
                              std::string_view type);

}  // namespace zolvex::playback
