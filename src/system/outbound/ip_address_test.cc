#include "system/outbound/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <random>
#include <string>

namespace zolvex::outbound {
namespace {

// What the C library makes of the text: the zone cut off, the family told
// by a colon, the address read as a C string.
std::optional<IpAddress> LibraryParse(std::string_view text) {
  std::string s(text);
  if (size_t zone = s.find('%'); zone != std::string::npos) s.resize(zone);
  std::array<uint8_t, 16> bytes{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), bytes.data()) != 1) return std::nullopt;
    return IpAddress::V4(bytes[0], bytes[1], bytes[2], bytes[3]);
  }
  if (inet_pton(AF_INET6, s.c_str(), bytes.data()) != 1) return std::nullopt;
  return IpAddress::V6(bytes);
}

void ExpectSameAsLibrary(std::string_view text) {
  std::optional<IpAddress> got = IpAddress::Parse(text);
  std::optional<IpAddress> want = LibraryParse(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << "text \"" << std::string(text) << "\"";
  if (got) {
    EXPECT_EQ(*got, *want) << "text \"" << std::string(text) << "\"";
    EXPECT_EQ(got->size(), want->size());
  }
}

TEST(IpAddressTest, ParsesAsTheLibraryDoes) {
  using namespace std::string_literals;
  const std::string cases[] = {
      "127.0.0.1", "0.0.0.0", "255.255.255.255", "1.2.3.4", "10.0.0.1",
      // refused dotted forms: short, long, out of range, leading zeros,
      // blanks, signs, empty parts, trailing dots
      "127.1", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.256", "1.2.3.1000", "01.2.3.4", "1.02.3.4",
      "1.2.3.00", "00.0.0.0", " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4", "1..2.3", ".1.2.3.4", "1.2.3.4.",
      "1.2.3.", "", ".", "....", "a.b.c.d", "1.2.3.4a", "0x1.2.3.4", "localhost", "api.example.com",
      "999.999.999.999", "1.2.3.-4",
      // zones and embedded NULs, where the C string ends early
      "1.2.3.4%eth0", "%1.2.3.4", "1.2.3.4\0junk"s, "1.2.3.4\0:1"s, "\0"s, "1.2\0.3.4"s, "::1%lo",
      "::1\0garbage"s, "fe80::1%eth0",
      // IPv6: compressed, full, embedded IPv4, refused forms
      "::", "::1", "2001:db8::1", "::ffff:127.0.0.1", "64:ff9b::1.2.3.4", "1:2:3:4:5:6:7:8",
      "0000:0000:0000:0000:0000:0000:0000:0001", "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
      "1:2:3:4:5:6:7:8:9", "1::2::3", ":::", "12345::1", "::1.2.3", "::g", "[::1]", "1:2",
      "1111:2222:3333:4444:5555:6666:7777::", "::1111:2222:3333:4444:5555:6666:7777",
      // longer than any IPv6 text, still judged by the library
      std::string(60, ':'), "0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0000:0001",
      std::string(40, '1') + ".2.3.4"};
  for (const std::string& text : cases) ExpectSameAsLibrary(text);
}

// Short texts over the characters that matter, drawn at random from a fixed
// seed: whatever the table above misses, the two readers still agree.
TEST(IpAddressTest, AgreesWithTheLibraryOnDrawnTexts) {
  const std::string alphabet = std::string("0123456789..::%af x", 19) + std::string(1, '\0');
  std::mt19937 gen(20261220);
  std::uniform_int_distribution<size_t> len(0, 18), pick(0, alphabet.size() - 1);
  std::uniform_int_distribution<int> octet(0, 300);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    if (i % 4 == 0) {
      // Near-valid dotted forms, where the reader's edges are.
      for (int p = 0; p < 4; ++p) {
        if (p > 0) text += '.';
        int v = octet(gen);
        text += (v % 7 == 0 ? "0" : "") + std::to_string(v);
      }
      if (i % 8 == 0) text[pick(gen) % text.size()] = alphabet[pick(gen)];
    } else {
      size_t n = len(gen);
      for (size_t k = 0; k < n; ++k) text += alphabet[pick(gen)];
    }
    ExpectSameAsLibrary(text);
    if (HasFatalFailure()) return;
  }
}

// A host the resolver reads as a number is that address, in every spelling
// it reads; a name is none.
TEST(IpAddressTest, NumericHostsAreReadAsTheResolverReadsThem) {
  struct Case {
    std::string host, address;  // "" when the host is a name
  } cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f000001", "127.0.0.1"},
      {"0X7F000001", "127.0.0.1"},
      {"017700000001", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"10.1", "10.0.0.1"},
      {"0", "0.0.0.0"},
      {"100.64.0.1", "100.64.0.1"},
      {"1681915905", "100.64.0.1"},
      {"0xa9fea9fe", "169.254.169.254"},
      {"::1", "::1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"fe80::1%lo", "fe80::1"},
      // names, and numbers no resolver reads as an address
      {"08", ""},
      {"0x", ""},
      {"1.2.3.4.5", ""},
      {"4294967296", ""},
      {"256.256.256.256", ""},
      {"127.1.", ""},
      {"cafe.de", ""},
      {"1e100.net", ""},
      {"0x7f000001.example", ""},
      {"update.example", ""},
      {"localhost", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::optional<IpAddress> got = NumericHostAddress(c.host);
    EXPECT_EQ(got ? got->ToString() : "", c.address) << c.host;
  }
}

// Whatever the resolver reads as a number without a lookup, so does
// NumericHostAddress: its quick refusal of names drops nothing. (An IPv6
// zone is cut off as Parse cuts it, whether or not the machine has such an
// interface, so zones are not drawn.)
TEST(IpAddressTest, NumericHostsAgreeWithTheResolverOnDrawnTexts) {
  const std::string alphabet = "0123456789abcdefxX.:gz";
  std::mt19937 gen(20261231);
  std::uniform_int_distribution<size_t> len(1, 12), pick(0, alphabet.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (size_t k = len(gen); k > 0; --k) text += alphabet[pick(gen)];
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    std::optional<IpAddress> want;
    if (::getaddrinfo(text.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
      want = IpAddress::FromSockaddr(found->ai_addr);
      ::freeaddrinfo(found);
    }
    std::optional<IpAddress> got = NumericHostAddress(text);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) {
      ASSERT_EQ(*got, *want) << text;
    }
  }
}

}  // namespace
}  // namespace zolvex::outbound
