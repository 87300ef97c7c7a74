// Delta packages the tests write: which packages are refused, the check of
// the installed base files through `current`, and the tree a delta builds.
#include "system/desktopupdate/delta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/kernel/files.h"
#include "base/testing/temp_dir.h"
#include "base/ziparchive/reader.h"
#include "system/desktopupdate/delta_test_support.h"
#include "system/desktopupdate/engine.h"
#include "system/desktopupdate/errors.h"

namespace zolvex::desktopupdate {
namespace {

namespace fs = std::filesystem;
using ziparchive::RawMember;

// An installed version below versions/, reached through the link `current` as the running program
// would be. Tests change the installation with Install, write a package with Write, and either
// validate it alone or check it against target_.
class DeltaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link; resolving it first leaves
    // `current` as the only link in target_.
    root_ = fs::canonical(dir_.path());
    bundle_ = root_ / "versions" / "v1.0.0" / "Zolvex-linux";
    fs::create_directories(bundle_ / "cli");
    Install("Zolvex", "program v1");
    Install("cli/zolvex", "cli v1");
    // The link text is relative and is resolved from the folder that holds the link, here root_.
    fs::create_directory_symlink("versions/v1.0.0", root_ / "current");
    target_ = root_ / "current" / "Zolvex-linux";
  }
  void Install(const std::string& rel, const std::string& content) {
    std::ofstream(bundle_ / rel, std::ios::binary | std::ios::trunc) << content;
  }
  // Each call takes a new number, so packages within a test never overwrite each other. The
  // temporary stream is closed at the end of its statement, so the bytes are in the file before
  // the path is returned.
  fs::path Write(const TestDelta& d) {
    fs::path p = root_ / ("update" + std::to_string(n_++) + ".delta.zip");
    std::ofstream(p, std::ios::binary) << d.Build();
    return p;
  }
  // Looks at the package only, never at the installed files. The default versions are the ones
  // Sample() carries; an empty string leaves that version uncompared.
  Status Validate(const TestDelta& d, std::string_view from = "v1.0.0",
                  std::string_view to = "v1.1.0") {
    auto zip = ziparchive::Reader::Open(Write(d));
    if (!zip) return Fail(zip.error());
    auto pkg = ParseAndValidateDelta(**zip, "linux-amd64", from, to, {});
    if (!pkg) return Fail(pkg.error());
    return Ok();
  }
  Status Verify(const TestDelta& d) {
    return VerifyDeltaAgainstTarget(Context::Background(), Write(d), target_, "linux-amd64",
                                    "v1.0.0", "v1.1.0");
  }
  // lstat reports on the entry itself and does not follow a link. The mask 07777 keeps the
  // set-user-ID bit, so a test can see whether it was dropped.
  static uint32_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testing::TempDir dir_;
  fs::path root_, bundle_, target_;
  int n_ = 0;
};

// A valid package with one folder, one copy and one replacement. The README comes last, and cases
// that alter members.back() depend on that.
TestDelta Sample() {
  TestDelta d;
  d.Dir("Zolvex-linux");
  d.Copy("Zolvex-linux/cli/zolvex", "cli v1", 0755);
  d.Replace("Zolvex-linux/README.md", "read me");
  return d;
}

