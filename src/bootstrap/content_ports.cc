/*
 * Adapts the HTTP layer's content ports to the application service. Calls are forwarded with their
 * arguments and results unchanged, some to the service itself and others, such as the document
 * limit and the folder and drawing writes, to its canvas store. The prompt service is the
 * exception: it is built here from the repository and held by value. No lock is taken and no state
 * is kept between calls.
 */
#include "bootstrap/content_ports.h"

#include <utility>

#include "app/service.h"

namespace zolvex::bootstrap {

// The port has no context parameter, so the lookup runs under the background context, and a
// request's cancellation or deadline does not reach it.
Result<model::User> ContentPorts::LocalWorkspaceOwner() {
  return service_->LocalWorkspaceOwner(Context::Background());
}

Result<model::User> ContentPorts::WorkspaceOwner(std::string_view workspace_id) {
  return service_->WorkspaceOwner(Context::Background(), workspace_id);
}

Result<platform::RuntimePolicySetting> ContentPorts::RuntimePolicy() {
  return service_->RuntimePolicy();
}

Result<std::vector<model::Resource>> ContentPorts::Resources(std::string_view user_id, int count) {
  return service_->Resources(user_id, count);
}

Result<model::Resource> ContentPorts::UploadLocalResource(std::string_view user_id,
                                                          const asset::UploadPart* part,
                                                          std::string_view kind, int width,
                                                          int height, int64_t duration_ms,
                                                          const std::vector<std::string>& keys) {
  return service_->UploadLocalResource(user_id, part, kind, width, height, duration_ms, keys);
}

// The pointer is the address of an object the application service hands out by reference, so it is
// not null. The caller must not delete it or use it after that service is gone.
asset::Service* ContentPorts::ResourceService() { return &service_->ResourceService(); }

playback::Service* ContentPorts::PlaybackService() { return &service_->PlaybackService(); }

Result<resource::AccountFileStorageUsage> ContentPorts::AccountFileStorageUsage(
    std::string_view user_id) {
  return service_->AccountFileStorageUsage(user_id);
}

Result<model::Resource> ContentPorts::PrepareResourcePlayback(std::string_view user_id,
                                                              std::string_view resource_id) {
  return service_->PrepareResourcePlayback(user_id, resource_id);
}

// Returns a plain number, so a caller gets no error from reading the limit, whereas the update
// below can report one.
int64_t ContentPorts::ZadavuDocumentLimitMB() {
  return service_->CanvasStore().ZadavuDocumentLimitMB();
}

Result<int64_t> ContentPorts::UpdateZadavuDocumentLimitMBBy(std::string_view actor, int64_t mb) {
  return service_->CanvasStore().UpdateZadavuDocumentLimitMBBy(actor, mb);
}

Result<resource::ChunkedUploadSessionInfo> ContentPorts::StartChunkedResourceUpload(
    std::string_view user_id, const resource::ChunkedUploadStart& request) {
  return service_->StartChunkedResourceUpload(user_id, request);
}

// The upload id ties the chunks to their session, since nothing about an upload is remembered in
// this object. `body` is passed on as a raw pointer and is not released here.
Status ContentPorts::PutChunkedResourceUpload(std::string_view user_id, std::string_view upload_id,
                                              int64_t index, asset::Body* body) {
  return service_->PutChunkedResourceUpload(user_id, upload_id, index, body);
}

Result<model::Resource> ContentPorts::CompleteChunkedResourceUpload(std::string_view user_id,
                                                                    std::string_view upload_id) {
  return service_->CompleteChunkedResourceUpload(user_id, upload_id);
}

// The same canvas store that the folder and drawing writes use, but const, so a caller holding
// this pointer can only use its const methods.
const canvas::Service* ContentPorts::ZadavuService() { return &service_->CanvasStore(); }

// `service` is stored without a check and must not be null: every method except PromptService
// dereferences it. The repository is moved into the prompt service, which therefore works without
// the application service.
ContentPorts::ContentPorts(app::Service* service, repository::Repository repo)
    : service_(service), prompts_(std::move(repo)) {}

Result<platform::PublicFeatureAvailability> ContentPorts::FeatureAvailability() {
  return service_->FeatureAvailability();
}

Status ContentPorts::RequireFeature(std::string_view key) { return service_->RequireFeature(key); }

// Hands out the application's own clock by reference, so stream times and application times come
// from one source. The reference must not be kept beyond the service.
const Clock& ContentPorts::ZadavuStreamClock() { return service_->GetClock(); }

// Unlike the resource and playback getters, this one can fail, and on success it gives a library
// by value instead of a pointer to a shared one.
Result<asset::Library> ContentPorts::AssetLibraryService() {
  return service_->AssetLibraryService();
}

Result<model::ZadavuLibraryFolder> ContentPorts::UpsertUserZadavuFolder(std::string_view user_id,
                                                                        std::string_view folder_id,
                                                                        std::string_view document) {
  return service_->CanvasStore().UpsertUserZadavuFolder(user_id, folder_id, document);
}

Status ContentPorts::DeleteUserZadavuFolder(std::string_view user_id, std::string_view folder_id) {
  return service_->CanvasStore().DeleteUserZadavuFolder(user_id, folder_id);
}

// The result on success is text, where the folder counterpart returns a model record.
Result<std::string> ContentPorts::UpsertUserZadavuDrawing(std::string_view user_id,
                                                          std::string_view zadavu_id,
                                                          std::string_view drawing_id,
                                                          std::string_view document) {
  return service_->CanvasStore().UpsertUserZadavuDrawing(user_id, zadavu_id, drawing_id, document);
}

Status ContentPorts::DeleteUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                             std::string_view drawing_id) {
  return service_->CanvasStore().DeleteUserZadavuDrawing(user_id, zadavu_id, drawing_id);
}

}  // namespace zolvex::bootstrap
