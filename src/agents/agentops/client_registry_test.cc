/*
 * Drives the registry through a file in a temporary folder, with a clock that the tests move
 * themselves. Registry() builds a new object on each call, so what one call sees of another has
 * passed through the file. The tests check the file's text as well as the returned values, because
 * what is stored, left unwritten or kept after revocation does not show in the results alone.
 */
#include "agents/agentops/client_registry.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <boost/json.hpp>
#include <thread>

#include "agents/agentops/credentials.h"
#include "agents/ops/error.h"
#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/testing/fake_clock.h"
#include "base/testing/temp_dir.h"

namespace zolvex::agentops {
namespace {

namespace bj = boost::json;

// Gives a marker for errors of another kind, so a comparison fails with readable text instead of
// following a null pointer.
std::string Reason(const Error& e) {
  const ops::Error* op = ops::FindOpError(e);
  return op != nullptr ? op->reason : "<not an operation error>";
}

class ClientRegistryTest : public ::testing::Test {
 protected:
  std::filesystem::path Path() const { return dir_ / kClientRegistryFile; }
  // The registry keeps a pointer to the clock, so it must not outlive the fixture that owns
  // clock_.
  ClientRegistry Registry() const { return ClientRegistry(Path(), clock_); }
  std::string File() const { return ReadFile(Path()).value_or("<missing>"); }

  testing::TempDir dir_;
  testing::FakeClock clock_;
};

// The rows show what is cleaned and what is kept: kind and approval mode are trimmed and
// lower-cased, while the label " my agent " keeps its spaces.
TEST_F(ClientRegistryTest, RegistrationNormalisesWhatItStores) {
  struct Case {
    std::string kind, label, mode, approval;
    std::string want_kind, want_label, want_mode, want_approval;
  } cases[] = {
      {" Claude ", "", "read-only", "", "claude", "claude", "read-only", "caller"},
      {"vim", "  ", "", " AUTO ", "other", "other", "read-write", "auto"},
      {"", " my agent ", "read-write", "ask", "other", " my agent ", "read-write", "ask"},
      {"claude-desktop", "d", "", "caller", "claude-desktop", "d", "read-write", "caller"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + "/" + c.label);
    auto made = Registry().RegisterClient(c.kind, c.label, c.mode, c.approval);
    ASSERT_TRUE(made) << made.error().Text();
    const auto& reg = made->registration;
    EXPECT_EQ(reg.kind, c.want_kind);
    EXPECT_EQ(reg.label, c.want_label);
    EXPECT_EQ(reg.mode, c.want_mode);
    EXPECT_EQ(reg.approval_mode, c.want_approval);
    EXPECT_TRUE(RE2::FullMatch(reg.id, "client-[0-9a-f]{16}")) << reg.id;
    EXPECT_TRUE(RE2::FullMatch(made->token, "[0-9a-f]{32}"));
    EXPECT_EQ(reg.token_hash, HashClientToken(made->token));
    EXPECT_TRUE(RE2::FullMatch(reg.token_hash, "[0-9a-f]{64}"));
    // The file keeps the hash, never the token.
    EXPECT_NE(File().find(reg.token_hash), std::string::npos);
    EXPECT_EQ(File().find(made->token), std::string::npos);
  }
  auto live = Registry().ListLive();
  ASSERT_TRUE(live);
  // The rows all registered into the same file, one entry each.
  ASSERT_EQ(live->size(), 4u);
  // The second row's blank label took the kind, and "vim" had already become "other".
  EXPECT_EQ((*live)[1].label, "other");
  // Two-space indentation, no line end after the bracket.
  EXPECT_TRUE(File().starts_with("[\n  {\n    \"id\": \"client-")) << File();
  EXPECT_TRUE(File().ends_with("]"));
}

TEST_F(ClientRegistryTest, RefusedRegistrationsWriteNothing) {
  struct Case {
    std::string mode, approval, reason;
  } cases[] = {
      {"Read-Only", "", "invalid_mode"},
      {" read-only", "", "invalid_mode"},
      {"read-only", "never", "invalid_approval_mode"},
  };
  for (const auto& c : cases) {
    auto made = Registry().RegisterClient("codex", "", c.mode, c.approval);
    ASSERT_FALSE(made);
    EXPECT_EQ(Reason(made.error()), c.reason);
    // The file does not exist yet, and a refused registration must not even create it.
    EXPECT_FALSE(PathExists(Path()));
  }
  // With a real entry in place, the next refusal must leave the text exactly as it was.
  ASSERT_TRUE(Registry().RegisterKind("codex", "", ""));
  std::string before = File();
  EXPECT_FALSE(Registry().RegisterClient("codex", "", "Read-Only", ""));
  EXPECT_EQ(File(), before);
}

TEST_F(ClientRegistryTest, LookupMatchesTheExactTokenAndRecordsUseOncePerMinute) {
  auto made = Registry().Register("a", "read-only");
  ASSERT_TRUE(made);
  const std::string id = made->registration.id;
  // Lookup does not trim the token, so one added space changes the hash and the match fails.
  EXPECT_FALSE(Registry().Lookup(id, made->token + " "));
  std::string other = made->token;
  // Swaps the first digit for a different one, whatever it was, so the wrong token keeps the right
  // length and alphabet.
  other[0] = other[0] == '0' ? '1' : '0';
  EXPECT_FALSE(Registry().Lookup(id, other));
  EXPECT_FALSE(Registry().Lookup("", made->token));
  EXPECT_FALSE(Registry().Lookup(id, " "));
  EXPECT_FALSE(Registry().Lookup("client-other", made->token));
  // None of the failed lookups may count as a use.
  EXPECT_EQ(File().find("lastUsedAt"), std::string::npos);

  auto found = Registry().Lookup(id, made->token);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->ReadOnly());
  EXPECT_EQ(found->last_used_at, clock_.Now());
  std::string after_first = File();
  EXPECT_NE(after_first.find("lastUsedAt"), std::string::npos);

