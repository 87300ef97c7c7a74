#include "system/outbound/ip_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

namespace zolvex::outbound {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
constexpr uint8_t kNat64Prefix[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr uint8_t kZero12[12] = {};

}  // namespace

IpAddress IpAddress::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IpAddress ip;
  ip.bytes_ = {a, b, c, d};
  ip.size_ = 4;
  return ip;
}

IpAddress IpAddress::V6(const std::array<uint8_t, 16>& bytes) {
  IpAddress ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  return ip;
}

namespace {

// The dotted four-part form, read as inet_pton(AF_INET) reads it: four
// decimal parts of at most 255 without a leading zero, nothing else. Every
// call's target, lookup answer and connected address pass here, so it
// spares them the copy into a C string the library call needs.
bool ParseDottedQuad(std::string_view s, uint8_t* out) {
  uint8_t parts[4] = {};
  int part = 0;
  bool digit = false;
  for (char ch : s) {
    if (ch >= '0' && ch <= '9') {
      if (digit && parts[part] == 0) return false;
      unsigned value = parts[part] * 10u + static_cast<unsigned>(ch - '0');
      if (value > 255) return false;
      parts[part] = static_cast<uint8_t>(value);
      digit = true;
    } else if (ch == '.' && digit) {
      if (part == 3) return false;
      ++part;
      digit = false;
    } else {
      return false;
    }
  }
  if (part != 3 || !digit) return false;
  std::memcpy(out, parts, 4);
  return true;
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  IpAddress ip;
  // A plain dotted address holds no zone, colon or NUL: it is read at once.
  if (ParseDottedQuad(text, ip.bytes_.data())) {
    ip.size_ = 4;
    return ip;
  }
  text = text.substr(0, text.find('%'));
  // The family is told by a colon anywhere before the zone; the address
  // itself ends at a NUL, as it does for the C library.
  bool v6 = text.find(':') != std::string_view::npos;
  text = text.substr(0, text.find('\0'));
  if (!v6) {
    // Only the four-part dotted form, as URLs and resolvers print
    // addresses; "127.1" is a name here and goes to the resolver.
    if (!ParseDottedQuad(text, ip.bytes_.data())) return std::nullopt;
    ip.size_ = 4;
    return ip;
  }
  // A textual IPv6 address fits INET6_ADDRSTRLEN; a longer text gets a
  // buffer of its own, so the library still judges it.
  char buf[INET6_ADDRSTRLEN];
  std::string long_text;
  const char* c_text = buf;
  if (text.size() < sizeof buf) {
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
  } else {
    long_text.assign(text);
    c_text = long_text.c_str();
  }
  if (inet_pton(AF_INET6, c_text, ip.bytes_.data()) != 1) return std::nullopt;
  ip.size_ = 16;
  return ip;
}

std::optional<IpAddress> IpAddress::FromSockaddr(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  IpAddress ip;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(ip.bytes_.data(), &in->sin_addr, 4);
    ip.size_ = 4;
    return ip;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(ip.bytes_.data(), &in6->sin6_addr, 16);
    ip.size_ = 16;
    return ip;
  }
  return std::nullopt;
}

bool IpAddress::Is4() const {
  return size_ == 4 || (size_ == 16 && std::memcmp(bytes_.data(), kMappedPrefix, 12) == 0);
}

IpAddress IpAddress::Unmap() const {
  if (size_ != 16 || !Is4()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IpAddress IpAddress::ForClasses() const {
  if (size_ != 16) return *this;
  const uint8_t* b = bytes_.data();
  // NAT64 (64:ff9b::/96) and IPv4-compatible (::a.b.c.d) carry the IPv4
  // address in their last four bytes, 6to4 (2002::/16) in bytes 2-5; a
  // gateway delivers them to that IPv4 address, so they are judged by it.
  // :: and ::1 keep their own IPv6 meaning.
  if (std::memcmp(b, kNat64Prefix, 12) == 0) return V4(b[12], b[13], b[14], b[15]);
  if (b[0] == 0x20 && b[1] == 0x02) return V4(b[2], b[3], b[4], b[5]);
  if (std::memcmp(b, kZero12, 12) == 0 && (b[12] | b[13] | b[14]) != 0) {
    return V4(b[12], b[13], b[14], b[15]);
  }
  return Unmap();
}

std::string IpAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (size_ == 4) {
    inet_ntop(AF_INET, bytes_.data(), buf, sizeof(buf));
  } else if (size_ == 16) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
  }
  return buf;
}

std::string IpAddress::ToHostString() const {
  std::string s = ToString();
  return s.find(':') == std::string::npos ? s : "[" + s + "]";
}

bool IpAddress::InPrefix(const IpAddress& prefix, int bits) const {
  IpAddress a = ForClasses();
  IpAddress p = prefix.ForClasses();
  if (a.size_ == 0 || a.size_ != p.size_ || bits < 0 || bits > 8 * a.size_) return false;
  int full = bits / 8;
  if (std::memcmp(a.bytes_.data(), p.bytes_.data(), full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes_[full] & mask) == (p.bytes_[full] & mask);
}

bool IpAddress::IsLoopback() const {
  IpAddress a = ForClasses();
  if (a.size_ == 4) return a.bytes_[0] == 127;
  if (a.size_ != 16) return false;
  static const IpAddress kOne = *Parse("::1");
  return a == kOne;
}

bool IpAddress::IsPrivate() const {
  IpAddress a = ForClasses();
  if (a.size_ == 4) {
    return a.bytes_[0] == 10 || (a.bytes_[0] == 172 && (a.bytes_[1] & 0xf0) == 16) ||
           (a.bytes_[0] == 192 && a.bytes_[1] == 168);
  }
  return a.size_ == 16 && (a.bytes_[0] & 0xfe) == 0xfc;
}

bool IpAddress::IsMulticast() const {
  IpAddress a = ForClasses();
  if (a.size_ == 4) return (a.bytes_[0] & 0xf0) == 0xe0;
  return a.size_ == 16 && a.bytes_[0] == 0xff;
}

bool IpAddress::IsLinkLocalUnicast() const {
  IpAddress a = ForClasses();
  if (a.size_ == 4) return a.bytes_[0] == 169 && a.bytes_[1] == 254;
  return a.size_ == 16 && a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::IsUnspecified() const {
  IpAddress a = ForClasses();
  if (a.size_ == 0) return false;
  for (size_t i = 0; i < a.size_; ++i) {
    if (a.bytes_[i] != 0) return false;
  }
  return true;
}

bool operator==(const IpAddress& a, const IpAddress& b) {
  return a.size_ == b.size_ && std::memcmp(a.bytes_.data(), b.bytes_.data(), a.size_) == 0;
}

std::optional<IpAddress> NumericHostAddress(std::string_view host) {
  if (auto ip = IpAddress::Parse(host)) return ip;
  // What Parse leaves that the resolver still reads as a number is made of
  // digits, hexadecimal letters, "x" and dots and starts with a digit; any
  // other text is a name and needs no second look.
  if (host.empty() || host.front() < '0' || host.front() > '9') return std::nullopt;
  for (char c : host) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != 'x' && c != 'X' && c != '.') return std::nullopt;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string text(host);
  if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  std::optional<IpAddress> ip = IpAddress::FromSockaddr(found->ai_addr);
  ::freeaddrinfo(found);
  return ip;
}

}  // namespace zolvex::outbound
