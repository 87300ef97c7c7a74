// An assisted-creation run across a SIGKILL of the program while its
// pictures are being made: both were executed and answered by the
// provider, their results still being fetched, when the program dies.
// Started again on the same folder, a new window asked to take the run over
// says when the dead window's lease runs out and takes the run by itself
// then; a live second tab asking after it is told the run stays where it
// is. The run finishes with each picture made once: the provider is asked
// to create two pictures in all.
import assert from "node:assert/strict";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "node:test";
import { boardPictures, canvasWith, kPlanAnswer, mediaStepIs, openRunsPanel, saveLogicalModels, startPlannedRun, stepButton } from "./creation_road.mjs";
import { gate, kFakeTextProfile, startFakeProvider } from "./fake_provider.mjs";
import { launchBrowser, newPage, png, startHarness, until } from "./harness.mjs";

const kImageProfile = {
  model: "fake-image",
  displayName: "Fake Image",
  capability: "image",
  capabilityConfig: { version: 1, image: { size: { parameter: "aspect_ratio", values: ["16:9"], default: "16:9" }, maxOutputs: 1 } },
};

// The plan's answer in the three pieces the fake streams.
function planChunks() {
  const third = Math.ceil(kPlanAnswer.length / 3);
  return [kPlanAnswer.slice(0, third), kPlanAnswer.slice(third, 2 * third), kPlanAnswer.slice(2 * third)];
}

