/*
 * Compares the start of the data with a fixed sequence of signatures and returns the type of the
 * first that fits. DetectContentType cuts the input to its first bytes, then tries HTML tags,
 * exact prefixes, masked patterns and the MP4 box check. The plain text test has to come last,
 * since signatures such as "%PDF-" or "GIF89a" are made of text bytes themselves. The helpers work
 * on views, check the length before they index, and keep no state.
 */
#include "base/kernel/mime_sniff.h"

#include <array>
#include <cstdint>

namespace zolvex {
namespace {

// Every check sees at most this many bytes, so a structure that reaches further does not match.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

std::string_view SkipWhitespace(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// "<TAG" followed by a space or ">", ignoring case and leading white space.
bool HtmlTag(std::string_view data, std::string_view tag) {
  std::string_view d = SkipWhitespace(data);
  // One byte more than the tag, because the byte after it is read below.
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(d[i]);
    unsigned char t = static_cast<unsigned char>(tag[i]);
    // Clearing this bit turns a lower-case letter into upper case: 'h' (0x68) becomes 'H' (0x48).
    // It is done only where the tag has a letter, so '<', '!' and digits must match exactly. Tags
    // must be given in upper case.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  // Keeps a short tag from matching a longer word: "<B" fits "<b>" but not "<body>".
  return IsTagTerminator(static_cast<unsigned char>(d[tag.size()]));
}

// Bytes equal under a mask, optionally after leading white space.
bool Masked(std::string_view data, std::string_view pattern, std::string_view mask,
            bool skip_ws = false) {
  std::string_view d = skip_ws ? SkipWhitespace(data) : data;
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // A zero mask byte accepts whatever the data holds, but only if the pattern has zero there
    // too. The mask must be at least as long as the pattern.
    if ((static_cast<unsigned char>(d[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

bool Mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The box length, big-endian. Each byte goes through unsigned char first, as a plain char may be
  // negative and would spread its sign over the upper bits.
  uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(d[0])) << 24 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[1])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[2])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(d[3]));
  // The whole box must lie within the data given, and its length must be a multiple of 4, the step
  // of the loop below.
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are 4 bytes each, from offset 8 on; only their first three are compared, so "mp42"
  // counts. A box of length 24 is read at 8, 16 and 20.
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (st + 3 <= d.size() && d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// True when no binary control byte appears. Tab, line feed, form feed, carriage return and escape
// (0x1B) are allowed, and so are bytes from 0x80 up, so UTF-8 passes. Empty data passes too.
bool Text(std::string_view d) {
  for (unsigned char c : d) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, std::min(data.size(), kSniffLen));
  static constexpr std::array<std::string_view, 17> kHtml = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",
  };
  for (std::string_view tag : kHtml) {
    if (HtmlTag(d, tag)) return "text/html; charset=utf-8";
  }
  struct Exact {
    std::string_view prefix;
    const char* type;
  };
  auto starts = [&](std::string_view p) { return d.starts_with(p); };
  // The mask is all ones, so this is a plain comparison; Masked is used because it can skip
  // leading white space.
  if (Masked(d, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true)) return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  // The length is spelled out for literals that contain a zero byte, as in the tables below,
  // because a string_view made from a bare literal ends at the first zero.
  if (starts(std::string_view("\xFE\xFF", 2))) return "text/plain; charset=utf-16be";
  if (starts(std::string_view("\xFF\xFE", 2))) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  const Exact exact[] = {
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
  };
  for (const Exact& e : exact) {
    if (starts(e.prefix)) return e.type;
  }
  // Bytes 4 to 7 are masked out because they hold the chunk size, which differs from file to file.
  // The 12-byte patterns below use the front part of this mask.
  const std::string_view riff_mask("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF", 14);
  if (Masked(d, std::string_view("RIFF\x00\x00\x00\x00WEBPVP", 14), riff_mask)) {
    return "image/webp";
  }
  // The literal is in two pieces because a hex escape takes in every hex digit that follows: the
  // 'A' of "AIFF" would become part of the last \x00.
  if (Masked(d,
             std::string_view("FORM\x00\x00\x00\x00"
                              "AIFF",
                              12),
             riff_mask.substr(0, 12))) {
    return "audio/aiff";
  }
  if (starts("ID3")) return "audio/mpeg";
  if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (starts(std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (Masked(d,
             std::string_view("RIFF\x00\x00\x00\x00"
                              "AVI ",
                              12),
             riff_mask.substr(0, 12))) {
    return "video/avi";
  }
  if (Masked(d, std::string_view("RIFF\x00\x00\x00\x00WAVE", 12), riff_mask.substr(0, 12))) {
    return "audio/wave";
  }
  if (Mp4(d)) return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  {
    // Only offsets 34 and 35 count, where "LP" must stand; the other bytes are masked out. Data
    // shorter than 36 bytes cannot match.
    std::string eot_pattern(36, '\0');
    eot_pattern[34] = 'L';
    eot_pattern[35] = 'P';
    std::string eot_mask(36, '\0');
    eot_mask[34] = eot_mask[35] = '\xFF';
    if (Masked(d, eot_pattern, eot_mask)) return "application/vnd.ms-fontobject";
  }
  const Exact fonts_and_archives[] = {
      {std::string_view("\x00\x01\x00\x00", 4), "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {std::string_view("Rar!\x1A\x07\x00", 7), "application/x-rar-compressed"},
      {std::string_view("Rar!\x1A\x07\x01\x00", 8), "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6D", 4), "application/wasm"},
  };
  for (const Exact& e : fonts_and_archives) {
    if (starts(e.prefix)) return e.type;
  }
  // Empty input ends up here as well and is reported as text.
  if (Text(d)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace zolvex
