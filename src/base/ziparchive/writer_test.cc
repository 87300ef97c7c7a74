/*
 * Writes archives through Writer and has independent readers judge them: libarchive in this
 * process and Python's zipfile in a child process, which needs python3. WriteSample and Pseudo
 * make fixed input, and ReadWithLibarchive turns an archive into a map from name to content. The
 * failure tests pass in sinks and readers that return errors or the wrong number of bytes, then
 * check which error comes back and whether the archive can still be closed. The ZIP64 test streams
 * its entry and keeps only the archive's tail, so memory use stays small.
 */
#include "base/ziparchive/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <map>
#include <string>

#include "base/kernel/files.h"
#include "base/procrun/runner.h"
#include "base/testing/temp_dir.h"

namespace zolvex::ziparchive {
namespace {

std::string Pseudo(size_t n) {
  // Compressible but not trivial: words from a small alphabet.
  std::string s;
  s.reserve(n);
  uint32_t x = 12345;
  // A round adds one letter from a to g and sometimes a space, so the string can end one byte too
  // long; the resize below cuts it to n.
  while (s.size() < n) {
    x = x * 1103515245u + 12345u;
    s.push_back(static_cast<char>('a' + (x >> 16) % 7));
    if ((x >> 8) % 5 == 0) s.push_back(' ');
  }
  s.resize(n);
  return s;
}

// The four entries cover an ASCII name, a name beyond ASCII with a large body, a stored entry and
// an empty one.
std::string WriteSample(const std::string& big) {
  std::string out;
  auto w = OpenInMemory(&out);
  EXPECT_TRUE(w);
  EXPECT_TRUE((*w)->Add("manifest.json", R"({"schemaVersion":3})"));
  EXPECT_TRUE((*w)->Add("诊断/任务日志.jsonl", big));
  EXPECT_TRUE((*w)->Add("media/a.png", "\x89PNG raw", {.method = Method::kStore}));
  EXPECT_TRUE((*w)->Add("empty.txt", ""));
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ((*w)->BytesWritten(), static_cast<int64_t>(out.size()));
  return out;
}

std::map<std::string, std::string> ReadWithLibarchive(const std::string& zip) {
  // Names are handed over in the locale's encoding.
  setlocale(LC_CTYPE, "C.UTF-8");
  std::map<std::string, std::string> entries;
  struct archive* a = archive_read_new();
  // The central directory, as a reader of a whole file does.
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  // The loop ends at an error as well as at the end of the archive, so callers check the number of
  // entries or their content.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, n);
    // 0 is the end of the entry's data; a negative value is a read error.
    EXPECT_EQ(n, 0);
    entries[archive_entry_pathname_utf8(e)] = data;
  }
  archive_read_free(a);
  return entries;
}

TEST(ZipWriterTest, OtherReadersSeeEveryEntryWhole) {
  // Larger than the writer's 256 KiB piece, so AddStream has to loop: 307200 bytes go in as 262144
  // and then 45056, and a last read returns 0.
  const std::string big = Pseudo(300 * 1024);
  const std::string zip = WriteSample(big);

  auto entries = ReadWithLibarchive(zip);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries["manifest.json"], R"({"schemaVersion":3})");
  EXPECT_EQ(entries["诊断/任务日志.jsonl"], big);
  EXPECT_EQ(entries["media/a.png"], "\x89PNG raw");
  EXPECT_EQ(entries["empty.txt"], "");

