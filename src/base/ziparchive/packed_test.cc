/*
 * Tests packed archives in two ways: byte for byte against the output of Writer, and by reading
 * them back with libarchive. The helpers generate repeatable pseudo-random content, so block
 * layouts stay the same between runs with the same zlib. Tails made by PackTail are judged by what
 * they decompress to, because their compressed bytes may differ from a fresh PackEntry.
 */
#include "base/ziparchive/packed.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/ziparchive/writer.h"

namespace zolvex::ziparchive {
namespace {

// Bytes that compress a little, over many Deflate blocks once long enough.
std::string Varied(size_t n, uint64_t seed) {
  std::string s;
  s.reserve(n);
  // The seed must not be zero: the xorshift step below maps 0 to 0, and the result would be
  // nothing but spaces.
  uint64_t x = seed;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Multiples of 5 give a space; the rest give byte values 98 to 136, so some bytes lie beyond
    // ASCII. With 33 symbols of similar frequency, Huffman coding saves some space while long
    // matches are rare.
    s.push_back(static_cast<char>(x % 5 == 0 ? ' ' : 'a' + x % 40));
  }
  return s;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

std::string ThroughWriter(const Entries& entries) {
  std::string out;
  auto w = OpenInMemory(&out);
  EXPECT_TRUE(w);
  for (const auto& [name, bytes] : entries) EXPECT_TRUE((*w)->Add(name, bytes));
  EXPECT_TRUE((*w)->Close());
  return out;
}

std::string Packed(const Entries& entries, int64_t* size) {
  std::vector<PackedEntry> packed;
  for (const auto& [name, bytes] : entries) {
    auto p = PackEntry(name, bytes);
    EXPECT_TRUE(p) << name;
    if (p) packed.push_back(std::move(*p));
  }
  // Pointers are taken only once packed is complete, because push_back may move the entries while
  // it grows.
  std::vector<const PackedEntry*> order;
  for (const PackedEntry& p : packed) order.push_back(&p);
  *size = PackedArchiveSize(order);
  auto zip = WritePacked(order);
  EXPECT_TRUE(zip);
  return zip ? *zip : std::string();
}

TEST(PackedArchiveTest, SameBytesAsTheWriter) {
  const std::vector<Entries> cases = {
      {},
      {{"empty", ""}},
      {{"manifest.json", R"({"schemaVersion":3})"}, {"诊断/任务日志.jsonl", Varied(100, 1)}},
      // Several megabytes: many blocks, fed to the writer in pieces.
      {{"backend/task-logs.jsonl", Varied(3 << 20, 2)},
       {"README.txt", "x"},
       {std::string(300, 'n') + ".bin", std::string(70000, 'z')}},
  };
  // The first case has no entries, so its archive is just the 22-byte end record.
  for (const Entries& entries : cases) {
    int64_t size = 0;
    std::string packed = Packed(entries, &size);
    std::string written = ThroughWriter(entries);
    EXPECT_EQ(static_cast<int64_t>(packed.size()), size);
    // Compared inside EXPECT_TRUE so that a mismatch prints the sizes and not megabytes of binary
    // data.
    EXPECT_TRUE(packed == written) << entries.size() << " entries: " << packed.size() << " bytes, "
                                   << written.size() << " through the writer";
  }
}

// The entries of an archive as libarchive reads them back.
std::vector<std::pair<std::string, std::string>> ReadBack(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  struct archive* a = archive_read_new();
  // The seekable reader goes by the central directory, so the offsets and sizes written there are
  // exercised too.
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) data.append(buf, n);
    // The loop stops at 0 for the end of the entry or at a negative value for an error; only 0
    // passes.
    EXPECT_EQ(n, 0) << archive_error_string(a);
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// Lines of about 400 bytes, some plain and some noisy, as logs are.
std::string Lines(size_t n, uint64_t seed) {
  std::string s;
  uint64_t x = seed;
  while (s.size() < n) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    s += R"({"id":"log-)" + std::to_string(x % 100000) + R"(","message":")";
    // About a third of the messages are one letter repeated 380 times, which compresses to almost
    // nothing; the others are noise. Whole lines are added, so the result can run slightly past n.
    s += x % 3 == 0 ? std::string(380, 'a' + x % 26) : Varied(380, x);
    s += "\"}\n";
  }
  return s;
}

