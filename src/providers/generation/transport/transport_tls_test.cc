// The provider transport over https against loopback servers whose
// certificates are made for the test: a trusted one answers, one the client
// cannot verify fails in the handshake and is reported in the "tls" phase.
#include <gtest/gtest.h>

#include "base/kernel/text.h"
#include "base/testing/fake_clock.h"
#include "base/testing/fake_http_server.h"
#include "base/testing/temp_dir.h"
#include "providers/failure/errors.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/loopback_test_support.h"
#include "providers/generation/transport/receipt_test_support.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {
namespace {

using testing::FakeHttpServer;
using testing::FakeRequest;
using testing::FakeResponse;

TEST(TransportTlsTest, HandshakeFailureIsReportedInTheTlsPhase) {
  testing::TempDir dir;
  FakeHttpServer trusted;
  std::string ca_file = trusted.EnableTestTls(dir.path() / "trusted");
  ASSERT_FALSE(ca_file.empty());
  trusted.SetDefault([](const FakeRequest&) { return FakeResponse::Text(200, R"({"ok":1})"); });
  // Signed by an authority of its own, which the client does not know.
  FakeHttpServer stranger;
  ASSERT_FALSE(stranger.EnableTestTls(dir.path() / "stranger").empty());

  outbound::OwnPorts ports;
  auto network = LoopbackNetwork(&ports, ca_file);
  testing::FakeClock clock;
  auto receipts = std::make_shared<KeepingReceipts>();
  CallRuntime rt;
  rt.receipts = receipts;
  rt.call.channel_id = "ch1";
  rt.call.task_id = "t1";
  rt.call.request_kind = "create";
  Context ctx = WithProviderTransportEnv(WithRuntime(Context::Background(), rt),
                                         {.network = network.get(), .clock = &clock});

  struct Case {
    const FakeHttpServer* server;
    bool ok;
    const char* phase;
  };
  for (Case c : {Case{&trusted, true, "response"}, Case{&stranger, false, "tls"}}) {
    SCOPED_TRACE(c.phase);
    outbound::HttpRequest request;
    request.method = "POST";
    request.url = c.server->URL("/v1/chat/completions");
    request.body = "{}";
    auto out = DoBinaryWithAdmission(ctx, std::move(request), nullptr, nullptr);
    ASSERT_EQ(static_cast<bool>(out), c.ok);
    auto seen = receipts->seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().transport_phase, c.phase);
    if (!c.ok) {
      EXPECT_NE(ToLowerAscii(out.error().Text()).find("certificate"), std::string::npos)
          << out.error().Text();
      EXPECT_FALSE(seen.back().dispatched);
      EXPECT_EQ(c.server->RequestCount(), 0u);
    }
  }
  receipts->Clear();
}

}  // namespace
}  // namespace zolvex::generation
