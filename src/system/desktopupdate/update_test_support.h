// Test support of the updater: an Ed25519 publisher key made at test time,
// signed feed envelopes and digests of test archives.
#pragma once

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "base/kernel/base64.h"
#include "base/kernel/env.h"
#include "base/kernel/random.h"
#include "base/testing/fake_clock.h"
#include "system/outbound/client.h"
#include "system/outbound/host_lookup.h"

namespace zolvex::desktopupdate {

// Standard base64 filled with "=" to whole groups, as publishers write it.
inline std::string PaddedBase64(std::string_view bytes) {
  std::string text = Base64Encode(bytes);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

class TestPublisher {
 public:
  TestPublisher() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // The public key as the engine takes it: 44 characters of base64.
  std::string PublicKeyBase64() const {
    unsigned char raw[32];
    size_t len = sizeof(raw);
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) return "";
    return PaddedBase64(std::string_view(reinterpret_cast<char*>(raw), len));
  }
  std::string PublicKeyRaw() const {
    unsigned char raw[32];
    size_t len = sizeof(raw);
    if (!key_ || EVP_PKEY_get_raw_public_key(key_.get(), raw, &len) != 1) return "";
    return std::string(reinterpret_cast<char*>(raw), len);
  }

  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof(sig);
    if (!key_ || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      return "";
    }
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // {"payload": base64(payload), "signature": base64(sign(signed_bytes))};
  // signed_bytes defaults to the payload itself.
  std::string Envelope(std::string_view payload, std::string_view signed_bytes = {}) const {
    std::string sig = Sign(signed_bytes.empty() ? payload : signed_bytes);
    return "{\"payload\":\"" + PaddedBase64(payload) + "\",\"signature\":\"" + PaddedBase64(sig) +
           "\"}";
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// A fake clock for a periodic check: Step moves the time one period on, but
// only once the check has come round to sleep for its period again, so every
// step is seen by exactly one pass of the check.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration period) : period_(period) {}
  TimePoint Now() const override { return fake_.Now(); }
  bool SleepUntil(const Context& ctx, TimePoint until) const override {
    if (until - fake_.Now() == period_) {
      std::lock_guard lock(mu_);
      ++periodic_;
      cv_.notify_all();
    }
    return fake_.SleepUntil(ctx, until);
  }
  // False when the check did not come round within `limit`.
  bool Step(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return periodic_ > seen_; })) {
      return false;
    }
    seen_ = periodic_;
    lock.unlock();
    fake_.Advance(period_);
    return true;
  }

 private:
  const Duration period_;
  testing::FakeClock fake_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int64_t periodic_ = 0;
  int64_t seen_ = 0;
};

inline std::string Sha256Hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof(d)));
}

// The network of the updater's tests: its policy reaches 127.0.0.1 only
// (private upstreams off, that one allowed), no proxy, and it trusts the
// test authority in `ca_file`. `own_ports` outlives the network.
inline std::unique_ptr<outbound::Network> LoopbackTestNetwork(const std::string& ca_file,
                                                              outbound::OwnPorts* own_ports) {
  outbound::NetworkOptions n;
  n.policy = std::make_shared<const outbound::TargetPolicy>(
      FixedEnv({{"ZADAVU_ALLOW_PRIVATE_UPSTREAMS", "0"},
                {"ZADAVU_ALLOWED_PRIVATE_UPSTREAM_HOSTS", "127.0.0.1"}}),
      outbound::SystemHostLookup());
  n.proxy.env = FixedEnv({});
  n.own_ports = own_ports;
  n.test_ca_file = ca_file;
  return std::make_unique<outbound::Network>(std::move(n));
}

}  // namespace zolvex::desktopupdate
