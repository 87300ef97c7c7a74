/*
 * Checks the inline media functions from both ends: links are decoded, written and read back, and
 * media types are taken from the declaration or from the bytes. Refusals are mostly compared by
 * their full text, so a changed message breaks these tests as surely as changed behaviour. The
 * last test covers the managed channel predicates from another header.
 */
#include "providers/generation/media.h"

#include <gtest/gtest.h>

#include "providers/generation/managed.h"

namespace zolvex::generation {
namespace {

// The length is spelled out because the text holds zero bytes; without it the string would end
// after the eight signature bytes, before the "IHDR" part.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

TEST(DataURLTest, DecodeOnlyBase64DataURLs) {
  // Capitals pass because the header is lowered for the check, while the type is cut from the text
  // as written.
  auto ok = DecodeProviderDataURL("DATA:image/png;BASE64," + std::string("aGk="));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->media_type, "image/png");
  EXPECT_EQ(ok->bytes, "hi");
  for (const char* bad : {"data:image/png,aGk=", "image/png;base64,aGk=", "no comma"}) {
    auto r = DecodeProviderDataURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "data URL 格式无效");
  }
  // An empty type is accepted in the header, so this refusal comes from the payload: "@" is
  // outside the base64 alphabet.
  EXPECT_FALSE(DecodeProviderDataURL("data:;base64,@@@@"));
}

TEST(DataURLTest, WriteAndReadBack) {
  EXPECT_EQ(DataURL("", "hi"), "data:application/octet-stream;base64,aGk=");
  EXPECT_EQ(DataURL("text/plain; charset=utf-8", "hi"), "data:text/plain;base64,aGk=");
  Media m;
  m.data_url = DataURL("application/octet-stream", kPng);
  auto got = MediaBytes(m);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->media_type, "image/png") << "a generic type is sniffed";
  EXPECT_EQ(got->bytes, kPng);
  // A specific declared type wins over the bytes, which are PNG here; it loses only its blanks,
  // capitals and parameter.
  EXPECT_EQ(NormalizedMediaMIMEType(" Image/JPEG; q=1", kPng), "image/jpeg");
  EXPECT_FALSE(MediaBytes(Media{}));
}

// A reference that the queue cannot read inline says so in the words the
// task's failure shows: a link or other text is not local data, a data
// link without its payload separator is malformed.
TEST(DataURLTest, MediaBytesRefusesWhatIsNotInlineData) {
  struct Case {
    const char* name;
    std::string data_url;
    std::string want;
  };
  const Case cases[] = {
      {"no data at all", "", "后端任务队列需要 data URL 形式的本地参考素材"},
      {"a public link", "https://cdn.example/a.png",
       "后端任务队列需要 data URL 形式的本地参考素材"},
      {"shorter than the scheme", "data", "后端任务队列需要 data URL 形式的本地参考素材"},
      {"scheme in capitals",
       "DATA:image/png;base64,aGk=", "后端任务队列需要 data URL 形式的本地参考素材"},
      {"no comma", "data:image/png;base64", "data URL 格式错误"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Media m;
    m.data_url = c.data_url;
    auto r = MediaBytes(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // Pages and older tasks put inline data in the link field; it is read
  // from there when the data field is empty, and never in its place.
  Media in_link;
  in_link.url = DataURL("image/png", kPng);
  auto from_link = MediaBytes(in_link);
  ASSERT_TRUE(from_link) << from_link.error().Text();
  EXPECT_EQ(from_link->bytes, kPng);
  EXPECT_EQ(from_link->media_type, "image/png");
  Media both = in_link;
  both.data_url = "https://cdn.example/a.png";
  auto from_data = MediaBytes(both);
  ASSERT_FALSE(from_data);
  EXPECT_EQ(from_data.error().Text(), "后端任务队列需要 data URL 形式的本地参考素材");
}

TEST(NormalizedMediaTypeTest, IsoBrandsNameTheContainer) {
  // The literal is split because "\x14" directly followed by "f" would be read as one longer hex
  // escape. Four size bytes and "ftyp" put the brand at offset 8, and the eight zeros behind it
  // complete the 20 bytes (0x14) the size states.
  const std::string box = std::string("\0\0\0\x14", 4) + "ftyp";
  EXPECT_EQ(NormalizedMediaMIMEType("", box + "qt  " + std::string(8, '\0')), "video/quicktime");
  EXPECT_EQ(NormalizedMediaMIMEType("", box + "iso5" + std::string(8, '\0')), "video/mp4");
  EXPECT_EQ(
      NormalizedMediaMIMEType("application/octet-stream", box + "hvc1" + std::string(8, '\0')),
      "video/mp4");
  // An unlisted brand stays generic; "ftyp" alone is not taken as proof of MP4.
  EXPECT_EQ(NormalizedMediaMIMEType("", box + "zzzz" + std::string(8, '\0')),
            "application/octet-stream");
}

// The payload is encoded in blocks; lengths around a block's end and the
// three padding cases must read back unchanged.
TEST(DataURLTest, PayloadLengthsRoundTrip) {
  // 3 << 20 fills exactly one block, the next two lengths leave one or two bytes for a second, and
  // (6 << 20) + 4 leaves four bytes for a third, which become eight characters.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{3} << 20,
                   (size_t{3} << 20) + 1, (size_t{3} << 20) + 2, (size_t{6} << 20) + 4}) {
    SCOPED_TRACE(n);
    std::string bytes(n, '\0');
    // i * 7 alone would repeat every 256 bytes; the shifted term changes the pattern every 2048.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 11));
    const std::string url = DataURL("video/mp4", bytes);
    ASSERT_TRUE(url.starts_with("data:video/mp4;base64,"));
    // 22 is the length of "data:video/mp4;base64,". One, two or three bytes all take four
    // characters, and none take zero.
    EXPECT_EQ(url.size() - 22, (n + 2) / 3 * 4);
    auto back = DecodeProviderDataURL(url);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->bytes, bytes);
  }
}

TEST(DataURLTest, PublicMediaAddresses) {
  EXPECT_TRUE(IsPublicMediaURL("HTTPS://x/y"));
  EXPECT_TRUE(IsPublicMediaURL("http://x"));
  // The address is not trimmed here, so a leading blank hides the scheme.
  EXPECT_FALSE(IsPublicMediaURL(" https://x"));
  EXPECT_FALSE(IsPublicMediaURL("resource:abc"));
}

TEST(ManagedTest, ChannelAndTaskInput) {
  EXPECT_TRUE(IsManagedChannel(" zolvex ", "", ""));
  EXPECT_TRUE(IsManagedChannel("", "zolvex", ""));
  EXPECT_FALSE(IsManagedChannel("ZOLVEX", "", ""));
  EXPECT_TRUE(IsManagedTaskInput(R"({"config":{"credentialRef":"zolvex"}})"));
  EXPECT_FALSE(IsManagedTaskInput(R"({"config":{"channelId":"ch1"}})"));
  EXPECT_FALSE(IsManagedTaskInput("not json"));
}

}  // namespace
}  // namespace zolvex::generation
