// The model page inside a host built on the official MCP Apps host bridge, the library that AI
// apps use: the handshake, results, the job loop, the display-mode round trip and teardown.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFixture, modelSvg } from "./harness.mjs";

let fx;
before(async () => {
  fx = await startFixture();
});
after(async () => {
  await fx?.close();
});

const fullContext = {
  theme: "dark",
  styles: { variables: { "--color-text-primary": "rgb(250, 249, 245)" } },
  availableDisplayModes: ["inline", "fullscreen"],
  displayMode: "inline",
};

async function withBridge(hostContext, fn) {
  const host = await fx.openHost("bridge-host", { hostContext, hostTheme: hostContext.theme });
  try {
    await host.waitForCount("ui/notifications/initialized", 1);
    await fn(host);
    assert.deepEqual(host.problems, [], "the page threw");
  } finally {
    await host.close();
  }
}

// Calls one of the bridge host's functions in the host page.
const call = (h, name, arg) => h.page.evaluate(([n, a]) => window.host[n](a), [name, arg]);

const text = (t) => ({ type: "text", text: t });
const viewResult = (title, svg = modelSvg()) => ({
  content: [text("Drew the model.")],
  _meta: { "tovra/view": { title, svg, file: "/Users/me/models/sprinkler.tovra" } },
});

describe("with the official host bridge", { concurrency: 4 }, () => {
  test("the handshake gives the host the page's name, version and display modes", async () => {
    await withBridge(fullContext, async (h) => {
      assert.deepEqual(await call(h, "appInfo"), {
        version: { name: "tovra model", version: "1" },
        capabilities: { availableDisplayModes: ["inline", "fullscreen"] },
      });
      const root = await h.frame.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        scheme: getComputedStyle(document.documentElement).colorScheme,
        text: getComputedStyle(document.body).color,
      }));
      assert.deepEqual(root, { theme: "dark", scheme: "dark", text: "rgb(250, 249, 245)" });
      const size = (await h.sent("ui/notifications/size-changed"))[0].params;
      assert.equal(size.width, 600);
      assert.ok(Number.isInteger(size.height) && size.height > 0);
    });
  });

  test("tool input, then the model; the host learns the new size", async () => {
    await withBridge(fullContext, async (h) => {
      await call(h, "toolInput", { arguments: { model: "sprinkler" } });
      await h.waitForNote("Working on it…");
      await call(h, "toolResult", viewResult("Sprinkler"));
      await h.waitForModel("Sprinkler");
      const height = await h.frame.evaluate(() => Math.ceil(document.documentElement.getBoundingClientRect().height));
      await h.page.waitForFunction((want) => window.host.received.some(
        (m) => m.method === "ui/notifications/size-changed" && m.params.height === want), height);
      const shown = await h.shown();
      assert.equal(shown.button, "Full screen");
      assert.equal(shown.file, "/Users/me/models/sprinkler.tovra");
      assert.ok(shown.src.startsWith("data:image/svg+xml;charset=utf-8,"));
    });
  });

  test("follows a job through the host's tools/call until the answer comes", async () => {
    await withBridge(fullContext, async (h) => {
      await call(h, "toolResult", { content: [text("Running as job 12.")], _meta: { "tovra/job": 12 } });
      await h.waitForNote("Still working: the model appears here when it is ready.");
      await h.waitForCalls(1);
      await h.answerCall({ result: { content: [text("Still running.")], _meta: { "tovra/job": 12 } } });
      await h.waitForCalls(2);
      await h.answerCall({ result: viewResult("From the job") });
      await h.waitForModel("From the job");
      await h.roundTrip();
      const check = { name: "check_job", arguments: { job: 12, waitSeconds: 25 } };
      assert.deepEqual(await h.calls(), [check, check]);
    });
  });

  test("a check_job that fails at the host ends with the check_job note", async () => {
    await withBridge(fullContext, async (h) => {
      await call(h, "toolResult", { content: [text("Running as job 3.")], _meta: { "tovra/job": 3 } });
      await h.waitForCalls(1);
      await h.answerCall({ error: { message: "the server went away" } });
      await h.waitForNote("The model will be in the answer to check_job.");
      await h.roundTrip();
      assert.equal((await h.calls()).length, 1);
    });
  });

  test("Full screen goes through the host and back", async () => {
    await withBridge(fullContext, async (h) => {
      await call(h, "toolResult", viewResult("Tall", modelSvg({ width: 300, height: 2000 })));
      await h.waitForModel("Tall");
      assert.deepEqual(await h.imageBox(), { width: 96, height: 640 });
      await h.frame.click("button");
      await h.frame.waitForFunction(() => document.documentElement.classList.contains("fullscreen"));
      assert.deepEqual(await h.page.evaluate(() => window.host.displayModeRequests), [{ mode: "fullscreen" }]);
      assert.deepEqual(await h.imageBox(), { width: 300, height: 2000 });
      assert.equal((await h.shown()).button, null, "no Full screen button while in full screen");

      await call(h, "leaveFullScreen");
      await h.frame.waitForFunction(() => !document.documentElement.classList.contains("fullscreen"));
      assert.deepEqual(await h.imageBox(), { width: 96, height: 640 });
      assert.equal((await h.shown()).button, "Full screen");
    });
  });

  test("teardown is answered, cancellation is shown, context changes apply", async () => {
    await withBridge(fullContext, async (h) => {
      assert.deepEqual(await call(h, "teardown"), {});
      await call(h, "toolCancelled", { reason: "the user stopped it" });
      await h.waitForNote("Cancelled.");
      assert.equal((await h.shown()).working, false);
      await call(h, "changeContext", { theme: "light", styles: { variables: { "--color-text-secondary": "rgb(1, 2, 3)" } } });
      await h.frame.waitForFunction(() => document.documentElement.dataset.theme === "light");
      const colours = await h.frame.evaluate(() => ({
        scheme: getComputedStyle(document.documentElement).colorScheme,
        note: getComputedStyle(document.querySelector(".note")).color,
      }));
      assert.deepEqual(colours, { scheme: "light", note: "rgb(1, 2, 3)" });
    });
  });
});
