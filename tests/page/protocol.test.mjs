// The model page against a host that speaks MCP Apps by hand: the handshake, every row of the
// message table, what the page ignores, its size reports, its notes and the job follow loop.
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

async function withHost(settings, fn) {
  const host = await fx.openHost("raw-host", settings);
  try {
    await fn(host);
    assert.deepEqual(host.problems, [], "the page threw");
  } finally {
    await host.close();
  }
}

const text = (t) => ({ type: "text", text: t });
const viewResult = (title, svg = modelSvg()) => ({ content: [text("Drew the model.")], _meta: { "tovra/view": { title, svg } } });
const jobResult = (job) => ({ content: [text(`Still running as job ${job}.`)], _meta: { "tovra/job": job } });

const WAITING = "Waiting for tovra…";
const STILL = "Still working: the model appears here when it is ready.";
const NO_PICTURE = "No picture to show here. The answer names the files it wrote.";

describe("handshake", { concurrency: 4 }, () => {
  test("asks ui/initialize, applies the host's context, then says initialized", async () => {
    await withHost({ hostContext: { theme: "dark", availableDisplayModes: ["inline", "fullscreen"] } }, async (h) => {
      assert.deepEqual(await h.shown(), { kind: "note", text: WAITING, working: true });
      await h.waitForCount("ui/notifications/initialized", 1);
      const received = await h.received();
      assert.deepEqual(received[0], {
        jsonrpc: "2.0",
        id: 1,
        method: "ui/initialize",
        params: {
          protocolVersion: "2026-01-26",
          appInfo: { name: "tovra model", version: "1" },
          appCapabilities: { availableDisplayModes: ["inline", "fullscreen"] },
        },
      });
      assert.deepEqual(await h.sent("ui/notifications/initialized"), [
        { jsonrpc: "2.0", method: "ui/notifications/initialized", params: {} },
      ]);
      assert.equal(await h.frame.evaluate(() => document.documentElement.dataset.theme), "dark");
      assert.equal(await h.frame.evaluate(() => document.title), "tovra model");
    });
  });

  test("says initialized also when ui/initialize fails", async () => {
    await withHost({ initialize: "error" }, async (h) => {
      await h.waitForCount("ui/notifications/initialized", 1);
      await h.roundTrip();
      assert.equal((await h.sent("ui/notifications/initialized")).length, 1);
      assert.deepEqual(await h.shown(), { kind: "note", text: WAITING, working: true });
    });
  });

  test("never says initialized to a host that does not answer, and still shows results", async () => {
    await withHost({ initialize: "never" }, async (h) => {
      await h.notify("ui/notifications/tool-input", { arguments: {} });
      await h.waitForNote("Working on it…");
      await h.toolResult(viewResult("Sprinkler"));
      await h.waitForModel("Sprinkler");
      await h.roundTrip();
      assert.deepEqual(await h.sent("ui/notifications/initialized"), []);
      assert.equal((await h.sent("ui/initialize")).length, 1, "ui/initialize is not repeated");
    });
  });
});