// The unchanged sample has to pass first; otherwise the cases below could be refused for a reason
// of their own and prove nothing.
TEST_F(DeltaTest, RefusesPackagesThatBreakAnyRule) {
  ASSERT_TRUE(Validate(Sample()));
  struct Case {
    const char* name;
    std::function<void(TestDelta&)> change;
  };
  std::vector<Case> cases = {
      {"schema 2",
       [](TestDelta& d) {
         // The generated text is fixed first and then edited; 10 is the length of "schema":1 with
         // its quotes.
         d.manifest = d.Manifest();
         d.manifest->replace(d.manifest->find("\"schema\":1"), 10, "\"schema\":2");
       }},
      {"other platform", [](TestDelta& d) { d.platform = "windows-amd64"; }},
      {"unknown key", [](TestDelta& d) { d.manifest_extra = R"(,"signature":"x")"; }},
      {"second JSON value", [](TestDelta& d) { d.manifest = d.Manifest() + " {}"; }},
      {"path repeated in another case",
       [](TestDelta& d) { d.Copy("zolvex-linux/CLI/zolvex", "cli v1"); }},
      {"path with ..", [](TestDelta& d) { d.Copy("Zolvex-linux/../b", "x"); }},
      {"path in folder form", [](TestDelta& d) { d.Dir("Zolvex-linux/x/"); }},
      {"copy with patch size",
       [](TestDelta& d) {
         // Sixty-four hexadecimal digits have the form of a SHA-256, so the digest's shape is not
         // what gets the entry refused.
         d.entries.push_back(R"({"path":"a","op":"copy","size":1,"sha256":")" +
                             std::string(64, 'b') + R"(","patchSize":3})");
       }},
      {"replace member missing",
       [](TestDelta& d) {
         d.entries.push_back(R"({"path":"b","op":"replace","size":1,"sha256":")" +
                             std::string(64, 'b') + R"("})");
       }},
      {"replace member of another size",
       [](TestDelta& d) { d.members.back().data = "read me, longer"; }},
      {"unknown op", [](TestDelta& d) { d.entries.push_back(R"({"path":"c","op":"link"})"); }},
      {"folder with a size",
       [](TestDelta& d) { d.entries.push_back(R"({"path":"c","op":"dir","size":4})"); }},
      {"no rise", [](TestDelta& d) { d.to = "v1.0.0"; }},
      {"link member",
       [](TestDelta& d) { d.members.push_back(RawMember("lib", "x").Mode(0120777)); }},
      {"folder member", [](TestDelta& d) { d.members.push_back(RawMember("files/")); }},
      {"repeated member",
       [](TestDelta& d) { d.members.push_back(RawMember("files/Zolvex-linux/README.md", "x")); }},
      {"no entries", [](TestDelta& d) { d.entries.clear(); }},
  };
  for (const Case& c : cases) {
    TestDelta d = Sample();
    c.change(d);
    // For the "no rise" case the expected new version is left empty. With "v1.1.0" the package
    // would already fail for naming another version, and the rule that the version must rise would
    // go untested.
    Status s = Validate(d, "v1.0.0", d.to == "v1.0.0" ? "" : "v1.1.0");
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(kErrInvalidArchive)) << c.name << ": " << s.error().Text();
  }
  // Versions: only the ones the caller names are compared, and a base that
  // is no stable version counts as lower.
  EXPECT_FALSE(Validate(Sample(), "v0.9.0"));
  // With both expected versions empty, the only version rule left is the rise from "dev-build" to
  // v1.1.0.
  TestDelta dev = Sample();
  dev.from = "dev-build";
  EXPECT_TRUE(Validate(dev, "", ""));
}

TEST_F(DeltaTest, BaseFilesAreCheckedThroughTheRunningVersion) {
  TestDelta d = Sample();
  d.Patch("Zolvex-linux/Zolvex", "program v1", "program v2");
  EXPECT_TRUE(Verify(d));

  // Ten bytes, just like "program v1", so the size still fits and only the digest can show the
  // change.
  Install("Zolvex", "program vX");
  Status s = Verify(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "local base file mismatch for Zolvex-linux/Zolvex");

  // The first file is restored before the second is spoiled, so that cli/zolvex is the only
  // mismatch left to report.
  Install("Zolvex", "program v1");
  fs::remove(bundle_ / "cli" / "zolvex");
  fs::create_symlink(bundle_ / "Zolvex", bundle_ / "cli" / "zolvex");
  s = Verify(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "local base file mismatch for Zolvex-linux/cli/zolvex");

  // A package for another version is not a base mismatch but a bad package.
  TestDelta other = Sample();
  // The installed cli/zolvex is still a link at this point, so the base files would not match
  // either. Getting the format error shows that the package is judged before them.
  other.from = "v0.9.0";
  s = Verify(other);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kErrInvalidArchive)) << s.error().Text();
  EXPECT_EQ(*ReadFile(bundle_ / "Zolvex"), "program v1");
}

TEST_F(DeltaTest, AppliesTheWholeNewTreeWithProgress) {
  TestDelta d = Sample();
  // The mode asks for set-user-ID and write access for everyone; the file is expected to end up as
  // 0755.
  d.Patch("Zolvex-linux/Zolvex", "program v1", "program v2", 04777);
  d.Dir("Zolvex-linux/plugin-packages");
  std::vector<std::pair<int64_t, int64_t>> seen;
  // The folder is not created here: making it, with mode 0700, is part of what is tested.
  const fs::path out = root_ / "staged";
  Status s = ApplyDeltaZipWithProgress(
      Context::Background(), Write(d), target_, "linux-amd64",
      [&](int64_t done, int64_t total) { seen.emplace_back(done, total); }, out, {});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*ReadFile(out / "Zolvex-linux/Zolvex"), "program v2");
  EXPECT_EQ(*ReadFile(out / "Zolvex-linux/cli/zolvex"), "cli v1");
  EXPECT_EQ(*ReadFile(out / "Zolvex-linux/README.md"), "read me");
  EXPECT_TRUE(fs::is_directory(out / "Zolvex-linux/plugin-packages"));
  EXPECT_EQ(Mode(out / "Zolvex-linux/Zolvex"), 0755u);
  EXPECT_EQ(Mode(out / "Zolvex-linux/README.md"), 0644u);
  EXPECT_EQ(Mode(out), 0700u);
  // The total counts the copied, replaced and patched files but not the two folders. There is one
  // report before any work and one after each file.
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(*ReadFile(bundle_ / "Zolvex"), "program v1");  // the installation is only read
}

