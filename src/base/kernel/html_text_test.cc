#include "base/kernel/html_text.h"

#include <gtest/gtest.h>

namespace zolvex {
namespace {

TEST(UnescapeHtmlTest, DecodesReferencesAsHtmlTextDoes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"&amp;&lt;&gt;&quot;&#39;&apos;", "&<>\"''"},
      {"no references", "no references"},
      {"&AElig;&zwnj;", "Æ\u200C"},  // the ends of the name list
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&notit;", "¬it;"},  // the longest name HTML accepts without ";"
      {"&ampfoo bar", "&foo bar"},
      {"&copy2026", "©2026"},
      {"&hellip &mdash", "&hellip &mdash"},  // these need their ";"
      {"&#x1F600;&#X41&#65x", "😀AAx"},
      {"&#;&#x;&#xZ;&#a", "&#;&#x;&#xZ;&#a"},  // no digits: not a reference
      {"&#128;&#x99;", "€™"},                  // windows-1252 for 0x80-0x9F
      {"&#x81;", "\u0081"},                    // where that code page has none
      {"&#0;&#xD800;&#x110000;", "\uFFFD\uFFFD\uFFFD"},
      {"&#99999999999999999999999;", "\uFFFD"},  // no wrap into a valid value
      {"&#x0000041;", "A"},
      {"& amp; &&amp; &", "& amp; && &"},
      {"&;&#", "&;&#"},
      {"\xff&amp;\xfe", "\xff&\xfe"},  // invalid bytes pass through
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeHtml(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace zolvex
