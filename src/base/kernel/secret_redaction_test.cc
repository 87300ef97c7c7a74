/*
 * Checks the redaction rule against slower, plainer versions of itself. The key scanner is
 * compared with an RE2 pattern, and the whole rule, which skips markers a text does not hold, with
 * a run of every step. Both comparisons use thousands of random texts glued from fragments that
 * nearly form keys, markers or addresses, and the scanner also gets fixed texts at the edges of
 * each shape. When a marker, a key shape or the order of steps changes, the reference here has to
 * change with it.
 */
#include "base/kernel/secret_redaction.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace zolvex {
namespace {

// The key shapes as a pattern: what the rule's scanner must find, the same
// way (leftmost, each run as far as it goes).
std::string KeyShapesByPattern(std::string_view text) {
  // Static, so the pattern is compiled once and not for each of the thousands of texts.
  static const re2::RE2 re(
      R"((^|[^A-Za-z0-9_-])(sk[-_][A-Za-z0-9_-]{16,}|AIza[A-Za-z0-9_-]{35}|eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+))");
  std::string out;
  size_t pos = 0;
  // Group 0 is the whole match, group 1 the byte or character before the key (empty at the start
  // of the text) and group 2 the key itself.
  re2::StringPiece groups[3];
  const re2::StringPiece input(text.data(), text.size());
  // The whole text stays the context of each search, so ^ matches at its very start and not at
  // pos. A key right behind another one therefore needs a separator after the first: in "AIza", 35
  // times B and then "sk-0123456789abcdefgh", the tail stays.
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 3)) {
    // The groups point into the text, so the difference of the pointers is the key's offset. The
    // separator in group 1 lies before it and is copied with the text in between.
    const size_t start = static_cast<size_t>(groups[2].data() - text.data());
    out.append(text.substr(pos, start - pos));
    out.append("[REDACTED]");
    pos = start + groups[2].size();
  }
  // A match ends past 0, so pos is still 0 only when nothing was found.
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

// Every step of the rule on every text, in the rule's order.
std::string EveryStep(std::string_view text) {
  // Written out a second time so that a marker lost or moved in the rule can show up as a
  // difference. Order counts, because each step works on what the steps before it left.
  static constexpr std::array<std::string_view, 20> kMarkers = {"authorization",
                                                                "cookie",
                                                                "set-cookie",
                                                                "x-goog-api-key",
                                                                "x-canvas-upstream-headers",
                                                                "api_key",
                                                                "api-key",
                                                                "apikey",
                                                                "access_key",
                                                                "access-key",
                                                                "secret_key",
                                                                "secret-key",
                                                                "password",
                                                                "token=",
                                                                "bearer",
                                                                "access_token",
                                                                "refresh_token",
                                                                "client_secret",
                                                                "x-api-key",
                                                                "\"token\""};
  std::string s(text);
  // No search for the marker comes first, unlike in RedactSecrets, which looks in a lower-case
  // copy and skips markers it does not find there.
  for (std::string_view marker : kMarkers) s = RedactMarker(s, marker);
  return RedactURLs(RedactKeyShapes(s));
}

// Texts made of pieces that come near every rule: parts of keys, markers in
// either case, separators, quotes, escapes, addresses, non-ASCII text.
std::vector<std::string> NearMisses(size_t count, std::vector<std::string_view> pieces) {
  // The fixed seed draws the same texts on each run with the same library, so a failure can be
  // repeated.
  std::mt19937 rng(20261231);
  // Both bounds are included: a text has 0 to 40 pieces, so empty texts occur. The list of pieces
  // must not be empty, or size() - 1 would wrap around.
  std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), length(0, 40);
  std::vector<std::string> out;
  for (size_t i = 0; i < count; ++i) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += pieces[piece(rng)];
    out.push_back(std::move(text));
  }
  return out;
}