  // Python's zipfile is the reader most people's tools resemble: names
  // beyond ASCII marked UTF-8 (flag bit 11), CRCs that check, Deflate and stored as asked, one
  // time for all entries, and the measured size of the Deflate stream.
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "a.zip", zip));
  // Matching this against the compressed size Python reports shows that DeflatedSize uses the same
  // settings as the archive's own Deflate.
  auto size = DeflatedSize(big);
  ASSERT_TRUE(size);
  procrun::Options run;
  run.program = "python3";
  run.args = {"-c", R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    print(i.filename, i.flag_bits & 0x800, i.compress_type, i.date_time, i.compress_size)
)",
              (dir / "a.zip").string()};
  auto out = procrun::Run(Context::Background(), run);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Succeeded()) << out->err;
  std::string want_time = "(1980, 1, 1, 0, 0, 0)";
  // The printed fields are name, UTF-8 flag, method, time and compressed size. A plain ASCII name
  // has flag 0, and method 8 is Deflate; the flag shows as 2048 when set.
  EXPECT_NE(out->out.find("manifest.json 0 8 "), std::string::npos) << out->out;
  EXPECT_NE(out->out.find("诊断/任务日志.jsonl 2048 8 " + want_time + " " + std::to_string(*size)),
            std::string::npos)
      << out->out;
  EXPECT_NE(out->out.find("media/a.png 0 0 "), std::string::npos) << out->out;
}

TEST(ZipWriterTest, ZeroDosTimesInEveryHeader) {
  std::string zip;
  auto w = Writer::Open(
      [&](std::string_view b) {
        zip.append(b);
        return Ok();
      },
      {.zero_dos_time = true});
  ASSERT_TRUE(w);
  const std::string big = Pseudo(200 * 1024);
  ASSERT_TRUE((*w)->Add("a.png", "stored bytes", {.method = Method::kStore}));
  // The central directory walk must use both bytes of the name length: 300 is 0x012C, and its low
  // byte alone would give 44 and miss the next header.
  ASSERT_TRUE((*w)->Add(std::string(300, 'n') + ".bin", big));
  ASSERT_TRUE((*w)->Add("诊断/b.txt", "", {.method = Method::kStore}));
  ASSERT_TRUE((*w)->Close());

  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir / "z.zip", zip));
  procrun::Options run;
  run.program = "python3";
  run.args = {"-c", R"(
import struct, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
raw = open(sys.argv[1], 'rb').read()
for i in z.infolist():
    assert raw[i.header_offset + 10:i.header_offset + 14] == b'\0\0\0\0', i.filename
    print(i.filename[:8], i.date_time)
)",
              (dir / "z.zip").string()};
  auto out = procrun::Run(Context::Background(), run);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->Succeeded()) << out->err;
  // These times come from the central directory, while the script's assertion covers the local
  // headers. A zero date field decodes as month 0 and day 0 of 1980, unlike the fixed time's
  // January 1.
  EXPECT_EQ(out->out,
            "a.png (1980, 0, 0, 0, 0, 0)\nnnnnnnnn (1980, 0, 0, 0, 0, 0)\n诊断/b.txt (1980, 0, 0, "
            "0, 0, 0)\n");
  EXPECT_EQ(ReadWithLibarchive(zip)[std::string(300, 'n') + ".bin"], big);
}

TEST(ZipWriterTest, SameContentGivesTheSameBytes) {
  const std::string big = Pseudo(70 * 1024);
  EXPECT_EQ(WriteSample(big), WriteSample(big));
}

TEST(ZipWriterTest, UnsafeNamesAreRefusedAndTheArchiveGoesOn) {
  std::string out;
  auto w = OpenInMemory(&out);
  ASSERT_TRUE(w);
  // The explicit length 3 keeps the NUL inside the name; without it the string would end there and
  // become "a", which is valid.
  for (std::string name :
       {std::string(""), std::string("/etc/passwd"), std::string("a/../b"), std::string("../b"),
        std::string("a//b"), std::string("./a"), std::string("a/"), std::string("a\\b"),
        std::string("a\0b", 3), std::string("\xff\xfe")}) {
    // Begin checks the name before it writes anything or marks the writer failed, so the next Add
    // can still succeed.
    Status st = (*w)->Add(name, "x");
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().Is(kErrInvalidEntryName)) << name;
  }
  ASSERT_TRUE((*w)->Add("ok/name.txt", "fine"));
  ASSERT_TRUE((*w)->Close());
  auto entries = ReadWithLibarchive(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries["ok/name.txt"], "fine");
}

