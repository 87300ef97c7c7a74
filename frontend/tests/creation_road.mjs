// Test support for assisted creation in the page: the plan a text model
// answers (two texts and two pictures, the story joined to both, in prose
// and a fence as models write it), a workspace whose two logical models
// (one text, one image) route to a channel on a loopback fake, and the
// run panel's step buttons.
import assert from "node:assert/strict";

export const kPlan = {
  title: "雨夜书店",
  summary: "一场雨夜里旧书店的相遇",
  nodes: [
    { key: "story", type: "text", title: "故事梗概", content: "雨夜，林夏撑着红伞走进旧书店，遇见了陈默。" },
    { key: "cast", type: "text", title: "角色", content: "林夏：旧书店店主；陈默：落魄作家。" },
    { key: "shot-1", type: "image", title: "镜头一：雨夜街角", prompt: "雨夜街角，红伞，霓虹倒影" },
    { key: "shot-2", type: "image", title: "镜头二：旧书店", prompt: "暖黄台灯下的旧书店，高书架" },
  ],
  connections: [
    { from: "story", to: "shot-1" },
    { from: "story", to: "shot-2" },
  ],
};

export const kPlanAnswer = "好的，方案如下：\n```json\n" + JSON.stringify(kPlan) + "\n```\n";

// The channel "routed" on `url` with the `text` and `image` profiles, and
// the logical models "规划模型" and "镜头图" that route to its two models.
export async function saveLogicalModels(harness, url, text, image) {
  const profiles = [text, image];
  const read = await harness.api("GET", "/workspace/model-config");
  const saved = await harness.api("PUT", "/workspace/model-config", {
    expectedRevision: read.body.data.revision,
    config: {
      channels: [{ id: "routed", name: "routed", enabled: true, baseUrl: url, apiKey: "sk-routed", apiFormat: "openai", models: profiles.map((p) => p.model), modelProfiles: profiles }],
      logicalModels: [
        { id: "lm-plan", name: "规划模型", capability: "text", routes: [{ channelId: "routed", model: text.model }] },
        { id: "lm-pic", name: "镜头图", capability: "image", routes: [{ channelId: "routed", model: image.model }] },
      ],
    },
  });
  assert.equal(saved.status, 200, JSON.stringify(saved.body));
}

export async function canvasWith(harness, id, nodes = []) {
  const made = await harness.api("PUT", `/zadavu-projects/${id}`, { project: { id, revision: 0, title: "智能创作画布", nodes, connections: [] } });
  assert.equal(made.status, 200, JSON.stringify(made.body));
}

export async function openRunsPanel(page, harness, canvas) {
  await page.goto(harness.url + `/canvas/${canvas}`);
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "智能创作" }).click();
  return page.getByRole("region", { name: "智能创作" });
}

export const stepButton = (panel, name) => panel.getByTestId("creation-steps").getByRole("button", { name, exact: true });

export const mediaStepIs = (panel, step) => panel.getByTestId("media-step").and(panel.locator(`[data-step="${step}"]`)).waitFor();

// A new run of the page, planned on "规划模型" for pictures on "镜头图".
export async function startPlannedRun(panel, goal) {
  await panel.getByRole("button", { name: "新建智能创作" }).click();
  await panel.getByTestId("creation-run").getByTestId("lease").getByText("执行权：当前页面").waitFor();
  const id = await panel.locator("li[data-run-id]").first().getAttribute("data-run-id");
  await panel.getByLabel("创作要求").fill(goal);
  await panel.getByLabel("规划模型").selectOption({ label: "规划模型" });
  await panel.getByLabel("图片模型").selectOption({ label: "镜头图" });
  await stepButton(panel, "生成方案").click();
  await panel.getByRole("list", { name: "方案操作" }).locator("li").nth(5).waitFor();
  return id;
}

// Every image node of the stored canvas drawn on the board with its
// picture loaded.
export async function boardPictures(page, canvas) {
  for (const n of canvas.nodes.filter((x) => x.type === "image")) {
    const img = page.locator(`.react-flow__node[data-id="${n.id}"] img`).first();
    await img.waitFor();
    await page.waitForFunction((el) => el.complete && el.naturalWidth > 0, await img.elementHandle());
  }
}