TEST_F(DeltaTest, WhatDiffersFromItsDigestIsCorrupted) {
  struct Case {
    const char* name;
    std::function<void(TestDelta&)> change;
    Error want;
  };
  // The contents keep their length, "cli vX" having 6 bytes like "cli v1" and "read us" 7 like
  // "read me". The size checks therefore pass and the digest decides, which gives kErrCorrupted
  // and not the format error.
  std::vector<Case> cases = {
      {"installed copy changed", [this](TestDelta&) { Install("cli/zolvex", "cli vX"); },
       kErrCorrupted},
      {"replaced bytes differ from the digest",
       [](TestDelta& d) { d.members.back().data = "read us"; }, kErrCorrupted},
      {"patch bytes differ from the digest",
       [](TestDelta& d) {
         d.Patch("Zolvex-linux/Zolvex", "program v1", "program v2");
         // Patch() has added its entry last. Overwriting the 64 digits after the key keeps the
         // JSON and the digest's form valid, so the package passes validation and fails only when
         // the patch bytes are hashed.
         std::string& entry = d.entries.back();
         const std::string key = R"("patchSha256":")";
         entry.replace(entry.find(key) + key.size(), 64, std::string(64, 'c'));
       },
       kErrCorrupted},
  };
  for (const Case& c : cases) {
    TestDelta d = Sample();
    c.change(d);
    // n_ is read before Write raises it, so the folder gets the number of its package. Each case
    // needs a new folder because a failed run leaves behind the files it has written.
    const fs::path out = root_ / ("out-" + std::to_string(n_));
    Status s = ApplyDeltaZipWithProgress(Context::Background(), Write(d), target_, "linux-amd64",
                                         nullptr, out, {});
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(s.error().Is(c.want)) << c.name << ": " << s.error().Text();
    // Undoes the case that changed the installation; otherwise the following cases would fail on
    // this file instead of on their own change.
    Install("cli/zolvex", "cli v1");
  }
}

TEST_F(DeltaTest, HashRegularFileReadsOnlyWhatItExpects) {
  auto got = HashRegularFile(bundle_ / "Zolvex", 10);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->sha256, Sha256Hex("program v1"));
  EXPECT_EQ(got->bytes, 10);
  // The file has 10 bytes. Expecting 9 must fail instead of returning the digest of the first 9.
  auto shorter = HashRegularFile(bundle_ / "Zolvex", 9);
  EXPECT_TRUE(!shorter && shorter.error().Is(kErrCorrupted));
  // The link leads to the right file and the size fits, so being a link is the sole reason for
  // refusal, and the error is of another kind than a wrong size.
  fs::create_symlink(bundle_ / "Zolvex", root_ / "link");
  auto link = HashRegularFile(root_ / "link", 10);
  EXPECT_TRUE(!link && link.error().Is(kErrInvalidArchive));
  EXPECT_FALSE(HashRegularFile(root_ / "missing", 1));
}

// Packages with bytes changed here and there are refused or build a
// verified tree; nothing else happens to the installation.
TEST_F(DeltaTest, ChangedPackagesOnlyEverFail) {
  TestDelta d = Sample();
  d.Patch("Zolvex-linux/Zolvex", "program v1", "program v2");
  const std::string good = d.Build();
  // This generator uses only shifts and XOR, so a state of 0 would stay 0 forever; the seed must
  // not be 0. Being fixed, it makes each run repeat the same changes.
  uint32_t x = 88172645u;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good;
    const int changes = 1 + static_cast<int>(next() % 3);
    for (int c = 0; c < changes; ++c) {
      // The right side of an assignment is evaluated first, so the new byte is drawn before its
      // position. Swapping the two would give a different sequence of packages.
      bytes[next() % bytes.size()] = static_cast<char>(next() & 0xff);
    }
    const fs::path p = root_ / "changed.delta.zip";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    (void)VerifyDeltaAgainstTarget(Context::Background(), p, target_, "linux-amd64", "v1.0.0",
                                   "v1.1.0");
    const fs::path out = root_ / "changed-out";
    Status s = ApplyDeltaZipWithProgress(Context::Background(), p, target_, "linux-amd64", nullptr,
                                         out, {});
    // Success is possible, for example when the drawn bytes equal the ones already there. The
    // patched file must then have exactly the new content.
    if (s) {
      EXPECT_EQ(*ReadFile(out / "Zolvex-linux/Zolvex"), "program v2");
    }
    std::error_code ec;
    // All rounds share one output path, so whatever a round leaves, complete or partial, has to go
    // before the next. The error_code form does not throw on failure, and a folder that was never
    // made is no error.
    fs::remove_all(out, ec);
  }
  // Checked once after all rounds: no changed package, whether refused or applied, may have
  // touched the two installed files.
  EXPECT_EQ(*ReadFile(bundle_ / "Zolvex"), "program v1");
  EXPECT_EQ(*ReadFile(bundle_ / "cli/zolvex"), "cli v1");
}

}  // namespace
}  // namespace zolvex::desktopupdate