TEST(ZipWriterTest, AStreamThatDisagreesWithItsSizeFailsTheArchive) {
  // The body has 5 bytes. With 4 declared, the reader is asked for 4 + 1 and returns 5, which is
  // too many; with 6 declared, the second read returns 0 while 1 byte is still due.
  for (int64_t declared : {4, 6}) {
    std::string out;
    auto w = OpenInMemory(&out);
    ASSERT_TRUE(w);
    std::string body = "12345";
    size_t offset = 0;
    Status st = (*w)->AddStream("f", declared, [&](char* buf, size_t cap) -> Result<size_t> {
      size_t n = std::min(cap, body.size() - offset);
      std::copy_n(body.data() + offset, n, buf);
      offset += n;
      return n;
    });
    ASSERT_FALSE(st) << declared;
    EXPECT_TRUE(st.error().Is(kErrEntrySizeMismatch));
    EXPECT_FALSE((*w)->Close()) << "an archive with a broken entry is never finished";
  }
}

TEST(ZipWriterTest, SinkAndReaderErrorsComeBackUnchanged) {
  const Error full = Error::New("disk full");
  auto w = Writer::Open([&](std::string_view) -> Status { return Fail(full); });
  ASSERT_TRUE(w);
  Status st = (*w)->Add("a", Pseudo(1 << 20));
  // Add reports the sink's error if any bytes reached the sink during the entry; otherwise Close
  // has to.
  if (st) st = (*w)->Close();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(full));

  std::string out;
  auto w2 = OpenInMemory(&out);
  ASSERT_TRUE(w2);
  const Error gone = Error::New("source vanished");
  st = (*w2)->AddStream("a", 10, [&](char*, size_t) -> Result<size_t> { return Fail(gone); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(gone));
}

// An entry past 4 GiB needs ZIP64 records; the sink keeps only the tail,
// where the central directory and its ZIP64 end records are.
TEST(ZipWriterTest, AnEntryPastFourGibibytesGetsZip64Records) {
  std::string tail;
  int64_t total = 0;
  auto w = Writer::Open([&](std::string_view bytes) -> Status {
    total += static_cast<int64_t>(bytes.size());
    tail.append(bytes);
    // Only the last 65536 bytes are kept after a call, while total counts them all.
    if (tail.size() > (1 << 16)) tail.erase(0, tail.size() - (1 << 16));
    return Ok();
  });
  ASSERT_TRUE(w);
  // 4294967297 bytes, just past what a 32-bit size field holds. The 4 is widened before the shift,
  // which would overflow a 32-bit int.
  const int64_t size = (int64_t{4} << 30) + 1;
  int64_t left = size;
  ASSERT_TRUE((*w)->AddStream("big.bin", size,
                              [&](char* buf, size_t cap) -> Result<size_t> {
                                size_t n = static_cast<size_t>(
                                    std::min<int64_t>(left, static_cast<int64_t>(cap)));
                                // Zeros would shrink to very little under Deflate; the entry is
                                // stored, so the archive itself also passes 4 GiB.
                                std::fill_n(buf, n, '\0');
                                left -= static_cast<int64_t>(n);
                                return n;
                              },
                              {.method = Method::kStore}));
  ASSERT_TRUE((*w)->Close());
  EXPECT_GT(total, size);
  EXPECT_NE(tail.find(std::string("PK\x06\x06", 4)), std::string::npos)
      << "no ZIP64 end of central directory record";
  EXPECT_NE(tail.find(std::string("PK\x06\x07", 4)), std::string::npos)
      << "no ZIP64 end of central directory locator";
}

TEST(ZipWriterTest, DeflatedSizeOfNothingIsTheEmptyStream) {
  auto n = DeflatedSize("");
  ASSERT_TRUE(n);
  // The block takes 3 header bits and a 7-bit end code, and these 10 bits round up to 2 bytes.
  EXPECT_EQ(*n, 2);  // one empty final block
}

}  // namespace
}  // namespace zolvex::ziparchive
