// Taking back an outside canvas write, and explaining a refused one.
//
// The undo restores what one external write (write_records.h) changed and
// nothing else: the whole earlier document while the canvas has not moved
// since, else only the nodes and edges the write touched, provided none of
// them was touched again; a created canvas is deleted while it is exactly
// as created. Everything else is refused with the reason. The undo runs in
// a transaction of its own (the operation runs outside the journal's,
// under a claim).
//
// The conflict details tell a caller whose write met a stale revision the
// current revision and which nodes changed since the revision it expected.
//
// Pure functions over the given store and domain; safe from any thread.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/ops/registry.h"
#include "agents/ops/write_records.h"
#include "base/kernel/error.h"

namespace zolvex::ops {

// Undoes the user's outside write `write_op_id` ("latest": the newest
// undoable one of `zadavu_id`), limited to `client_id`'s writes when that
// is not blank. The answer, or an operation error; nothing changes on an
// error.
Result<boost::json::object> UndoExternalZadavuWrite(const Store& store, const Context& ctx,
                                                    DomainBinder* binder, std::string_view user_id,
                                                    std::string_view zadavu_id,
                                                    std::string_view write_op_id,
                                                    std::string_view client_id);

// The document an undo commits, or its refusal: `current` is the canvas as
// it stands, at `current_revision`.
Result<boost::json::object> BuildRestoredDocumentForExternalUndo(const ExternalZadavuWrite& write,
                                                                 const boost::json::object& current,
                                                                 int64_t current_revision);

// The handler of zadavu.external.write.undo.
Result<boost::json::value> OpExternalWriteUndo(OpContext& ctx, std::string_view params);

// `err` with conflict details when it is a `conflict` of reason
// "stale_revision" or "revision_conflict"; any other error unchanged.
// `before` is the document read before the write (empty: read through the
// domain). Never fails: what cannot be read is left out.
zolvex::Error EnrichZadavuConflictErrorInTx(const repository::Repository& tx, Domain* domain,
                                            std::string_view user_id, std::string_view zadavu_id,
                                            std::optional<int64_t> expected_revision,
                                            const zolvex::Error& err, std::string_view before);

}  // namespace zolvex::ops
