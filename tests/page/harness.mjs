// Shared fixture of the model page tests: a tiny web server on 127.0.0.1 that serves the page and
// the host pages, headless Chromium from Debian, and helpers to drive a host and read the frame.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));

// The page under test; an end-to-end run may point this at what the built router serves.
export const pageFile = process.env.TOVRA_MODEL_PAGE || path.resolve(here, "../../src/catalog/model_page.html");
export const shotsDir = process.env.TOVRA_PAGE_SHOTS || path.join(here, "screenshots");

// Chromium stays off the network: no background fetches, no updates, no QUIC, no sync.
const chromiumArgs = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-features=IsolateSandboxedIframes",
];

async function bundleBridgeHost() {
  const out = await esbuild.build({
    entryPoints: [path.join(here, "hosts", "bridge-host.mjs")],
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "es2022",
    write: false,
    logLevel: "silent",
  });
  return out.outputFiles[0].text;
}

// Starts the server and the browser once per test file.
export async function startFixture() {
  const files = {
    "/model": { type: "text/html; charset=utf-8", body: fs.readFileSync(pageFile) },
    "/raw-host.html": { type: "text/html; charset=utf-8", body: fs.readFileSync(path.join(here, "hosts", "raw-host.html")) },
    "/bridge-host.html": { type: "text/html; charset=utf-8", body: fs.readFileSync(path.join(here, "hosts", "bridge-host.html")) },
    "/bridge-host.js": { type: "text/javascript; charset=utf-8", body: await bundleBridgeHost() },
  };
  // Requests that nothing in a test may ever make: a picture's script phoning home lands here.
  const strayRequests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const file = files[url.pathname];
    if (req.method === "GET" && file) {
      res.writeHead(200, { "content-type": file.type, "cache-control": "no-store" });
      res.end(file.body);
      return;
    }
    strayRequests.push(req.url);
    res.writeHead(404, { "content-type": "text/plain" });
    res.end("not found");
  });
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(0, "127.0.0.1", resolve);
  });
  const base = `http://127.0.0.1:${server.address().port}`;

  // Playwright gives every launch a fresh, temporary --user-data-dir of its own.
  const browser = await chromium.launch({
    executablePath: process.env.TOVRA_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: chromiumArgs,
  });

  let context = null; // one browser context, made on first use
  return {
    base,
    strayRequests,
    browser,
    async close() {
      await browser.close();
      await new Promise((resolve) => server.close(resolve));
    },
    // Opens a host page (raw-host or bridge-host) in a page of its own and starts it.
    async openHost(kind, settings = {}, options = {}) {
      context ??= browser.newContext();
      const page = await (await context).newPage();
      await page.setViewportSize(options.viewport || { width: 720, height: 800 });
      await page.emulateMedia({ colorScheme: options.colorScheme || "light" });
      page.setDefaultTimeout(20000);
      const problems = [];
      page.on("pageerror", (e) => problems.push(String(e)));
      await page.goto(`${base}/${kind}.html`);
      await page.evaluate((s) => window.host.start(s), settings);
      const handle = await page.waitForSelector("#app");
      const frame = await handle.contentFrame();
      await frame.waitForFunction(() => document.readyState === "complete");
      return new Host(page, frame, problems);
    },
  };
}

export class Host {
  constructor(page, frame, problems) {
    this.page = page;
    this.frame = frame;
    this.problems = problems;
  }

  close() {
    return this.page.close();
  }

  // Everything the page has posted to its parent, in order.
  received() {
    return this.page.evaluate(() => window.host.received);
  }

  sent(method) {
    return this.page.evaluate((m) => window.host.received.filter((x) => x.method === m), method);
  }

  waitForCount(method, count) {
    return this.page.waitForFunction(
      ([m, n]) => window.host.received.filter((x) => x.method === m).length >= n,
      [method, count],
    );
  }