describe("messages from the host", { concurrency: 4 }, () => {
  test("answers ping and ui/resource-teardown with {}, every other request with -32601", async () => {
    await withHost({}, async (h) => {
      await h.waitForCount("ui/notifications/initialized", 1);
      const requests = [
        [{ id: 7, method: "ping" }, { result: {} }],
        [{ id: "teardown", method: "ui/resource-teardown", params: {} }, { result: {} }],
        [{ id: 8, method: "tools/list", params: {} }, { error: { code: -32601, message: "Method not found" } }],
        [{ id: 9, method: "ui/open-link", params: { url: "x" } }, { error: { code: -32601, message: "Method not found" } }],
        [{ id: 0, method: "resources/read" }, { error: { code: -32601, message: "Method not found" } }],
      ];
      await h.post(...requests.map(([r]) => ({ jsonrpc: "2.0", ...r })));
      // Notifications the page does not know are ignored: no answer, nothing shown.
      await h.notify("ui/notifications/tool-input-partial", { arguments: {} });
      await h.notify("notifications/message", { level: "info", data: "x" });
      await h.roundTrip();
      const answers = (await h.received()).filter((m) => m.method === undefined && !String(m.id).startsWith("round-"));
      assert.deepEqual(answers, requests.map(([r, a]) => ({ jsonrpc: "2.0", id: r.id, ...a })));
      assert.deepEqual(await h.shown(), { kind: "note", text: WAITING, working: true });
    });
  });

  test("settles only its own pending requests, once", async () => {
    await withHost({ hostContext: { theme: "light" } }, async (h) => {
      await h.waitForCount("ui/notifications/initialized", 1);
      const dark = { protocolVersion: "2026-01-26", hostContext: { theme: "dark" } };
      await h.post(
        { jsonrpc: "2.0", id: 1, result: dark }, // already settled
        { jsonrpc: "2.0", id: 1, error: { code: -1, message: "late" } },
        { jsonrpc: "2.0", id: 2, result: dark }, // never sent
        { jsonrpc: "2.0", id: 41, error: { code: -1, message: "unknown" } },
      );
      await h.roundTrip();
      assert.equal(await h.frame.evaluate(() => document.documentElement.dataset.theme), "light");
      assert.equal((await h.sent("ui/notifications/initialized")).length, 1);

      // The next request is the job check with id 2; an answer whose id is the text "2" is not it.
      await h.toolResult(jobResult(12));
      await h.waitForCalls(1);
      assert.equal((await h.sent("tools/call"))[0].id, 2);
      await h.post({ jsonrpc: "2.0", id: "2", result: viewResult("Wrong") });
      await h.roundTrip();
      assert.deepEqual(await h.shown(), { kind: "note", text: STILL, working: true });
      await h.answerCall({ result: viewResult("Right") });
      await h.waitForModel("Right");
    });
  });

  test("ignores messages that are not JSON-RPC 2.0", async () => {
    await withHost({}, async (h) => {
      await h.waitForCount("ui/notifications/initialized", 1);
      await h.post(
        { id: "a", method: "ping" },
        { jsonrpc: "1.0", id: "b", method: "ping" },
        { jsonrpc: 2, method: "ui/notifications/tool-result", params: viewResult("Nope") },
        [{ jsonrpc: "2.0", id: "c", method: "ping" }],
        "ping",
        null,
        { jsonrpc: "2.0", id: "d", method: 5 },
      );
      await h.roundTrip();
      const answered = (await h.received()).filter((m) => m.method === undefined).map((m) => m.id);
      assert.deepEqual(answered, ["round-1"]);
      assert.deepEqual(await h.shown(), { kind: "note", text: WAITING, working: true });
    });
  });

  test("ignores messages from windows other than its parent", async () => {
    await withHost({}, async (h) => {
      await h.waitForCount("ui/notifications/initialized", 1);
      const forged = [
        { jsonrpc: "2.0", id: "sibling", method: "ping" },
        { jsonrpc: "2.0", method: "ui/notifications/tool-result", params: viewResult("Forged") },
        { jsonrpc: "2.0", id: 2, result: { hostContext: { theme: "dark" } } },
      ];
      await h.page.evaluate((ms) => window.host.fromSibling(ms), forged);
      await h.frame.evaluate((ms) => ms.forEach((m) => window.postMessage(m, "*")), [
        { jsonrpc: "2.0", id: "self", method: "ping" },
        { jsonrpc: "2.0", method: "ui/notifications/tool-cancelled", params: {} },
      ]);
      await h.roundTrip();
      const answered = (await h.received()).filter((m) => m.method === undefined).map((m) => m.id);
      assert.deepEqual(answered, ["round-1"]);
      assert.deepEqual(await h.shown(), { kind: "note", text: WAITING, working: true });
      assert.equal(await h.frame.evaluate(() => document.documentElement.dataset.theme), undefined);
    });
  });
});

