// An AI provider on loopback for whole-program crash tests, speaking the
// OpenAI-style routes the program's built-in adapters use: images (the
// models route announces that a repeated Idempotency-Key is answered with
// the first result), streamed chat texts, and video jobs polled to
// completion with their MP4 content. Each create is counted against the
// prompt its body names, and each image create also under its key, so a
// test can tell a request sent twice from one resent under its key.
//
// Handlers run on the server's connection threads; the counts may be read
// from any thread.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "testing/fake_http_server.h"

namespace zolvex::testing {

// A 1x1 PNG.
inline constexpr char kLoopbackPng[] =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

inline std::string SseTextDelta(const std::string& text) {
  boost::json::object chunk{
      {"choices", boost::json::array{boost::json::object{
                      {"index", 0}, {"delta", boost::json::object{{"content", text}}}}}}};
  return "data: " + boost::json::serialize(chunk) + "\n\n";
}

class LoopbackMediaProvider {
 public:
  // Serves on `server` (which must outlive this) with `video` as every
  // job's content.
  LoopbackMediaProvider(FakeHttpServer& server, std::string video) : video_(std::move(video)) {
    server.Handle("/v1/models", [](const FakeRequest&) {
      FakeResponse r = FakeResponse::Text(200, R"({"data":[]})");
      r.headers = {{"X-Image-Submission-Protocol", "idempotency-key-v1"}};
      return r;
    });
    server.Handle("/v1/images/generations", [this](const FakeRequest& r) {
      Count(r);
      return FakeResponse::Text(
          200, std::string(R"({"data":[{"b64_json":")") + kLoopbackPng + R"("}]})");
    });
    server.Handle("/v1/chat/completions", [this](const FakeRequest& r) {
      Count(r);
      FakeResponse out;
      out.headers = {{"Content-Type", "text/event-stream"}};
      out.chunked = true;
      out.stream = [](ResponseWriter& w) {
        if (w.Write(SseTextDelta("夜雨。"))) w.Write("data: [DONE]\n\n");
      };
      return out;
    });
    server.Handle("/v1/videos", [this](const FakeRequest& r) {
      const int n = Count(r);
      return FakeResponse::Text(200,
                                R"({"id":"job-)" + std::to_string(n) + R"(","status":"queued"})");
    });
    server.SetDefault([this](const FakeRequest& r) {
      if (r.path.starts_with("/v1/videos/job-")) {
        if (r.path.ends_with("/content")) {
          FakeResponse out = FakeResponse::Text(200, video_);
          out.headers = {{"Content-Type", "video/mp4"}};
          return out;
        }
        const std::string id = r.path.substr(std::string("/v1/videos/").size());
        return FakeResponse::Text(200, R"({"id":")" + id + R"(","status":"completed"})");
      }
      return FakeResponse::Text(404, "{}");
    });
  }

  // Counts creates whose body names `prompt`; call before the program runs.
  void Expect(const std::string& prompt) {
    std::lock_guard lock(mu_);
    creates_[prompt] = 0;
  }
  // Creates that named `prompt`, every resend included.
  int Creates(const std::string& prompt) {
    std::lock_guard lock(mu_);
    auto it = creates_.find(prompt);
    return it == creates_.end() ? 0 : it->second;
  }
  // The distinct Idempotency-Keys of image creates that named `prompt`.
  size_t ImageKeys(const std::string& prompt) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(prompt);
    return it == keys_.end() ? 0 : it->second.size();
  }
  // Creates that named no expected prompt.
  int Unmatched() {
    std::lock_guard lock(mu_);
    return unmatched_;
  }

 private:
  int Count(const FakeRequest& r) {
    std::lock_guard lock(mu_);
    bool found = false;
    for (auto& [prompt, n] : creates_) {
      if (r.body.find(prompt) == std::string::npos) continue;
      ++n;
      if (r.path == "/v1/images/generations") keys_[prompt].insert(r.Header("Idempotency-Key"));
      found = true;
      break;
    }
    if (!found) ++unmatched_;
    return ++total_;
  }

  std::mutex mu_;
  std::map<std::string, int> creates_;
  std::map<std::string, std::set<std::string>> keys_;
  int unmatched_ = 0;
  int total_ = 0;
  std::string video_;
};

}  // namespace zolvex::testing
