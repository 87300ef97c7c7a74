// The request values: the view of a GenerationRequest that manifest
// templates read under "request" (chat messages assembled from prompt,
// instructions and media, every medium in one object shape, the output
// options completed from the request's own fields, the model without its
// channel prefix); the workflow values of the manifest workflow a request's
// model names; and the field expressions ("request.duration|omit_zero")
// from which an operation's "fields" build a body.
//
// Pure functions of their arguments, safe from any thread. Building the
// values never fails: a part that has no JSON form, or one nested too
// deeply to embed, is nothing.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "providers/protocol/manifest.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::protocol {

Value ManifestRequestValues(const GenerationRequest& request);
// One object per reference, in order.
Value ManifestMediaValues(const std::vector<MediaReference>& refs);

// The model trimmed, and after the last "::" when it has one, trimmed again.
std::string ManifestRawModelID(const GenerationRequest& request);
// The raw model id in lower case.
std::string ManifestModelID(const GenerationRequest& request);

// The values of the first workflow of the manifest that serves the
// request's model, or nothing.
Value ManifestWorkflowValues(const Manifest& manifest, const GenerationRequest& request);

// A field expression: a source ("taskId", "request.<path>" or literal text)
// followed by "|"-separated transforms. `request_values` may be passed when
// the caller has them already.
Value ManifestExpressionValue(std::string_view expression, std::string_view task_id,
                              const GenerationRequest& request,
                              const Value* request_values = nullptr);
Value ApplyManifestTransform(const Value& value, std::string_view transform,
                             const GenerationRequest& request);
// "720" gives "720p", other words trimmed and in lower case.
std::string NormalizeLegacyManifestVideoResolution(std::string_view text);

// The template value of a record's JSON form (numbers as doubles).
zolvex::Result<Value> RequestAsManifestValue(const json::value& json_form);

}  // namespace zolvex::protocol
