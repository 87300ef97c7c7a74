/*
 * Exercises the export writers end to end against real folders: stored objects lie under
 * "resources", destinations under "out". Each test hands a writer a resource id, a block of bytes
 * or archive entries, then checks the returned status or its exact text, the content found at the
 * destination, and that no temporary file remains. The in-memory records can be made to disagree
 * with the bytes on disk, which is how broken or ineligible resources are staged. Refusals are
 * tried as thoroughly as successes, because a failed save must leave an earlier file at the
 * destination as it was.
 */
#include "app/bootstrap/owned_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "base/kernel/app_error.h"
#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"

namespace zolvex::bootstrap {
namespace {

namespace fs = std::filesystem;

// Records in memory over a real folder of stored objects.
class FolderResources final : public OwnedResources {
 public:
  explicit FolderResources(fs::path root) : root_(std::move(root)) {}

  // Stores the bytes as a real file and a record describing it. Fields left empty get the values
  // of an exportable resource, so a test names only what it wants wrong.
  void Add(const std::string& id, const std::string& key, const std::string& bytes,
           OwnedResourceRecord record = {}) {
    if (record.provider.empty()) record.provider = "local";
    if (record.status.empty()) record.status = "ready";
    record.object_key = key;
    // A size of 0 means "take it from the bytes", so a record claiming 0 is possible only for
    // empty content. Any other value stands even when it is false: "abc" with size 10 stays 10.
    if (record.size == 0) record.size = static_cast<int64_t>(bytes.size());
    fs::create_directories((root_ / key).parent_path());
    EXPECT_TRUE(WriteFileAtomic(root_ / key, bytes));
    records_[id] = record;
  }
  fs::path PathOf(const std::string& key) const { return root_ / key; }

  Result<std::string> LocalOwner(const Context&) override { return std::string("owner"); }
  // Answers only for the id that LocalOwner gives, so a writer that passed another user would get
  // a failure instead of the record.
  Result<OwnedResourceRecord> Resource(std::string_view user_id, std::string_view id) override {
    auto it = records_.find(std::string(id));
    if (user_id != "owner" || it == records_.end()) return Fail("resource not found");
    return it->second;
  }
  // The descriptor is not kept here; whoever receives it has to close it.
  Result<int> OpenObject(std::string_view key) override {
    int fd = ::open((root_ / std::string(key)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Errno("open object"));
    return fd;
  }

 private:
  fs::path root_;
  std::map<std::string, OwnedResourceRecord> records_;
};

// A failed read becomes a marker text, so an absent file shows up as a readable mismatch in a
// comparison.
std::string Read(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? *r : std::string("<missing>");
}

// Looks at direct children of the folder only. The tests expect 0 after successful and refused
// calls alike.
int SaveTemps(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zolvex-save-")) ++n;
  }
  return n;
}

// Keeps outputs apart from the stored objects, so a count of temporaries in out_ sees nothing of
// the resource folder. dir_ must stay declared first: out_ and resources_ are both built from its
// path.
class OwnedExportTest : public ::testing::Test {
 protected:
  OwnedExportTest() : resources_(dir_ / "resources") {
    fs::create_directories(out_);
    resources_.Add("r1", "images/r1.png", "stored png bytes");
  }
  fs::path Out(const std::string& name) const { return out_ / name; }

