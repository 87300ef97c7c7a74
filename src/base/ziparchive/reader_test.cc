/*
 * Checks the reader against three kinds of archive: those made by the library's own writer, those
 * from RawZip with false fields, and one ZIP64 archive laid out byte by byte. Most go through a
 * file in the fixture's temporary folder, while one test uses OpenBytes. Contents are read back in
 * small pieces or through ReadAll, and failures are matched by error identity rather than by text.
 */
#include "base/ziparchive/reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "base/testing/temp_dir.h"
#include "base/ziparchive/raw_zip_test_support.h"
#include "base/ziparchive/writer.h"

namespace zolvex::ziparchive {
namespace {

namespace fs = std::filesystem;

class ZipReaderTest : public ::testing::Test {
 protected:
  // The counter gives each archive a file of its own, so a second Put in one test leaves the first
  // file as it was. The temporary stream is closed at the end of its statement, before the path is
  // returned.
  fs::path Put(const std::string& bytes) {
    fs::path p = dir_.path() / ("a" + std::to_string(n_++) + ".zip");
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // Reads the entry in pieces of `piece` bytes.
  static Result<std::string> Drain(const Reader& r, size_t index, size_t piece = 3) {
    ZX_ASSIGN_OR_RETURN(auto e, r.OpenEntry(index));
    std::string out;
    std::string buf(piece, '\0');
    for (;;) {
      ZX_ASSIGN_OR_RETURN(size_t got, e->Read(buf.data(), buf.size()));
      if (got == 0) return out;
      out.append(buf.data(), got);
    }
  }
  testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(ZipReaderTest, ReadsWhatTheWriterWrote) {
  std::string bytes;
  auto w = OpenInMemory(&bytes);
  ASSERT_TRUE(w);
  const std::string big(200000, 'x');
  ASSERT_TRUE((*w)->Add("dir/big.txt", big));
  ASSERT_TRUE((*w)->Add("stored.bin", "raw", {.method = Method::kStore}));
  ASSERT_TRUE((*w)->Add("empty", ""));
  ASSERT_TRUE((*w)->Close());
  auto r = Reader::Open(Put(bytes));
  ASSERT_TRUE(r) << r.error().Text();
  const auto& es = (*r)->entries();
  ASSERT_EQ(es.size(), 3u);
  EXPECT_EQ(es[0].name, "dir/big.txt");
  EXPECT_EQ(es[0].uncompressed_size, big.size());
  // 200000 bytes in pieces of 4096 take 49 reads with data, the last of them short, and one more
  // that returns 0 after the checks.
  EXPECT_EQ(*Drain(**r, 0, 4096), big);
  EXPECT_EQ(*Drain(**r, 1), "raw");
  EXPECT_EQ(*Drain(**r, 2), "");
  // The limit is inclusive: a max_bytes equal to the declared size passes, and one byte less is
  // refused.
  EXPECT_EQ(*(*r)->ReadAll(0, big.size()), big);
  EXPECT_TRUE((*r)->ReadAll(0, big.size() - 1).error().Is(kErrEntrySizeMismatch));
}

TEST_F(ZipReaderTest, ReadsAnArchiveHeldInMemory) {
  std::string bytes;
  auto w = OpenInMemory(&bytes);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Add("a.txt", "hello"));
  ASSERT_TRUE((*w)->Close());
  auto r = Reader::OpenBytes(bytes);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*(*r)->ReadAll(0, 5), "hello");
  EXPECT_TRUE(Reader::OpenBytes("not a zip").error().Is(kErrMalformedArchive));
}

TEST_F(ZipReaderTest, CentralDirectoryCarriesModesAndComment) {
  // RawMember's default creator 0x0314 has 3 in its high byte, which means Unix. The creator 20
  // has 0 there, so the same attribute field must not be taken for a mode.
  auto r = Reader::Open(
      Put(RawZip({RawMember("link", "target").Mode(0120777), RawMember("dos").Foreign(20, 0x10)},
                 "release v1")));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)->comment(), "release v1");
  EXPECT_TRUE((*r)->entries()[0].FromUnix());
  EXPECT_EQ((*r)->entries()[0].UnixMode(), 0120777u);
  EXPECT_FALSE((*r)->entries()[1].FromUnix());
  EXPECT_EQ((*r)->entries()[1].UnixMode(), 0u);
  EXPECT_EQ((*r)->entries()[1].external_attributes, 0x10u);
}

