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