TEST(PackedArchiveTest, TailsReadBackAsTheBytesFromTheirStart) {
  // Random bytes make zlib store blocks, which cannot be moved by bits.
  std::string random;
  for (uint64_t x = 7; random.size() < 300 * 1024;) {
    // Keeping the low byte of each step uses all 256 values, leaving Deflate nothing to gain.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    random.push_back(static_cast<char>(x));
  }
  const std::vector<std::string> contents = {Lines(2 << 20, 3), Varied(600 * 1024, 4), random,
                                             Lines(40 * 1024, 5)};
  for (const std::string& bytes : contents) {
    auto whole = PackEntry("backend/task-logs.jsonl", bytes);
    ASSERT_TRUE(whole);
    auto blocks = FindDeflateBlocks(*whole);
    ASSERT_TRUE(blocks) << blocks.error().Text();
    // end_bit counts bits and the stream is padded to a whole byte, so rounding up must give the
    // exact data size.
    EXPECT_EQ((blocks->end_bit + 7) / 8, whole->data.size());
    // zlib stores what it cannot compress; such a stream is never moved.
    if (&bytes == &contents[2]) {
      // FindDeflateBlocks moves movable_from past each stored block it meets. When the last
      // recorded block is stored, it equals starts.size() and PackTail has nothing to reuse.
      EXPECT_EQ(blocks->movable_from, blocks->starts.size());
    }
    // The starts cover the whole entry, odd offsets, and tails too short to hold a block 32 KiB
    // in, down to one byte and none. Those short tails take the path that compresses everything
    // again.
    for (size_t from : {size_t{0}, size_t{1}, size_t{4097}, bytes.size() / 4, bytes.size() / 3 + 5,
                        bytes.size() - 40000, bytes.size() - 1, bytes.size()}) {
      // For content shorter than 40000 bytes the unsigned subtraction would wrap to a huge value,
      // which is skipped here.
      if (from > bytes.size()) continue;
      auto tail = PackTail(*whole, *blocks, bytes, from);
      ASSERT_TRUE(tail) << tail.error().Text();
      EXPECT_EQ(tail->size, static_cast<int64_t>(bytes.size() - from));
      const PackedEntry* one[] = {&*tail};
      auto zip = WritePacked(one);
      ASSERT_TRUE(zip);
      auto back = ReadBack(*zip);
      ASSERT_EQ(back.size(), 1u);
      // Reading back checks the spliced stream as a whole: a wrong bit shift or a reference to
      // dropped bytes would change the data or fail to decode.
      EXPECT_TRUE(back[0].second == bytes.substr(from))
          << "from " << from << " of " << bytes.size() << ": " << back[0].second.size();
    }
  }
  // Text that repeats little comes in many blocks, and a tail of it
  // keeps most of them as they were compressed.
  const std::string& text = contents[1];
  auto whole = PackEntry("a", text);
  ASSERT_TRUE(whole);
  auto blocks = FindDeflateBlocks(*whole);
  ASSERT_TRUE(blocks);
  // Makes sure there are enough movable blocks for the comparison below to exercise reuse.
  EXPECT_GT(blocks->starts.size() - blocks->movable_from, 10u);
  // The text is 614400 bytes, so the tail starts at 153600 and the first block that can be reused
  // begins at 186368 or later, 32768 bytes further on.
  auto tail = PackTail(*whole, *blocks, text, text.size() / 4);
  auto fresh = PackEntry("a", std::string_view(text).substr(text.size() / 4));
  ASSERT_TRUE(tail && fresh);
  // Different bytes show that blocks were really reused: the fallback would have called PackEntry
  // on the same tail and produced identical data.
  EXPECT_NE(tail->data, fresh->data);
  // The checksum covers the uncompressed tail, so it must agree however the blocks were made.
  EXPECT_EQ(tail->crc32, fresh->crc32);
  // Reuse may cost a little space at the join, but the size has to stay within 1% of a fresh
  // compression.
  EXPECT_NEAR(static_cast<double>(tail->data.size()), static_cast<double>(fresh->data.size()),
              0.01 * static_cast<double>(fresh->data.size()));
}

TEST(PackedArchiveTest, RefusesWhatTheWriterRefuses) {
  // An empty name, an absolute path, a parent step, an empty segment and a backslash. The content
  // "x" is valid, so the name alone causes the refusal.
  for (const char* name : {"", "/abs", "a/../b", "a//b", "a\\b"}) {
    auto p = PackEntry(name, "x");
    ASSERT_FALSE(p) << name;
    EXPECT_TRUE(p.error().Is(kErrInvalidEntryName)) << name;
  }
}

}  // namespace
}  // namespace zolvex::ziparchive
