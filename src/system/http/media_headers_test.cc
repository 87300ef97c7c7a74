/*
 * Runs ContentDisposition over a table of awkward file names and compares the whole header value,
 * so the plain and the encoded form are checked together.
 */
#include "system/http/media_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace zolvex::http {
namespace {

TEST(ContentDispositionTest, NamesAreSafeInBothForms) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"pack.zip", "attachment; filename=\"pack.zip\"; filename*=UTF-8''pack.zip"},
      {"a \"b\".zip", "attachment; filename=\"a b.zip\"; filename*=UTF-8''a%20%22b%22.zip"},
      {"back\\slash.txt",
       "attachment; filename=\"backslash.txt\"; filename*=UTF-8''back%5Cslash.txt"},
      // A line break in a Linux file name must not split the header.
      {"evil\r\nSet-Cookie: x=1.png",
       "attachment; filename=\"evilSet-Cookie: x=1.png\"; "
       "filename*=UTF-8''evilSet-Cookie%3A%20x%3D1.png"},
      {"tab\there\x7f.txt", "attachment; filename=\"tabhere.txt\"; filename*=UTF-8''tabhere.txt"},
      {"素材 1.png",
       "attachment; filename=\"__ 1.png\"; filename*=UTF-8''%E7%B4%A0%E6%9D%90%201.png"},
      {"bad\xff.bin", "attachment; filename=\"bad_.bin\"; filename*=UTF-8''bad%EF%BF%BD.bin"},
      {"", "attachment; filename=\"\"; filename*=UTF-8''"},
  };
  for (const auto& c : cases) {
    // Puts the file name into failure messages, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    std::string got = ContentDisposition("attachment", c.name);
    EXPECT_EQ(got, c.want);
    // Plain char may be signed, so the cast keeps a byte such as 0xE7 from comparing as negative;
    // a CR, LF or tab left in the value fails here.
    for (char ch : got) EXPECT_GE(static_cast<unsigned char>(ch), 0x20);
  }
  EXPECT_EQ(ContentDisposition("inline", "readme.txt"),
            "inline; filename=\"readme.txt\"; filename*=UTF-8''readme.txt");
}

}  // namespace
}  // namespace zolvex::http
