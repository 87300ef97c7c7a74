/*
 * Builds errors as immutable shared nodes and reads them back. Each factory ends in Make, which
 * fills a node and hands it on as const, so copies of an Error share one node and compare equal by
 * its address. Identity, errno and detail lookups run through Walk, while Text recurses by each
 * node's own mode.
 */
#include "base/kernel/error.h"

#include <cerrno>
#include <cstring>

namespace zolvex {

struct Error::Node {
  std::string message;
  TextMode mode = TextMode::kMessage;
  std::vector<Error> causes;
  int err = 0;
  // Type-erased, so detail_type must name exactly the type stored here: the typed getters cast the
  // pointer back on that match alone.
  std::shared_ptr<const void> detail;
  std::type_index detail_type = std::type_index(typeid(void));
};

Error Error::Make(std::string message, TextMode mode, std::vector<Error> causes, int err,
                  std::shared_ptr<const void> detail, std::type_index detail_type) {
  auto node = std::make_shared<Node>();
  node->message = std::move(message);
  node->mode = mode;
  node->causes = std::move(causes);
  node->err = err;
  node->detail = std::move(detail);
  node->detail_type = detail_type;
  return Error(std::move(node));
}

Error Error::New(std::string message) {
  return Make(std::move(message), TextMode::kMessage, {}, 0, nullptr, typeid(void));
}

Error Error::Wrap(std::string context, Error cause) {
  return Make(std::move(context), TextMode::kContext, {std::move(cause)}, 0, nullptr, typeid(void));
}

Error Error::Join(std::vector<Error> errors) {
  return Make({}, TextMode::kJoined, std::move(errors), 0, nullptr, typeid(void));
}

Error Error::FromErrno(int err, std::string context) {
  char buf[256];
  // The returned pointer is used rather than buf, because this form of strerror_r may return a
  // fixed string and leave buf untouched.
  const char* text = strerror_r(err, buf, sizeof buf);
  std::string message = context.empty() ? std::string(text) : context + ": " + text;
  return Make(std::move(message), TextMode::kMessage, {}, err, nullptr, typeid(void));
}

// The empty message makes Text show only the first cause, so `identity` is reached by Walk but not
// printed. With two causes, Cause() returns nullptr.
Error Error::WithIdentity(Error shown, Error identity) {
  return Make({}, TextMode::kContext, {std::move(shown), std::move(identity)}, 0, nullptr,
              typeid(void));
}

Error Error::Errno(std::string context) { return FromErrno(errno, std::move(context)); }

std::string Error::Text() const {
  const Node& n = *node_;
  switch (n.mode) {
    case TextMode::kMessage:
      return n.message;
    case TextMode::kContext: {
      // WithDetail can ask for kContext without giving a cause; the message then stands alone.
      if (n.causes.empty()) return n.message;
      std::string cause = n.causes.front().Text();
      if (n.message.empty()) return cause;
      return n.message + ": " + cause;
    }
    case TextMode::kJoined: {
      std::string out;
      for (const Error& c : n.causes) {
        if (!out.empty()) out += '\n';
        out += c.Text();
      }
      return out;
    }
  }
  return n.message;
}

const std::string& Error::Message() const { return node_->message; }

const Error* Error::Cause() const {
  if (node_->mode == TextMode::kJoined || node_->causes.size() != 1) return nullptr;
  return &node_->causes.front();
}

const std::vector<Error>& Error::Causes() const { return node_->causes; }

int Error::OwnErrno() const { return node_->err; }

// The explicit stack keeps long chains from using up the call stack. Causes are pushed in reverse
// so that the first is popped first: a join of a and b, where b wraps c, is visited as join, a, b,
// c.
bool Error::Walk(const std::function<bool(const Error&)>& fn) const {
  std::vector<const Error*> stack{this};
  while (!stack.empty()) {
    const Error* e = stack.back();
    stack.pop_back();
    if (fn(*e)) return true;
    const auto& causes = e->node_->causes;
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

bool Error::Is(const Error& target) const {
  return Walk([&](const Error& e) { return e.node_ == target.node_; });
}

int Error::FindErrno() const {
  int found = 0;
  Walk([&](const Error& e) {
    // Overwritten at each link, yet a walk that finds nothing ends on a link whose err is 0, so 0
    // is returned.
    found = e.node_->err;
    return found != 0;
  });
  return found;
}

// Unlike FindErrno, this looks past a first, different errno. Passing 0 matches a link that
// carries none.
bool Error::HasErrno(int err) const {
  return Walk([&](const Error& e) { return e.node_->err == err; });
}

std::type_index Error::OwnDetailType() const {
  return node_->detail ? node_->detail_type : std::type_index(typeid(void));
}

const void* Error::OwnDetailImpl(std::type_index type) const {
  return node_->detail && node_->detail_type == type ? node_->detail.get() : nullptr;
}

const void* Error::FindDetail(std::type_index type) const {
  const void* found = nullptr;
  Walk([&](const Error& e) {
    if (e.node_->detail && e.node_->detail_type == type) {
      found = e.node_->detail.get();
      return true;
    }
    return false;
  });
  return found;
}

}  // namespace zolvex
