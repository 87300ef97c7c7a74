// The ports of the resource routes: stored media listed, uploaded whole or
// in chunks, read as records and served as files, previews, posters and
// tickets. The application service implements them; the route tree root
// registers a group only when the service it is handed offers the group's
// port (a dynamic conversion), and the group's paths answer "unavailable"
// otherwise.
//
// The file-serving routes reach the resource store and the playback
// copies through the domain accessors (the services themselves, which
// open ranges, previews and tickets); what the application adds around
// them (quotas, storage usage, playback preparation, uploads) are the
// port's own operations.
//
// Every operation is called from request threads concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asset/body.h"
#include "asset/service.h"
#include "canvas/service.h"
#include "handler/ports.h"
#include "model/resource_records.h"
#include "playback/service.h"
#include "resource/chunked_upload.h"
#include "resource/task_quota.h"

namespace zolvex::handler {

// POST "/resources/uploads" and its chunk and completion routes.
class ChunkedUploadService : public virtual WorkspaceOwners, public virtual RuntimePolicies {
 public:
  virtual Result<resource::ChunkedUploadSessionInfo> StartChunkedResourceUpload(
      std::string_view user_id, const resource::ChunkedUploadStart& request) = 0;
  // `body` yields the chunk's bytes as they arrive.
  virtual Status PutChunkedResourceUpload(std::string_view user_id, std::string_view upload_id,
                                          int64_t index, asset::Body* body) = 0;
  virtual Result<model::Resource> CompleteChunkedResourceUpload(std::string_view user_id,
                                                                std::string_view upload_id) = 0;
};

// Storage usage, the canvas document limit and playback preparation.
class UserDataUsage : public virtual RuntimePolicies {
 public:
  virtual Result<resource::AccountFileStorageUsage> AccountFileStorageUsage(
      std::string_view user_id) = 0;
  virtual Result<model::Resource> PrepareResourcePlayback(std::string_view user_id,
                                                          std::string_view resource_id) = 0;
  virtual int64_t ZadavuDocumentLimitMB() = 0;
  // 0..512 (0: no limit), stored with the actor as its author.
  virtual Result<int64_t> UpdateZadavuDocumentLimitMBBy(std::string_view actor, int64_t mb) = 0;
};

// The resource routes and the file, asset and ticket routes beside them.
class ResourceRouteService : public virtual WorkspaceOwners, public virtual UserDataUsage {
 public:
  virtual Result<std::vector<model::Resource>> Resources(std::string_view user_id, int count) = 0;
  virtual Result<model::Resource> UploadLocalResource(std::string_view user_id,
                                                      const asset::UploadPart* part,
                                                      std::string_view kind, int width, int height,
                                                      int64_t duration_ms,
                                                      const std::vector<std::string>& keys) = 0;
  // The resource store; nullptr when the workspace has none.
  virtual asset::Service* ResourceService() = 0;
  // The playback copies; nullptr when there are none.
  virtual playback::Service* PlaybackService() = 0;
};

// The canvas library writes (folders and drawing boards); documents are
// the raw JSON texts the page sent.
class ZadavuLibraryWrites : public virtual RuntimePolicies {
 public:
  virtual Result<model::ZadavuLibraryFolder> UpsertUserZadavuFolder(std::string_view user_id,
                                                                    std::string_view folder_id,
                                                                    std::string_view document) = 0;
  virtual Status DeleteUserZadavuFolder(std::string_view user_id, std::string_view folder_id) = 0;
  // The stored drawing in its API form.
  virtual Result<std::string> UpsertUserZadavuDrawing(std::string_view user_id,
                                                      std::string_view zadavu_id,
                                                      std::string_view drawing_id,
                                                      std::string_view document) = 0;
  virtual Status DeleteUserZadavuDrawing(std::string_view user_id, std::string_view zadavu_id,
                                         std::string_view drawing_id) = 0;
};

// The asset library and canvas library routes.
class UserDataRouteService : public virtual WorkspaceOwners, public virtual ZadavuLibraryWrites {
 public:
  // The canvas service (asset reads and writes, library reads); nullptr
  // when the workspace has none.
  virtual const canvas::Service* ZadavuService() = 0;
  // The asset library (folders and moves).
  virtual Result<asset::Library> AssetLibraryService() = 0;
};

}  // namespace zolvex::handler