  testing::TempDir dir_;
  fs::path out_ = dir_ / "out";
  FolderResources resources_;
};

// Exactly 33554432 bytes are accepted and one more is refused, in both publishing modes. Empty
// content is refused too, with a text of its own.
TEST_F(OwnedExportTest, ArtifactLimitIsInclusive) {
  const std::string full(kMaxOwnedArtifactBytes, 'x');
  ASSERT_TRUE(WriteOwnedArtifact(Out("full.bin").string(), full));
  EXPECT_EQ(fs::file_size(Out("full.bin")), static_cast<uintmax_t>(kMaxOwnedArtifactBytes));
  // The mask drops bits outside the ordinary permissions; what remains must be read and write for
  // the owner alone, the mode of the temporary file that became the destination.
  EXPECT_EQ(fs::status(Out("full.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const std::string over(kMaxOwnedArtifactBytes + 1, 'x');
  for (auto* write : {&WriteOwnedArtifact}) {
    auto st = (*write)(Out("over.bin").string(), over);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "导出包太大，请减少所选内容后再导出");
  }
  auto ex = WriteOwnedArtifactExclusive(Out("over.bin").string(), over);
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().Text(), "导出包太大，请减少所选内容后再导出");
  auto empty = WriteOwnedArtifact(Out("empty.bin").string(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "没有可导出的文件");
  EXPECT_FALSE(fs::exists(Out("over.bin")));
  EXPECT_EQ(SaveTemps(out_), 0);
}

TEST_F(OwnedExportTest, AtomicReplaceOverwritesAChosenFile) {
  ASSERT_TRUE(WriteOwnedArtifact(Out("doc.txt").string(), "old"));
  ASSERT_TRUE(CopyOwnedResourceTo(&resources_, " r1 ", Out("doc.txt").string()));
  EXPECT_EQ(Read(Out("doc.txt")), "stored png bytes");
  EXPECT_EQ(SaveTemps(out_), 0);
}

TEST_F(OwnedExportTest, RefusesToOverwriteTheStoredFileItself) {
  const fs::path stored = resources_.PathOf("images/r1.png");
  // A second name for the same file in a different folder: comparing path texts would not reveal
  // it, and neither would resolving "." elements.
  fs::create_hard_link(stored, Out("linked.png"));
  const std::string spellings[] = {
      stored.string(),
      (stored.parent_path() / "." / "r1.png").string(),
      Out("linked.png").string(),
  };
  for (const auto& dest : spellings) {
    auto st = CopyOwnedResourceTo(&resources_, "r1", dest);
    // The source must be recognised under every spelling, both for a plain copy and for an archive
    // that merely contains it. Otherwise the export would replace the very object it reads.
    ASSERT_FALSE(st) << dest;
    EXPECT_EQ(st.error().Text(), "不能覆盖正在导出的原文件") << dest;
    auto archive = WriteOwnedArchiveTo(&resources_, Context::Background(),
                                       {{.name = "a.png", .resource_id = "r1"}}, dest);
    ASSERT_FALSE(archive) << dest;
    EXPECT_EQ(archive.error().Text(), "不能覆盖正在导出的原文件") << dest;
  }
  EXPECT_EQ(Read(stored), "stored png bytes");
  // Two of the destinations lie beside the stored object, so leftovers are looked for in that
  // folder as well.
  EXPECT_EQ(SaveTemps(stored.parent_path()), 0);
  EXPECT_EQ(SaveTemps(out_), 0);
}

TEST_F(OwnedExportTest, ResourcesThatHaveNoLocalFile) {
  // Each of these two records has a single field that disqualifies it, the provider in one and the
  // status in the other; Add fills in the rest and the file itself exists.
  resources_.Add("remote", "images/remote.png", "x", {.provider = "oss"});
  resources_.Add("pending", "images/pending.png", "x", {.status = "uploading"});
  // Malformed ids, an id without a record and ineligible records all give one text, so this loop
  // shows that they are refused, not which check did it.
  for (const char* id : {"", "  ", "remote", "pending", "unknown", "a/b", "a\\b", "c:d", "a..b",
                         "has space", "\xe9\x95\x9c"}) {
    auto st = CopyOwnedResourceTo(&resources_, id, Out("x.png").string());
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Text(), "没有可导出的本机文件") << id;
  }
  // The length limit is inclusive: 128 bytes pass, 129 do not.
  EXPECT_TRUE(SanitizeOwnedResourceId(std::string(128, 'a')));
  EXPECT_FALSE(SanitizeOwnedResourceId(std::string(129, 'a')));

  auto not_ready = CopyOwnedResourceTo(nullptr, "r1", Out("x.png").string());
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().Text(), "本地后端尚未就绪");
  // The destination is checked before anything is opened.
  auto folder = CopyOwnedResourceTo(nullptr, "r1", out_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "保存位置不能是文件夹");
  // A missing parent folder is an error; the writer does not create it.
  auto missing_dir = CopyOwnedResourceTo(&resources_, "r1", Out("none/x.png").string());
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().Text(), "无法写入所选位置");
  EXPECT_FALSE(fs::exists(Out("x.png")));
}

TEST_F(OwnedExportTest, ExclusivePublishNeverReplaces) {
  // Reports failure without linking anything, which sends the writer down its create-new path. The
  // error must not be EEXIST, since that means the name is taken.
  const auto fail_link = [](const char*, const char*) { return EPERM; };
  for (bool with_fallback : {false, true}) {
    SCOPED_TRACE(with_fallback ? "create-new fallback" : "hard link");
    OwnedPublishLink link;
    if (with_fallback) link = fail_link;
    // Each pass publishes under its own name, because the file made by the first pass would make
    // the second fail with EEXIST.
    const std::string name = with_fallback ? "fallback.png" : "linked.png";
    ASSERT_TRUE(WriteOwnedArtifact(Out("taken.png").string(), "theirs"));

    auto taken = CopyOwnedResourceExclusive(&resources_, "r1", Out("taken.png").string(), link);
    ASSERT_FALSE(taken);
    // The errno has to survive in the error, as a batch save relies on it to try the next name.
    EXPECT_TRUE(taken.error().HasErrno(EEXIST)) << taken.error().Text();
    EXPECT_EQ(Read(Out("taken.png")), "theirs");
    auto taken_bytes = WriteOwnedArtifactExclusive(Out("taken.png").string(), "mine", link);
    ASSERT_FALSE(taken_bytes);
    EXPECT_TRUE(taken_bytes.error().HasErrno(EEXIST));
    EXPECT_EQ(Read(Out("taken.png")), "theirs");

    ASSERT_TRUE(CopyOwnedResourceExclusive(&resources_, "r1", Out(name).string(), link));
    EXPECT_EQ(Read(Out(name)), "stored png bytes");
    EXPECT_EQ(SaveTemps(out_), 0);
  }
}

// Each case breaks one rule and expects that rule's text, and none may leave a destination or a
// temporary file.
TEST_F(OwnedExportTest, ArchiveChecksComeBeforeAnyFile) {
  using E = OwnedArchiveEntry;
  struct Case {
    std::vector<E> entries;
    std::string want;
  };
  // Each half is 16777217 bytes and fits alone; two make 33554434, 2 over the limit, so the inline
  // data must be summed across entries.
  const std::string big(kMaxOwnedArtifactBytes / 2 + 1, 'd');
  std::vector<Case> cases = {
      {{}, "导出文件数量无效"},
      {std::vector<E>(kMaxOwnedArchiveEntries + 1, E{.name = "a", .data = "x"}),
       "导出文件数量无效"},
      {{{.name = "a.png", .data = "x"}, {.name = "a.png", .data = "y"}}, "导出文件名无效或重复"},
      {{{.name = "a.png", .resource_id = "r1", .data = "x"}}, "导出文件来源无效"},
      {{{.name = "a.png"}}, "导出文件没有内容"},
      {{{.name = "a.png", .data = big}, {.name = "b.png", .data = big}},
       "本地附加文件过大，请先保存素材后再导出"},
  };
  // The entries carry valid data, which leaves the name as the only reason to refuse them.
  for (const char* name :
       {"/a.png", "a//b.png", "a/", "a/./b.png", "a/../b.png", "a\\b.png", "c:x.png", ""}) {
    cases.push_back({{{.name = name, .data = "x"}}, "导出文件名无效或重复"});
  }
  for (const auto& c : cases) {
    auto st =
        WriteOwnedArchiveTo(&resources_, Context::Background(), c.entries, Out("out.zip").string());
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_FALSE(fs::exists(Out("out.zip")));
  EXPECT_EQ(SaveTemps(out_), 0);
  EXPECT_TRUE(SafeOwnedArchiveName("a/b.png"));
}

TEST_F(OwnedExportTest, ArchiveStoresEntriesAsSent) {
  ASSERT_TRUE(WriteOwnedArchiveTo(&resources_, Context::Background(),
                                  {{.name = "a/b.png", .resource_id = "r1"},
                                   {.name = "a.png", .data = "inline one"},
                                   {.name = "A.png", .data = "inline two"}},
                                  Out("out.zip").string()));
  const std::string zip = Read(Out("out.zip"));
  // The fixed part of a ZIP local file header is 30 bytes, so the reads at offsets up to 13 below
  // stay in range.
  ASSERT_GE(zip.size(), 30u);
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  // Stored, not deflated: the contents appear verbatim.
  EXPECT_EQ(zip[8], 0);
  EXPECT_EQ(zip[9], 0);
  // No modification time: DOS time and date fields are zero.
  EXPECT_EQ(zip.substr(10, 4), std::string(4, '\0'));
  EXPECT_NE(zip.find("stored png bytes"), std::string::npos);
  EXPECT_NE(zip.find("inline one"), std::string::npos);
  EXPECT_NE(zip.find("inline two"), std::string::npos);
  EXPECT_EQ(SaveTemps(out_), 0);
}

TEST_F(OwnedExportTest, ArchiveWriterFailuresKeepTheirOwnText) {
  // The records disagree with what an archive needs: "empty" has no bytes, "short" promises 10 and
  // holds 3, and "huge" claims one byte over 1 GiB while holding 3, so its refusal must come from
  // the recorded size.
  resources_.Add("empty", "images/empty.png", "", {.size = 0});
  resources_.Add("short", "images/short.png", "abc", {.size = 10});
  resources_.Add("huge", "images/huge.png", "abc", {.size = (int64_t{1} << 30) + 1});
  ASSERT_TRUE(WriteOwnedArtifact(Out("keep.zip").string(), "previous"));
  const std::pair<std::string, std::string> cases[] = {
      {"empty", "导出文件读取不完整"},
      {"short", "导出文件读取不完整"},
      {"huge", "导出文件超过大小限制"},
      {"unknown", "没有可导出的本机文件"},
  };
  for (const auto& [id, want] : cases) {
    auto st = WriteOwnedArchiveTo(
        &resources_, Context::Background(),
        {{.name = "first.txt", .data = "x"}, {.name = "b.png", .resource_id = id}},
        Out("keep.zip").string());
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().Text(), want) << id;
  }
  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  auto st = WriteOwnedArchiveTo(&resources_, canceled, {{.name = "a.txt", .data = "x"}},
                                Out("keep.zip").string());
  ASSERT_FALSE(st);
  // Cancellation comes back with the context's own text, not reworded as an export failure.
  EXPECT_EQ(st.error().Text(), canceled.Err().error().Text());
  // After four failed exports and a cancelled one, the earlier file is still whole.
  EXPECT_EQ(Read(Out("keep.zip")), "previous");
  EXPECT_EQ(SaveTemps(out_), 0);
}

}  // namespace
}  // namespace zolvex::bootstrap
