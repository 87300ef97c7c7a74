// Test support for the board as the user sees it: its view (the pane and
// the zoom and shift it is drawn at), points of the board on the page, and
// whether the screen shows something drawn at such a point, read from a
// screenshot, so what the far view draws on its canvas is checked as it
// is shown.

export const domNode = (page, id) => page.locator(`.react-flow__node[data-id="${id}"]`);

// The board's view: the pane's place on the page and the zoom and shift
// the board is drawn at.
export async function view(page) {
  return page.evaluate(() => {
    const pane = document.querySelector(".react-flow").getBoundingClientRect();
    const m = new DOMMatrix(getComputedStyle(document.querySelector(".react-flow__viewport")).transform);
    return { left: pane.left, top: pane.top, width: pane.width, height: pane.height, x: m.e, y: m.f, zoom: m.a };
  });
}

// A point of the board on the page.
export const onPage = (v, p) => ({ x: v.left + v.x + p.x * v.zoom, y: v.top + v.y + p.y * v.zoom });

// The size on the board of each node by its type, as the first text and
// image ("n0" and "n1", drawn in the first view) measure near.
export async function sizesNear(page) {
  await domNode(page, "n0").waitFor();
  await domNode(page, "n1").waitFor();
  const size = (id) => domNode(page, id).evaluate((e) => ({ width: e.offsetWidth, height: e.offsetHeight }));
  const kinds = { text: await size("n0"), image: await size("n1") };
  return (n) => kinds[n.type];
}
export const centreOf = (sizeOf) => (n) => ({ x: n.position.x + sizeOf(n).width / 2, y: n.position.y + sizeOf(n).height / 2 });

// For each point of the page, whether the screen shows something drawn
// there (a pixel of it or next to it clearly off the light background).
// A box from far is its border, or one dot when small: it shows at its
// top left corner.
export async function drawnAt(page, points) {
  const v = await view(page);
  const clip = { x: v.left, y: v.top, width: v.width, height: v.height };
  const shot = await page.screenshot({ clip });
  return page.evaluate(
    async ({ b64, clip, points }) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = canvas.getContext("2d");
      g.drawImage(bitmap, 0, 0);
      const px = g.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const dark = (x, y) => {
        if (x < 0 || y < 0 || x >= bitmap.width || y >= bitmap.height) return false;
        const i = (y * bitmap.width + x) * 4;
        return Math.min(px[i], px[i + 1], px[i + 2]) < 225;
      };
      return points.map((p) => {
        const x = Math.floor(p.x - clip.x);
        const y = Math.floor(p.y - clip.y);
        for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) if (dark(x + dx, y + dy)) return true;
        return false;
      });
    },
    { b64: shot.toString("base64"), clip, points },
  );
}

// Waits until every one of `points` shows drawn (`want` true) or shows
// nothing (false); each round is a new screenshot.
export async function waitDrawn(page, points, want = true, deadline = Date.now() + 30000) {
  for (;;) {
    const got = await drawnAt(page, points);
    const wrong = got.flatMap((d, i) => (d === want ? [] : [i]));
    if (wrong.length === 0) return;
    if (Date.now() > deadline) throw new Error(`${wrong.length} of ${points.length} points not ${want ? "drawn" : "empty"}, e.g. ${JSON.stringify(points[wrong[0]])}`);
  }
}

export const zoomOf = async (page) => (await view(page)).zoom;

// Resolves once the board's view has stayed still for a few of the page's
// frames: a move under way changes it at every frame, and one the page
// starts on a node's measure starts the frame after it.
export async function viewAtRest(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const read = () => getComputedStyle(document.querySelector(".react-flow__viewport")).transform;
        let last = read();
        let still = 0;
        const frame = () => {
          const now = read();
          still = now === last ? still + 1 : 0;
          last = now;
          if (still >= 5) resolve();
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      }),
  );
}

// The middle of each join: it runs from its source's right side to its
// target's left side, halfway down both, on a curve whose middle is
// halfway between them.
export function joinMiddles(doc, sizeOf) {
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  return doc.connections.map((c) => {
    const s = byId.get(c.fromNodeId);
    const t = byId.get(c.toNodeId);
    const from = { x: s.position.x + sizeOf(s).width, y: s.position.y + sizeOf(s).height / 2 };
    const to = { x: t.position.x, y: t.position.y + sizeOf(t).height / 2 };
    return { x: (from.x + to.x) / 2, y: (from.y + to.y) / 2 };
  });
}

