/*
 * Implements contexts as a chain of shared states in which a child keeps its parent alive.
 * Cancellation moves down the chain through stop callbacks, which copy the parent's cause before
 * stopping the child. Deadlines are settled when a child is made and compared with the monotonic
 * clock on each query, so their passing stops no token. Value lookups walk up the same chain.
 */
#include "base/kernel/context.h"

#include <thread>

namespace zolvex {

namespace {

// Cancels the child it belongs to when the parent is cancelled. It holds the
// child by a plain pointer: the link is the first member the child's state
// destroys, and a stop callback's destructor waits for a run in progress on
// another thread, so the child is whole whenever this runs; the child keeps
// its parent alive.
struct ParentLink {
  Context::State* child;
  void operator()() const noexcept;
};

}  // namespace

struct Context::State {
  std::stop_source source;
  // Set before the state is handed out and not changed afterwards, so it is read without the
  // mutex.
  std::optional<MonoTime> deadline;
  std::shared_ptr<State> parent;
  // Guards `cause`; the stop source does its own synchronising.
  mutable std::mutex mu;
  std::optional<Error> cause;
  std::optional<std::type_index> value_type;
  std::shared_ptr<const void> value;
  // Last, so it is gone before anything it touches.
  std::optional<std::stop_callback<ParentLink>> parent_link;
};

// The cause is copied before the stop is requested, because the request runs the links of the
// child's own children, which read it from here. The two mutexes are taken one after the other,
// never together.
void ParentLink::operator()() const noexcept {
  std::optional<Error> cause;
  {
    std::lock_guard lock(child->parent->mu);
    cause = child->parent->cause;
  }
  {
    std::lock_guard lock(child->mu);
    if (!child->cause) child->cause = std::move(cause);
  }
  // Called with no lock held: the next level's links lock this child's mutex as their parent's.
  child->source.request_stop();
}

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    // Without a stop state stop_possible() is false, so Cancel on the shared root does nothing and
    // its children get no link.
    s->source = std::stop_source(std::nostopstate);
    return s;
  }();
  return Context(root);
}

static std::shared_ptr<Context::State> NewChild(const std::shared_ptr<Context::State>& parent,
                                                std::optional<Context::MonoTime> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  // The earlier deadline wins: under a parent with 1 ms left, a child asking for an hour gets the
  // parent's deadline.
  if (parent->deadline && (!child->deadline || *parent->deadline < *child->deadline)) {
    child->deadline = parent->deadline;
  }
  if (parent->source.stop_possible()) {
    // Comes after `parent` is set, because a parent that is already stopped runs the link right
    // here, and the link reads child->parent. Such a child starts out cancelled.
    child->parent_link.emplace(parent->source.get_token(), ParentLink{child.get()});
  }
  return child;
}

Context Context::WithCancel() const { return Context(NewChild(state_, std::nullopt)); }

Context Context::WithDeadline(MonoTime deadline) const {
  return Context(NewChild(state_, deadline));
}

Context Context::WithTimeout(std::chrono::nanoseconds timeout) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout);
}

Context Context::WithoutCancel() const {
  // Linked for value lookups only: no stop callback, no inherited deadline.
  auto child = std::make_shared<State>();
  child->parent = state_;
  return Context(child);
}

void Context::Cancel() const {
  if (!state_->source.stop_possible()) return;
  state_->source.request_stop();
}

void Context::Cancel(Error cause) const {
  if (!state_->source.stop_possible()) return;
  {
    std::lock_guard lock(state_->mu);
    // A cause that arrives after the stop was requested is dropped. Storing it before the request
    // below lets the children's links find it.
    if (!state_->cause && !state_->source.stop_requested()) state_->cause = std::move(cause);
  }
  // The lock is released by now; the children's links take this same mutex while the request runs.
  state_->source.request_stop();
}

bool Context::Done() const {
  if (state_->source.stop_requested()) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

Status Context::Err() const {
  // Cancellation is tested first, so a context that is both cancelled and past its deadline
  // reports the cancellation.
  if (state_->source.stop_requested()) {
    std::lock_guard lock(state_->mu);
    if (state_->cause) return Fail(Error::WithIdentity(*state_->cause, kErrCanceled));
    return Fail(kErrCanceled);
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Fail(kErrDeadlineExceeded);
  }
  return Ok();
}

std::optional<Context::MonoTime> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - std::chrono::steady_clock::now();
  if (left < std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::stop_token Context::StopToken() const { return state_->source.get_token(); }

Context Context::WithValueImpl(std::type_index type, std::shared_ptr<const void> value) const {
  // The link may already run inside NewChild, before the value is stored; it touches only the
  // cause and the stop source.
  auto child = NewChild(state_, std::nullopt);
  child->value_type = type;
  child->value = std::move(value);
  return Context(child);
}

const void* Context::ValueImpl(std::type_index type) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Starting at this state makes the nearest value win. The state owns the value, so the pointer
    // lasts only as long as a context that holds this part of the chain.
    if (s->value_type == type) return s->value.get();
  }
  return nullptr;
}

std::optional<Context::MonoTime> Context::EarliestOf(std::optional<MonoTime> other) const {
  // A missing deadline means no limit, so nullopt comes back only when both are missing.
  if (!state_->deadline) return other;
  if (!other) return state_->deadline;
  return std::min(*state_->deadline, *other);
}

}  // namespace zolvex
