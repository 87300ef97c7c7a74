#!/bin/sh
# The update feed field of the real window under a virtual display, with
# the shell's own check behind it: each Unicode spelling of this machine
# that the resolver's IDNA mapping reads as 127.0.0.1 or localhost is
# refused at the field in the words of its ASCII spelling, the field is
# marked invalid, and nothing is saved. A script of the test's
# (ZOLVEX_TEST_WINDOW_SCRIPT) types each address, presses "保存更新源",
# notes what the shell answered and what the page shows, and reports it by
# saving it, hex-encoded, as one last address. Run as
#   xvfb-run -a -s "-screen 0 1366x768x24" sh update_feed_window_test.sh Zolvex [shot.xwd]
set -eu
Z="$1"
SHOT="${2:-}"
T=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; fi
  rm -rf "$T"
}
trap cleanup EXIT
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
unset DIDODO_RIVEDIV_OZOD_AVI XDG_DATA_HOME ZOLVEX_UPDATE_FEED_URL || true
export ZOLVEX_NO_ERROR_DIALOG=1

cat >"$T/press.js" <<'JS'
(() => {
  const tries = [
    "https://１２７.０.０.１/zolvex/desktop-update-v2.json",
    "https://127。0。0。1/zolvex/desktop-update-v2.json",
    "https://127．0．0．1/zolvex/desktop-update-v2.json",
    "https://①②⑦.⓪.⓪.①/zolvex/desktop-update-v2.json",
    "https://ｌｏｃａｌｈｏｓｔ/zolvex/desktop-update-v2.json",
  ];
  const shell = window.zolvexShell;
  const call = shell.call.bind(shell);
  let answer = null;
  // What the shell answers each save, beside what the page makes of it.
  shell.call = (name, args) => {
    const p = call(name, args);
    if (name === "SaveUpdateFeed") {
      answer = null;
      p.then(() => (answer = "saved"), (e) => (answer = String(e && e.message ? e.message : e)));
    }
    return p;
  };
  const hex = (text) => [...new TextEncoder().encode(text)]
    .map((b) => b.toString(16).padStart(2, "0")).join("");
  const setValue = (input, text) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, text);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  };
  const seen = [];
  let at = 0, ticks = 0, pressed = false, done = false;
  setInterval(async () => {
    if (done) return;
    const form = document.querySelector('form[aria-label="更新源"]');
    const input = form && form.querySelector("input");
    const button = form && [...form.querySelectorAll("button")].find((b) => b.textContent === "保存更新源");
    if (!input || !button || button.disabled) return;
    if (pressed) {
      // Read a tick after the answer came, once the page has drawn it.
      if (answer === null || ++ticks < 2) return;
      const alert = form.querySelector('[role="alert"]');
      if (answer !== "saved" && !alert) return;
      seen.push({
        url: tries[at], answer, shown: alert ? alert.textContent : "",
        invalid: input.getAttribute("aria-invalid") === "true",
        saved: !!form.querySelector('[role="status"]'),
      });
      pressed = false;
      ticks = 0;
      at++;
    }
    if (at < tries.length) {
      setValue(input, tries[at]);
      pressed = true;
      button.click();
      return;
    }
    done = true;
    const setting = await call("UpdateFeedSetting", []);
    const said = JSON.stringify({ seen, savedFeedUrl: setting.savedFeedUrl });
    call("SaveUpdateFeed", ["https://report.invalid/" + hex(said)]);
  }, 100);
})();
JS

ZOLVEX_TEST_WINDOW_PAGE=/settings/updates ZOLVEX_TEST_WINDOW_SCRIPT="$T/press.js" \
  "$Z" --data-dir "$T/W" >"$T/out" 2>"$T/err" &
PID=$!
i=0
until grep -q 'report.invalid' "$T/W/update-feed.json" 2>/dev/null; do
  i=$((i + 1))
  if [ $i -gt 1200 ] || ! kill -0 "$PID" 2>/dev/null; then echo "no report"; tail -n 40 "$T/err"; exit 1; fi
  sleep 0.1
done
python3 - "$T/W/update-feed.json" <<'PY'
import json, sys
url = json.load(open(sys.argv[1]))["feedUrl"]
said = json.loads(bytes.fromhex(url.split("https://report.invalid/", 1)[1]).decode())
print(json.dumps(said, ensure_ascii=False, indent=1))
want = {"localhost": "不允许访问本机或内网地址"}
seen = said["seen"]
assert len(seen) == 5, seen
for s in seen:
    words = want["localhost"] if "ｌｏｃａｌｈｏｓｔ" in s["url"] else "不允许访问本机、内网或链路本地地址"
    assert s["answer"] == words, s
    assert s["shown"] == words, s
    assert s["invalid"] and not s["saved"], s
assert said["savedFeedUrl"] == "", said
PY
if [ -n "$SHOT" ] && command -v xwd >/dev/null; then xwd -root -silent >"$SHOT" || true; fi
kill -TERM "$PID"
wait "$PID" || true
PID=
echo ok
