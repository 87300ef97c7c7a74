/*
 * Exercises parsing, formatting and sniffing of media types with tables of literal inputs. The
 * formatting test also parses its own output, which ties the writer and the reader together: a
 * change to quoting or escaping on one side alone tends to show up there. Refusals are tested
 * apart from the accepted values, as a failed result when parsing and as an empty string when
 * formatting.
 */
#include "base/platform/media_type.h"

#include <gtest/gtest.h>

#include "base/kernel/text.h"

namespace zolvex::platform {
namespace {

TEST(ParseMediaTypeTest, ReadsTypesAndParameters) {
  struct Case {
    std::string value;
    std::string type;
    std::map<std::string, std::string> params;
  };
  // The last four rows cover the encoded, numbered, mixed and competing forms of filename; in the
  // final one the name* form must win over the plain parameter.
  const Case cases[] = {
      {"multipart/form-data; boundary=----abc123",
       "multipart/form-data",
       {{"boundary", "----abc123"}}},
      {"Text/HTML ; Charset=\"UTF-8\"", "text/html", {{"charset", "UTF-8"}}},
      {"application/json;", "application/json", {}},
      {"form-data; name=\"image\"; filename=\"C:\\dev\\a b.png\"",
       "form-data",
       {{"name", "image"}, {"filename", "C:\\dev\\a b.png"}}},
      {"form-data; name=\"q\\\"uote\"", "form-data", {{"name", "q\"uote"}}},
      {"attachment; filename*=UTF-8''%E5%9B%BE.png", "attachment", {{"filename", "图.png"}}},
      {"attachment; filename*0=\"long\"; filename*1=\"-name.txt\"",
       "attachment",
       {{"filename", "long-name.txt"}}},
      {"attachment; filename*0*=utf-8''%E5%9B%BE; filename*1=.png",
       "attachment",
       {{"filename", "图.png"}}},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''better.txt",
       "attachment",
       {{"filename", "better.txt"}}},
  };
  for (const Case& c : cases) {
    Result<MediaType> m = ParseMediaType(c.value);
    ASSERT_TRUE(m.has_value()) << c.value << ": " << m.error().Text();
    EXPECT_EQ(m->type, c.type) << c.value;
    EXPECT_EQ(m->params, c.params) << c.value;
  }
}

TEST(ParseMediaTypeTest, RefusesMalformedValues) {
  // Each value breaks a different rule. For instance, "a b" leaves " b" after the type token where
  // only a slash may follow, and "a=\"open" never closes its quote.
  for (std::string bad : {"", "/json", "text/", "text/plain/x", "text/plain; =x",
                          "text/plain; a=1; a=2", "text/plain; a=\"open", "a b"}) {
    EXPECT_FALSE(ParseMediaType(bad).has_value()) << bad;
  }
}

TEST(FormatMediaTypeTest, WritesEachValueInTheFormThatSurvivesAHeaderLine) {
  struct Case {
    std::string type;
    std::map<std::string, std::string> params;
    std::string want;
  };
  // The rows cover the bare, quoted and percent-encoded spellings. The line break in the
  // third-last row must come out as %0D%0A, so that the text after it cannot start a header of its
  // own. The first row also shows filename sorted ahead of name.
  const Case cases[] = {
      {"form-data",
       {{"name", "file"}, {"filename", "reference-img_01.png"}},
       "form-data; filename=reference-img_01.png; name=file"},
      {"Form-Data", {{"Name", "a b"}}, "form-data; name=\"a b\""},
      {"form-data", {{"name", "q\"uo\\te"}}, "form-data; name=\"q\\\"uo\\\\te\""},
      {"attachment", {{"filename", "图.png"}}, "attachment; filename*=utf-8''%E5%9B%BE.png"},
      {"form-data",
       {{"name", "x\r\nContent-Type: text/html"}},
       "form-data; name*=utf-8''x%0D%0AContent-Type%3A%20text%2Fhtml"},
      {"form-data", {{"name", ""}}, "form-data; name=\"\""},
      {"multipart/form-data", {{"boundary", "b:c"}}, "multipart/form-data; boundary=\"b:c\""},
  };
  for (const Case& c : cases) {
    std::string got = FormatMediaType(c.type, c.params);
    EXPECT_EQ(got, c.want);
    // What is written reads back as it was given.
    auto parsed = ParseMediaType(got);
    ASSERT_TRUE(parsed) << got;
    for (const auto& [name, value] : c.params) {
      // Parsing lower-cases names and Param does not fold its argument, so "Name" has to be looked
      // up as "name".
      EXPECT_EQ(parsed->Param(ToLowerAscii(name)), value) << got;
    }
  }
}

TEST(FormatMediaTypeTest, RefusesTypesAndNamesThatAreNotTokens) {
  EXPECT_EQ(FormatMediaType("a b", {}), "");
  // A slash promises a subtype, so "form-data/" is refused although "form-data" alone is accepted.
  EXPECT_EQ(FormatMediaType("form-data/", {}), "");
  EXPECT_EQ(FormatMediaType("form-data", {{"na me", "x"}}), "");
  EXPECT_EQ(FormatMediaType("form-data", {{"", "x"}}), "");
  // Both names become "name", and no output could carry the two values.
  EXPECT_EQ(FormatMediaType("form-data", {{"Name", "a"}, {"name", "b"}}), "");
}

TEST(SniffContentTypeTest, RecognisesCommonSignatures) {
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes that a plain C string would be cut at. The MP4 literal
  // is split after \x18 because the 'f' of ftyp would be read as a further hex digit; its box
  // length of 0x18 is 24, the size of the whole sample.
  const std::pair<std::string, std::string> cases[] = {
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"ID3\x03\0\0\0"s, "audio/mpeg"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0mp42isom"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {"  <!DOCTYPE html><html>"s, "text/html; charset=utf-8"},
      {"<p>hi</p>"s, "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"%PDF-1.7"s, "application/pdf"},
      {"PK\x03\x04"s, "application/zip"},
      {"plain words\n"s, "text/plain; charset=utf-8"},
      {""s, "text/plain; charset=utf-8"},
      {"\x01\x02\x03 binary"s, "application/octet-stream"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(SniffContentType(body), want) << want;
}

}  // namespace
}  // namespace zolvex::platform
