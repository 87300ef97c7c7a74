/*
 * Exercises the daily budget against the test store, judging each call by reading the day's total
 * back and counting reservation rows. Settlement is reached through SaveResource, SaveResources
 * and DeleteResource, so these tests also cover how resource changes drive the quota. Refusals are
 * checked for what they leave behind as well as for their error, since a charge that survives a
 * failed call would shrink the user's budget.
 */
#include "store/repository/resources/upload_quota.h"

#include <atomic>
#include <thread>

#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"

namespace zolvex::repository {
namespace {

// Days are matched as plain text, so other tests can use keys such as "day-ready".
constexpr char kDay[] = "2026-01-02";

class UploadQuotaTest : public StoreTest {
 protected:
  // Uses EXPECT because ASSERT can't be used in a function that returns a value; -1 then makes the
  // caller's comparison fail too.
  int64_t Total(std::string_view user = "u1", std::string_view day = kDay) {
    auto n = DailyUploadBytes(repo_, user, day);
    EXPECT_TRUE(n) << n.error().Text();
    return n ? *n : -1;
  }
  int64_t Reservations() { return Count("SELECT COUNT(*) FROM user_upload_reservations"); }
  // Sets no upload key, so the resource's id serves as its upload identity. Tests reserve under
  // that id to link the two.
  model::Resource NewResource(std::string id, std::string status) {
    model::Resource r;
    r.id = std::move(id);
    r.user_id = "u1";
    r.kind = "image";
    r.status = std::move(status);
    return r;
  }
};

TEST_F(UploadQuotaTest, LimitIsStrict) {
  ASSERT_TRUE(ReserveDailyUpload(repo_, "u1", kDay, 60, 100));
  // 60 + 40 reaches the limit exactly, which is already too much. The refused call must leave
  // neither a charge nor a reservation.
  Status over = ReserveIdentifiedDailyUpload(repo_, "u1", kDay, "up-40", 40, 100);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().SameAs(kErrDailyUploadLimitExceeded));
  EXPECT_EQ(over.error().Text(), "daily upload limit exceeded");
  EXPECT_EQ(Total(), 60);
  EXPECT_EQ(Reservations(), 0);
  ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", kDay, "up-39", 39, 100));
  EXPECT_EQ(Total(), 99);
  // Another user's day is its own.
  EXPECT_EQ(Total("u2"), 0);
}

TEST_F(UploadQuotaTest, NonPositiveLimitRefusesEverything) {
  for (int64_t limit : {0, -5}) {
    // Even the smallest size fails, as 0 + 1 is not below 0 or -5.
    Status st = ReserveDailyUpload(repo_, "u1", kDay, 1, limit);
    EXPECT_TRUE(!st && st.error().Is(kErrDailyUploadLimitExceeded)) << limit;
  }
  EXPECT_EQ(Total(), 0);
}

TEST_F(UploadQuotaTest, SizeOfZeroOrLessIsRefusedWhateverTheLimit) {
  ASSERT_TRUE(ReserveDailyUpload(repo_, "u1", kDay, 10, 100));
  // The pair -1/0 shows that size is checked before the limit: the limit test alone would give 9 <
  // 0 and report the limit error. With a limit of 100, 9 < 100 would pass and lower the total.
  struct Case {
    int64_t size, limit;
    std::string identity;
  } cases[] = {{-1, 0, ""}, {-1, 100, ""}, {0, 100, ""}, {-10, 100, "up-neg"}, {0, 100, "up-0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.limit) + "/" + c.identity);
    Status st = ReserveIdentifiedDailyUpload(repo_, "u1", kDay, c.identity, c.size, c.limit);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrInvalidUploadSize));
  }
  EXPECT_EQ(Total(), 10);
  EXPECT_EQ(Reservations(), 0);
  // The one row comes from the first, valid charge.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM user_daily_upload_usages"), 1);
}

