// The content route ports of the HTTP layer over the application service:
// resources, chunked uploads, the asset library, the canvas library and
// the canvas documents with their revision stream, the prompt settings
// and the style profiles.
// The application layer sits below the HTTP layer, so the composition root
// adapts one to the other here. Every call goes straight to the service,
// which is safe from any thread.
#pragma once

#include "handler/prompt_routes.h"
#include "handler/resource_ports.h"
#include "handler/zadavu_document_routes.h"
#include "prompts/service.h"

namespace zolvex::app {
class Service;
}

namespace zolvex::bootstrap {

class ContentPorts final : public handler::ResourceRouteService,
                           public handler::ChunkedUploadService,
                           public handler::UserDataRouteService,
                           public handler::ZadavuDocumentRouteService,
                           public handler::PromptRouteService {
 public:
  // `service` outlives this object.
  ContentPorts(app::Service* service, repository::Repository repo);

  Result<model::User> LocalWorkspaceOwner() override;
  Result<model::User> WorkspaceOwner(std::string_view workspace_id) override;
  Result<platform::RuntimePolicySetting> RuntimePolicy() override;

  Result<std::vector<model::Resource>> Resources(std::string_view user_id, int count) override;
  Result<model::Resource> UploadLocalResource(std::string_view user_id,
                                              const asset::UploadPart* part, std::string_view kind,
                                              int width, int height, int64_t duration_ms,
                                              const std::vector<std::string>& keys) override;
  asset::Service* ResourceService() override;
  playback::Service* PlaybackService() override;
  Result<resource::AccountFileStorageUsage> AccountFileStorageUsage(
      std::string_view user_id) override;
  Result<model::Resource> PrepareResourcePlayback(std::string_view user_id,
                                                  std::string_view resource_id) override;
  int64_t ZadavuDocumentLimitMB() override;
  Result<int64_t> UpdateZadavuDocumentLimitMBBy(std::string_view actor, int64_t mb) override;

  Result<resource::ChunkedUploadSessionInfo> StartChunkedResourceUpload(
      std::string_view user_id, const resource::ChunkedUploadStart& request) override;
  Status PutChunkedResourceUpload(std::string_view user_id, std::string_view upload_id,
                                  int64_t index, asset::Body* body) override;
  Result<model::Resource> CompleteChunkedResourceUpload(std::string_view user_id,
                                                        std::string_view upload_id) override;

  const canvas::Service* ZadavuService() override;
  Result<asset::Library> AssetLibraryService() override;
  const Clock& ZadavuStreamClock() override;

  Result<platform::PublicFeatureAvailability> FeatureAvailability() override;
  Status RequireFeature(std::string_view key) override;
  const prompts::Service* PromptService() override { return &prompts_; }
  Result<model::ZadavuLibraryFolder> UpsertUserZadavuFolder(std::string_view user_id,
                                                            std::string_view folder_id,
                                                            std::string_view document) override;
  Status DeleteUserZadavuFolder(std::string_view user_id, std::string_view folder_id) override;
  Result<std::string> UpsertUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                              std::string_view drawing_id,
                                              std::string_view document) override;
  Status DeleteUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                 std::string_view drawing_id) override;

 private:
  app::Service* service_;
  prompts::Service prompts_;
};

}  // namespace zolvex::bootstrap
