// The connector as the program builds it, against a stand-in listening on
// Eagle's own port: the address check, the socket owner check over the
// kernel's tables and the outbound transport, with nothing replaced.
#include <gtest/gtest.h>

#include "base/kernel/json.h"
#include "base/testing/machine_lock.h"
#include "library/eagle/client.h"
#include "library/eagle/fake_eagle_test_support.h"

namespace zolvex::eagle {
namespace {

TEST(EagleRealPortTest, TalksToTheListenerOnEaglesPort) {
  // Eagle's port is one per machine, also for other test runs on it.
  zolvex::testing::MachineLock port_lock("eagle-port");
  testing_support::FakeEagle eagle("127.0.0.1", kEaglePort);
  if (!eagle.server.ok()) GTEST_SKIP() << "port 41595 is taken on this machine";
  zolvex::testing::TempDir tmp;
  eagle.SetLibraryPath(tmp.path().string());
  Client client;
  for (const char* base : {"", "http://localhost:41595/"}) {
    auto library = client.Library(Context::Background(), base);
    ASSERT_TRUE(library) << base << ": " << library.error().Text();
    EXPECT_EQ(library->library_name, "Test");
  }
  ASSERT_TRUE(client.Items(Context::Background(), "", {.limit = 500}));
  auto requests = eagle.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/api/item/list?limit=60&offset=0");

  // Once nobody listens there, the owner check stops the call before any
  // connection is tried.
  eagle.server.Stop();
  auto gone = client.Library(Context::Background(), "");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "无法连接 Eagle，请确认 Eagle 已启动并打开素材库");
}

}  // namespace
}  // namespace zolvex::eagle
