// GitHub's REST API and archive host on 127.0.0.1, over TLS under GitHub's
// own names with a test authority made for the run (the program trusts it
// through ZOLVEX_TEST_CA_FILE and reaches the port through
// ZOLVEX_TEST_GITHUB_PORT). Repositories are real git repositories in a
// temporary folder: the default branch and the commit with its tree come
// from `git rev-parse`, the archive from `git archive`, as GitHub serves
// them. Every request is kept with its path.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:https";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

function openssl(dir, args) {
  execFileSync("openssl", args, { cwd: dir, stdio: ["ignore", "ignore", "pipe"] });
}

// A test authority and a server certificate of it for both hosts.
function makeCertificates(dir) {
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl(dir, ["req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Zolvex test GitHub authority",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"]);
  openssl(dir, ["req", ...ec, "-keyout", "host.key", "-out", "host.csr", "-subj", "/CN=api.github.com"]);
  writeFileSync(join(dir, "host.ext"), "subjectAltName=DNS:api.github.com,DNS:codeload.github.com\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl(dir, ["x509", "-req", "-in", "host.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "host.pem", "-days", "2", "-extfile", "host.ext"]);
  return { caFile: join(dir, "ca.pem"), key: join(dir, "host.key"), cert: join(dir, "host.pem") };
}

function git(dir, args) {
  return execFileSync("git", args, {
    cwd: dir,
    env: { ...process.env, GIT_AUTHOR_NAME: "t", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "t", GIT_COMMITTER_EMAIL: "t@example.com" },
  });
}

export async function startFakeGitHub() {
  const root = mkdtempSync(join(tmpdir(), "zx-fake-github-"));
  const certs = makeCertificates(root);
  const repos = new Map();
  const requests = [];

  // Writes `files` (path -> text, or null to remove the file) as the
  // repository's next commit on main.
  const commit = (owner, name, files, message = "change") => {
    const key = `${owner}/${name}`;
    const dir = join(root, "repos", owner, name);
    if (!repos.has(key)) {
      mkdirSync(dir, { recursive: true });
      git(dir, ["init", "-q", "-b", "main"]);
      repos.set(key, { dir, name });
    }
    for (const [path, text] of Object.entries(files)) {
      if (text === null) {
        rmSync(join(dir, path));
        continue;
      }
      mkdirSync(dirname(join(dir, path)), { recursive: true });
      writeFileSync(join(dir, path), text);
    }
    git(dir, ["add", "-A"]);
    git(dir, ["commit", "-q", "-m", message]);
    return git(dir, ["rev-parse", "HEAD"]).toString().trim();
  };

  const json = (res, status, body) => {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const server = createServer({ key: readFileSync(certs.key), cert: readFileSync(certs.cert) }, (req, res) => {
    const host = (req.headers.host ?? "").split(":")[0];
    const path = decodeURIComponent(new URL(req.url, "https://x").pathname);
    requests.push({ host, path });
    let m;
    if (host === "api.github.com" && (m = path.match(/^\/repos\/([^/]+)\/([^/]+)$/))) {
      if (!repos.has(`${m[1]}/${m[2]}`)) return json(res, 404, { message: "Not Found" });
      return json(res, 200, { default_branch: "main" });
    }
    if (host === "api.github.com" && (m = path.match(/^\/repos\/([^/]+)\/([^/]+)\/commits\/(.+)$/))) {
      const repo = repos.get(`${m[1]}/${m[2]}`);
      if (!repo) return json(res, 404, { message: "Not Found" });
      const sha = git(repo.dir, ["rev-parse", `${m[3]}^{commit}`]).toString().trim();
      const tree = git(repo.dir, ["rev-parse", `${sha}^{tree}`]).toString().trim();
      return json(res, 200, { sha, commit: { tree: { sha: tree } } });
    }
    if (host === "codeload.github.com" && (m = path.match(/^\/([^/]+)\/([^/]+)\/zip\/([0-9a-f]{40})$/))) {
      const repo = repos.get(`${m[1]}/${m[2]}`);
      if (!repo) return json(res, 404, { message: "Not Found" });
      const zip = git(repo.dir, ["archive", "--format=zip", `--prefix=${repo.name}-${m[3]}/`, m[3]]);
      res.writeHead(200, { "Content-Type": "application/zip", "Content-Length": zip.length });
      return res.end(zip);
    }
    json(res, 404, { message: "Not Found" });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    caFile: certs.caFile,
    requests,
    commit,
    env() {
      return { ZOLVEX_TEST_CA_FILE: certs.caFile, ZOLVEX_TEST_GITHUB_PORT: String(server.address().port) };
    },
    async close() {
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
      rmSync(root, { recursive: true, force: true });
    },
  };
}
