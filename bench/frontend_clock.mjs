// The editor benchmarks' clock: times taken in the page, from a click's
// event to the first frame that shows its result.
import { viewShows } from "../frontend/tests/board_view.mjs";

// The editor's times are taken in the page, as the bare fetches beside them
// are: from the click's own event to the first frame that shows the result.
// What the driver does around a click (its checks before it, its round
// trips after) is not the editor's time. The check of each frame runs in
// the page from the click on: a poll the driver starts after its click
// gets its first turn only when the page's main thread is free, often
// frames after the result is drawn.
//
// The driver sets up its own script in the page's world at its first wait
// there after each load; that wait is made before the clock is armed, so
// the driver's parse and compile of it are not counted either.
export async function armClock(page, shows, arg = null) {
  await page.waitForFunction(() => true);
  await page.evaluate(([source, arg]) => {
    const shows = new Function(`return (${source})`)();
    window.zxClock = { from: null, to: null };
    document.addEventListener(
      "click",
      (e) => {
        window.zxClock.from = e.timeStamp;
        const frame = () => {
          if (shows(arg)) window.zxClock.to = performance.now();
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      },
      { capture: true, once: true },
    );
  }, [shows.toString(), arg]);
}

export const clockStopped = (page) => page.waitForFunction(() => window.zxClock.to !== null);

export async function readClock(page) {
  const { from, to } = await page.evaluate(() => window.zxClock);
  if (from === null || to === null) throw new Error("the click or its result was not seen");
  return to - from;
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// A canvas opened from the list, as a user opens it (the page itself is
// loaded), until the view shows `doc`; `before` runs in the list's page
// just before the clock is armed. The driver's click moves the pointer onto
// the entry and presses it at once (the press comes well under a
// millisecond after the pointer's arrival); with `rest` the pointer is
// moved onto the entry first and rests there that many milliseconds before
// the click, as a person's does. The time is from the click either way;
// `timedOpenFrom` also gives the time from the pointer's arrival.
export async function timedOpen(page, url, title, doc, before = async () => {}, rest = 0) {
  return (await timedOpenFrom(page, url, title, doc, before, rest)).click;
}

export async function timedOpenFrom(page, url, title, doc, before = async () => {}, rest = 0) {
  await page.goto(`${url}/`);
  const link = page.getByRole("link", { name: title });
  await link.waitFor();
  await page.evaluate(([shows, doc]) => {
    window.zxBoardShows = new Function(`return (${shows})`)();
    window.zxCanvas = doc;
  }, [viewShows.toString(), doc]);
  await before();
  await armClock(page, () => window.zxBoardShows(window.zxCanvas));
  await link.evaluate((a) => a.addEventListener("pointerenter", (e) => (window.zxClock.arrived ??= e.timeStamp), { once: true }));
  if (rest > 0) {
    await link.hover();
    await page.waitForTimeout(rest);
  }
  await link.click();
  await clockStopped(page);
  const click = await readClock(page);
  const { to, arrived } = await page.evaluate(() => window.zxClock);
  return { click, arrival: arrived == null ? NaN : to - arrived };
}
