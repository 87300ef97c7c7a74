/*
 * Checks the two helpers that work on text alone, item id validation and path cleaning, against
 * tables of inputs and expected results.
 */
#include "library/eagle/library_paths.h"

#include <gtest/gtest.h>

namespace zolvex::eagle {
namespace {

TEST(LibraryPathsTest, ItemIDs) {
  // `id` is a std::string so that the NUL case can give its length of 3; built from a bare literal
  // it would stop at "a", which is a valid id.
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"LKJ2H3G4F5D6S", true},
      {"图片-1", true},
      {"a.b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a:b", false},
      {"a?b", false},
      {"a*b", false},
      {"a&b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {" a", false},
      {"a ", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\xff\xfe", false},
      {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidItemID(c.id), c.valid) << c.id;
}

TEST(LibraryPathsTest, CleanPath) {
  // A ".." at the root is dropped, but one that climbs out of a relative path stays: in "a/../.."
  // the first cancels "a" and the second is left.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},      {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"}, {"a/../..", ".."},  {"./a", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

}  // namespace
}  // namespace zolvex::eagle
