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
// connection without a word. The media routes answer by default too: the
// discovery of "managed-media-v1", an accepted upload abort, and a
// confirmed upload whose address lies on the fake.
//
// FakeStorageHost is the object storage beside it, on a port of its own:
// PUTs are stored by path (checking the headers it requires), each path
// can be given failures in turn (a status with an XML error body and a
// request id, a redirect, a stall, a dropped connection), and GETs of
// stored objects answer with a strong ETag, honouring Range with If-Range,
// optionally cut after some bytes or stalled after some bytes.
//
// Threads: scripts and reads may be called from any thread while requests
// run; the destructor releases stalled answers and then stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/testing/fake_http_server.h"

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
  // A hand-off to another address (the content routes answer so).
  static ManagedAnswer Redirect(int status, std::string location);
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

struct StorageAnswer {
  int status = 200;
  HeaderList headers;
  std::string body;
  bool stall = false;                  // no answer until ReleaseStalls or the end of the fake
  bool drop = false;                   // the connection closes without an answer
  std::chrono::milliseconds delay{0};  // waited out before answering

  // A storage error: XML body with Code and RequestId.
  static StorageAnswer Error(int status, std::string code, std::string request_id = "");
  static StorageAnswer Redirect(int status, std::string location);
  static StorageAnswer Stalled();
  static StorageAnswer Dropped();
};

class FakeStorageHost {
 public:
  FakeStorageHost();
  ~FakeStorageHost();
  FakeStorageHost(const FakeStorageHost&) = delete;
  FakeStorageHost& operator=(const FakeStorageHost&) = delete;

  // "http://127.0.0.1:port" + path.
  std::string URL(std::string_view path) const;
  FakeHttpServer& Server() { return server_; }

  // A PUT without this header value answers 400 "MissingHeader".
  void RequireHeader(std::string name, std::string value);
  // The answers of PUTs to a path, in turn; once used up, PUTs succeed.
  void ScriptPut(std::string path, std::vector<StorageAnswer> answers);
  // Every PUT waits this long before answering (to let transfers overlap).
  void SetPutDelay(std::chrono::milliseconds delay);
  // The body of the last successful PUT of a path; "" when none.
  std::string Stored(const std::string& path) const;
  // The most PUTs that were open at once.
  int MaxOpenPuts() const;
  int PutCount(const std::string& path) const;

  // An object for GET. The first `cut_first` GETs of it end after
  // `cut_after` bytes of their body; `stall_after` sends that many bytes and
  // then waits until released.
  struct Object {
    std::string bytes;
    std::string content_type = "application/octet-stream";
    std::optional<size_t> cut_after;
    int cut_first = 0;
    std::optional<size_t> stall_after;
  };
  void PutObject(std::string path, Object object);

  void ReleaseStalls();

 private:
  FakeResponse Answer(const FakeRequest& request);
  FakeResponse AnswerGet(const FakeRequest& request);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  HeaderList required_;
  std::map<std::string, std::vector<StorageAnswer>> puts_;
  std::map<std::string, std::string> stored_;
  std::map<std::string, int> put_counts_;
  std::map<std::string, Object> objects_;
  std::chrono::milliseconds put_delay_{0};
  int open_puts_ = 0;
  int max_open_puts_ = 0;
  FakeHttpServer server_;
};

}  // namespace zolvex::testing
