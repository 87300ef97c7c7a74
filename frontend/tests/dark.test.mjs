// The dark appearance: the start gate, the pages and the board's own
// controls all take the skin's dark colours; nothing a user sees or
// presses is left white.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { newPage, sharedHarness } from "./harness.mjs";
import { addFromPalette } from "./board_view.mjs";

const shared = sharedHarness({ before, after });

function darkPage() {
  return newPage(shared.browser, shared.harness, { colorScheme: "dark" });
}

// The brightest pixel of a screenshot of `box`, read back in the page.
async function brightest(page, box) {
  const shot = await page.screenshot({ clip: box });
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext("2d");
    g.drawImage(bitmap, 0, 0);
    const px = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let max = 0;
    for (let i = 0; i < px.length; i += 4) max = Math.max(max, Math.min(px[i], px[i + 1], px[i + 2]));
    return max;
  }, shot.toString("base64"));
}

// The share of near-white pixels in a screenshot of `box`.
async function whiteShare(page, box) {
  const shot = await page.screenshot({ clip: box });
  return page.evaluate(async (b64) => {
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const g = canvas.getContext("2d");
    g.drawImage(bitmap, 0, 0);
    const px = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
    let white = 0;
    for (let i = 0; i < px.length; i += 4) if (px[i] > 230 && px[i + 1] > 230 && px[i + 2] > 230) white++;
    return white / (px.length / 4);
  }, shot.toString("base64"));
}

// Every control on the page whose own background is white or near it; a
// primary button wears the skin's primary colour, which is light in dark
// mode by design.
function whiteControls() {
  const probe = document.createElement("div");
  probe.style.background = "var(--zx-primary)";
  document.body.appendChild(probe);
  const primary = getComputedStyle(probe).backgroundColor;
  probe.remove();
  const out = [];
  for (const el of document.querySelectorAll("button, input, textarea, select, a.zx-button, label.zx-button, .react-flow__controls-button, .react-flow__attribution")) {
    if (el.type === "hidden" || el.offsetParent === null) continue;
    const bg = getComputedStyle(el).backgroundColor;
    if (bg === primary && el.classList.contains("primary")) continue;
    const m = bg.match(/[\d.]+/g)?.map(Number) ?? [];
    const [r, g, b, a = 1] = m;
    if (a > 0.3 && r > 230 && g > 230 && b > 230) out.push(el.outerHTML.slice(0, 120));
  }
  return out;
}

test("in dark mode the start gate, the pages and the board's controls are dark", async () => {
  const page = await darkPage();
  // The workspace is still starting: the gate stays up (a starting
  // workspace answers no route, the list included).
  let starting = true;
  for (const path of ["**/api/health/ready", "**/api/zadavu-projects"]) {
    await page.route(path, (route) =>
      starting ? route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ code: 503, data: null, msg: "正在启动本地工作区" }) }) : route.fallback(),
    );
  }
  await page.goto(shared.harness.url + "/");
  await page.getByTestId("start-gate").waitFor();
  assert.ok((await whiteShare(page, { x: 0, y: 0, width: 1280, height: 800 })) < 0.01, "the start gate is white");
  starting = false;

  await page.getByRole("button", { name: "新建画布" }).waitFor();
  assert.deepEqual(await page.evaluate(whiteControls), []);
  await page.getByRole("button", { name: "新建画布" }).click();
  await page.getByTestId("revision").waitFor();
  await addFromPalette(page, "文本");
  await page.locator(".react-flow__node").waitFor();

  const controls = page.locator(".react-flow__controls");
  await controls.waitFor();
  const box = await controls.boundingBox();
  // Icons are drawn (something brighter than the button) and no button is white.
  assert.ok((await whiteShare(page, box)) < 0.02, "the zoom controls are white");
  assert.ok((await brightest(page, box)) > 100, "the zoom controls' icons cannot be seen");
  assert.deepEqual(await page.evaluate(whiteControls), []);

  await page.getByRole("button", { name: "保存", exact: true }).click();
  await page.getByTestId("revision").getByText("版本 2").waitFor();
  await page.getByRole("link", { name: "素材库" }).click();
  await page.getByRole("heading", { name: "素材库" }).waitFor();
  assert.deepEqual(await page.evaluate(whiteControls), []);
  await page.context().close();
});
