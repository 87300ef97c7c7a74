/*
 * Checks MultipartWriter by the exact bytes it sends to a sink and by reading its output back with
 * MultipartReader. Most tests collect the output in a string through Into; the sink error test
 * counts calls instead. The remaining tests cover what the writer refuses: boundaries, headers and
 * calls out of order.
 */
#include "base/platform/multipart_writer.h"

#include <gtest/gtest.h>

#include "base/platform/media_type.h"
#include "base/platform/multipart.h"

namespace zolvex::platform {
namespace {

// The sink holds a reference to the string, so the string must outlive the writer.
MultipartWriter::Sink Into(std::string& out) {
  return [&out](std::string_view bytes) -> Status {
    out.append(bytes);
    return {};
  };
}

TEST(MultipartWriterTest, WritesTheWireFormOfFieldsAndParts) {
  std::string body;
  auto w = MultipartWriter::WithBoundary(Into(body), "b1");
  ASSERT_TRUE(w) << w.error().Text();
  ASSERT_TRUE(w->WriteField("prompt", "a cat"));
  ASSERT_TRUE(w->CreatePart(
      {{"Content-Disposition", "form-data; name=image"}, {"Content-Type", "image/png"}}));
  // Two pieces must join into "PNG" with nothing between them, since only CreatePart and Close
  // write delimiters.
  ASSERT_TRUE(w->Write("PN"));
  ASSERT_TRUE(w->Write("G"));
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(body,
            "--b1\r\nContent-Disposition: form-data; name=prompt\r\n\r\na cat"
            "\r\n--b1\r\nContent-Disposition: form-data; name=image\r\nContent-Type: image/png"
            "\r\n\r\nPNG\r\n--b1--\r\n");
  EXPECT_EQ(w->FormDataContentType(), "multipart/form-data; boundary=b1");
}

TEST(MultipartWriterTest, ReadsBackWithTheReaderWhateverTheContentHolds) {
  std::string body;
  auto w = MultipartWriter::New(Into(body));
  ASSERT_TRUE(w) << w.error().Text();
  // Content that looks like a delimiter of another boundary, binary bytes
  // and a non-ASCII file name.
  const std::string text = "line\r\n--not-it\r\n";
  // The length is given because the bytes include a NUL, at which a plain literal would be cut
  // off.
  const std::string bytes("\x89PNG\r\n\0\xff", 8);
  ASSERT_TRUE(w->WriteField("note", text));
  ASSERT_TRUE(w->CreatePart(
      {{"Content-Disposition",
        FormatMediaType("form-data", {{"name", "image"}, {"filename", "参考 1.png"}})},
       {"Content-Type", "image/png"}}));
  ASSERT_TRUE(w->Write(bytes));
  ASSERT_TRUE(w->Close());

  // The boundary is taken back out of the content type, as a receiver would get it, and must equal
  // the one used in the body.
  auto type = ParseMediaType(w->FormDataContentType());
  ASSERT_TRUE(type);
  ASSERT_EQ(type->Param("boundary"), w->Boundary());

  // This views the string without copying, so it is created after Close, when the body no longer
  // changes.
  StringPayloadReader source(body);
  MultipartReader reader(source, w->Boundary());
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> parts;
  while (true) {
    auto part = reader.NextPart();
    ASSERT_TRUE(part) << part.error().Text();
    if (!*part) break;
    std::string content;
    // Five bytes are fewer than either content holds, so each part needs several reads.
    char buf[5];
    while (true) {
      auto n = reader.ReadPart(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      content.append(buf, *n);
    }
    parts.emplace_back((*part)->FormName(), (*part)->FileName(), (*part)->Header("content-type"),
                       content);
  }
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], std::make_tuple("note", "", "", text));
  EXPECT_EQ(parts[1], std::make_tuple("image", "参考 1.png", "image/png", bytes));
}

TEST(MultipartWriterTest, RandomBoundariesDiffer) {
  std::string sink;
  // Both writers can share one string, because creating a writer sends nothing to the sink.
  auto a = MultipartWriter::New(Into(sink));
  auto b = MultipartWriter::New(Into(sink));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Boundary().size(), 60u);
  EXPECT_NE(a->Boundary(), b->Boundary());
}

TEST(MultipartWriterTest, RefusesBoundariesOutsideTheAllowedForm) {
  std::string sink;
  // One case for each rule: empty, one over the limit of 70, a trailing blank, and two characters
  // outside the allowed set.
  for (const std::string& bad : {std::string(), std::string(71, 'a'), std::string("ends "),
                                 std::string("semi;colon"), std::string("line\nbreak")}) {
    EXPECT_FALSE(MultipartWriter::WithBoundary(Into(sink), bad)) << bad;
  }
  EXPECT_TRUE(MultipartWriter::WithBoundary(Into(sink), std::string(70, 'a')));
  // A blank is allowed inside a boundary, just not at its end.
  EXPECT_TRUE(MultipartWriter::WithBoundary(Into(sink), "a'()+_,-./:=? b"));
}

TEST(MultipartWriterTest, RefusesHeadersThatWouldStartAnotherHeaderOrPart) {
  // The first three have bad names: empty, with a blank, with a colon. The others have bad values:
  // a CRLF, a lone LF, and a NUL, which needs the explicit length to get into the string.
  const MultipartWriter::Headers bad[] = {
      {{"", "x"}},
      {{"Content Type", "x"}},
      {{"Content-Type:", "x"}},
      {{"X-Ok", "a\r\nContent-Type: text/html"}},
      {{"X-Ok", "a\nb"}},
      {{"X-Ok", std::string("a\0b", 3)}},
  };
  for (const auto& headers : bad) {
    std::string body;
    auto w = MultipartWriter::WithBoundary(Into(body), "b");
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->CreatePart(headers)) << headers[0].first << ": " << headers[0].second;
    EXPECT_EQ(body, "") << "nothing of a refused part is written";
  }
}

TEST(MultipartWriterTest, OrderOfCallsIsChecked) {
  std::string body;
  auto w = MultipartWriter::WithBoundary(Into(body), "b");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->Write("x")) << "content before any part";
  // The refused Write leaves the writer usable, so closing it still succeeds and gives a body
  // without parts.
  ASSERT_TRUE(w->Close());
  EXPECT_EQ(body, "--b--\r\n");
  EXPECT_FALSE(w->CreatePart({}));
  EXPECT_FALSE(w->Write("x"));
  EXPECT_FALSE(w->Close());
}

TEST(MultipartWriterTest, KeepsTheFirstSinkError) {
  int calls = 0;
  auto w = MultipartWriter::WithBoundary(
      [&calls](std::string_view) -> Status {
        // CreatePart sends its delimiter and header block in a single call, so the second call is
        // the Write of "x".
        if (++calls == 2) return Fail("disk full");
        return {};
      },
      "b");
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->CreatePart({}));
  auto failed = w->Write("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk full");
  // The answer comes from the stored error, so the text is the same although this sink would
  // accept a third call.
  auto later = w->Write("y");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "disk full");
  EXPECT_FALSE(w->Close());
  EXPECT_EQ(calls, 2) << "the sink is not called again after it failed";
}

}  // namespace
}  // namespace zolvex::platform
