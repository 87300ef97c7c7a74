// FakeManagedService stands in for the managed cloud service in tests: a
// FakeHttpServer on 127.0.0.1 whose routes answer from a script. Each route
// (method and path, "POST /api/oauth/device/code") takes answers in turn;
// the last one stays for every later request. A route without a script
// answers its default: a valid device code for this origin, a pending
// token poll, an accepted acknowledgement and cancel, a connection view,
// an accepted revocation, a model list of two models, a top-up
// configuration, a checkout on the preview payment page and a pending
// reconciliation; anything else 404. Answers may wait before
// answering, stall until the fake is released or stopped, or drop the
// connection without a word.
//
// Threads: scripts and reads may be called from any thread while requests
// run; the destructor releases stalled answers and then stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http_server.h"

namespace zolvex::testing {

struct ManagedAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Waited out before answering.
  std::chrono::milliseconds delay{0};
  // No answer until ReleaseStalls or the end of the fake.
  bool stall = false;
  // The connection closes without an answer.
  bool drop = false;

  static ManagedAnswer Json(int status, std::string body);
  // An answer without a body.
  static ManagedAnswer Bare(int status, HeaderList headers = {});
  static ManagedAnswer Stalled();
  static ManagedAnswer Dropped();
};

class FakeManagedService {
 public:
  FakeManagedService();
  ~FakeManagedService();
  FakeManagedService(const FakeManagedService&) = delete;
  FakeManagedService& operator=(const FakeManagedService&) = delete;

  // "http://127.0.0.1:port": the test origin of the fake.
  std::string Origin() const;
  FakeHttpServer& Server() { return server_; }

  // The answers of a route ("METHOD /path"), in turn; the last one stays.
  void Script(std::string route, std::vector<ManagedAnswer> answers);
  // Every request of a route, in order of arrival.
  std::vector<FakeRequest> Requests(std::string_view route) const;
  void ReleaseStalls();

  // A token answer that passes every check for this origin.
  std::string TokenSuccessBody(std::string_view api_key = "sk-managed-test") const;

 private:
  FakeResponse Answer(const FakeRequest& request);
  ManagedAnswer DefaultAnswer(const std::string& route) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<ManagedAnswer>> scripts_;
  bool released_ = false;
  FakeHttpServer server_;
};

}  // namespace zolvex::testing
