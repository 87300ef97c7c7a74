// A skill upload whose program dies after the package file is in place
// and before its rows commit: the file names no version, and the next
// start's sweep removes it once it is older than the longest upload, while
// the library, the committed skills and their packages stay.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/kernel/fail_point.h"
#include "base/kernel/files.h"
#include "program_harness.h"

namespace zolvex {
namespace {

namespace fs = std::filesystem;

// The regular files under the workspace's skill-packages, relative to it.
std::vector<std::string> PackageFiles(const fs::path& data) {
  std::vector<std::string> out;
  const fs::path root = data / "skill-packages";
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void Age(const fs::path& p, std::chrono::hours by) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        (std::chrono::system_clock::now() - by).time_since_epoch())
                        .count();
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

testing::CurlAnswer UploadSkill(testing::ProgramHarness& program, const fs::path& file) {
  auto a = testing::Curl(program.bridge_url() + "/api/skills/install",
                         {"-X", "POST", "-H", "X-Zolvex-Harness-Token: " + program.bridge_token(),
                          "-F", "file=@" + file.string()});
  return a ? *a : testing::CurlAnswer{};
}

TEST(SkillUploadCrashTest, APackageLeftByAKilledUploadGoesAtTheNextStart) {
  if (!FailPointsCompiledIn()) GTEST_SKIP() << "fail points are not compiled in";
  testing::ProgramHarness program;
  // The first start writes the shipped skills' packages; the upload comes
  // on a start that writes none of its own.
  ASSERT_TRUE(program.Start());
  const fs::path kept = program.root() / "kept.md";
  ASSERT_TRUE(
      WriteFileAtomic(kept, "---\nname: kept-notes\ndescription: 留下的技能\n---\n# 留下\n"));
  auto first = UploadSkill(program, kept);
  ASSERT_EQ(first.status, 200) << first.body;
  program.Stop();
  const std::vector<std::string> before = PackageFiles(program.data_dir());
  ASSERT_FALSE(before.empty());

  ASSERT_TRUE(program.Start("skills.package_written"));
  const fs::path cut = program.root() / "cut.md";
  ASSERT_TRUE(WriteFileAtomic(cut, "---\nname: cut-notes\ndescription: 被打断的上传\n---\n# 断\n"));
  (void)UploadSkill(program, cut);
  ASSERT_TRUE(program.EndsAtFailPoint());

  std::vector<std::string> after = PackageFiles(program.data_dir());
  std::vector<std::string> left;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(left));
  ASSERT_EQ(left.size(), 1u) << "the killed upload's package file";
  EXPECT_EQ(program.Query("SELECT COUNT(*) FROM skill_versions WHERE package_key = ?", {left[0]}),
            "0");

  // A start soon after keeps it: it could be a write still running.
  ASSERT_TRUE(program.Start());
  EXPECT_TRUE(fs::exists(program.data_dir() / "skill-packages" / left[0]));
  program.Stop();

  // Older than the longest upload, it goes; everything committed stays.
  for (const std::string& rel : after)
    Age(program.data_dir() / "skill-packages" / rel, std::chrono::hours(2));
  Age((program.data_dir() / "skill-packages" / left[0]).parent_path(), std::chrono::hours(2));
  ASSERT_TRUE(program.Start());
  EXPECT_EQ(PackageFiles(program.data_dir()), before);
  auto list = program.Api("GET", "/skills?pageSize=100");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("留下的技能"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("被打断的上传"), std::string::npos) << list.body;
  program.Stop();
}

}  // namespace
}  // namespace zolvex