  // Posts raw messages from the parent window to the page.
  post(...messages) {
    return this.page.evaluate((ms) => ms.forEach((m) => window.host.post(m)), messages);
  }

  notify(method, params) {
    return this.post({ jsonrpc: "2.0", method, params });
  }

  toolResult(result) {
    return this.notify("ui/notifications/tool-result", result);
  }

  // A ping and its answer: once it is back, the page has handled everything posted before it.
  roundTrip() {
    return this.page.evaluate(() => window.host.roundTrip());
  }

  // The tools/call requests that the page made.
  calls() {
    return this.page.evaluate(() => window.host.calls);
  }

  waitForCalls(count) {
    return this.page.waitForFunction((n) => window.host.calls.length >= n, count);
  }

  // Answers the oldest held tools/call with a result, or with a JSON-RPC error when `error` is set.
  answerCall(answer) {
    return this.page.evaluate((a) => window.host.answerCall(a), answer);
  }

  // What the page shows: "note" with its text and spinner, "model" with its parts, or "nothing".
  shown() {
    return this.frame.evaluate(() => {
      const main = document.getElementById("main");
      const note = main.querySelector(".note");
      if (note) {
        return {
          kind: "note",
          text: note.querySelector(".text").textContent,
          working: note.querySelector(".spinner") !== null,
        };
      }
      const model = main.querySelector(".model");
      if (model) {
        const img = model.querySelector("img");
        const button = model.querySelector("button");
        const file = model.querySelector(".file");
        return {
          kind: "model",
          title: model.querySelector("h1").textContent,
          src: img.getAttribute("src"),
          alt: img.getAttribute("alt"),
          button: button && !button.hidden ? button.textContent : null,
          file: file ? file.textContent : null,
        };
      }
      return { kind: "nothing", html: main.innerHTML };
    });
  }

  waitForNote(text) {
    return this.frame.waitForFunction(
      (t) => document.querySelector("#main .note .text")?.textContent === t,
      text,
    );
  }

  waitForModel(title) {
    return this.frame.waitForFunction(
      (t) => {
        const h = document.querySelector("#main .model h1");
        const img = document.querySelector("#main .model img");
        return h !== null && h.textContent === t && img.complete && img.naturalWidth > 0;
      },
      title,
    );
  }

  imageBox() {
    return this.frame.evaluate(() => {
      const r = document.querySelector("#main .model img").getBoundingClientRect();
      return { width: r.width, height: r.height };
    });
  }

  async screenshot(name) {
    fs.mkdirSync(shotsDir, { recursive: true });
    const file = path.join(shotsDir, name);
    await this.page.screenshot({ path: file, fullPage: true });
    return file;
  }
}

// A small model picture, drawn as the apps draw theirs: nodes as rounded boxes joined by arrows.
export function modelSvg({ width = 420, height = 240, extra = "" } = {}) {
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 420 240">
<defs><marker id="a" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" markerHeight="7" orient="auto"><path d="M0 0L10 5L0 10z" fill="#555"/></marker></defs>
<rect width="420" height="240" fill="#ffffff"/>
<g font-family="sans-serif" font-size="13" text-anchor="middle">
<path d="M150 60L205 150" stroke="#555" stroke-width="1.5" marker-end="url(#a)"/>
<path d="M270 60L215 150" stroke="#555" stroke-width="1.5" marker-end="url(#a)"/>
<rect x="60" y="20" width="120" height="40" rx="8" fill="#ece8fb" stroke="#5d46c2"/><text x="120" y="45">Rain</text>
<rect x="240" y="20" width="120" height="40" rx="8" fill="#ece8fb" stroke="#5d46c2"/><text x="300" y="45">Sprinkler</text>
<rect x="150" y="150" width="120" height="40" rx="8" fill="#e3f1e6" stroke="#3b8a4d"/><text x="210" y="175">Wet grass</text>
</g>${extra}</svg>`;
}

