// The editor benchmarks' clock: times taken in the page, from a click's
// event to the paint of the first frame that shows its result.
import { viewShows } from "../frontend/tests/board_view.mjs";

// The editor's times are taken in the page, as the bare fetches beside them
// are: from the click's own event to the paint of the first frame that
// shows the result.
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
        // A frame's animation callbacks run before its own rendering,
        // which may change the page again (the renderer's measure of what
        // it drew) before it is painted: the time is read in a task queued
        // from the frame that shows the result, after that frame's paint,
        // where the page still shows it. It is read as that task begins:
        // the check that follows is the clock's own work (a few
        // milliseconds over a large board), and the page shows the same
        // before it as after.
        const frame = () => {
          if (!shows(arg)) return void requestAnimationFrame(frame);
          setTimeout(() => {
            const at = performance.now();
            if (shows(arg)) window.zxClock.to = at;
            else requestAnimationFrame(frame);
          }, 0);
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

// A bare request timed as the editor's work is: from the click's own
// event, on a plain button of the driver's laid over the page (outside the
// page's own tree), to the end of `run` (in the page, with `arg`), whose
// value is kept in the page as `window.zxBare`. The editor's times start
// at a click, so they carry what the press itself costs: its delivery to
// the page's handlers (1-2 ms on a loaded machine) and the browser's own
// work on it beside the request (the pressed element's focus and styles,
// the frame that shows them), which on two cores brings the answer's
// headers some 3-4 ms later than for a fetch begun by the driver in a
// still page. A bare request from the same press carries the same.
export async function timedClick(page, run, arg = null) {
  await page.waitForFunction(() => true);
  await page.evaluate(([source, arg]) => {
    const run = new Function(`return (${source})`)();
    const button = document.createElement("button");
    button.textContent = "计时";
    button.setAttribute("data-zx-timed", "");
    Object.assign(button.style, { position: "fixed", right: "0", bottom: "0", zIndex: "2147483647" });
    window.zxClock = { from: null, to: null };
    button.addEventListener(
      "click",
      (e) => {
        window.zxClock.from = e.timeStamp;
        const end = () => {
          window.zxClock.to = performance.now();
          button.remove();
        };
        run(arg).then(
          (value) => {
            window.zxBare = value;
            end();
          },
          (err) => {
            window.zxClock.error = String(err);
            end();
          },
        );
      },
      { once: true },
    );
    document.body.appendChild(button);
  }, [run.toString(), arg]);
  await page.locator("button[data-zx-timed]").click();
  await clockStopped(page);
  const error = await page.evaluate(() => window.zxClock.error);
  if (error) throw new Error(error);
  return readClock(page);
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