describe("size", { concurrency: 4 }, () => {
  const documentSize = (h) => h.frame.evaluate(() => {
    const r = document.documentElement.getBoundingClientRect();
    return { width: r.width, height: r.height };
  });
  const lastSize = async (h) => (await h.sent("ui/notifications/size-changed")).at(-1).params;
  const waitForSize = (h, size) => h.page.waitForFunction((s) => {
    const last = window.host.received.filter((m) => m.method === "ui/notifications/size-changed").at(-1);
    return last && last.params.width === s.width && last.params.height === s.height;
  }, size);

  test("reports the document's size at the start and on every change, rounded up", async () => {
    await withHost({}, async (h) => {
      await h.waitForCount("ui/notifications/size-changed", 1);
      const first = (await h.sent("ui/notifications/size-changed"))[0];
      const start = await documentSize(h);
      assert.deepEqual(first, {
        jsonrpc: "2.0",
        method: "ui/notifications/size-changed",
        params: { width: Math.ceil(start.width), height: Math.ceil(start.height) },
      });
      assert.equal(first.params.width, 600);

      // New content: the picture makes the document taller, and the host learns it.
      await h.toolResult(viewResult("Sprinkler"));
      await h.waitForModel("Sprinkler");
      let now = await documentSize(h);
      await waitForSize(h, { width: 600, height: Math.ceil(now.height) });
      assert.ok((await lastSize(h)).height > first.params.height + 200);

      // A fractional height is rounded up, never down.
      await h.frame.evaluate(() => { document.body.style.paddingBottom = "8.4px"; });
      now = await documentSize(h);
      assert.notEqual(now.height, Math.round(now.height), "the height should be fractional here");
      await waitForSize(h, { width: 600, height: Math.ceil(now.height) });

      // The host narrows the frame: the width changes too.
      await h.page.evaluate(() => { document.getElementById("app").style.width = "480px"; });
      await h.frame.waitForFunction(() => document.documentElement.getBoundingClientRect().width === 480);
      now = await documentSize(h);
      await waitForSize(h, { width: 480, height: Math.ceil(now.height) });

      for (const m of await h.sent("ui/notifications/size-changed")) {
        assert.ok(Number.isInteger(m.params.width) && Number.isInteger(m.params.height), JSON.stringify(m));
      }
    });
  });
});

describe("notes", { concurrency: 4 }, () => {
  const cases = [
    ["tool input", [["ui/notifications/tool-input", { arguments: { model: "x" } }]], "Working on it…", true],
    ["cancellation", [["ui/notifications/tool-cancelled", { reason: "user" }]], "Cancelled.", false],
    ["an error without text", [["ui/notifications/tool-result", { isError: true, content: [] }]], "The tool failed.", false],
    ["an error with texts", [["ui/notifications/tool-result", {
      isError: true,
      content: [text("The engine stopped."), { type: "image", mimeType: "image/png", data: "AA==" }, text("  Try again later.")],
    }]], "The engine stopped.\n  Try again later.", false],
    ["an error with a job", [["ui/notifications/tool-result", {
      isError: true, content: [text("Job 12 could not start.")], _meta: { "tovra/job": 12 },
    }]], "Job 12 could not start.", false],
    ["a result without picture", [["ui/notifications/tool-result", {
      content: [text("Wrote /tmp/a.csv and /tmp/b.csv.")],
    }]], NO_PICTURE, false],
    ["a view without svg", [["ui/notifications/tool-result", {
      content: [text("Done.")], _meta: { "tovra/view": { title: "Empty", svg: "", file: "/m.tovra" } },
    }]], NO_PICTURE, false],
    ["a result that is not an object", [["ui/notifications/tool-result", null]], NO_PICTURE, false],
    ["consent lines", [["ui/notifications/tool-result", {
      content: [text("Computed 3 nodes.\nTo see the figures here, allow Claude to read results in tovra.\nREAD RESULTS is off for this app.\nDone."), text("Allowed once.")],
    }]], "No picture to show here. To see the figures here, allow Claude to read results in tovra. READ RESULTS is off for this app. Allowed once.", false],
    ["a newer result replaces the cancellation", [
      ["ui/notifications/tool-cancelled", {}],
      ["ui/notifications/tool-input", {}],
    ], "Working on it…", true],
  ];
  for (const [name, messages, expected, working] of cases) {
    test(name, async () => {
      await withHost({}, async (h) => {
        for (const [method, params] of messages) await h.notify(method, params);
        await h.roundTrip();
        assert.deepEqual(await h.shown(), { kind: "note", text: expected, working });
        assert.deepEqual(await h.calls(), [], "no job is followed");
      });
    });
  }
});

