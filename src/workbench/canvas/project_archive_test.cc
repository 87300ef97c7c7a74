/*
 * Exports documents from an in-memory source into a string and reads the result back with
 * libarchive, so the archive is checked by a reader of its own. The export time is fixed, which
 * lets the manifest be compared byte for byte. Refusals are told apart by their error text.
 */
#include "workbench/canvas/project_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>
#include <utility>
#include <vector>

#include "base/kernel/media_types.h"
#include "base/kernel/time_text.h"

namespace zolvex::canvas {
namespace {

// Media held in memory; `short_by` makes a body end early.
class MemorySource final : public ArchiveSource {
 public:
  struct File {
    std::string bytes, mime;
    // The declared size stays that of the full bytes: "12345" with a value of 1 declares 5 and
    // delivers 4.
    int64_t short_by = 0;
  };
  std::map<std::string, File, std::less<>> files;
  mutable std::vector<std::string> opened;

  Result<ArchiveMedia> OpenArchiveMedia(const Context&, std::string_view id) const override {
    opened.emplace_back(id);
    auto it = files.find(id);
    if (it == files.end()) return Fail("no such media");
    const File& f = it->second;
    // Text and read position are shared pointers because the body is called after this function
    // has returned; copies of the body go on from the same position.
    auto data = std::make_shared<std::string>(f.bytes.substr(0, f.bytes.size() - f.short_by));
    auto pos = std::make_shared<size_t>(0);
    ArchiveMedia m;
    m.mime_type = f.mime;
    m.bytes = static_cast<int64_t>(f.bytes.size());
    m.body = [data, pos](char* buf, size_t cap) -> Result<size_t> {
      // At the end of the data this is 0, which tells the reader that the body is finished.
      size_t n = std::min(cap, data->size() - *pos);
      std::copy_n(data->data() + *pos, n, buf);
      *pos += n;
      return n;
    };
    return m;
  }
};

// Entry names and contents, read back with libarchive.
std::vector<std::pair<std::string, std::string>> ReadZip(const std::string& zip) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_memory(a, zip.data(), zip.size()), ARCHIVE_OK);
  archive_entry* e;
  // Stops at the end or at the first header that cannot be read, so a damaged archive shows up as
  // too few entries in the tests.
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string body;
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) body.append(buf, n);
    // The path belongs to the reader and does not outlast the next header, so it is copied into
    // the result here.
    out.emplace_back(archive_entry_pathname(e), std::move(body));
  }
  archive_read_free(a);
  return out;
}

struct Written {
  Status status;
  std::string zip;
};

// The sink appends to the string while the export runs, so after a refusal it may hold part of an
// archive. The fixed time reads 2026-01-01T00:00:00Z in the manifest.
Written Write(std::string_view doc, const ArchiveSource& source) {
  Written w;
  w.status = WriteProjectArchive(
      Context::Background(),
      [&w](std::string_view bytes) -> Status {
        w.zip.append(bytes);
        return Ok();
      },
      doc, source, FromUnixSeconds(1767225600));
  return w;
}

// The expected text shows folderId and remoteContentHash left out, keys sorted in nested objects
// as well, and the "<" of the title escaped.
TEST(ProjectArchiveTest, NoMediaGivesTheManifestAlone) {
  MemorySource source;
  auto w = Write(
      R"({"id":"z","revision":3,"folderId":"f","remoteContentHash":"h","title":"a<b","n":{"b":1,"a":2.5}})",
      source);
  ASSERT_TRUE(w.status) << w.status.error().Text();
  auto entries = ReadZip(w.zip);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "projects.json");
  EXPECT_EQ(
      entries[0].second,
      R"({"app":"tovrane","exportedAt":"2026-01-01T00:00:00Z","projects":[{"files":[],"project":{"id":"z","n":{"a":2.5,"b":1},"revision":3,"title":"a\u003cb"}}],"version":4})"
      "\n");
}

