/*
 * Decides from the text of the kernel's socket tables whether a port's listeners belong to one
 * user. Each table's text is split into lines, lines in the listening state become TcpListener
 * values, those that loopback cannot reach are dropped, and the uids of the rest are compared. Bad
 * lines and unreadable tables yield no sockets instead of an error, so finding no match in either
 * table is itself a failure.
 */
#include "library/eagle/listener_owner.h"

#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string>

#include "base/kernel/files.h"

namespace zolvex::eagle {

namespace {

// TCP_LISTEN (10) as the tables print it: two upper-case hex digits, compared as text and not
// parsed.
constexpr std::string_view kListenState = "0A";
// The tables hold one line per socket; a generous cap keeps a machine with
// very many sockets from making us read without end.
constexpr size_t kMaxTableBytes = size_t{64} << 20;

// Runs of blanks count as one separator because the columns are padded. The results are views into
// `line`, so they live only as long as the table's text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be digits that fit T: for a 16-bit port "A27B" passes, while "A27B0"
// overflows and "A27Bx" leaves a rest, so both fail.
template <class T>
bool ParseHex(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of an address as the hexadecimal of
// its in-memory value, so copying the parsed word back into memory gives
// the address's bytes in network order on any byte order.
bool ParseAddress(std::string_view hex, bool v6, std::array<uint8_t, 16>* out) {
  const size_t words = v6 ? 4 : 1;
  if (hex.size() != words * 8) return false;
  for (size_t w = 0; w < words; ++w) {
    uint32_t value = 0;
    if (!ParseHex(hex.substr(w * 8, 8), &value)) return false;
    // On a little-endian machine "0100007F" parses to 0x0100007F, whose bytes in memory are 7F 00
    // 00 01, that is 127.0.0.1.
    std::memcpy(out->data() + w * 4, &value, 4);
  }
  return true;
}

bool ReachableV4(const uint8_t* a) {
  const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  return any || a[0] == 127;
}

std::string ReadTable(const char* path) {
  auto text = ReadFileLimited(path, kMaxTableBytes);
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::vector<TcpListener> ParseListeningSockets(std::string_view table, bool v6) {
  std::vector<TcpListener> out;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
    auto f = Fields(line);
    // The size test comes first since f[3] and f[7] are read below. The header line drops out here
    // too, as its fourth field is "st".
    if (f.size() < 8 || f[3] != kListenState) continue;
    size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    TcpListener l;
    l.v6 = v6;
    unsigned long uid = 0;
    if (!ParseAddress(f[1].substr(0, colon), v6, &l.address) ||
        !ParseHex(f[1].substr(colon + 1), &l.port) || f[7].empty()) {
      continue;
    }
    // Unlike the address and port, the uid column is decimal.
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid, 10);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    l.uid = static_cast<uid_t>(uid);
    out.push_back(l);
  }
  return out;
}

bool ReachableFromLoopback(const TcpListener& l) {
  const uint8_t* a = l.address.data();
  if (!l.v6) return ReachableV4(a);
  // The wildcard, ::1 and the IPv4-mapped form all start with ten zero bytes, so anything else is
  // out before the forms are told apart.
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (!zero_prefix) return false;
  if (a[10] == 0xff && a[11] == 0xff) return ReachableV4(a + 12);  // ::ffff:a.b.c.d
  if (a[10] != 0 || a[11] != 0 || a[12] != 0 || a[13] != 0 || a[14] != 0) return false;
  return a[15] == 0 || a[15] == 1;  // :: or ::1
}

Status CheckListenerOwner(std::string_view tcp, std::string_view tcp6, uint16_t port, uid_t uid) {
  bool found = false;
  for (bool v6 : {false, true}) {
    for (const TcpListener& l : ParseListeningSockets(v6 ? tcp6 : tcp, v6)) {
      if (l.port != port || !ReachableFromLoopback(l)) continue;
      // One foreign socket fails the check at once, even when one of ours was already found;
      // `found` carries over from the IPv4 table to the IPv6 one.
      if (l.uid != uid) {
        return Fail(Error::New("port " + std::to_string(port) + " is held by user " +
                               std::to_string(l.uid)));
      }
      found = true;
    }
  }
  if (!found) return Fail(Error::New("nothing listens on port " + std::to_string(port)));
  return Ok();
}

Status CheckLocalListenerOwner(uint16_t port) {
  return CheckListenerOwner(ReadTable("/proc/net/tcp"), ReadTable("/proc/net/tcp6"), port,
                            ::getuid());
}

}  // namespace zolvex::eagle
