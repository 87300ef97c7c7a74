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

#include "base/testing/fake_http_server.h"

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

// Answers the models route as a provider that returns the first result
// for a repeated Idempotency-Key, so the program freezes each image
// request and may send it again under its key.
inline void AnnounceImageReplay(FakeHttpServer& server) {
  server.Handle("/v1/models", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::Text(200, R"({"data":[]})");
    r.headers = {{"X-Image-Submission-Protocol", "idempotency-key-v1"}};
    return r;
  });
}

// An image create's answer: one 1x1 PNG, and what usage it reports.
inline FakeResponse ImageCreated(const std::string& usage = "") {
  return FakeResponse::Text(200, std::string(R"({"data":[{"b64_json":")") + kLoopbackPng + "\"}]" +
                                     (usage.empty() ? "" : ",\"usage\":" + usage) + "}");
}

// One of the three kinds of canvas task the provider serves.
struct MediaKind {
  std::string type;   // the task type
  std::string mode;   // the input's mode
  std::string node;   // the canvas node type
  std::string model;  // a model the built-in adapters send to these routes
};
inline const MediaKind kMediaKinds[] = {{"zadavu_image", "image", "image", "gpt-image-1"},
                                        {"zadavu_text", "text", "text", "gpt-4o-mini"},
                                        {"zadavu_video", "video", "video", "sora-2"}};

// A task request for `node` of canvas c1 against the OpenAI-style channel
// at `base`, under the page's operation id `op`.
inline std::string MediaTaskBody(const MediaKind& kind, const std::string& base,
                                 const std::string& key, const std::string& prompt,
                                 const std::string& node, const std::string& op) {
  namespace bj = boost::json;
  bj::object config{
      {"baseUrl", base}, {"apiKey", key}, {"apiFormat", "openai"}, {"model", kind.model}};
  bj::object input{
      {"mode", kind.mode},
      {"prompt", prompt},
      {"config", config},
      {"metadata", bj::object{{"clientOperationId", op}, {"nodeId", node}, {"source", "zadavu"}}}};
  return bj::serialize(bj::object{{"projectId", "c1"},
                                  {"type", kind.type},
                                  {"prompt", prompt},
                                  {"model", kind.model},
                                  {"input", input}});
}

// The nodes JSON array of a canvas with `count` nodes "n0", "n1", …, whose
// kinds follow kMediaKinds in turn.
inline std::string MixedKindNodes(int count) {
  std::string nodes = "[";
  for (int i = 0; i < count; ++i) {
    nodes += std::string(i ? "," : "") + R"({"id":"n)" + std::to_string(i) + R"(","type":")" +
             kMediaKinds[i % 3].node + R"("})";
  }
  return nodes + "]";
}

class LoopbackMediaProvider {
 public:
  // Serves on `server` (which must outlive this) with `video` as every
  // job's content.
  LoopbackMediaProvider(FakeHttpServer& server, std::string video) : video_(std::move(video)) {
    AnnounceImageReplay(server);
    server.Handle("/v1/images/generations", [this](const FakeRequest& r) {
      Count(r);
      return ImageCreated();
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
