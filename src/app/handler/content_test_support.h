// The content routes over the real services of a workspace: a resource
// store, chunked uploads, playback copies and the canvas service on a real
// SQLite file, handed to the route tree as the composition root hands its
// own, served over loopback TCP. Shared by the route test files of this
// package.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/handler/canvas_document_routes.h"
#include "app/handler/handler_test_support.h"
#include "app/handler/resource_routes.h"
#include "app/handler/user_data_routes.h"
#include "base/kernel/json.h"
#include "base/platform/runtime_policy.h"
#include "base/testing/curl.h"
#include "library/asset/service_test_support.h"
#include "library/resource/deletion_service.h"
#include "media/playback/test_store_support.h"
#include "store/repository/core/test_store.h"
#include "store/repository/resources/resource_store.h"
#include "system/http/in_process.h"
#include "system/http/server.h"
#include "workbench/canvas/checks.h"
#include "workbench/canvas/service.h"

namespace zolvex::handler::test {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr char kUser[] = "ws-1";  // the owner of the test workspace

// The canvas document limit of the fixture's workspace: assigning stores it
// through the canvas service the routes read it from.
class DocumentLimit {
 public:
  // Takes the address of the service's canvas pointer, not its value, because the canvas service
  // is created only later in the fixture's set-up.
  explicit DocumentLimit(const canvas::Service* const* canvas) : canvas_(canvas) {}
  DocumentLimit& operator=(int64_t mb) {
    // The update runs inside the expectation: a canvas service that is not set yet, or a refused
    // limit, fails the test. The number is not kept here.
    EXPECT_TRUE(*canvas_ != nullptr && (*canvas_)->UpdateZadavuDocumentLimitMB(mb));
    return *this;
  }

 private:
  const canvas::Service* const* canvas_;
};

// The content services of the fixture: the real resource store, chunked
// uploads, playback copies and canvas service over the test workspace.
class ContentService final : public test::TestService {
 public:
  // The parameter hides the member of the same name, hence "this->". Only the address is stored,
  // so the clock must outlive the service.
  explicit ContentService(const Clock& clock) : TestService(clock) { this->clock = &clock; }
  // Binds to the inherited canvas pointer while that is still unset; it is read at each
  // assignment.
  DocumentLimit document_mb{&canvas};
};

// Builds the services bottom-up, since each one holds plain pointers to those made before it, then
// registers the routes and starts the server last. Tests reach the same router either over TCP
// with Curl or in process with Call.
class ContentRoutesTest : public repository::StoreTest {
 protected:
  void SetUp() override {
    // Must run first: the repository used by everything below comes from the base fixture.
    StoreTest::SetUp();
    // One mutex is shared by the quota, the asset lifecycle and the canvas host, so their storage
    // steps exclude each other as parts of one workspace.
    storage_lock_ = std::make_shared<std::mutex>();
    asset::FileQuotaOptions q;
    q.store = asset::RepositoryQuotaStore(repo_);
    // The quota's limits are fixed here and do not follow a policy that a test sets on the
    // service.
    q.policy = []() -> Result<asset::FileQuotaPolicy> {
      asset::FileQuotaPolicy p;
      p.resource_upload_mb = 64;
      p.generated_file_mb = 64;
      p.daily_upload_mb = 2048;
      p.stored_file_gb = 20;
      return p;
    };
    q.storage_lock = storage_lock_;
    q.clock = &clock_;
    q.log = [](const std::string&) {};
    asset::ServiceOptions o;
    o.repo = &repo_;
    o.blobs = asset::FileStore::New(dir_.path().string());
    o.quota = std::make_shared<asset::FileQuota>(std::move(q));
    o.lifecycle = std::make_shared<asset::TestLifecycle>(storage_lock_);
    o.local_storage = true;
    o.data_dir = dir_.path().string();
    o.clock = &clock_;
    store_ = std::make_unique<asset::Service>(std::move(o));
    chunks_ = std::make_unique<resource::ChunkedUploads>(store_.get(), [](const std::string&) {});
    service_ = std::make_unique<ContentService>(clock_);
    service_->repo = &repo_;
    service_->assets = store_.get();
    service_->uploads = chunks_.get();
    copy_reads_ = std::make_unique<playback::RepositoryPlaybackStore>(repo_);
    playback::ServiceOptions po;
    po.data_dir = dir_.path().string();
    po.store = copy_reads_.get();
    po.log = [](const std::string&) {};
    copies_ = std::make_unique<playback::Service>(std::move(po));
    service_->playback = copies_.get();
    canvas::HostConfig config;
    config.repo = repo_;
    // Runs the step with the shared lock held. std::mutex is not recursive, so a step that takes
    // the same lock again on this thread would hang.
    config.lock_storage = [this](const std::function<Status()>& fn) {
      std::lock_guard lock(*storage_lock_);
      return fn();
    };
    config.resource_policy =
        [this](const repository::Repository&) -> Result<platform::RuntimeResourcePolicy> {
      // The service is asked on every call, so the canvas sees a policy changed in the middle of a
      // test. A failed read is passed on as this function's result.
      ZX_ASSIGN_OR_RETURN(auto policy, service_->RuntimePolicy());
      return policy.resource;
    };
    config.record_activity = [](std::string_view, std::string_view, int) {};
    resource::DeletionServiceOptions d;
    d.repo = &repo_;
    d.assets = store_.get();
    d.clock = &clock_;
    d.log = [](const std::string&) {};
    deletions_ = std::make_unique<resource::DeletionService>(std::move(d));
    // Captures the fixture and looks up deletions_ when called, so a canvas deletion goes through
    // the same resource store that the routes use.
    config.delete_user_asset_with_resource = [this](std::string_view user, std::string_view id,
                                                    const std::vector<std::string>& expected) {
      return deletions_->DeleteUserAssetWithResources(user, id, expected);
    };
    config.quota = canvas::ResourceQuotaChecker();
    // The service is built in place from the finished config, which is moved away here; later
    // changes to config would have no effect.
    canvas_.emplace(canvas::Service::New(repo_, canvas::ConfigHost(std::move(config)),
                                         canvas::AssetLibraryChecks()));
    // The optional holds the service inside the fixture, so this address stays good until the
    // fixture ends. From here on document_mb can be assigned.
    service_->canvas = &*canvas_;
    service_->data_dir_ = dir_.path().string();
    service_->request_coordinator = std::make_shared<platform::Coordinator>(clock_);
    service_->provider_config = service_->ConfigStore();
    router_.Use(RequestCorrelationMiddleware());
    // Requests act as kUser, the same owner under which Store() saves, so the routes find what a
    // test has stored. Both middlewares are in place before the routes are registered.
    router_.Use(WorkspaceMiddleware({kUser, dir_.path().string()}));
    RegisterLocalApi(router_.NewGroup("/api"), service_.get());
    // Port 0 lets the system pick a free port, so tests can run side by side; base_ is then built
    // from the port really bound.
    auto server = http::Server::ListenTcp(router_, 0);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api";
  }

