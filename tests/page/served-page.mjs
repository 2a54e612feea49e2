// Writes the model page exactly as the built router serves it (resources/read of ui://tovra/model)
// to a file, so that the browser tests check what AI apps receive. Usage: served-page.mjs ROUTER OUT
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";

const [router, out] = process.argv.slice(2);
const home = fs.mkdtempSync(path.join(os.tmpdir(), "tovra-page-"));
const child = spawn(router, ["-home", home], {
  stdio: ["pipe", "pipe", "ignore"],
  env: { ...process.env, HOME: home, TOVRA_SIDECAR_HOME: path.join(home, "sidecar"), TOVRA_MCP_LOG: "" },
});
let buffered = "";
child.stdout.on("data", (chunk) => {
  buffered += chunk;
  const nl = buffered.indexOf("\n");
  if (nl < 0) return;
  const reply = JSON.parse(buffered.slice(0, nl));
  const content = reply.result?.contents?.[0];
  if (!content || content.mimeType !== "text/html;profile=mcp-app") {
    console.error("the router did not serve the model page:", buffered.slice(0, nl));
    process.exit(1);
  }
  fs.writeFileSync(out, content.text);
  child.stdin.end();
});
child.on("exit", (code) => {
  fs.rmSync(home, { recursive: true, force: true });
  if (code !== 0) process.exit(code ?? 1);
});
child.stdin.write(JSON.stringify({ jsonrpc: "2.0", id: 1, method: "resources/read", params: { uri: "ui://tovra/model" } }) + "\n");
