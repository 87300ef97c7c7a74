// Error is the value every fallible call in Zolvex returns instead of
// throwing. It behaves like a chain of wrapped errors: each link has its own
// message, an optional cause (or a joined group of causes), an optional
// operating-system error number and an optional typed detail such as an
// AppError or a classified failure.
//
// Sentinel errors are ordinary Error values declared once (usually as
// `inline const Error kErrSomething = Error::New("...")`) and recognised by
// identity anywhere along a chain with Is(). Typed details are found with
// As<T>().
//
// Result<T> is std::expected<T, Error> marked [[nodiscard]]; Status is
// Result<void>.
//
// Error is an immutable value with shared links: copies are cheap and may be
// read from any thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace zolvex {

class Error {
 public:
  // How a link's text is made.
  enum class TextMode {
    kMessage,  // the message alone
    kContext,  // "message: cause" (the cause alone when message is empty)
    kJoined,   // the causes' texts joined by newlines
  };

  // A plain error with a fixed text.
  static Error New(std::string message);
  // context + ": " + cause text; cause stays reachable by Is/As.
  static Error Wrap(std::string context, Error cause);
  // All errors at once (shutdown steps, parallel work). Text is each cause's
  // text on its own line.
  static Error Join(std::vector<Error> errors);
  // An operating-system error. The text is "context: strerror(err)", or the
  // strerror text alone when context is empty.
  static Error FromErrno(int err, std::string context = {});
  // An error whose text is `shown`'s and whose chain also reaches
  // `identity`, so Is() finds either.
  static Error WithIdentity(Error shown, Error identity);
  // The same with errno read now.
  static Error Errno(std::string context = {});

  // A link carrying a typed detail. `message` is the link's own text; the
  // text mode decides whether the cause's text follows it.
  template <class T>
  static Error WithDetail(T detail, std::string message, TextMode mode = TextMode::kMessage,
                          const Error* cause = nullptr) {
    auto holder = std::make_shared<const T>(std::move(detail));
    return Make(std::move(message), mode, cause ? std::vector<Error>{*cause} : std::vector<Error>{},
                0, std::static_pointer_cast<const void>(holder), std::type_index(typeid(T)));
  }

  // The full text of the chain.
  std::string Text() const;
  // The link's own message, without its causes.
  const std::string& Message() const;
  // The single cause, or nullptr (a joined group has no single cause).
  const Error* Cause() const;
  // The causes of this link (one for a wrap, many for a join).
  const std::vector<Error>& Causes() const;
  // The operating-system error number of this link, or 0.
  int OwnErrno() const;

  // True when `target` (by identity) is this error or anything it wraps.
  bool Is(const Error& target) const;
  // The first errno found along the chain, or 0.
  int FindErrno() const;
  // True when any link carries the given errno.
  bool HasErrno(int err) const;

  // The first detail of type T along the chain (depth first, causes in
  // order), or nullptr.
  template <class T>
  const T* As() const {
    const void* found = FindDetail(std::type_index(typeid(T)));
    return static_cast<const T*>(found);
  }

  // This link's own detail when it is a T, else nullptr.
  template <class T>
  const T* OwnDetail() const {
    return static_cast<const T*>(OwnDetailImpl(std::type_index(typeid(T))));
  }

  // Calls fn on every link, depth first, until it returns true; returns
  // whether it did.
  bool Walk(const std::function<bool(const Error&)>& fn) const;

  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // The type of this link's own detail; typeid(void) when it has none.
  // Lets a log line name an error's kind without its text.
  std::type_index OwnDetailType() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static Error Make(std::string message, TextMode mode, std::vector<Error> causes, int err,
                    std::shared_ptr<const void> detail, std::type_index detail_type);
  const void* FindDetail(std::type_index type) const;
  const void* OwnDetailImpl(std::type_index type) const;

  std::shared_ptr<const Node> node_;
};

// A value or the Error that kept it from being made. Marked [[nodiscard]]:
// ignoring a Result ignores a failure, so the build refuses it; a caller
// that truly does not care says so with `(void)`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace zolvex

#define ZX_CONCAT_INNER(a, b) a##b
#define ZX_CONCAT(a, b) ZX_CONCAT_INNER(a, b)

// Returns the error of a Result from the enclosing function.
#define ZX_RETURN_IF_ERROR(expr)                                           \
  do {                                                                     \
    auto&& zx_status_ = (expr);                                            \
    if (!zx_status_) return ::zolvex::Fail(std::move(zx_status_).error()); \
  } while (0)

// `ZX_ASSIGN_OR_RETURN(auto x, Load());` binds the value or returns the error.
#define ZX_ASSIGN_OR_RETURN(lhs, expr) \
  ZX_ASSIGN_OR_RETURN_IMPL(ZX_CONCAT(zx_result_, __LINE__), lhs, expr)
#define ZX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)           \
  auto tmp = (expr);                                       \
  if (!tmp) return ::zolvex::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
