// IpAddress is an IPv4 or IPv6 address as raw bytes, with the address
// classes that the outbound target policy decides on. An IPv4 address
// written as an IPv4-mapped IPv6 address (::ffff:a.b.c.d) counts as the IPv4
// address in every class, and so do the forms that embed an IPv4 address a
// gateway delivers to (NAT64 64:ff9b::/96, 6to4 2002::/16 and the
// IPv4-compatible ::a.b.c.d): 64:ff9b::a00:1 is private like 10.0.0.1.
//
// A plain value; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace zolvex::outbound {

class IpAddress {
 public:
  // The empty address (neither family).
  IpAddress() = default;
  static IpAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IpAddress V6(const std::array<uint8_t, 16>& bytes);
  // Dotted IPv4 or textual IPv6; an IPv6 zone ("%eth0") is dropped.
  static std::optional<IpAddress> Parse(std::string_view text);
  static std::optional<IpAddress> FromSockaddr(const struct sockaddr* sa);

  // 0, 4 or 16.
  size_t size() const { return size_; }
  const uint8_t* data() const { return bytes_.data(); }
  // True for IPv4 and IPv4-mapped IPv6.
  bool Is4() const;
  // The IPv4 form of a mapped address; other addresses unchanged.
  IpAddress Unmap() const;
  // "127.0.0.1", "::1"; "" for the empty address.
  std::string ToString() const;
  // The address in the form a URL authority or a "host:port" needs:
  // IPv6 inside brackets.
  std::string ToHostString() const;

  bool IsLoopback() const;
  bool IsPrivate() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsUnspecified() const;
  // True when the address lies in prefix/bits of the same family (after
  // taking the embedded IPv4 address of both, as the classes do).
  bool InPrefix(const IpAddress& prefix, int bits) const;

  friend bool operator==(const IpAddress& a, const IpAddress& b);

 private:
  // The address the classes judge: the embedded IPv4 address where there
  // is one, otherwise the address itself.
  IpAddress ForClasses() const;

  std::array<uint8_t, 16> bytes_{};
  uint8_t size_ = 0;
};

// The address a URL's host spells as a number, read the way the system
// resolver reads it (getaddrinfo with AI_NUMERICHOST, so no lookup is
// made): the forms of Parse, and the IPv4 forms of one to four parts, each
// decimal, octal (a leading 0) or hexadecimal (0x), so that "127.1",
// "2130706433", "0x7f000001" and "017700000001" are all 127.0.0.1. Nothing
// for a name.
std::optional<IpAddress> NumericHostAddress(std::string_view host);

}  // namespace zolvex::outbound
