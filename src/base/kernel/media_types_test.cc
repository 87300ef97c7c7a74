/*
 * Checks the rules that the lookups rely on by walking both tables, then tries chosen spellings
 * and unknown names. A new row or alias is covered by the walks without a change here.
 */
#include "base/kernel/media_types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/kernel/text.h"

namespace zolvex {
namespace {

TEST(MediaTypesTest, EveryRowReadsBothWays) {
  std::set<std::string_view> extensions;
  // Starts empty, which sorts before every type, so the first row passes the order check.
  std::string_view previous;
  for (const MediaTypeEntry& e : MediaTypeTable()) {
    SCOPED_TRACE(std::string(e.type) + " " + std::string(e.extension));
    EXPECT_EQ(ToLowerAscii(e.type), e.type);
    EXPECT_EQ(ToLowerAscii(e.extension), e.extension);
    ASSERT_TRUE(e.extension.size() > 1 && e.extension.starts_with('.'));
    EXPECT_TRUE(extensions.insert(e.extension).second) << "extension listed twice";
    // Grouped and in byte order, so the first row of a type is the one
    // that names its files.
    if (e.type != previous) {
      // Strictly rising, so a type whose rows are split into two groups fails when it comes up
      // again.
      EXPECT_LT(previous, e.type);
      previous = e.type;
    }

    EXPECT_EQ(MediaTypeOfExtension(e.extension), e.type);
    // The same extension without its dot and in upper case, such as "PNG" for ".png".
    EXPECT_EQ(MediaTypeOfExtension(ToUpperAscii(e.extension.substr(1))), e.type);
    const std::string named = ExtensionOfMediaType(e.type);
    ASSERT_FALSE(named.empty());
    EXPECT_EQ(MediaTypeOfExtension(named), e.type);
    // The name need not be this row's extension: the ".jpeg" row gives ".jpg", and from there the
    // round trip must be stable.
    EXPECT_EQ(ExtensionOfMediaType(MediaTypeOfExtension(named)), named);
    EXPECT_EQ(StandardMediaType(e.type), e.type);
  }
}

TEST(MediaTypesTest, EveryAliasNamesARegisteredType) {
  for (const MediaTypeAlias& a : MediaTypeAliases()) {
    SCOPED_TRACE(std::string(a.alias));
    // Pins down that ExtensionOfMediaType does not resolve aliases by itself.
    EXPECT_EQ(ExtensionOfMediaType(a.alias), "") << "an alias is not a row of its own";
    EXPECT_EQ(StandardMediaType(a.alias), a.type);
    EXPECT_FALSE(ExtensionOfMediaType(a.type).empty());
  }
}

TEST(MediaTypesTest, NamesAndTypesOfCommonFiles) {
  struct Case {
    std::string_view file_extension, type, named;
  } cases[] = {
      {"ogg", "audio/ogg", ".ogg"}, {"oga", "audio/ogg", ".ogg"},   {"aac", "audio/aac", ".aac"},
      {"m4a", "audio/mp4", ".m4a"}, {"JPEG", "image/jpeg", ".jpg"}, {".tif", "image/tiff", ".tiff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaTypeOfExtension(c.file_extension), c.type) << c.file_extension;
    EXPECT_EQ(ExtensionOfMediaType(c.type), c.named) << c.type;
  }
  EXPECT_EQ(ExtensionOfMediaType(" Audio/OGG; codecs=opus "), ".ogg");
  EXPECT_EQ(MediaTypeOfExtension(""), "");
  EXPECT_EQ(MediaTypeOfExtension("."), "");
  // Part of a type's name, "audio/mpeg", but not an extension in the table.
  EXPECT_EQ(MediaTypeOfExtension("mpeg"), "");
  EXPECT_EQ(ExtensionOfMediaType("application/x-unknown"), "");
  EXPECT_EQ(ExtensionOfMediaType(""), "");
  EXPECT_EQ(StandardMediaType(" IMAGE/JPG; q=1"), "image/jpeg");
  // An unknown type is still normalized and given back, while the extension lookup above answers
  // "".
  EXPECT_EQ(StandardMediaType("Application/X-Unknown; a=b"), "application/x-unknown");
}

}  // namespace
}  // namespace zolvex
