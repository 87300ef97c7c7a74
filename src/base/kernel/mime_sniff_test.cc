/*
 * Feeds short samples to DetectContentType, covering most kinds of check it makes, both fallbacks
 * and the cut at 512 bytes.
 */
#include "base/kernel/mime_sniff.h"

#include <gtest/gtest.h>

namespace zolvex {
namespace {

TEST(MimeSniffTest, KnownSignatures) {
  struct Case {
    std::string data;
    std::string want;
  };
  // Samples with zero bytes give their length, or the string would end at the first zero. The MP4
  // sample is exactly 24 bytes because its box length says 0x18, and a box longer than the data is
  // refused.
  const Case cases[] = {
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("\x89PNG\x0D\x0A\x1A\x0A", 8) + "rest", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp42isom",
                   24),
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x01", "video/webm"},
      {"PK\x03\x04", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {"plain words", "text/plain; charset=utf-8"},
      {std::string("\x00\x01\x02\x03\x04", 5), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  // In the check after this loop the binary byte is number 513; one place earlier it would make
  // the result "application/octet-stream".
  for (const Case& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + std::string(1, '\x01')),
            "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace zolvex