test("a run killed while its pictures are fetched is taken over after the restart and finishes with each picture made once", async () => {
  const fake = await startFakeProvider(png(48, 32));
  let harness = await startHarness();
  const browser = await launchBrowser();
  try {
    await saveLogicalModels(harness, fake.url, kFakeTextProfile, kImageProfile);
    await canvasWith(harness, "restart");
    fake.state.textChunks = planChunks();
    let page = await newPage(browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    let panel = await openRunsPanel(page, harness, "restart");
    const id = await startPlannedRun(panel, "雨夜书店的两张关键画面");
    await stepButton(panel, "批准方案").click();
    await stepButton(panel, "写入画布").click();
    await stepButton(panel, "准备生成图片").click();
    await stepButton(panel, "批准全部图片").click();
    await mediaStepIs(panel, "execute");

    // Both pictures executed; the provider answers each with a link whose
    // fetch is held, and the program dies while it waits.
    const held = gate();
    fake.state.downloadGate = held;
    await stepButton(panel, "执行全部图片").click();
    await until(() => fake.count("/v1/images/generations"), 2);
    const detail = (await harness.api("GET", `/creation-runs/${id}`)).body.data;
    const pictures = detail.submissions.filter((s) => s.itemKey.startsWith("image-"));
    assert.equal(pictures.length, 2);
    assert.ok(pictures.every((s) => s.taskId), JSON.stringify(pictures));
    const ended = async () => {
      const views = await Promise.all(pictures.map(async (s) => (await harness.api("GET", `/tasks/${s.taskId}`)).body.data));
      return views.every((t) => t.status === "succeeded") && fake.state.requests.some((r) => r.path === "/x.png");
    };
    assert.equal(await until(ended, true), true);
    const fetching = (await harness.api("GET", `/tasks/${pictures[0].taskId}`)).body.data;
    assert.equal(fetching.resultState === "READY", false, JSON.stringify(fetching));
    const root = harness.root;
    await page.context().close();
    await harness.kill();
    fake.state.downloadGate = null;
    held.open();

    // A new window of the program started again: the run is still leased to
    // the window that died. Asked once, the take-over says when that lease
    // runs out and happens then by itself.
    harness = await startHarness(() => ({}), { root });
    page = await newPage(browser, harness, { colorScheme: "dark", viewport: { width: 1280, height: 720 } });
    panel = await openRunsPanel(page, harness, "restart");
    await panel.locator(`li[data-run-id="${id}"]`).getByRole("button").click();
    const runBox = panel.getByTestId("creation-run");
    await runBox.getByTestId("lease").getByText("执行权：其他会话").waitFor();
    await panel.getByRole("button", { name: "接管" }).click();
    await panel.getByRole("alert").getByText("当前执行权仍由其他会话持有，过期或释放后才能接管").waitFor();
    const dead = (await harness.api("GET", `/creation-runs/${id}`)).body.data.run;
    const ends = await page.evaluate((at) => new Date(Date.parse(at)).toLocaleTimeString("zh-CN", { hour12: false }), dead.leaseExpiresAt);
    await runBox
      .getByTestId("take-over")
      .getByText(`执行权仍由其他会话持有（程序重启前关闭的窗口也算在内），将于 ${ends} 到期；到期后本页面会自动接管`)
      .waitFor();
    await page.screenshot({ path: join(tmpdir(), "zx-creation-take-over-wait.png") });
    await runBox.getByTestId("lease").getByText("执行权：当前页面").waitFor({ timeout: 60000 });
    const run = (await harness.api("GET", `/creation-runs/${id}`)).body.data.run;
    assert.equal(run.executionEpoch, 2);
    // Claimed once the dead window's lease had lapsed, not before.
    assert.ok(Date.parse(run.leaseExpiresAt) - 45000 >= Date.parse(dead.leaseExpiresAt), JSON.stringify([dead, run]));
    assert.equal(await runBox.getByTestId("take-over").count(), 0);

    // A live second tab that asks for the run waits for this page's lease,
    // which this page keeps renewing: the run stays here, and that tab
    // says why it did not take it.
    const other = await newPage(browser, harness, { viewport: { width: 1280, height: 720 } });
    const otherPanel = await openRunsPanel(other, harness, "restart");
    await otherPanel.locator(`li[data-run-id="${id}"]`).getByRole("button").click();
    await otherPanel.getByTestId("lease").getByText("执行权：其他会话").waitFor();
    await otherPanel.getByRole("button", { name: "接管" }).click();
    await otherPanel.getByTestId("take-over").getByText(/到期后本页面会自动接管$/).waitFor();
    await otherPanel
      .getByTestId("take-over")
      .getByText(/^另一个打开的页面仍在执行这个创作（它的执行权已续期到 [0-9:]+），没有自动接管；要在这里继续，请先在那个页面点“释放”，再点“接管”$/)
      .waitFor({ timeout: 60000 });
    await other.screenshot({ path: join(tmpdir(), "zx-creation-take-over-kept.png") });
    await otherPanel.getByTestId("lease").getByText("执行权：其他会话").waitFor();
    await runBox.getByTestId("lease").getByText("执行权：当前页面").waitFor();
    const kept = (await harness.api("GET", `/creation-runs/${id}`)).body.data.run;
    assert.deepEqual([kept.executionEpoch, kept.executionOwner], [2, run.executionOwner]);
    await other.context().close();

    // The fetched pictures are written into their nodes, and the run ends.
    await stepButton(panel, "写入结果").click();
    await stepButton(panel, "完成创作").click();
    await panel.getByText("创作已完成").waitFor();
    // The board follows the committed canvas and shows both pictures.
    const stored = (await harness.api("GET", "/zadavu-projects/restart")).body.data.project;
    await page.getByTestId("revision").getByText(`版本 ${stored.revision}`).waitFor();
    await boardPictures(page, stored);
    await page.screenshot({ path: join(tmpdir(), "zx-creation-restart.png") });

    assert.equal(fake.count("/v1/images/generations"), 2);
    const after = (await harness.api("GET", `/creation-runs/${id}`)).body.data;
    assert.equal(after.run.status, "completed");
    assert.equal(after.submissions.length, 3);
    const canvas = (await harness.api("GET", "/zadavu-projects/restart")).body.data.project;
    for (const s of after.submissions.filter((x) => x.itemKey.startsWith("image-"))) {
      const task = (await harness.api("GET", `/tasks/${s.taskId}`)).body.data;
      assert.equal(task.status, "succeeded");
      assert.equal(task.creationSubmissionId, s.id);
      const node = canvas.nodes.find((n) => s.itemKey.endsWith(n.id));
      assert.equal(node.metadata.taskId, task.id);
      assert.equal(node.metadata.storageKey, `resource:${task.outputs[0].resourceId}`);
      assert.deepEqual([node.metadata.naturalWidth, node.metadata.naturalHeight], [48, 32]);
    }
    // One task per item: the canvas holds the planning task and the two
    // pictures' only.
    const listed = (await harness.api("GET", "/tasks?projectId=restart&pageSize=100")).body.data;
    assert.equal(listed.length, 3, JSON.stringify(listed.map((t) => [t.id, t.type, t.status])));
  } finally {
    await browser.close();
    await harness.stop();
    await fake.close();
  }
});
