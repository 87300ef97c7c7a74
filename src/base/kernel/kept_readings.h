// The answers of a pure reading of a stored text (a task's input, result or
// failure diagnostics), kept for the texts read lately.
//
// A task list is polled: it presents mostly the same rows every time, and
// what it reads of each row's stored texts takes a parse of the whole text.
// The answer for a text that is the same byte for byte is the answer
// already made, so it is looked up by the whole text.
//
// Not thread-safe: each thread keeps its own (`thread_local`), so no lock
// is taken.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace zolvex {

// Two generations of at most kPerGeneration texts each. A text found in the
// older generation moves to the newer one; when the newer one is full it
// becomes the older one and the older one's texts are dropped. So every
// text of a working set of up to kPerGeneration texts stays kept, and at
// most twice that many are held. Texts over kMaxKeptBytes are never kept.
template <class T>
class KeptReadings {
 public:
  static constexpr size_t kPerGeneration = 128;
  static constexpr size_t kMaxKeptBytes = 4096;

  // The answer kept for `text`, or nullptr. The pointer is good until the
  // next call.
  T* Find(std::string_view text) {
    if (text.size() > kMaxKeptBytes) return nullptr;
    if (auto it = newer_.find(text); it != newer_.end()) return &it->second;
    auto it = older_.find(text);
    if (it == older_.end()) return nullptr;
    auto node = older_.extract(it);
    MakeRoom();
    return &newer_.insert(std::move(node)).position->second;
  }

  // The answer kept for `text`, or else `read(text)`'s, kept for it.
  template <class Read>
  T FindOrRead(std::string_view text, Read&& read) {
    if (const T* known = Find(text)) return *known;
    T answer = read(text);
    Keep(text, answer);
    return answer;
  }

  // Keeps `answer` for `text`, in place of any answer kept for it.
  void Keep(std::string_view text, T answer) {
    if (text.size() > kMaxKeptBytes) return;
    if (auto it = newer_.find(text); it != newer_.end()) {
      it->second = std::move(answer);
      return;
    }
    older_.erase(std::string(text));
    MakeRoom();
    newer_.emplace(std::string(text), std::move(answer));
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

  void MakeRoom() {
    if (newer_.size() < kPerGeneration) return;
    older_ = std::move(newer_);
    newer_ = Map();
  }

  Map newer_;
  Map older_;
};

}  // namespace zolvex
