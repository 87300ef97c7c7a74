/*
 * Tests the listener check at three levels: parsing table lines, judging made-up tables, and
 * reading the running machine's own. The first two build their tables from a header and Line(), so
 * they need no sockets. The last opens a real server in this process and asks again after stopping
 * it.
 */
#include "library/eagle/listener_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/testing/fake_http_server.h"

namespace zolvex::eagle {
namespace {

constexpr char kHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";
constexpr char kHeader6[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// One table line; the address words are as the kernel prints them on a
// little-endian machine.
std::string Line(const std::string& local, const std::string& state, int uid) {
  // Splits into the fields the parser indexes: the address is field 1, the state field 3 and the
  // uid field 7. The columns after the uid are filler that the parser does not read.
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) +
         "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}

TEST(ListenerOwnerTest, ParsesListeningSocketsOfBothTables) {
  // A27B is 41595 in hexadecimal. The second line has state 01, an established connection, so only
  // the first may come back.
  std::string tcp = kHeader + Line("0100007F:A27B", "0A", 1000) + Line("0100007F:0050", "01", 7);
  auto v4 = ParseListeningSockets(tcp, false);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].port, 41595);
  EXPECT_EQ(v4[0].uid, 1000u);
  EXPECT_EQ(v4[0].address[0], 127);
  EXPECT_EQ(v4[0].address[3], 1);

  // ::1 ends in the word 01000000, whose little-endian bytes are 00 00 00 01, which puts the 1 in
  // address[15].
  std::string tcp6 = kHeader6 + Line("00000000000000000000000001000000:A27B", "0A", 1000);
  auto v6 = ParseListeningSockets(tcp6, true);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_TRUE(ReachableFromLoopback(v6[0]));
  EXPECT_EQ(v6[0].address[15], 1);
}

TEST(ListenerOwnerTest, EverySocketLoopbackReachesMustBeOurs) {
  constexpr int kMe = 1000;
  constexpr int kOther = 1001;
  const std::string eagle4 = "0100007F:A27B";
  const std::string any4 = "00000000:A27B";
  const std::string lan4 = "0501A8C0:A27B";  // 192.168.1.5
  const std::string loop6 = "00000000000000000000000001000000:A27B";
  const std::string any6 = "00000000000000000000000000000000:A27B";
  // The third word, FFFF0000, is stored as 00 00 FF FF, so bytes 10 and 11 hold the mapped prefix
  // and the last word is 127.0.0.1.
  const std::string mapped6 = "0000000000000000FFFF00000100007F:A27B";
  struct Case {
    const char* name;
    std::string tcp;
    std::string tcp6;
    bool ok;
  };
  // Each refusal has a near twin that passes: another user's socket fails on the wildcard but not
  // on the LAN address, which loopback does not reach.
  const Case cases[] = {
      {"ours on 127.0.0.1", Line(eagle4, "0A", kMe), "", true},
      {"ours on ::1", "", Line(loop6, "0A", kMe), true},
      {"ours on the wildcard", Line(any4, "0A", kMe), "", true},
      {"nobody listens", "", "", false},
      {"only a connection, not a listener", Line(eagle4, "01", kMe), "", false},
      {"another user's on 127.0.0.1", Line(eagle4, "0A", kOther), "", false},
      {"another user's on the wildcard", Line(any4, "0A", kOther), "", false},
      {"another user's on IPv6 beside ours", Line(eagle4, "0A", kMe), Line(any6, "0A", kOther),
       false},
      {"another user's on a mapped address", "", Line(mapped6, "0A", kOther), false},
      {"another user's on the LAN address only", Line(eagle4, "0A", kMe) + Line(lan4, "0A", kOther),
       "", true},
      {"ours on another port", Line("0100007F:A27C", "0A", kMe), "", false},
  };
  for (const Case& c : cases) {
    // Both headers are always put in front, so an empty table in a case means one with a header
    // and no sockets.
    Status st = CheckListenerOwner(kHeader + c.tcp, kHeader6 + c.tcp6, 41595, kMe);
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
  }
}

TEST(ListenerOwnerTest, ReadsTheMachinesTables) {
  // The server runs inside this process, so its socket carries the uid that the check compares
  // with.
  testing::FakeHttpServer mine;
  ASSERT_TRUE(mine.ok());
  EXPECT_TRUE(CheckLocalListenerOwner(mine.port()).has_value());
  const uint16_t port = mine.port();
  mine.Stop();
  // Nothing listens on the port once the server is gone (a stranger could
  // take it meanwhile, which fails the check just the same).
  EXPECT_FALSE(CheckLocalListenerOwner(port).has_value());
}

}  // namespace
}  // namespace zolvex::eagle
