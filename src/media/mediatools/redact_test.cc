#include "media/mediatools/redact.h"

#include <gtest/gtest.h>

namespace zolvex::mediatools {
namespace {

TEST(RedactTest, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {"", {}, ""},
      // a known path followed by a full stop keeps the stop; its folder
      // alone is replaced too
      {"Error opening /data/u/in put.mov. Folder /data/u is read-only",
       {"/data/u/in put.mov"},
       "Error opening <path>. Folder <path> is read-only"},
      // options, one-character values and bare words are never literals;
      // a bare file name with an extension is
      {"-y 1 mjpeg clip.webm", {"-y", "1", "mjpeg", "clip.webm"}, "-y 1 mjpeg <path>"},
      {"fetch https://example.com/a?b=c failed", {}, "fetch <url> failed"},
      {"open \"some dir/x\" now", {}, "open <path> now"},
      {"read /Users/me/My Movies/take 1.MP4: bad", {}, "read <path>: bad"},
      {"at C:\\Users\\me\\x.bin here", {}, "at <path> here"},
      {"file=/etc/passwd (./rel/x) ../up/y", {}, "file=<path> (<path>) <path>"},
      {"input holiday.jpeg broken", {}, "input <file> broken"},
      {"a\n\n  b\t c  ", {}, "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactDiagnosticText(c.text, c.paths), c.want) << c.text;
}

TEST(RedactTest, LongTextIsCutTo240Characters) {
  std::string letters(300, 'a');
  EXPECT_EQ(RedactDiagnosticText(letters, {}), std::string(240, 'a') + "…");
  std::string han;
  for (int i = 0; i < 241; ++i) han += "字";
  std::string want;
  for (int i = 0; i < 240; ++i) want += "字";
  EXPECT_EQ(RedactDiagnosticText(han, {}), want + "…");
}

TEST(CleanPathTest, Cases) {
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("../../x"), "../../x");
  EXPECT_EQ(CleanPath("/../x"), "/x");
}

}  // namespace
}  // namespace zolvex::mediatools
