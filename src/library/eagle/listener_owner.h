// Who listens on Eagle's port. Any local user can open a listening socket
// on a free loopback port, so before the connector talks to "Eagle" it
// makes sure that every socket listening on the port, on an address that
// loopback reaches, belongs to the user this program runs as. The kernel's
// socket tables (/proc/net/tcp and /proc/net/tcp6) say so.
//
// Pure functions over the tables' text, and one that reads them; safe from
// any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::eagle {

// One listening socket of a socket table.
struct TcpListener {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // network order; IPv4 in the first 4 bytes
  uint16_t port = 0;
  uid_t uid = 0;
};

// The sockets in the listening state of one table's text (the header line
// and malformed lines are passed over).
std::vector<TcpListener> ParseListeningSockets(std::string_view table, bool v6);

// True when a connection to a loopback address can land on this socket:
// bound to a loopback address or to the wildcard address (IPv4-mapped forms
// included).
bool ReachableFromLoopback(const TcpListener& listener);

// Ok when at least one socket of the two tables listens on `port` where
// loopback reaches it, and every such socket belongs to `uid`.
Status CheckListenerOwner(std::string_view tcp, std::string_view tcp6, uint16_t port, uid_t uid);

// CheckListenerOwner over the machine's tables and this process's real
// user id. A table that cannot be read counts as empty (IPv6 may be off).
Status CheckLocalListenerOwner(uint16_t port);

}  // namespace zolvex::eagle