// The document names img-b first and twice, yet the entries come out as img-a, img-b, vid: sorted
// and without the repeat. The blank key is ignored. The 100000 bytes of vid do not fit the
// 8192-byte read buffer, so its content is put together from several reads.
TEST(ProjectArchiveTest, MediaEntriesInKeyOrder) {
  MemorySource source;
  source.files["img-b"] = {"PNGDATA2", "image/png"};
  source.files["img-a"] = {"PNGDATA1", "IMAGE/PNG; charset=x"};
  source.files["vid"] = {std::string(100000, 'v'), "application/x-unknown"};
  auto w = Write(
      R"({"id":"z","nodes":[{"metadata":{"storageKey":"resource:img-b"}},{"storageKey":"resource:img-a"},)"
      R"({"storageKey":"resource:img-b"},{"storageKey":" "},{"metadata":{"storageKey":"resource:vid"}}]})",
      source);
  ASSERT_TRUE(w.status) << w.status.error().Text();
  auto entries = ReadZip(w.zip);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0],
            (std::pair<std::string, std::string>{"projects/0/files/0000.png", "PNGDATA1"}));
  EXPECT_EQ(entries[1].first, "projects/0/files/0001.png");
  EXPECT_EQ(entries[2].first, "projects/0/files/0002.bin");
  EXPECT_EQ(entries[2].second.size(), 100000u);
  auto manifest = boost::json::parse(entries[3].second);
  auto files = manifest.at("projects").at(0).at("files").as_array();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].at("storageKey"), "resource:img-a");
  // The manifest keeps the type as the source reported it, although the .png of the entry name
  // comes from its normalized form.
  EXPECT_EQ(files[0].at("mimeType"), "IMAGE/PNG; charset=x");
  EXPECT_EQ(files[2].at("bytes"), 100000);
}

// The cases follow the order of the checks: identity, then the walk for keys, then opening and
// copying the media. The drawing sits inside nested arrays to show that the walk goes deep, and
// the last case shows the source's own error text coming through unchanged.
TEST(ProjectArchiveTest, Refusals) {
  MemorySource source;
  source.files["short"] = {"12345", "video/mp4", 1};
  // The source does supply a body here; the size of 0 alone makes the media count as not ready.
  source.files["empty"] = {"", "image/png"};
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"title":"x"})", "画布缺少身份"},
      {R"({"id":"  "})", "画布缺少身份"},
      {R"({"id":"z","nodes":[{"a":[{"drawingId":"d1"}]}]})",
       "画板文件仅保存在浏览器中，请从画布导出完整工程"},
      {R"({"id":"z","nodes":[{"storageKey":"local:abc"}]})",
       "工程含尚未保存的本地素材，请先完成素材保存"},
      {R"({"id":"z","nodes":[{"storageKey":"resource:   "}]})",
       "工程含尚未保存的本地素材，请先完成素材保存"},
      {R"({"id":"z","nodes":[{"storageKey":"resource:empty"}]})", "工程素材尚未就绪"},
      {R"({"id":"z","nodes":[{"storageKey":"resource:short"}]})", "工程素材字节数与保存记录不一致"},
      {R"({"id":"z","nodes":[{"storageKey":"resource:missing"}]})", "no such media"},
  };
  for (const auto& c : cases) {
    auto w = Write(c.doc, source);
    ASSERT_FALSE(w.status) << c.doc;
    EXPECT_EQ(w.status.error().Text(), c.want) << c.doc;
  }
}

TEST(ProjectArchiveTest, Extensions) {
  EXPECT_EQ(MediaExtension("image/png"), ".png");
  EXPECT_EQ(MediaExtension("image/jpeg"), ".jpg");
  EXPECT_EQ(MediaExtension("video/mp4"), ".mp4");
  EXPECT_EQ(MediaExtension("nonsense"), ".bin");
  EXPECT_EQ(MediaExtension(""), ".bin");
}

// Known types must keep their extension when they pass through the normalization in
// MediaExtension. The last line is a nonstandard name with capitals and a parameter, which still
// ends up as ".wav".
TEST(ProjectArchiveTest, EntriesAreNamedAsTheStoreNamesFiles) {
  for (const MediaTypeEntry& e : MediaTypeTable()) {
    EXPECT_EQ(MediaExtension(e.type), ExtensionOfMediaType(e.type)) << e.type;
  }
  EXPECT_EQ(MediaExtension("audio/ogg"), ".ogg");
  EXPECT_EQ(MediaExtension("audio/aac"), ".aac");
  EXPECT_EQ(MediaExtension("Audio/X-WAV; rate=44100"), ".wav");
}

}  // namespace
}  // namespace zolvex::canvas