  // 30 seconds after the recorded use is too soon, so the file must stay identical.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Registry().Lookup(id, made->token));
  EXPECT_EQ(File(), after_first);

  // The lookup at 30 seconds did not move the recorded time, so this makes 30 + 30 = 60 since the
  // last write, just enough for a new one.
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(Registry().Lookup(id, made->token));
  EXPECT_NE(File(), after_first);
}

TEST_F(ClientRegistryTest, RevokedIsFinalAndStaysInTheFile) {
  auto a = Registry().Register("a", "");
  auto b = Registry().Register("b", "");
  ASSERT_TRUE(a && b);
  // The spaces show that Revoke trims the id, which Lookup does not do.
  ASSERT_TRUE(Registry().Revoke(" " + a->registration.id + " "));
  EXPECT_FALSE(Registry().Lookup(a->registration.id, a->token));
  EXPECT_TRUE(Registry().Lookup(b->registration.id, b->token));
  auto live = Registry().ListLive();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].id, b->registration.id);
  // ListLive hides revoked entries, so the raw JSON is needed to see that both remain and that the
  // first carries its mark.
  auto parsed = ParseJson(File());
  ASSERT_TRUE(parsed && parsed->is_array());
  ASSERT_EQ(parsed->as_array().size(), 2u);
  EXPECT_TRUE(parsed->as_array()[0].as_object().contains("revokedAt"));

  auto again = Registry().Revoke(a->registration.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(Reason(again.error()), "client_not_found");
  auto blank = Registry().Revoke("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(Reason(blank.error()), "missing_client_id");
}

TEST_F(ClientRegistryTest, UnreadableFiles) {
  // Missing: nothing listed, nothing found.
  EXPECT_TRUE(Registry().List().empty());
  EXPECT_FALSE(Registry().Lookup("client-1", "t"));

  // An unknown approval mode reads as "caller"; the kind is normalised.
  std::string hash = HashClientToken("tok");
  // Written by hand because registration would refuse "sometimes" and would store the kind already
  // normalised.
  ASSERT_TRUE(WriteFileAtomic(Path(), R"([{"id":"client-1","label":"x","kind":" Codex ",)"
                                      R"("mode":"read-write","approvalMode":"sometimes",)"
                                      R"("tokenHash":")" +
                                          hash + R"(","createdAt":"2026-01-01T00:00:00Z"}])"));
  auto listed = Registry().List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].approval_mode, "caller");
  EXPECT_EQ(listed[0].kind, "codex");
  // Only the hash decides: "tok" does not have the form of a token made by registration and still
  // matches.
  EXPECT_TRUE(Registry().Lookup("client-1", "tok"));

  // Broken JSON: listing fails, List is empty, lookups fail and a
  // registration refuses to overwrite the file.
  ASSERT_TRUE(WriteFileAtomic(Path(), "[{\"id\":"));
  EXPECT_FALSE(Registry().ListLive());
  EXPECT_TRUE(Registry().List().empty());
  EXPECT_FALSE(Registry().Lookup("client-1", "tok"));
  auto made = Registry().Register("y", "");
  ASSERT_FALSE(made);
  EXPECT_EQ(Reason(made.error()), "operation_failed");
  // The broken text must survive, so that the failed registration does not replace whatever the
  // file still holds.
  EXPECT_EQ(File(), "[{\"id\":");
}

// Four threads register and look up through objects of their own, so only the lock shared by path
// can keep one save from undoing another.
TEST_F(ClientRegistryTest, ConcurrentRegistrationsAndLookupsThroughSeparateObjectsLoseNothing) {
  auto first = Registry().Register("first", "");
  ASSERT_TRUE(first);
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::vector<NewClient>> made(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failed_lookups = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // A fresh object each time, as the router and the routes hold their own.
        auto r = ClientRegistry(Path(), clock_).Register("c", "");
        // Each thread adds only to its own list, and the outer vector already has its full size,
        // so this needs no lock.
        if (r) made[t].push_back(*r);
        // More than the 60 seconds between recorded uses, so the lookups keep rewriting the file
        // while other threads register.
        clock_.Advance(std::chrono::seconds(61));
        if (!ClientRegistry(Path(), clock_).Lookup(first->registration.id, first->token)) {
          ++failed_lookups;
        }
      }
    });
  }
  // The threads must have ended before their lists are read below.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed_lookups.load(), 0);
  auto live = Registry().ListLive();
  ASSERT_TRUE(live);
  // 4 threads with 10 registrations each, and the first one: 41.
  EXPECT_EQ(live->size(), size_t{kThreads * kEach + 1});
  for (const auto& list : made) {
    // A full list shows that no registration failed; the lookups then show that each entry
    // survived with its own token hash.
    ASSERT_EQ(list.size(), size_t{kEach});
    for (const auto& c : list) EXPECT_TRUE(Registry().Lookup(c.registration.id, c.token));
  }
}

}  // namespace
}  // namespace zolvex::agentops
