#include "agents/skillhub/paths.h"

#include <openssl/sha.h>
#include <re2/re2.h>

#include <array>

#include "base/kernel/text.h"
#include "base/kernel/utf8.h"

namespace zolvex::skillhub {

namespace {

bool IsDeviceName(std::string_view segment) {
  std::string stem = ToUpperAscii(segment.substr(0, segment.find('.')));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    return stem[3] >= '1' && stem[3] <= '9';
  }
  return false;
}

bool SafeSegment(std::string_view s) {
  if (s.empty() || s.front() == '.' || s == "__MACOSX") return false;
  if (s.back() == ' ' || s.back() == '.') return false;
  if (s.find_first_of("<>\"|?*\r\n") != std::string_view::npos) return false;
  return !IsDeviceName(s);
}

const RE2& PrivateLiteral() {
  static const RE2 pattern(std::string(kPublishTokenPrefix) +
                           "[A-Za-z0-9_-]{20}|-----BEGIN (?:[A-Z]+ )?PRIVATE KEY-----");
  return pattern;
}

}  // namespace

std::string Digest(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (unsigned char b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool SafeFilePath(std::string_view path) {
  if (path.empty() || path.size() > 512 || !IsValidUtf8(path)) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view segment = path.substr(start, end - start);
    if (!SafeSegment(segment)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool DataFilePath(std::string_view path) {
  if (!SafeFilePath(path)) return false;
  std::string lower = ToLowerAscii(path);
  std::string_view rest(lower);
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t end = rest.find('/', start);
    std::string_view segment = rest.substr(start, end - start);
    if (segment == "node_modules") return false;
    if (end == std::string_view::npos) {
      last = segment;
      break;
    }
    start = end + 1;
  }
  for (std::string_view name : {"credentials.json", "tokens.json", "secrets.json", "auth.json",
                                ".env", "id_rsa", "id_ed25519"}) {
    if (last == name) return false;
  }
  if (last.starts_with(".env.") || last.find("private_key") != std::string_view::npos) return false;
  return !(last.ends_with(".pem") || last.ends_with(".key"));
}

bool ContainsPrivateData(std::string_view bytes) {
  if (RE2::PartialMatch(bytes, PrivateLiteral())) return true;
  return bytes.find("\"market\"") != std::string_view::npos &&
         bytes.find("\"deviceCode\"") != std::string_view::npos;
}

}  // namespace zolvex::skillhub
