// Test support for text and agent requests: the context of a provider call
// that leaves through the provider transport on a loopback network (see
// LoopbackNetwork), and a fake reply with its content type.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/json.h"
#include "base/testing/fake_http_server.h"
#include "providers/generation/executor.h"
#include "providers/generation/runtime.h"
#include "providers/generation/text/text_runners.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"
#include "system/outbound/client.h"

namespace zolvex::generation {

// `runtime` with the call of task "t1" on channel "ch1"; `network` outlives
// the context.
inline Context LoopbackProviderCall(const outbound::Network* network, CallRuntime runtime) {
  runtime.call.channel_id = "ch1";
  runtime.call.task_id = "t1";
  runtime.call.request_kind = "create";
  return WithProviderTransportEnv(WithRuntime(Context::Background(), std::move(runtime)),
                                  {.network = network, .clock = &RealClock()});
}

inline zolvex::testing::FakeResponse TypedFakeReply(int status, std::string body,
                                                    std::string content_type) {
  zolvex::testing::FakeResponse r = zolvex::testing::FakeResponse::Text(status, std::move(body));
  r.headers = {{"Content-Type", std::move(content_type)}};
  return r;
}

inline Media MediaWith(std::string data_url, std::string url, std::string storage_key = "") {
  Media m;
  m.data_url = std::move(data_url);
  m.url = std::move(url);
  m.storage_key = std::move(storage_key);
  return m;
}

// A text input for model "m1" on a loopback provider, the text runners
// over the provider transport's ports, and the requests' bodies.
class LoopbackTextTest : public ::testing::Test {
 protected:
  LoopbackTextTest() : receipts_(std::make_shared<KeepingReceipts>()) {
    network_ = LoopbackNetwork(&ports_);
    input_.mode = "text";
    input_.prompt = "P";
    input_.config.base_url = "http://provider.test:" + std::to_string(server_.port()) + "/v1";
    input_.config.api_key = "sk-text";
    input_.config.model = "m1";
  }
  ~LoopbackTextTest() override { receipts_->Clear(); }

  Context Call() {
    CallRuntime rt;
    rt.receipts = receipts_;
    return LoopbackProviderCall(network_.get(), std::move(rt));
  }

  boost::json::object SentBody(size_t i = 0) const {
    return ParseJsonObject(server_.Requests().at(i).body).value();
  }

  outbound::OwnPorts ports_;
  zolvex::testing::FakeHttpServer server_;
  std::unique_ptr<outbound::Network> network_;
  std::shared_ptr<KeepingReceipts> receipts_;
  const TextRunnerPorts text_ports_ = ProviderTextRunnerPorts();
  const ProviderTextRunner text_{text_ports_};
  const ProviderAgentToolRunner agent_tool_{text_ports_};
  Input input_;
};

}  // namespace zolvex::generation