TEST_F(UploadQuotaTest, RepeatedIdentityChargesNothing) {
  ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", kDay, " same ", 10, 100));
  // The second charge fits (20 < 100) and fails only at the reservation insert, so a total of 10
  // proves that the charge was rolled back.
  Status again = ReserveIdentifiedDailyUpload(repo_, "u1", kDay, "same", 10, 100);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(kErrUploadReservationExists));
  EXPECT_EQ(Total(), 10);
  auto r = UploadReservation(repo_, "u1", "same");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->id, "u1:same");
  EXPECT_EQ((*r)->size, 10);
}

TEST_F(UploadQuotaTest, ConcurrentReservationsNeverPassTheLimit) {
  // Declared outside the block below, whose end joins the threads. The assertions therefore read
  // final values.
  std::atomic<int> granted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          // Unique per thread and round, so no attempt can fail as a duplicate and the limit is
          // the one refusal expected.
          std::string ident = "t" + std::to_string(t) + "-" + std::to_string(i);
          Status st = ReserveIdentifiedDailyUpload(repo_, "u1", kDay, ident, 7, 100);
          if (st) {
            ++granted;
          } else {
            EXPECT_TRUE(st.error().Is(kErrDailyUploadLimitExceeded)) << st.error().Text();
          }
        }
      });
    }
  }
  EXPECT_EQ(granted.load(), 14);  // 14 * 7 = 98 < 100; a 15th would reach 105
  EXPECT_EQ(Total(), granted.load() * 7);
  EXPECT_EQ(Reservations(), granted.load());
}

TEST_F(UploadQuotaTest, ReleaseNeverGoesBelowZeroAndUsesTheReservation) {
  ASSERT_TRUE(ReserveDailyUpload(repo_, "u1", kDay, 30, 100));
  ASSERT_TRUE(ReleaseDailyUpload(repo_, "u1", kDay, 50));
  EXPECT_EQ(Total(), 0);

  ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", kDay, "id-1", 25, 100));
  // Gives the wrongly named day a total of its own. If the release used the caller's arguments,
  // this would drop to 39 and the 25 bytes would stay on the first day.
  ASSERT_TRUE(ReserveDailyUpload(repo_, "u1", "2026-01-03", 40, 100));
  // The caller's day and size are ignored in favour of the reservation's.
  ASSERT_TRUE(ReleaseIdentifiedDailyUpload(repo_, "u1", "2026-01-03", "id-1", 1));
  EXPECT_EQ(Total(), 0);
  EXPECT_EQ(Total("u1", "2026-01-03"), 40);
  EXPECT_EQ(Reservations(), 0);
  // Nothing to release is no error.
  EXPECT_TRUE(ReleaseIdentifiedDailyUpload(repo_, "u1", kDay, "id-1", 1));
  EXPECT_TRUE(ReleaseDailyUpload(repo_, "u1", "unattributed", 5));
}

TEST_F(UploadQuotaTest, SettlingSaves) {
  struct Case {
    std::string status;
    int64_t total_after;
    bool reservation_kept;
  };
  const Case cases[] = {
      {"ready", 10, false},   // kept as spent
      {"failed", 0, false},   // given back
      {"pending", 10, true},  // not settled yet
  };
  for (const Case& c : cases) {
    // A day and an identity for each status keep the cases from affecting one another in the
    // shared store.
    const std::string day = "day-" + c.status;
    ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", day, "r-" + c.status, 10, 100));
    model::Resource r = NewResource("r-" + c.status, c.status);
    ASSERT_TRUE(SaveResource(repo_, &r));
    EXPECT_EQ(Total("u1", day), c.total_after) << c.status;
    auto kept = UploadReservation(repo_, "u1", "r-" + c.status);
    // Checks that the lookup itself worked; whether a reservation was found is the separate
    // question on the next line.
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->has_value(), c.reservation_kept) << c.status;
  }
}