describe("the model", { concurrency: 4 }, () => {
  test("is an image from a UTF-8 data address, with its title and file as plain text", async () => {
    const svg = modelSvg({ extra: '<text x="10" y="230">Nässe ☂ 雨 \uD83C\uDF27</text>' });
    const cases = [
      [{ title: "Rain <b>& sprinkler</b>", svg, file: "/Users/me/Documents/models/a-very-long-folder-name-that-does-not-fit/sprinkler.tovra" },
        "Rain <b>& sprinkler</b>", "/Users/me/Documents/models/a-very-long-folder-name-that-does-not-fit/sprinkler.tovra"],
      [{ svg }, "The model", null],
      [{ title: "", svg, file: "" }, "The model", null],
    ];
    for (const [view, title, file] of cases) {
      await withHost({}, async (h) => {
        await h.toolResult({ content: [text("ok")], _meta: { "tovra/view": view } });
        await h.waitForModel(title);
        const shown = await h.shown();
        assert.equal(shown.alt, title);
        assert.equal(shown.file, file);
        assert.equal(shown.button, null, "no full-screen button without the host's full-screen mode");
        const prefix = "data:image/svg+xml;charset=utf-8,";
        assert.ok(shown.src.startsWith(prefix), shown.src.slice(0, 60));
        assert.equal(decodeURIComponent(shown.src.slice(prefix.length)), svg);
        assert.equal(await h.frame.evaluate(() => document.querySelectorAll("svg, b, script:not(body > script)").length), 0);
        if (file) {
          const box = await h.frame.evaluate(() => document.querySelector(".file").getBoundingClientRect().right);
          assert.ok(box <= 600, "the file line breaks to fit");
        }
      });
    }
  });

  test("a picture with a broken character is still shown", async () => {
    await withHost({}, async (h) => {
      await h.toolResult({ _meta: { "tovra/view": { title: "Odd", svg: modelSvg({ extra: "<text>\uD800</text>" }) } } });
      await h.waitForModel("Odd");
    });
  });

  test("a script inside the picture never runs", async () => {
    const phone = (tag) => `window.__pwned = "${tag}"; try { parent.postMessage({ pwned: "${tag}" }, "*"); } catch (e) {} ` +
      `new Image().src = "${fx.base}/pwned-${tag}"; try { fetch("${fx.base}/pwned-fetch-${tag}"); } catch (e) {}`;
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="200" height="100" onload='${phone("onload")}'>` +
      `<script>${phone("script")}</script>` +
      `<rect width="200" height="100" fill="#ddd"/>` +
      `<image href="data:image/png;base64,broken" width="1" height="1" onerror='${phone("onerror")}'/>` +
      `<foreignObject width="200" height="100"><iframe xmlns="http://www.w3.org/1999/xhtml" src="${fx.base}/pwned-iframe"></iframe></foreignObject>` +
      `</svg>`;
    await withHost({}, async (h) => {
      await h.toolResult({ _meta: { "tovra/view": { title: "Trap", svg } } });
      await h.waitForModel("Trap");
      await h.roundTrip();
      assert.equal(await h.frame.evaluate(() => window.__pwned), undefined);
      assert.deepEqual((await h.received()).filter((m) => m && m.pwned), []);
      assert.deepEqual(fx.strayRequests.filter((u) => u.includes("pwned")), []);
      assert.equal(await h.frame.evaluate(() => document.querySelectorAll("svg, iframe, foreignObject").length), 0);
    });
  });
});

describe("following a job", { concurrency: 4 }, () => {
  const check = (job) => ({ name: "check_job", arguments: { job, waitSeconds: 25 } });

  for (const job of [12, "job-7"]) {
    test(`asks check_job for job ${JSON.stringify(job)} with waitSeconds 25 until the model comes`, async () => {
      await withHost({}, async (h) => {
        await h.toolResult(jobResult(job));
        await h.waitForNote(STILL);
        assert.equal((await h.shown()).working, true);
        await h.waitForCalls(1);
        await h.answerCall({ result: jobResult(job) });
        await h.waitForCalls(2);
        await h.answerCall({ result: { content: [text("50% done")], _meta: { "tovra/job": job } } });
        await h.waitForCalls(3);
        assert.deepEqual(await h.shown(), { kind: "note", text: STILL, working: true });
        await h.answerCall({ result: viewResult("Grown") });
        await h.waitForModel("Grown");
        await h.roundTrip();
        assert.deepEqual(await h.calls(), [check(job), check(job), check(job)]);
      });
    });
  }

  const endings = [
    ["an answer without the job", { result: { content: [text("Wrote /tmp/out.csv.")] } }, { note: NO_PICTURE }, 1],
    ["an error answer that still names the job", {
      result: { isError: true, content: [text("Job 12 failed: out of memory.")], _meta: { "tovra/job": 12 } },
    }, { note: "Job 12 failed: out of memory." }, 1],
    ["an answer with the job and a view", {
      result: { content: [text("done")], _meta: { "tovra/job": 12, "tovra/view": { title: "Both", svg: modelSvg() } } },
    }, { model: "Both" }, 1],
    ["a failed check_job", { error: { code: -32603, message: "tool call timed out" } },
      { note: "The model will be in the answer to check_job." }, 1],
    ["an answer that is not an object", { result: null }, { note: NO_PICTURE }, 1],
    ["an answer with another job", { result: jobResult(13) }, { note: STILL }, 2],
  ];
  for (const [name, answer, expected, calls] of endings) {
    test(`stops on ${name}`, async () => {
      await withHost({}, async (h) => {
        await h.toolResult(jobResult(12));
        await h.waitForCalls(1);
        await h.answerCall(answer);
        if (expected.model) await h.waitForModel(expected.model);
        else await h.waitForNote(expected.note);
        if (calls > 1) await h.waitForCalls(calls);
        await h.roundTrip();
        const made = await h.calls();
        assert.equal(made.length, calls, JSON.stringify(made));
        if (calls > 1) assert.deepEqual(made[1], check(13));
      });
    });
  }

  test("follows one job at a time, and a newer job takes over", async () => {
    await withHost({}, async (h) => {
      await h.toolResult(jobResult(12));
      await h.toolResult(jobResult(12));
      await h.waitForCalls(1);
      await h.roundTrip();
      assert.equal((await h.calls()).length, 1, "the same job is not followed twice");

      await h.toolResult(jobResult(13));
      await h.waitForCalls(2);
      assert.deepEqual((await h.calls())[1], check(13));
      await h.answerCall({ result: viewResult("Old") }); // job 12's answer, no longer followed
      await h.roundTrip();
      assert.deepEqual(await h.shown(), { kind: "note", text: STILL, working: true });
      await h.answerCall({ result: viewResult("New") });
      await h.waitForModel("New");
      await h.roundTrip();
      assert.equal((await h.calls()).length, 2);
    });
  });

  test("other results shown meanwhile do not stop it, and its answer replaces them", async () => {
    await withHost({}, async (h) => {
      await h.toolResult(jobResult(12));
      await h.waitForCalls(1);
      await h.toolResult({ content: [text("Listed 4 models.")] });
      await h.waitForNote(NO_PICTURE);
      await h.notify("ui/notifications/tool-cancelled", {});
      await h.waitForNote("Cancelled.");
      await h.answerCall({ result: jobResult(12) });
      await h.waitForCalls(2);
      assert.deepEqual(await h.shown(), { kind: "note", text: "Cancelled.", working: false });
      await h.answerCall({ result: viewResult("Late") });
      await h.waitForModel("Late");
    });
  });

  test("a job that ended can be followed again", async () => {
    await withHost({}, async (h) => {
      await h.toolResult(jobResult(12));
      await h.waitForCalls(1);
      await h.answerCall({ error: { code: -32603, message: "host gave up" } });
      await h.waitForNote("The model will be in the answer to check_job.");
      await h.roundTrip();
      assert.equal((await h.calls()).length, 1, "a failed check_job is not retried");
      await h.toolResult(jobResult(12));
      await h.waitForCalls(2);
      await h.answerCall({ result: viewResult("Again") });
      await h.waitForModel("Again");
    });
  });
});

describe("full screen", { concurrency: 4 }, () => {
  const tall = modelSvg({ width: 300, height: 2000 });
  const modes = { hostContext: { availableDisplayModes: ["inline", "fullscreen"] } };

  test("the button shows only when the host offers full screen", async () => {
    for (const [context, button] of [
      [{}, null],
      [{ availableDisplayModes: ["inline"] }, null],
      [{ availableDisplayModes: ["inline", "fullscreen"] }, "Full screen"],
    ]) {
      await withHost({ hostContext: context }, async (h) => {
        await h.waitForCount("ui/notifications/initialized", 1);
        await h.toolResult(viewResult("Modes"));
        await h.waitForModel("Modes");
        assert.equal((await h.shown()).button, button, JSON.stringify(context));
      });
    }
  });

  const answers = [
    ["the host's full screen", { result: { mode: "fullscreen" } }, true],
    ["an inline answer", { result: { mode: "inline" } }, false],
    ["a refusal", { error: { code: -32000, message: "not now" } }, false],
  ];
  for (const [name, displayModeAnswer, full] of answers) {
    test(`pressing Full screen follows ${name}`, async () => {
      await withHost({ ...modes, displayModeAnswer }, async (h) => {
        await h.waitForCount("ui/notifications/initialized", 1);
        await h.toolResult(viewResult("Tall", tall));
        await h.waitForModel("Tall");
        assert.deepEqual(await h.imageBox(), { width: 96, height: 640 });
        await h.frame.click("button");
        await h.waitForCount("ui/request-display-mode", 1);
        assert.deepEqual((await h.sent("ui/request-display-mode"))[0].params, { mode: "fullscreen" });
        await h.roundTrip();
        assert.equal(await h.frame.evaluate(() => document.documentElement.classList.contains("fullscreen")), full);
        assert.deepEqual(await h.imageBox(), full ? { width: 300, height: 2000 } : { width: 96, height: 640 });
        assert.equal((await h.shown()).button, full ? null : "Full screen");
        assert.equal((await h.shown()).title, "Tall");
      });
    });
  }

  test("the host's display mode switches the layout both ways", async () => {
    await withHost(modes, async (h) => {
      await h.toolResult(viewResult("Tall", tall));
      await h.waitForModel("Tall");
      await h.notify("ui/notifications/host-context-changed", { displayMode: "fullscreen" });
      await h.roundTrip();
      assert.deepEqual(await h.imageBox(), { width: 300, height: 2000 });
      await h.notify("ui/notifications/host-context-changed", { theme: "dark" });
      await h.roundTrip();
      assert.deepEqual(await h.imageBox(), { width: 300, height: 2000 }, "a context without a display mode keeps the layout");
      await h.notify("ui/notifications/host-context-changed", { displayMode: "pip" });
      await h.roundTrip();
      assert.deepEqual(await h.imageBox(), { width: 96, height: 640 });
    });
  });
});
