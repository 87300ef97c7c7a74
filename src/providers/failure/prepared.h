// One failure text read once for all the rules of a classification. About
// forty rules look at the same body, its provider fields and its message;
// each used to trim, copy, lower-case, sanitise and search them again. Here
// the body is trimmed and folded once, and the facts of each code the
// rules meet are worked out on first use and kept for the rest of the
// classification. What the rules derive from a reply's fields is kept the
// same way, one level up (prepared_fields.h).
//
// A classification builds these on its own stack and drops them when it
// returns; they are never shared between threads. Internal to the failure
// package.
#pragma once

#include <cstddef>
#include <forward_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "providers/failure/patterns.h"
#include "providers/failure/provider_codes.h"

namespace zolvex::failure {

// The facts of every code one classification meets: a body's code, type
// and status are asked about at each level of its object and by several
// rules, and are usually the same few strings. A provider's replies keep
// coming with the same codes too, so the facts of short codes are shared
// with the thread's later classifications (see prepared.cc).
class CodeBook {
 public:
  CodeBook() = default;
  CodeBook(const CodeBook&) = delete;
  CodeBook& operator=(const CodeBook&) = delete;

  // Stays valid as long as the book.
  const CodeFacts& Of(std::string_view code);

  using Entry = std::pair<std::string, CodeFacts>;

 private:
  // A classification meets a few codes; more than these go in a list.
  static constexpr size_t kInline = 8;
  std::shared_ptr<const Entry> inline_[kInline];
  size_t used_ = 0;
  std::forward_list<std::shared_ptr<const Entry>> more_;
};

// A failure text trimmed and folded once.
class PreparedText {
 public:
  // `raw` must outlive this.
  explicit PreparedText(std::string_view raw);
  PreparedText(const PreparedText&) = delete;
  PreparedText& operator=(const PreparedText&) = delete;

  std::string_view raw() const { return raw_; }
  std::string_view text() const { return text_; }  // Trim(raw)
  const FoldedText& folded() const { return folded_; }
  // The gateway's "(request id: …)" suffix at the end of the text: the
  // pattern's groups, or null when there is none. Searched for once.
  const Groups* gateway_suffix() const;

 private:
  std::string_view raw_;
  std::string_view text_;
  FoldedText folded_;
  mutable std::optional<Groups> gateway_suffix_;
  mutable bool gateway_searched_ = false;
};

}  // namespace zolvex::failure