// One stored entry whose sizes, offset and count are given by ZIP64
// records only, as an archive past 4 GiB or 65,535 entries has them.
TEST_F(ZipReaderTest, ReadsZip64Records) {
  // Writes the low byte first, the byte order of ZIP fields.
  auto put = [](std::string& s, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const std::string name = "big.bin", data = "zip64 body";
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  std::string out;
  put(out, 0x04034b50, 4);
  put(out, 45, 2);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, 0, 4);
  put(out, crc, 4);
  put(out, 0xFFFFFFFF, 4);
  put(out, 0xFFFFFFFF, 4);
  put(out, name.size(), 2);
  // The extra field takes 4 bytes of id and length plus two 8-byte sizes. Entry data thus starts
  // at 30 + 7 + 20 = 57 and ends at 67, exactly where the directory begins.
  put(out, 20, 2);
  out += name;
  put(out, 0x0001, 2);
  put(out, 16, 2);
  put(out, data.size(), 8);
  put(out, data.size(), 8);
  out += data;
  const uint64_t cd_at = out.size();
  std::string cd;
  put(cd, 0x02014b50, 4);
  put(cd, 0x032d, 2);
  put(cd, 45, 2);
  put(cd, 0, 2);
  put(cd, 0, 2);
  put(cd, 0, 4);
  put(cd, crc, 4);
  put(cd, 0xFFFFFFFF, 4);
  put(cd, 0xFFFFFFFF, 4);
  put(cd, name.size(), 2);
  // Here the body has three values, 24 bytes, because the offset is marked too. The record is 46 +
  // 7 + 28 = 81 bytes, and 81 / 46 allows the one entry.
  put(cd, 28, 2);
  put(cd, 0, 2);
  put(cd, 0, 2);
  put(cd, 0, 2);
  put(cd, 0100644u << 16, 4);
  // The true offset is 0 and comes from the extra field; if the marker were kept, Load would
  // refuse the entry as lying outside the archive.
  put(cd, 0xFFFFFFFF, 4);
  cd += name;
  put(cd, 0x0001, 2);
  put(cd, 24, 2);
  put(cd, data.size(), 8);
  put(cd, data.size(), 8);
  put(cd, 0, 8);
  out += cd;
  const uint64_t end64_at = out.size();
  put(out, 0x06064b50, 4);
  // The record's size without its first 12 bytes, the signature and this field: 56 - 12 = 44.
  put(out, 44, 8);
  put(out, 45, 2);
  put(out, 45, 2);
  put(out, 0, 4);
  put(out, 0, 4);
  put(out, 1, 8);
  put(out, 1, 8);
  put(out, cd.size(), 8);
  put(out, cd_at, 8);
  put(out, 0x07064b50, 4);
  put(out, 0, 4);
  // Points to the ZIP64 end record at 67 + 81 = 148. The locator itself must directly follow that
  // record and precede the end record, where Load looks for it.
  put(out, end64_at, 8);
  put(out, 1, 4);
  put(out, 0x06054b50, 4);
  put(out, 0, 4);
  // Count, size and offset all carry their markers, so the values Load uses can come only from the
  // ZIP64 record.
  put(out, 0xFFFF, 2);
  put(out, 0xFFFF, 2);
  put(out, 0xFFFFFFFF, 4);
  put(out, 0xFFFFFFFF, 4);
  put(out, 0, 2);
  auto r = Reader::Open(Put(out));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ((*r)->entries().size(), 1u);
  EXPECT_EQ((*r)->entries()[0].uncompressed_size, data.size());
  EXPECT_EQ((*r)->entries()[0].local_header_offset, 0u);
  EXPECT_EQ(*Drain(**r, 0), data);
}

TEST_F(ZipReaderTest, LyingEntriesFailAndNeverYieldPastTheirDeclaredSize) {
  struct Case {
    const char* name;
    RawMember member;
    Error want;
  };
  const std::string data(100000, 'q');
  // The lies leave the directory well formed, so each archive opens and the failure belongs to the
  // entry.
  std::vector<Case> cases = {
      {"longer deflate", RawMember("a", data).Declared(10), kErrEntrySizeMismatch},
      {"shorter deflate", RawMember("a", "abc").Declared(10), kErrEntrySizeMismatch},
      {"stored size differs", RawMember("a", "abc").Stored().Declared(2), kErrEntrySizeMismatch},
      {"crc deflate", RawMember("a", data).Crc(7), kErrEntryChecksum},
      {"crc stored", RawMember("a", "abc").Stored().Crc(7), kErrEntryChecksum},
  };
  for (const Case& c : cases) {
    auto r = Reader::Open(Put(RawZip({c.member})));
    ASSERT_TRUE(r) << c.name;
    auto e = (*r)->OpenEntry(0);
    std::optional<Error> failed;
    uint64_t total = 0;
    // The stored case fails here, as OpenEntry compares the two sizes; the others fail in Read.
    if (!e) {
      failed = e.error();
    } else {
      std::string buf(65536, '\0');
      for (;;) {
        auto got = (*e)->Read(buf.data(), buf.size());
        if (!got) {
          failed = got.error();
          break;
        }
        if (*got == 0) break;
        total += *got;
      }
    }
    ASSERT_TRUE(failed) << c.name;
    EXPECT_TRUE(failed->Is(c.want)) << c.name << ": " << failed->Text();
    // Holds for the CRC cases as well, where the full data is delivered before the error: 65536 +
    // 34464 = 100000 bytes for the deflated one.
    EXPECT_LE(total, (*r)->entries()[0].uncompressed_size) << c.name;
  }
}

TEST_F(ZipReaderTest, WhatIsNoArchiveIsMalformed) {
  std::string good = RawZip({RawMember("a", "abc")});
  std::string cut_directory = good;
  cut_directory[cut_directory.size() - 6] = '\x7f';  // directory offset past the end
  std::string many = good;
  // The total count sits at byte 10 of the 22-byte end record, hence 12 from the end. The
  // directory is 46 + 1 = 47 bytes, 47 / 46 gives 1, and 80 is refused before any record is read.
  many[good.size() - 12] = '\x50';  // 80 entries in a directory of one
  // The first two are shorter than an end record, the third has the length but no signature, and
  // the last two have an end record whose values do not fit the file.
  for (const std::string& bytes :
       {std::string(), std::string("PK\x05\x06"), std::string(100, 'z'), cut_directory, many}) {
    auto r = Reader::Open(Put(bytes));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrMalformedArchive)) << r.error().Text();
  }
}

}  // namespace
}  // namespace zolvex::ziparchive
