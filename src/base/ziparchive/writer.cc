#include "base/ziparchive/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "base/kernel/utf8.h"

namespace zolvex::ziparchive {
namespace {

constexpr size_t kPiece = 256 * 1024;
// The zlib level libarchive's ZIP writer uses when none is set; DeflatedSize
// must measure with the same one.
constexpr int kDeflateLevel = 6;

Error ArchiveError(struct archive* a, std::string_view what) {
  const char* text = a ? archive_error_string(a) : nullptr;
  return Error::New(std::string("zip archive: ") + std::string(what) +
                    (text && *text ? std::string(": ") + text : std::string()));
}

}  // namespace

bool ValidEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/' || !IsValidUtf8(name)) return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

struct Writer::State {
  struct archive* a = nullptr;
  SinkFunc sink;
  int64_t written = 0;
  // The DOS time fields are zeroed on their way to the sink: libarchive
  // writes no time earlier than 1980. Local headers start where an entry
  // begins (the output is unbuffered); the central directory is walked
  // header by header from where Close begins it.
  bool zero_dos_time = false;
  std::vector<int64_t> local_time_fields;
  int64_t central_next = -1;
  std::array<unsigned char, 46> central_header{};
  std::optional<Error> sink_error;
  bool closed = false;
  bool failed = false;
};

namespace {

// A sink error is kept and the rest of the bytes are dropped: libarchive
// frees its state cleanly only after a write it saw succeed, and the writer
// reports the kept error from the call that caused it.
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void ZeroDosTimes(Writer::State& s, std::string& chunk) {
  const int64_t begin = s.written;
  const int64_t end = begin + static_cast<int64_t>(chunk.size());
  std::erase_if(s.local_time_fields, [&](int64_t at) {
    for (int64_t o = std::max(at, begin); o < std::min(at + 4, end); ++o) chunk[o - begin] = 0;
    return at + 4 <= end;
  });
  while (s.central_next >= 0 && s.central_next < end) {
    const int64_t head = s.central_next;
    const int64_t stop = std::min(head + 46, end);
    for (int64_t o = std::max(head, begin); o < stop; ++o) {
      const int64_t i = o - head;
      s.central_header[i] = static_cast<unsigned char>(chunk[o - begin]);
      if (i == 3 && std::memcmp(s.central_header.data(), "PK\x01\x02", 4) != 0) {
        s.central_next = -1;  // the end records
        return;
      }
      if (i >= 12 && i < 16) chunk[o - begin] = 0;
    }
    if (stop < head + 46) return;  // the rest of this header comes later
    const unsigned char* h = s.central_header.data();
    s.central_next = head + 46 + Le16(h + 28) + Le16(h + 30) + Le16(h + 32);
  }
}

la_ssize_t WriteToSink(struct archive*, void* data, const void* buf, size_t n) {
  auto* s = static_cast<Writer::State*>(data);
  if (s->sink_error) return static_cast<la_ssize_t>(n);
  std::string patched;
  std::string_view out(static_cast<const char*>(buf), n);
  if (s->zero_dos_time) {
    patched.assign(out);
    ZeroDosTimes(*s, patched);
    out = patched;
  }
  Status st = s->sink(out);
  if (!st) {
    s->sink_error = st.error();
    return static_cast<la_ssize_t>(n);
  }
  s->written += static_cast<int64_t>(n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

Writer::Writer(std::unique_ptr<State> state) : state_(std::move(state)) {}

Writer::~Writer() {
  if (state_ && state_->a) archive_write_free(state_->a);
}

Result<std::unique_ptr<Writer>> Writer::Open(SinkFunc sink, WriterOptions options) {
  if (!sink) return Fail(Error::New("zip archive: no sink"));
  auto state = std::make_unique<State>();
  state->sink = std::move(sink);
  state->zero_dos_time = options.zero_dos_time;
  state->a = archive_write_new();
  if (!state->a) return Fail(Error::New("zip archive: out of memory"));
  struct archive* a = state->a;
  // Bytes go to the sink as libarchive makes them, without padding to
  // tape blocks.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a, 0) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a, 1) != ARCHIVE_OK ||
      archive_write_set_options(a, "zip:hdrcharset=UTF-8") != ARCHIVE_OK) {
    Error e = ArchiveError(a, "setup");
    archive_write_free(a);
    state->a = nullptr;
    return Fail(e);
  }
  std::unique_ptr<Writer> w(new Writer(std::move(state)));
  if (archive_write_open2(a, w->state_.get(), nullptr, WriteToSink, nullptr, nullptr) !=
      ARCHIVE_OK) {
    return Fail(ArchiveError(a, "open"));
  }
  return w;
}

Status Writer::Begin(std::string_view name, int64_t size, const EntryOptions& options) {
  State& s = *state_;
  if (s.closed || s.failed) return Fail(Error::New("zip archive: writer is closed"));
  if (!ValidEntryName(name)) return Fail(kErrInvalidEntryName);
  if (size < 0) return Fail(kErrEntrySizeMismatch);
  // The method applies from the next header on; ZIP64 records are written
  // where an entry needs them, which libarchive decides from the size.
  int set = options.method == Method::kStore ? archive_write_zip_set_compression_store(s.a)
                                             : archive_write_zip_set_compression_deflate(s.a);
  if (set != ARCHIVE_OK) return Fail(ArchiveError(s.a, "compression"));
  struct archive_entry* e = archive_entry_new();
  if (!e) return Fail(Error::New("zip archive: out of memory"));
  std::string path(name);
  archive_entry_set_pathname_utf8(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, size);
  // One fixed time for every entry: the archive's bytes depend on its
  // content alone.
  archive_entry_set_mtime(e, 0, 0);
  // Local header: signature, versions, flags and method, then time and date.
  if (s.zero_dos_time) s.local_time_fields.push_back(s.written + 10);
  int rc = archive_write_header(s.a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK || s.sink_error) {
    s.failed = true;
    if (s.sink_error) return Fail(*s.sink_error);
    return Fail(ArchiveError(s.a, "entry header"));
  }
  return Ok();
}

Status Writer::Add(std::string_view name, std::string_view bytes, const EntryOptions& options) {
  size_t offset = 0;
  return AddStream(
      name, static_cast<int64_t>(bytes.size()),
      [&](char* buf, size_t cap) -> Result<size_t> {
        size_t n = std::min(cap, bytes.size() - offset);
        std::copy_n(bytes.data() + offset, n, buf);
        offset += n;
        return n;
      },
      options);
}

Status Writer::AddStream(std::string_view name, int64_t size, const ReadFunc& read,
                         const EntryOptions& options) {
  ZX_RETURN_IF_ERROR(Begin(name, size, options));
  State& s = *state_;
  // Sized to the entry: archives of many small files would otherwise spend
  // their time clearing a large buffer per entry.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(size + 1, kPiece)));
  int64_t left = size;
  while (true) {
    // One byte more than is left shows a reader that would run over.
    size_t want = static_cast<size_t>(std::min<int64_t>(left + 1, static_cast<int64_t>(kPiece)));
    Result<size_t> got = read(buf.data(), want);
    if (!got) {
      s.failed = true;
      return Fail(got.error());
    }
    if (*got == 0) break;
    if (static_cast<int64_t>(*got) > left) {
      s.failed = true;
      return Fail(kErrEntrySizeMismatch);
    }
    if (archive_write_data(s.a, buf.data(), *got) < 0 || s.sink_error) {
      s.failed = true;
      if (s.sink_error) return Fail(*s.sink_error);
      return Fail(ArchiveError(s.a, "entry data"));
    }
    left -= static_cast<int64_t>(*got);
  }
  if (left != 0) {
    s.failed = true;
    return Fail(kErrEntrySizeMismatch);
  }
  if (archive_write_finish_entry(s.a) != ARCHIVE_OK || s.sink_error) {
    s.failed = true;
    if (s.sink_error) return Fail(*s.sink_error);
    return Fail(ArchiveError(s.a, "entry end"));
  }
  return Ok();
}

Status Writer::Close() {
  State& s = *state_;
  if (s.closed) return Ok();
  if (s.failed) return Fail(Error::New("zip archive: an entry failed; the archive is incomplete"));
  s.closed = true;
  if (s.zero_dos_time) s.central_next = s.written;
  if (archive_write_close(s.a) != ARCHIVE_OK || s.sink_error) {
    if (s.sink_error) return Fail(*s.sink_error);
    return Fail(ArchiveError(s.a, "close"));
  }
  return Ok();
}

int64_t Writer::BytesWritten() const { return state_->written; }

Result<std::unique_ptr<Writer>> OpenInMemory(std::string* out) {
  if (!out) return Fail(Error::New("zip archive: no output"));
  out->clear();
  return Writer::Open([out](std::string_view bytes) -> Status {
    out->append(bytes);
    return Ok();
  });
}

Result<int64_t> DeflatedSize(std::string_view bytes) {
  z_stream z{};
  // Raw Deflate (negative window bits), as inside a ZIP entry.
  if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::New("zip archive: deflate setup failed"));
  }
  std::vector<unsigned char> out(64 * 1024);
  int64_t total = 0;
  size_t offset = 0;
  int rc = Z_OK;
  do {
    size_t piece = std::min<size_t>(bytes.size() - offset, 1u << 30);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + offset));
    z.avail_in = static_cast<uInt>(piece);
    offset += piece;
    int flush = offset == bytes.size() ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) {
        deflateEnd(&z);
        return Fail(Error::New("zip archive: deflate failed"));
      }
      total += static_cast<int64_t>(out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (rc != Z_STREAM_END);
  deflateEnd(&z);
  return total;
}

}  // namespace zolvex::ziparchive