  // Writes straight to the store under kUser, without a route. A failure is recorded and gives
  // back an empty resource, so the test goes on and later checks fail as well.
  model::Resource Store(const std::string& data, std::string kind, std::string mime,
                        std::string name) {
    asset::BytesBody body(data);
    asset::MediaFacts f;
    f.kind = std::move(kind);
    f.media_type = std::move(mime);
    f.size = static_cast<int64_t>(data.size());
    f.file_name = std::move(name);
    auto r = store_->StoreGenerated(kUser, f, &body);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : model::Resource{};
  }
  // Goes over the real loopback connection. The path leaves out "/api", which base_ already ends
  // with.
  testing::CurlAnswer Curl(const std::string& path, std::vector<std::string> args = {}) {
    auto a = testing::Curl(base_ + path, args);
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : testing::CurlAnswer{};
  }
  http::InProcessResponse Call(std::string method, std::string target, std::string body = {},
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::InProcessRequest in;
    in.method = std::move(method);
    // Targets are written as for Curl, without "/api", so a test can switch between the two ways
    // of calling.
    in.target = "/api" + target;
    in.body = std::move(body);
    in.headers = std::move(headers);
    in.headers.emplace_back("Host", "127.0.0.1:1");
    return http::CallInProcess(router_, in);
  }
  static bj::object Envelope(const std::string& text) {
    auto parsed = ParseJsonObject(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::object();
  }
  // Compares the code and message inside the envelope only; a test that cares about the HTTP
  // status has to check it separately.
  static void ExpectFailure(const std::string& body, int code, const std::string& msg) {
    bj::object e = Envelope(body);
    EXPECT_EQ(e["code"], code) << body;
    EXPECT_EQ(e["msg"], bj::value(msg)) << body;
  }
  // Marks the resource's playback copy ready and writes its bytes.
  void ReadyCopy(const model::Resource& r, const std::string& bytes) {
    std::string key = r.id + ".mp4";
    fs::create_directories(dir_ / "playback");
    // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
    // before the row says "ready". File and row must use the same key.
    std::ofstream(dir_ / "playback" / key, std::ios::binary) << bytes;
    Exec("UPDATE resources SET playback_status = 'ready', playback_object_key = ? WHERE id = ?",
         {key, r.id});
  }
  std::string WriteFile(const std::string& name, const std::string& data) {
    // The prefix keeps a client's upload files apart from the store's own files in the same
    // directory. The returned path is meant for curl's arguments.
    fs::path p = dir_ / ("client-" + name);
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }

  // Members are destroyed in reverse order: the server goes before the router it serves, and the
  // services before the stores they point to. Keep this order when adding a member.
  std::shared_ptr<std::mutex> storage_lock_;
  std::unique_ptr<asset::Service> store_;
  std::unique_ptr<resource::ChunkedUploads> chunks_;
  std::unique_ptr<playback::RepositoryPlaybackStore> copy_reads_;
  std::unique_ptr<playback::Service> copies_;
  std::unique_ptr<ContentService> service_;
  std::unique_ptr<resource::DeletionService> deletions_;
  std::optional<canvas::Service> canvas_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::string base_;
};

inline std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // Gives 0, 7, 14 and so on, wrapping at 251: index 36 gives 252 % 251 = 1. The pattern repeats
  // only every 251 bytes, so data shifted by a power of two, such as 256, does not compare equal,
  // and a misplaced chunk or range shows up.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 % 251);
  return s;
}

}  // namespace zolvex::handler::test
