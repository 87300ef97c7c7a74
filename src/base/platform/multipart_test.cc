/*
 * Runs MultipartReader over bodies held in memory and checks the parts that come out. Tests of
 * whole bodies go through ReadAll, which calls NextPart for a part and then ReadPart until it
 * returns 0, so an error from either call becomes the result. The test of skipped content calls
 * the reader directly, because ReadAll would drain each part. The last test needs no reader: it
 * fills in a MultipartPart by hand and checks the names taken from its disposition.
 */
#include "base/platform/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zolvex::platform {
namespace {

// Hands the body out a few bytes at a time, so boundaries fall across reads.
class TrickleReader final : public PayloadReader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The remaining length is one of the limits, so at the end of the data this gives 0, which a
    // PayloadReader uses to report the end. Ten bytes with a step of 3 and a larger n arrive as 3,
    // 3, 3, 1 and then 0.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

struct ReadPartResult {
  std::string name;
  std::string file;
  std::string type;
  std::string content;
};

// Every part of the body, or the first error.
Result<std::vector<ReadPartResult>> ReadAll(PayloadReader& body, std::string_view boundary) {
  MultipartReader reader(body, boundary);
  std::vector<ReadPartResult> out;
  while (true) {
    ZX_ASSIGN_OR_RETURN(std::optional<MultipartPart> part, reader.NextPart());
    if (!part) return out;
    ReadPartResult r{part->FormName(), part->FileName(), part->Header("Content-Type"), ""};
    // Seven bytes are fewer than the longer contents hold, so those must be put together from
    // several ReadPart calls.
    char buf[7];
    while (true) {
      ZX_ASSIGN_OR_RETURN(size_t n, reader.ReadPart(buf, sizeof buf));
      if (n == 0) break;
      r.content.append(buf, n);
    }
    out.push_back(std::move(r));
  }
}

const std::string kBody =
    "preamble to skip\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"prompt\"\r\n"
    "\r\n"
    "a cat\r\n--XyZnot-a-boundary\r\n--XyZ-x and more\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"image\"; filename=\"dir/sub\\cat.png\"\r\n"
    "content-type: image/png\r\n"
    "\r\n"
    "\x89PNG\r\n\x1a\n-binary-\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue\r\n";

TEST(MultipartReaderTest, ReadsPartsWhateverTheReadSizes) {
  // The delimiter with its line end, CRLF and --XyZ, is 7 bytes long, so steps of 1, 3 and 5
  // always split it across reads. A step of 100000 is larger than the body and leaves the size to
  // the caller's n.
  for (size_t step : {1, 3, 5, 64, 100000}) {
    TrickleReader body(kBody, step);
    Result<std::vector<ReadPartResult>> parts = ReadAll(body, "XyZ");
    ASSERT_TRUE(parts.has_value()) << step << ": " << parts.error().Text();
    ASSERT_EQ(parts->size(), 3u) << step;
    EXPECT_EQ((*parts)[0].name, "prompt");
    // Both inner lines start with --XyZ but go on with other text, so they stay content. The CRLF
    // before the real delimiter belongs to the delimiter and is left out.
    EXPECT_EQ((*parts)[0].content, "a cat\r\n--XyZnot-a-boundary\r\n--XyZ-x and more");
    EXPECT_EQ((*parts)[1].name, "image");
    EXPECT_EQ((*parts)[1].file, "cat.png");
    // The body spells this header name in lower case while ReadAll asks for "Content-Type".
    EXPECT_EQ((*parts)[1].type, "image/png");
    EXPECT_EQ((*parts)[1].content, "\x89PNG\r\n\x1a\n-binary-");
    EXPECT_EQ((*parts)[2].name, "empty");
    // One CRLF ends the header block and the next already belongs to the closing delimiter, so no
    // content lies between them.
    EXPECT_EQ((*parts)[2].content, "");
  }
}

TEST(MultipartReaderTest, AcceptsBareLineFeeds) {
  // The first boundary line ends in a bare LF, which sets the line end for the rest of the body.
  // The closing boundary has no line end after it and must still be recognised.
  StringPayloadReader body(
      "--b\nContent-Disposition: form-data; name=\"a\"\n\none\n--b\n"
      "Content-Disposition: form-data; name=\"b\"\n\ntwo\n--b--");
  Result<std::vector<ReadPartResult>> parts = ReadAll(body, "b");
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content, "one");
  EXPECT_EQ((*parts)[1].content, "two");
}

TEST(MultipartReaderTest, BrokenBodiesAreErrors) {
  // The errors arise at different stages. Without a closing boundary the headers are read normally
  // and ReadPart fails, while a header block that is cut off already fails in NextPart.
  const std::pair<std::string, std::string> cases[] = {
      {"other boundary",
       "--other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--other--"},
      {"no closing boundary", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx"},
      {"headers cut off", "--b\r\nContent-Disposition: form-data"},
      {"header without colon", "--b\r\nnot a header\r\n\r\nx\r\n--b--"},
      {"junk after a boundary", "--b\r\n\r\nx\r\n--b junk\r\n--b--"},
      {"empty body", ""},
  };
  for (const auto& [name, text] : cases) {
    StringPayloadReader body(text);
    EXPECT_FALSE(ReadAll(body, "b").has_value()) << name;
  }
}

TEST(MultipartReaderTest, SkipsWhatACallerDoesNotRead) {
  // Kept in a named variable because the reader below only views these bytes.
  const std::string text =
      "--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" + std::string(200000, 'x') +
      "\r\n--b\r\nContent-Disposition: form-data; name=\"next\"\r\n\r\nok\r\n--b--\r\n";
  StringPayloadReader body(text);
  MultipartReader reader(body, "b");
  auto first = reader.NextPart();
  ASSERT_TRUE(first.has_value() && first->has_value());
  // None of the 200000 content bytes were read, so this call has to pass over them to reach the
  // next delimiter.
  auto second = reader.NextPart();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->FormName(), "next");
  char buf[8];
  EXPECT_EQ(*reader.ReadPart(buf, sizeof buf), 2u);
  auto end = reader.NextPart();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

TEST(MultipartPartTest, NamesComeFromTheDisposition) {
  struct Case {
    std::string disposition;
    std::string name;
    std::string file;
  };
  // A path is cut at its last backslash, and an extended filename is percent-decoded, so %E5%9B%BE
  // becomes one three-byte character. A disposition other than form-data yields no form name but
  // still a file name; a malformed parameter leaves both empty.
  const Case cases[] = {
      {"form-data; name=\"f\"; filename=\"C:\\fakepath\\photo.jpg\"", "f", "photo.jpg"},
      {"form-data; name=f; filename=\"\"", "f", ""},
      {"attachment; name=\"f\"; filename=\"a.txt\"", "", "a.txt"},
      {"form-data; name=\"f\"; filename*=UTF-8''%E5%9B%BE.png", "f", "图.png"},
      {"form-data; name=\"f\"; =broken", "", ""},
  };
  for (const Case& c : cases) {
    MultipartPart part;
    // The name is given in lower case because that is how MultipartPart holds its header names.
    part.headers = {{"content-disposition", c.disposition}};
    EXPECT_EQ(part.FormName(), c.name) << c.disposition;
    EXPECT_EQ(part.FileName(), c.file) << c.disposition;
  }
}

}  // namespace
}  // namespace zolvex::platform
