// The creation runs of a canvas in the page: one tab takes a run's lease,
// a second tab is refused until the first releases it, then takes it.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after }, async ({ harness }) => {
  const r = await harness.api("PUT", "/zadavu-projects/runs", {
    project: { id: "runs", revision: 0, title: "创作画布", nodes: [], connections: [] },
  });
  assert.equal(r.status, 200, JSON.stringify(r.body));
});

async function openPanel(page) {
  await page.goto(shared.harness.url + "/canvas/runs");
  await page.getByTestId("revision").waitFor();
  await page.getByRole("button", { name: "智能创作" }).click();
  return page.getByRole("region", { name: "智能创作" });
}

async function openRun(panel, id) {
  await panel.locator(`li[data-run-id="${id}"]`).getByRole("button").click();
  await panel.getByTestId("creation-run").waitFor();
}

test("a run's lease is held by one tab at a time and passes on after a release", async () => {
  const created = await shared.harness.api("POST", "/creation-runs", { clientKey: "page-run", zadavuId: "runs" });
  assert.equal(created.status, 200, JSON.stringify(created.body));
  const id = created.body.data.run.id;

  // A write without a body is refused before the run service sees it.
  const bare = await shared.harness.api("POST", `/creation-runs/${id}/claim`);
  assert.equal(bare.status, 400, JSON.stringify(bare.body));

  const a = await newPage(shared.browser, shared.harness);
  const first = await openPanel(a);
  await openRun(first, id);
  await first.getByTestId("lease").getByText("执行权：无人持有").waitFor();
  await first.getByRole("button", { name: "接管" }).click();
  await first.getByTestId("lease").getByText("执行权：当前页面").waitFor();
  let run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
  assert.equal(run.executionEpoch, 1);
  assert.match(run.executionOwner, /^tab-/);
  const ownerA = run.executionOwner;

  const b = await newPage(shared.browser, shared.harness);
  const second = await openPanel(b);
  await openRun(second, id);
  await second.getByTestId("lease").getByText("执行权：其他会话").waitFor();
  await second.getByRole("button", { name: "接管" }).click();
  await second.getByRole("alert").getByText("当前执行权仍由其他会话持有，过期或释放后才能接管").waitFor();
  run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
  assert.equal(run.executionOwner, ownerA);

  await first.getByRole("button", { name: "释放" }).click();
  await first.getByRole("button", { name: "接管" }).waitFor();
  await second.getByRole("button", { name: "刷新" }).click();
  await openRun(second, id);
  await second.getByRole("button", { name: "接管" }).click();
  await second.getByTestId("lease").getByText("执行权：当前页面").waitFor();
  run = (await shared.harness.api("GET", `/creation-runs/${id}`)).body.data.run;
  assert.equal(run.executionEpoch, 2);
  assert.notEqual(run.executionOwner, ownerA);

  // A reload keeps the tab's owner, so the lease is still this page's.
  await b.reload();
  await b.getByTestId("revision").waitFor();
  await b.getByRole("button", { name: "智能创作" }).click();
  const again = b.getByRole("region", { name: "智能创作" });
  await openRun(again, id);
  await again.getByTestId("lease").getByText("执行权：当前页面").waitFor();
  await again.getByRole("button", { name: "释放" }).click();
  await again.getByRole("button", { name: "接管" }).waitFor();
});