TEST(SecretRedactionTest, KeyShapesAreFoundAsThePatternFindsThem) {
  // Each shape is tried at its limit. After "sk-", 16 key characters are enough and 15 are not;
  // "xsk-" and "task-" fail because a key character stands before the "s". A dot parts two keys,
  // while two written together form one long run and give one "[REDACTED]". "AIza" takes exactly
  // 35 characters, so of 40 the last five stay. Each of the three parts of an "eyJ" token needs at
  // least one character.
  const std::vector<std::string> fixed = {
      "",
      "sk-0123456789abcdef",
      "sk-0123456789abcde",
      "xsk-0123456789abcdef",
      "task-0123456789abcdef0123",
      "key=sk_0123456789abcdefXYZ tail",
      "sk-0123456789abcdef.sk-0123456789abcdef",
      "sk-0123456789abcdefsk-0123456789abcdef",
      "AIza" + std::string(35, 'B'),
      "AIza" + std::string(34, 'B'),
      "AIza" + std::string(40, 'B') + " sk-0123456789abcdefgh",
      "AIza" + std::string(35, 'B') + "sk-0123456789abcdefgh",
      "eyJa.b.c",
      "eyJ.b.c",
      "eyJa..c",
      "eyJa.b.",
      "Bearer eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl, next",
      "é sk-0123456789abcdef 中eyJa.b.c",
  };
  for (const std::string& text : fixed) {
    EXPECT_EQ(RedactKeyShapes(text), KeyShapesByPattern(text)) << text;
  }
  // The long pieces have 10 and 8 characters: one alone after "sk-" is too short for a key, both
  // together make 18 and are enough.
  for (const std::string& text :
       NearMisses(20000, {"s",    "k", "sk",  "-", "_", "sk-", "sk_",        "A",
                          "AIza", "e", "eyJ", "y", "J", ".",   "0123456789", "abcdefgh",
                          "ZZ",   " ", "\"",  ":", "é", "中"})) {
    // Stops at the first difference, where the loop above reports each fixed text that fails.
    ASSERT_EQ(RedactKeyShapes(text), KeyShapesByPattern(text)) << text;
  }
}

// Has a written-out result instead of the pattern's, because RE2 reads text as UTF-8 and a byte
// that is not valid there matches no character class, not even a negated one.
TEST(SecretRedactionTest, AByteOutsideUtf8StillSetsAKeyApart) {
  EXPECT_EQ(RedactKeyShapes("\xff"
                            "sk-0123456789abcdef"),
            "\xff[REDACTED]");
}

TEST(SecretRedactionTest, TheWholeRuleIsEveryStepInTurn) {
  // The pieces aim at the branches of the marker step: names in mixed case, "max_tokens" beside
  // the quoted "token", quotes and backslashes for escaped JSON, and a ready "[REDACTED]" for
  // values that look hidden already. The address with "?token=x" is touched by a marker step
  // before the address step sees it.
  for (const std::string& text : NearMisses(20000, {"Authorization",
                                                    "authorization: ",
                                                    "AUTHORIZATION",
                                                    "Cookie",
                                                    "cookie=",
                                                    "Set-Cookie: ",
                                                    "x-api-key",
                                                    "X-Api-Key: ",
                                                    "api_key",
                                                    "API-KEY",
                                                    "apikey=",
                                                    "password",
                                                    "Password: ",
                                                    "token=",
                                                    "TOKEN=",
                                                    "\"token\"",
                                                    "\"token\": ",
                                                    "max_tokens",
                                                    "bearer ",
                                                    "Bearer ",
                                                    "access_token",
                                                    "refresh_token=",
                                                    "client_secret",
                                                    "secret_key",
                                                    "\"",
                                                    "'",
                                                    "\\\"",
                                                    "\\",
                                                    ":",
                                                    "=",
                                                    " ",
                                                    ",",
                                                    "\n",
                                                    "\r\n",
                                                    "value",
                                                    "12345",
                                                    "sk-0123456789abcdef",
                                                    "AIza",
                                                    "eyJa.b.c",
                                                    "http://user:pw@host.example/p?q=1#f",
                                                    "https://h.example/a?token=x",
                                                    "http",
                                                    "é",
                                                    "中",
                                                    "[REDACTED]",
                                                    "}",
                                                    "]",
                                                    "<",
                                                    ">"})) {
    ASSERT_EQ(RedactSecrets(text), EveryStep(text)) << text;
  }
}

}  // namespace
}  // namespace zolvex
