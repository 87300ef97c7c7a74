// Requests, references and adapter calls shared by the built-in adapter
// tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/kernel/context.h"
#include "providers/builtins/catalogue.h"
#include "providers/protocol/types.h"
#include "providers/protocol/value.h"

namespace zolvex::builtins::test {

// The role and data URL may be left out, which gives a plain reference with just an address.
inline protocol::MediaReference Ref(std::string url, std::string role = "",
                                    std::string data_url = "") {
  protocol::MediaReference r;
  r.url = std::move(url);
  r.role = std::move(role);
  r.data_url = std::move(data_url);
  return r;
}

// Looks the id up in the built-in catalogue and names it in the test failure when nothing
// resolves.
inline protocol::AdapterPtr Adapter(std::string_view id) {
  protocol::AdapterPtr a = Builtins()->Resolve(id);
  EXPECT_TRUE(a) << id;
  return a;
}

// Sets nothing but the request in the context; the other members keep their defaults.
inline zolvex::Result<protocol::RequestSpec> Create(std::string_view id,
                                                    const protocol::GenerationRequest& request) {
  protocol::RequestContext rc;
  rc.request = request;
  return Adapter(id)->BuildCreate(Context::Background(), rc);
}

// Gives the body as JSON text, so a test can compare a whole request with one string.
inline std::string BodyText(const protocol::RequestSpec& spec) {
  return protocol::ValueJsonText(spec.body);
}

}  // namespace zolvex::builtins::test
