// The desktop window's part for the assistant tests. The harness bridge
// keeps "/api/assistant" to the agent harness tool and refuses the page
// there; in the desktop window those requests reach the program with the
// window's own credentials (the launch token and the UI bootstrap token).
// This proxy on 127.0.0.1 does the same: assistant paths go straight to the
// program's API with those tokens, everything else to the bridge, and
// both are piped as they come, so a chat stream reaches the page line by
// line.
import { request as httpRequest, createServer } from "node:http";

const kDropped = ["x-zolvex-harness-token", "x-zolvex-client", "x-zolvex-owner", "x-zolvex-agent-token", "x-zolvex-agent-turn", "origin", "referer"];

export async function startWindowProxy(harness) {
  const api = new URL(harness.config.baseURL);
  const bridge = new URL(harness.url);
  const server = createServer((req, res) => {
    const direct = req.url === "/api/assistant" || req.url.startsWith("/api/assistant/") || req.url.startsWith("/api/assistant?");
    const headers = { ...req.headers };
    let target = bridge;
    let path = req.url;
    if (direct) {
      for (const h of kDropped) delete headers[h];
      headers["x-desktop-token"] = harness.config.launchToken;
      headers["x-zolvex-ui-bootstrap"] = harness.config.uiBootstrapToken;
      target = api;
      // The program's API address ends in "/api".
      path = api.pathname.replace(/\/api\/?$/, "") + req.url;
    }
    headers.host = target.host;
    const out = httpRequest({ host: target.hostname, port: target.port, method: req.method, path, headers }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on("error", () => {
      if (!res.headersSent) res.writeHead(502);
      res.end();
    });
    // A page that goes away ends its request upstream too, so a feed it
    // held open does not keep the program's server from stopping.
    res.on("close", () => out.destroy());
    req.pipe(out);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        server.closeAllConnections();
      }),
  };
}
