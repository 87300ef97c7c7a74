/*
 * Serves a fixed Markdown guide whose hash and version are computed from the text on first use, so
 * editing the text changes both.
 */
#include "ops/agent_guide.h"

#include <openssl/evp.h>

namespace zolvex::ops {

namespace {

constexpr char kGuideText[] = R"guide(---
name: zolvex-canvas
description: 在 Zolvex 工作区里读取和修改画布、素材与生成任务的工作规则。
---

# Zolvex 画布操作指南

你通过 Zolvex 的操作接口工作，界面里的用户和你看到的是同一个工作区。

## 基本规则

1. 先读后写：修改画布前用 `zadavu.get` 读取当前内容，记下 `revision`，写入时作为
   `expectedRevision` 传回。版本不一致说明用户刚改过，重新读取后再决定。
2. 每一次写操作都带一个你自己生成的 `operationId`。同一次改动的重试必须复用同一个值，
   服务端据此返回原结果，不会重复执行；新的改动换新的值。
3. 只改需要改的节点。`zadavu.node.update` 省略的字段保持原样。
4. 生成会计费：先用 `zadavu.generation.propose` 冻结生成单并核对报价，用户确认后再提交。
5. 等待任务用 `task.wait`，超时返回 pending 不是错误，稍后再查。
6. 你做的每一次画布改动都会留下记录，用户可以在界面里看到并撤销。不要试图绕过记录。

## 出错时

错误包含 `code`、`message` 和 `reason`。`conflict` 先重新读取；`invalid_argument`
按 message 修正参数；`read_only` 表示这个客户端只能读取，请告诉用户。
)guide";

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high half of each byte comes first and leading zeros are kept, so 0x0a gives "0a" and a
    // SHA-256 digest gives 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace

const AgentGuide& CurrentAgentGuide() {
  // Initialised once even when several threads make the first call, and the returned reference
  // stays valid until static destruction.
  static const AgentGuide guide = [] {
    AgentGuide g;
    // Must match the name in the guide's front matter.
    g.name = "zolvex-canvas";
    g.text = kGuideText;
    g.content_hash = Sha256Hex(g.text);
    g.version = g.content_hash.substr(0, 12);
    return g;
  }();
  return guide;
}

}  // namespace zolvex::ops
