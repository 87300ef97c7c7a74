// The page inside the window, with a stand-in for the window's shell object
// installed by the test: the reload handshake, skill links, the notice of
// the bundle kept after an unclean end, and diagnostic bundles saved into
// Downloads.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";

const shared = sharedHarness({ before, after });

// Installs the stand-in before any script of the page runs, on every load.
// Calls are kept in sessionStorage so that they survive a reload; `answers`
// maps a method to the value it resolves with, or {reject: text}.
async function shellPage(answers = {}) {
  const page = await newPage(shared.browser, shared.harness);
  await page.addInitScript((answers) => {
    const calls = () => JSON.parse(sessionStorage.getItem("shellCalls") || "[]");
    const loads = Number(sessionStorage.getItem("loads") || "0") + 1;
    sessionStorage.setItem("loads", String(loads));
    window.zolvexShell = {
      call(name, args) {
        sessionStorage.setItem("shellCalls", JSON.stringify([...calls(), [name, args ?? []]]));
        if (name === "StartupState" || name === "RetryStartup") return Promise.resolve({ state: "ready" });
        const queue = answers[name];
        if (Array.isArray(queue)) {
          const taken = Number(sessionStorage.getItem("taken:" + name) || "0");
          sessionStorage.setItem("taken:" + name, String(taken + 1));
          return Promise.resolve(taken < queue.length ? queue[taken] : "");
        }
        if (queue && typeof queue === "object" && "reject" in queue) return Promise.reject(new Error(queue.reject));
        return Promise.resolve(queue ?? null);
      },
    };
  }, answers);
  return page;
}

const callsOf = (page, name) =>
  page.evaluate((name) => JSON.parse(sessionStorage.getItem("shellCalls") || "[]").filter(([n]) => n === name), name);

test("a reload the shell asks for is acknowledged and the page reloads itself", async () => {
  const page = await shellPage();
  await page.goto(shared.harness.url + "/library");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.equal(await page.evaluate(() => sessionStorage.getItem("loads")), "1");
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("desktop:request-reload", { detail: { safeMode: false } })));
  await page.waitForFunction(() => sessionStorage.getItem("loads") === "2");
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  const acks = await callsOf(page, "EmitEvent");
  assert.deepEqual(acks, [["EmitEvent", ["desktop:reload-ack"]]]);
});

test("a skill link waiting at start is taken once and opened, and a later one too", async () => {
  const page = await shellPage({ ConsumeSkillLink: ["/skills?releaseId=r1&skillId=s1", "/skills?releaseId=r2&skillId=s2"] });
  await page.goto(shared.harness.url + "/");
  await page.waitForFunction(() => location.search === "?releaseId=r1&skillId=s1");
  assert.equal(new URL(page.url()).pathname, "/skills");
  assert.equal((await callsOf(page, "ConsumeSkillLink")).length, 1);
  // A link arriving while the page is open: the event says so, the page
  // takes it.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent("desktop:skill-link", { detail: "/skills?releaseId=r2&skillId=s2" })));
  await page.waitForFunction(() => location.search === "?releaseId=r2&skillId=s2");
  assert.equal((await callsOf(page, "ConsumeSkillLink")).length, 2);
});

test("the bundle kept after an unclean end is announced and can be shown in its folder", async () => {
  const page = await shellPage({ RevealDiagnosticBundle: { reject: "未找到已导出的诊断包文件" } });
  await page.goto(shared.harness.url + "/");
  await page.getByRole("heading", { name: "画布", exact: true }).waitFor();
  const path = "/w/diagnostics/zolvex-last-crash-diagnostics-1.zip";
  await page.evaluate((path) => window.dispatchEvent(new CustomEvent("diagnostics:last-crash-ready", { detail: path })), path);
  const notice = page.getByRole("status", { name: "异常退出诊断包" });
  await notice.getByText(path, { exact: false }).waitFor();
  await notice.getByRole("button", { name: "在文件夹中显示" }).click();
  await notice.getByText("未找到已导出的诊断包文件").waitFor();
  assert.equal((await callsOf(page, "RevealDiagnosticBundle")).length, 1);
});

test("in the window the diagnostic bundle goes to Downloads through the shell and is shown there", async () => {
  const saved = "/home/me/Downloads/zolvex-diagnostics-3.zip";
  const page = await shellPage({ ExportRuntimeDiagnosticsToDownloads: saved });
  await page.goto(shared.harness.url + "/settings/system");
  await page.getByLabel("问题描述（可选）").fill("导出失败了");
  await page.getByRole("button", { name: "导出诊断包" }).click();
  await page.getByText(`诊断包已保存到 ${saved}`).waitFor();
  const [[, [text]]] = await callsOf(page, "ExportRuntimeDiagnosticsToDownloads");
  const request = JSON.parse(text);
  assert.equal(request.description, "导出失败了");
  assert.equal(typeof request.runtime.browser, "string");
  await page.getByRole("button", { name: "在文件夹中显示" }).click();
  await page.waitForFunction(() => JSON.parse(sessionStorage.getItem("shellCalls")).some(([n]) => n === "RevealDiagnosticBundle"));
});

test("through the bridge the bundle is a download and there is nothing to show in a folder", async () => {
  const page = await newPage(shared.browser, shared.harness);
  await page.goto(shared.harness.url + "/settings/system");
  await page.getByRole("button", { name: "导出诊断包" }).click();
  await page.getByTestId("bundle").waitFor();
  assert.equal(await page.getByRole("button", { name: "在文件夹中显示" }).count(), 0);
});
