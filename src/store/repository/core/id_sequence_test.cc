/*
 * Checks identifier allocation through both the returned text and the counter rows, including
 * prefix limits and the effect of a rollback.
 */
#include "store/repository/core/id_sequence.h"

#include "store/repository/core/test_store.h"

namespace zolvex::repository {
namespace {

class IDSequenceTest : public StoreTest {};

TEST_F(IDSequenceTest, FirstIdentifierAndCounterRow) {
  auto id = NextPrefixedID(repo_, " attempt ");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "ATTEMPT_000001");
  // The row holds the last number given out, not the next one.
  EXPECT_EQ(Count("SELECT value FROM id_sequences WHERE name = 'id:ATTEMPT'"), 1);
  // Prefixes that differ only in case share the counter.
  auto next = NextPrefixedID(repo_, "Attempt");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "ATTEMPT_000002");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM id_sequences"), 1);
}

TEST_F(IDSequenceTest, SevenDigitsAfterTheMillionth) {
  // Creates the counter row, without which the update below would change nothing.
  ASSERT_TRUE(NextPrefixedID(repo_, "ATTEMPT"));
  Exec("UPDATE id_sequences SET value = 999999 WHERE name = 'id:ATTEMPT'");
  auto id = NextPrefixedID(repo_, "ATTEMPT");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "ATTEMPT_1000000");
}

TEST_F(IDSequenceTest, PrefixLength) {
  struct Case {
    std::string prefix;
    bool ok;
  };
  const Case cases[] = {
      {"", false}, {"   ", false}, {std::string(17, 'A'), false}, {std::string(16, 'b'), true}};
  for (const Case& c : cases) {
    auto id = NextPrefixedID(repo_, c.prefix);
    EXPECT_EQ(id.has_value(), c.ok) << "'" << c.prefix << "'";
    if (!c.ok && !id) {
      EXPECT_TRUE(id.error().SameAs(kErrInvalidIDPrefix));
    }
  }
  // Of the four prefixes only the sixteen letters reach the counters; the refused ones leave no
  // row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM id_sequences"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM id_sequences WHERE name = 'id:BBBBBBBBBBBBBBBB'"), 1);
}

TEST_F(IDSequenceTest, RolledBackTransactionGivesTheNumberBack) {
  const Error stop = Error::New("stop");
  Status st = repo_.Transaction([&](const Repository& tx) -> Status {
    // Allocation runs on the tx handle, so its own transaction nests in this one. The failure
    // returned below undoes the counter row too, and the next call starts again at 1.
    auto id = NextPrefixedID(tx, "attempt");
    EXPECT_TRUE(id && *id == "ATTEMPT_000001");
    return Fail(stop);
  });
  ASSERT_FALSE(st);
  auto id = NextPrefixedID(repo_, "attempt");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "ATTEMPT_000001");
}

}  // namespace
}  // namespace zolvex::repository
