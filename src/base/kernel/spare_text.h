// A string buffer kept from one call to the next, for a text of megabytes
// that the same code builds again on every call (a canvas's writing, a
// stored record). Such a buffer, freed, goes back to the kernel and the
// next call faults every page of a fresh one in again; a kept buffer's
// pages stay mapped.
//
// One buffer is kept per SpareText, not one per thread: a caller that finds
// it taken (by another thread, or by a nested call) works in a fresh string,
// and of two buffers handed back only the first is kept. A buffer is kept
// only when it is not more than twice the text it last held, so what stays
// kept follows the size of the latest texts: after a one-off large text the
// next smaller one lets its buffer go. Buffers under `min_kept` bytes are
// not kept at all (the heap serves them without faults).
//
// Take returns an empty string: nothing of an earlier text can be read
// through it.
//
// Threading contract: any thread may call any operation.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace zolvex {

class SpareText {
 public:
  static constexpr size_t kDefaultMinKept = size_t{64} << 10;
  // A text grown by appends sits in up to twice its size.
  static constexpr size_t kMaxRoom = 2;

  explicit SpareText(size_t min_kept = kDefaultMinKept) : min_kept_(min_kept) {}
  SpareText(const SpareText&) = delete;
  SpareText& operator=(const SpareText&) = delete;

  // An empty string, holding the kept buffer when there is one.
  std::string Take() {
    std::string out;
    std::lock_guard lock(mu_);
    out.swap(kept_);
    return out;
  }

  // Hands a buffer back; its text is the one it last held (so its size
  // measures the buffer against it).
  void Give(std::string text) {
    const size_t capacity = text.capacity();
    if (capacity < min_kept_ || capacity / kMaxRoom > text.size()) return;
    text.clear();
    std::lock_guard lock(mu_);
    if (kept_.capacity() < min_kept_) kept_.swap(text);
  }

  // The kept buffer's capacity (0 when none is kept or it is taken).
  size_t KeptCapacity() const {
    std::lock_guard lock(mu_);
    return kept_.capacity() < min_kept_ ? 0 : kept_.capacity();
  }

  // A buffer taken for one scope and handed back at its end, whatever way
  // the scope is left.
  class Lease {
   public:
    explicit Lease(SpareText& spare) : spare_(spare), text_(spare.Take()) {}
    ~Lease() { spare_.Give(std::move(text_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::string& text() { return text_; }

   private:
    SpareText& spare_;
    std::string text_;
  };

 private:
  const size_t min_kept_;
  mutable std::mutex mu_;
  std::string kept_;
};

}  // namespace zolvex
