// Test support for the outbound tests: the refusal texts of the target
// policy that several tests compare against.
#pragma once

namespace zolvex::outbound {

inline constexpr char kPrivateMessage[] = "不允许访问本机、内网或链路本地地址";

}  // namespace zolvex::outbound
