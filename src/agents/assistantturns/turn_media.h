// The media an assistant turn may use: the attachments of a message, each
// the user's ready resource of its kind on the canvas, and the native
// sources one turn of a durable session read, which a later turn of that
// session reads again without a new grant while the file is the same.
//
// TurnMedia holds only its ports and the ledger, which outlive it; each
// check reads through the operations' domain on the plain handle, so it is
// safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/assistantturns/production.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediaread/records.h"

namespace zolvex::ops {
class Authorizer;
class Registry;
}  // namespace zolvex::ops

namespace zolvex::assistantturns {

class Service;

// One medium the user adds to an assistant message.
struct Attachment {
  std::string resource_id;
  std::string kind;  // "image", "video" or "audio"
  std::string name;  // at most 512 bytes
  std::string mime_type;
  int64_t bytes = 0;
  std::string purpose;
  std::optional<double> start;  // seconds, 0 to 86400
  std::optional<double> end;
  std::string node_id;
  std::string asset_id;
};
// The attachments of a message body's list: "resourceId", "kind", "name",
// "mimeType", "bytes", "purpose", "start", "end", "nodeId" and "assetId";
// entries that are no objects are skipped.
std::vector<Attachment> AttachmentsFromJson(const boost::json::array& list);

// The medium of a native source a body names: "zadavuId", "nodeId",
// "assetId", "resourceId", "version", "startMs", "endMs" and
// "timestampKind".
mediaread::MediaSource MediaSourceFromJson(const boost::json::object& o);

// What the assistant's per-turn authoriser of a native source's first
// read is built from.
struct ScopeRequest {
  std::string permission_mode;
  std::string zadavu_id;
  std::set<std::string> asset_ids;
  std::set<std::string> zadavu_ids;
  // Ok when the referenced asset or canvas (kind "asset" or "zadavu")
  // belongs to the project of the scope's canvas.
  std::function<Status(std::string_view kind, std::string_view id)> project_reference;
};
using ScopeFactory =
    std::function<Result<std::shared_ptr<const ops::Authorizer>>(const ScopeRequest&)>;

// What the assistant's routes ask of the media a turn may use: TurnMedia
// below is the workspace's; a route test stands in its own.
class TurnMediaPort {
 public:
  virtual ~TurnMediaPort() = default;
  // The attachments of one assistant message (at most 16), each resolved
  // to the user's ready resource of its kind; plain errors with the
  // user's message.
  virtual Status ValidateAssistantAttachments(const std::string& user_id,
                                              const std::string& zadavu_id,
                                              const std::vector<Attachment>& attachments) const = 0;
  // A medium an earlier turn of the session read, still the same file:
  // listed on the origin turn, within the reading turn's scope, owned,
  // ready and of the version's bytes. The result carries only the source.
  virtual Result<mediaread::MediaResult> RevalidateAssistantNativeSource(
      const Context& ctx, const std::string& user_id, const std::string& turn_id,
      const std::string& origin_turn_id, const std::string& session_id,
      const mediaread::MediaSource& source) const = 0;
  // Lists a medium on the origin turn once "media.overview" read it under
  // the turn's scope; a listed one is only revalidated.
  virtual Status RegisterAssistantNativeSource(const Context& ctx, const std::string& user_id,
                                               const std::string& turn_id,
                                               const std::string& origin_turn_id,
                                               const std::string& session_id,
                                               const mediaread::MediaSource& source) const = 0;
};

class TurnMedia final : public TurnMediaPort {
 public:
  struct Deps {
    // The workspace's turn ledger.
    const Service* ledger = nullptr;
    repository::Repository repo;
    // The operations' domain: resources, assets, canvases and the media
    // opener.
    DomainBinding bind_domain;
    // The registry a native source's first read runs through.
    const ops::Registry* operations = nullptr;
    // The assistant's per-turn authoriser; without one, registering a new
    // native source answers NotBuilt.
    ScopeFactory assistant_scope;
    // Ok when the referenced asset or canvas belongs to the project of the
    // user's canvas (project::ValidateProjectReference).
    std::function<Status(std::string_view user_id, std::string_view zadavu_id,
                         std::string_view kind, std::string_view id)>
        project_reference;
  };
  explicit TurnMedia(Deps deps) : deps_(std::move(deps)) {}

  Status ValidateAssistantAttachments(const std::string& user_id, const std::string& zadavu_id,
                                      const std::vector<Attachment>& attachments) const override;
  Result<mediaread::MediaResult> RevalidateAssistantNativeSource(
      const Context& ctx, const std::string& user_id, const std::string& turn_id,
      const std::string& origin_turn_id, const std::string& session_id,
      const mediaread::MediaSource& source) const override;
  Status RegisterAssistantNativeSource(const Context& ctx, const std::string& user_id,
                                       const std::string& turn_id,
                                       const std::string& origin_turn_id,
                                       const std::string& session_id,
                                       const mediaread::MediaSource& source) const override;

 private:
  Result<std::shared_ptr<ops::Domain>> Domain() const;

  Deps deps_;
};

}  // namespace zolvex::assistantturns