TEST_F(UploadQuotaTest, UnattributedReservationOfAFailedResource) {
  ASSERT_TRUE(ReserveDailyUpload(repo_, "u1", kDay, 10, 100));
  // Written directly, since reserving would also charge a usage row. The 10 bytes charged above
  // belong to a real day and must survive both the save and the delete.
  Exec(
      "INSERT INTO user_upload_reservations (id, user_id, identity, day, size, created_at, "
      "updated_at) VALUES ('u1:key', 'u1', 'key', 'unattributed', 10, '', '')");
  model::Resource r = NewResource("res", "failed");
  // Takes precedence over the id "res", which ties this resource to the reservation 'key'.
  r.upload_key = "key";
  ASSERT_TRUE(SaveResource(repo_, &r));
  EXPECT_EQ(Reservations(), 1);
  ASSERT_TRUE(DeleteResource(repo_, "u1", "res"));
  EXPECT_EQ(Reservations(), 0);
  EXPECT_EQ(Total(), 10);
}

TEST_F(UploadQuotaTest, DeletedResourceSettlesByItsStatus) {
  struct Case {
    std::string status;
    int64_t total_after;
  };
  for (const Case& c : {Case{"pending", 0}, Case{"failed", 0}, Case{"ready", 10}}) {
    const std::string day = "day-" + c.status;
    model::Resource r = NewResource("r-" + c.status, c.status);
    ASSERT_TRUE(Create(repo_, r));
    // Reserved after the resource is created, so the reservation is still open when the delete
    // runs, even for the failed and ready cases that a settling save would have closed.
    ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", day, r.id, 10, 100));
    ASSERT_TRUE(DeleteResource(repo_, "u1", r.id));
    EXPECT_EQ(Total("u1", day), c.total_after) << c.status;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  }
  EXPECT_EQ(Reservations(), 0);
}

TEST_F(UploadQuotaTest, SaveResourcesIsAllOrNothing) {
  ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", kDay, "a", 10, 100));
  // The order matters: "a" is saved and its 10 bytes released before "b" is refused. The unchanged
  // total and reservation show that this finished work was undone.
  std::vector<model::Resource> list{NewResource("a", "failed"), NewResource("b", "ready")};
  list[1].user_id = "";  // refused by the trigger below
  Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON resources WHEN NEW.user_id = '' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(SaveResources(repo_, list));
  EXPECT_EQ(Total(), 10);
  EXPECT_EQ(Reservations(), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM resources"), 0);
  std::vector<model::Resource> none;
  EXPECT_TRUE(SaveResources(repo_, none));
  EXPECT_TRUE(!SaveResource(repo_, nullptr));
}

TEST_F(UploadQuotaTest, StoredFileBytesCountsEachObjectOnce) {
  struct Row {
    std::string id, provider, key, status;
    int64_t size;
  };
  // "a" and "b" are one object, because an empty provider means local, and count as 150. "c" has
  // the same key under another provider and adds 70, "d" adds 5, and "e" is not ready.
  const Row rows[] = {
      {"a", "", "obj-1", "ready", 100},         {"b", "local", "obj-1", "ready", 150},
      {"c", "s3", "obj-1", "ready", 70},        {"d", "local", "obj-2", "ready", 5},
      {"e", "local", "obj-3", "pending", 1000},
  };
  for (const Row& row : rows) {
    model::Resource r = NewResource(row.id, row.status);
    r.provider = row.provider;
    r.object_key = row.key;
    r.size = row.size;
    ASSERT_TRUE(Create(repo_, r));
  }
  auto bytes = UserStoredFileBytes(repo_, "u1");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 150 + 70 + 5);
  auto none = UserStoredFileBytes(repo_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
}

TEST_F(UploadQuotaTest, ReservationsListAndClear) {
  ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u1", kDay, "x", 5, 100));
  // The same identity under another user is a separate reservation, as the user id is part of the
  // row's id.
  ASSERT_TRUE(ReserveIdentifiedDailyUpload(repo_, "u2", kDay, "x", 5, 100));
  auto all = ListUploadReservations(repo_);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  ASSERT_TRUE(ClearUploadReservation(repo_, "u1", " x "));
  EXPECT_EQ(Reservations(), 1);
  // Clearing removes the reservation but leaves the 5 bytes charged.
  EXPECT_EQ(Total(), 5);
  // A blank user id gives an empty result rather than an error.
  auto blank = UploadReservation(repo_, " ", "x");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
}

}  // namespace
}  // namespace zolvex::repository