// In the page: true once the board shows what a user sees of `doc` at
// reading zoom: each node whose box (by the size a drawn node of its type
// has) overlaps the pane is drawn and visible, and each join whose two
// nodes' boxes together overlap the pane has a path from its source's
// port to its target's port, where those nodes are drawn.
export function viewShows(doc) {
  const pane = document.querySelector(".react-flow");
  const viewport = document.querySelector(".react-flow__viewport");
  if (!pane || !viewport) return false;
  const m = new DOMMatrix(getComputedStyle(viewport).transform);
  const k = m.a;
  const at = pane.getBoundingClientRect();
  const view = { x: -m.e / k, y: -m.f / k, w: pane.clientWidth / k, h: pane.clientHeight / k };
  const overlaps = (b) => b.x < view.x + view.w && b.x + b.w > view.x && b.y < view.y + view.h && b.y + b.h > view.y;
  const drawn = new Map();
  for (const el of document.querySelectorAll(".react-flow__node")) drawn.set(el.getAttribute("data-id"), el);
  const sizes = new Map();
  for (const el of drawn.values()) {
    const type = el.firstElementChild?.getAttribute("data-node-type");
    if (type && !sizes.has(type) && getComputedStyle(el).visibility === "visible") sizes.set(type, { w: el.offsetWidth, h: el.offsetHeight });
  }
  const boxes = new Map();
  for (const n of doc.nodes) {
    const size = sizes.get(n.type);
    if (!size) return false;
    const box = { x: n.position.x, y: n.position.y, ...size };
    boxes.set(n.id, box);
    if (!overlaps(box)) continue;
    const el = drawn.get(n.id);
    if (!el || getComputedStyle(el).visibility !== "visible") return false;
  }
  const handleBox = (nodeId, kind) => {
    const h = drawn.get(nodeId)?.querySelector(`.react-flow__handle.${kind}`);
    if (!h) return null;
    const r = h.getBoundingClientRect();
    return { x: (r.left - at.left - m.e) / k - 1, y: (r.top - at.top - m.f) / k - 1, w: r.width / k + 2, h: r.height / k + 2 };
  };
  const inside = (p, b) => b && p[0] >= b.x && p[0] <= b.x + b.w && p[1] >= b.y && p[1] <= b.y + b.h;
  for (const c of doc.connections) {
    const s = boxes.get(c.fromNodeId);
    const t = boxes.get(c.toNodeId);
    const x = Math.min(s.x, t.x);
    const y = Math.min(s.y, t.y);
    if (!overlaps({ x, y, w: Math.max(s.x + s.w, t.x + t.w) - x, h: Math.max(s.y + s.h, t.y + t.h) - y })) continue;
    const d = document.querySelector(`.react-flow__edge[data-id="${c.id}"] path.react-flow__edge-path`)?.getAttribute("d");
    const xs = (d ?? "").match(/-?[\d.]+(e-?\d+)?/g)?.map(Number) ?? [];
    if (xs.length < 4) return false;
    if (drawn.has(c.fromNodeId) && !inside(xs.slice(0, 2), handleBox(c.fromNodeId, "source"))) return false;
    if (drawn.has(c.toNodeId) && !inside(xs.slice(-2), handleBox(c.toNodeId, "target"))) return false;
  }
  return true;
}

// A node of the type named `label` made from the toolbar's palette
// ("添加节点"), or its "从素材库添加".
export async function addFromPalette(page, label) {
  await page.getByRole("button", { name: "添加节点" }).click();
  await page.getByRole("menu", { name: "添加节点" }).getByRole("menuitem", { name: label, exact: true }).click();
}

// Switches the side panel named `name` on from the rail beside the board
// (a panel already shown stays shown).
export async function openPanel(page, name) {
  const button = page.getByRole("navigation", { name: "面板" }).getByRole("button", { name, exact: true });
  if ((await button.getAttribute("aria-pressed")) !== "true") await button.click();
}

// Holds the page's saves of canvas `id` on their way, as over a slow
// connection, so the board stays unsaved while a test looks at it: the
// idle save may start but lands only at `release()` (`drop()` fails it).
export async function holdSaves(page, id) {
  let settle;
  const held = new Promise((resolve) => (settle = resolve));
  await page.route(`**/api/zadavu-projects/${encodeURIComponent(id)}`, async (route) => {
    if (route.request().method() !== "PUT") return route.fallback();
    if ((await held) === "drop") return route.abort("connectionreset");
    return route.fallback();
  });
  return { release: () => settle("go"), drop: () => settle("drop") };
}

// The texts of a select's options once the page has given it any: the
// generation panel's models come with the workspace's model list, which is
// read after the board's first frame, so a slow machine can open the panel
// before they are there.
export async function optionTexts(select) {
  await select.locator("option").first().waitFor({ state: "attached" });
  return select.locator("option").allTextContents();
}
