/*
 * Provokes real full-disk errors, from a device that refuses writes and from a database held at
 * its page limit, and checks that both are recognised. Messages that merely speak of a full disk
 * must not be.
 */
#include "app/app/disk_full.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/app/application.h"
#include "app/app/generation_road.h"
#include "app/app/service_test_support.h"

namespace zolvex::app {
namespace {

TEST(DiskFullTest, WriteToAFullDevice) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), -1);
  // Built before the close, which could overwrite errno. The wrap puts the errno one link down, so
  // the whole chain has to be searched.
  Error err = Error::Wrap("save file", Error::Errno("write"));
  ::close(fd);
  EXPECT_TRUE(app::IsDiskFullError(err)) << err.Text();
}

TEST(DiskFullTest, WordsAloneAreNotAFullDisk) {
  for (const char* text : {"no space left on device", "database or disk is full", "磁盘空间不足"}) {
    EXPECT_FALSE(app::IsDiskFullError(Error::New(text))) << text;
  }
  // An errno alone is not enough either: it has to be one that means no space or quota left.
  EXPECT_FALSE(app::IsDiskFullError(Error::FromErrno(EACCES, "open")));
  EXPECT_TRUE(app::IsDiskFullError(Error::FromErrno(EDQUOT, "write")));
}

class DiskFullStoreTest : public testsupport::AppServiceTest {};

TEST_F(DiskFullStoreTest, DatabaseAtItsPageLimit) {
  // The database may not grow: the next large row fails as SQLite's
  // SQLITE_FULL, as it would on a full disk.
  auto pages = db_->QueryValue("PRAGMA page_count");
  ASSERT_TRUE(pages && *pages);
  Exec("PRAGMA max_page_count = " + std::to_string((*pages)->AsInt()));
  auto made = Make();
  Application& svc = *made;
  model::ApiCallLog row;
  row.user_id = "user-1";
  row.capability = "text";
  row.request_kind = "chat";
  row.status = "succeeded";
  // At 1 MiB the row needs new pages, which the limit set above does not allow.
  row.response_body = std::string(1 << 20, 'r');
  auto st = svc.Generation().LogAPICall(row);
  ASSERT_FALSE(st);
  EXPECT_TRUE(app::IsDiskFullError(st.error())) << st.error().Text();
}

}  // namespace
}  // namespace zolvex::app
