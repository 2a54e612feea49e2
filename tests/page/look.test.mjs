// How the model page looks: the picture's size limits, the light and dark palettes and the host's
// style variables, text sizes, the spinning ring and the picture's box; and screenshots, light and
// dark, inline and full screen, left in the screenshots folder for a reviewer.
import { test, describe, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFixture, modelSvg, shotsDir } from "./harness.mjs";

let fx;
before(async () => {
  fx = await startFixture();
});
after(async () => {
  await fx?.close();
});

async function withHost(kind, settings, options, fn) {
  const host = await fx.openHost(kind, settings, options);
  try {
    await fn(host);
    assert.deepEqual(host.problems, [], "the page threw");
  } finally {
    await host.close();
  }
}

const svgOf = (width, height, viewBox = `0 0 ${width} ${height}`) =>
  `<svg xmlns="http://www.w3.org/2000/svg"${width ? ` width="${width}" height="${height}"` : ""} viewBox="${viewBox}">` +
  `<rect width="100%" height="100%" fill="#ccd"/></svg>`;
const showView = (h, title, svg) =>
  h.notify("ui/notifications/tool-result", { content: [], _meta: { "tovra/view": { title, svg } } });

describe("the picture's size", { concurrency: 4 }, () => {
  // The frame is 600 pixels wide: 8 pixels of page margin and 9 of box border and padding a side.
  const cases = [
    ["a tall picture stops at 640 pixels inline", svgOf(300, 2000), { width: 96, height: 640 }, { width: 300, height: 2000 }],
    ["a wide picture fits the width", svgOf(2000, 500), { width: 566, height: 141.5 }, { width: 566, height: 141.5 }],
    ["a small picture keeps its size", svgOf(420, 240), { width: 420, height: 240 }, { width: 420, height: 240 }],
    ["a tall picture with only a viewBox", svgOf(0, 0, "0 0 100 400"), { width: 160, height: 640 }, { width: 566, height: 2264 }],
  ];
  for (const [name, svg, inline, full] of cases) {
    test(name, async () => {
      await withHost("raw-host", {}, {}, async (h) => {
        await showView(h, "Size", svg);
        await h.waitForModel("Size");
        assert.deepEqual(await h.imageBox(), inline, "inline");
        await h.notify("ui/notifications/host-context-changed", { displayMode: "fullscreen" });
        await h.roundTrip();
        assert.deepEqual(await h.imageBox(), full, "full screen");
      });
    });
  }
});

describe("colours and type", { concurrency: 4 }, () => {
  const light = { text: "rgb(31, 30, 29)", secondary: "rgb(107, 106, 102)", scheme: "normal" };
  const dark = { text: "rgb(245, 244, 239)", secondary: "rgb(166, 165, 159)", scheme: "dark" };
  const palettes = [
    ["light by default", {}, "light", light],
    ["dark from a dark system before the host speaks", {}, "dark", { ...dark, scheme: "normal" }],
    ["dark from the host's theme", { theme: "dark" }, "light", dark],
    ["light from the host's theme on a dark system", { theme: "light" }, "dark", { ...light, scheme: "light" }],
    ["the host's variables over the page's own", {
      theme: "dark",
      styles: { variables: { "--color-text-primary": "rgb(1, 2, 3)", "--color-text-secondary": "", color: "rgb(255, 0, 0)" } },
    }, "light", { ...dark, text: "rgb(1, 2, 3)" }],
  ];
  for (const [name, context, system, want] of palettes) {
    test(name, async () => {
      await withHost("raw-host", { initialize: "never" }, { colorScheme: system }, async (h) => {
        await h.notify("ui/notifications/host-context-changed", context);
        await showView(h, "Colours", modelSvg());
        await h.waitForModel("Colours");
        const got = await h.frame.evaluate(() => ({
          text: getComputedStyle(document.querySelector("h1")).color,
          secondary: getComputedStyle(document.querySelector(".file") || document.body).color,
          scheme: getComputedStyle(document.documentElement).colorScheme,
          rootColour: document.documentElement.style.color,
        }));
        // Without a file line the body colour stands in; the secondary colour is checked on notes below.
        await h.notify("ui/notifications/tool-input", {});
        await h.waitForNote("Working on it…");
        got.secondary = await h.frame.evaluate(() => getComputedStyle(document.querySelector(".note")).color);
        assert.deepEqual(got, { ...want, rootColour: "" });
      });
    });
  }

  test("text sizes, the ring, the picture's box and the host's font", async () => {
    const context = { styles: { variables: { "--font-sans": "Georgia, serif", "--border-radius-md": "3px" } } };
    await withHost("raw-host", { hostContext: context, }, {}, async (h) => {
      await h.waitForCount("ui/notifications/initialized", 1);
      const ring = await h.frame.evaluate(() => {
        const s = getComputedStyle(document.querySelector(".spinner"));
        return { turn: s.animationDuration, repeat: s.animationIterationCount, top: s.borderTopColor, round: s.borderRadius };
      });
      assert.deepEqual(ring, { turn: "0.9s", repeat: "infinite", top: "rgb(93, 70, 194)", round: "50%" });

      await h.notify("ui/notifications/host-context-changed", { availableDisplayModes: ["inline", "fullscreen"] });
      await h.notify("ui/notifications/tool-result", {
        _meta: { "tovra/view": { title: "Type", svg: modelSvg(), file: "/m/type.tovra" } },
      });
      await h.waitForModel("Type");
      const look = await h.frame.evaluate(() => {
        const s = (sel) => getComputedStyle(document.querySelector(sel));
        return {
          page: [s("html").backgroundColor, s("body").backgroundColor, s("body").padding, s("body").fontSize, s("body").fontFamily],
          heading: [s("h1").fontSize, s("h1").fontWeight],
          button: [s("button").fontSize, s("button").fontFamily],
          file: [s(".file").fontSize, s(".file").wordBreak],
          box: [s(".picture").backgroundColor, s(".picture").borderTopWidth, s(".picture").borderTopStyle, s(".picture").borderTopLeftRadius],
        };
      });
      assert.deepEqual(look, {
        page: ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "8px", "13px", "Georgia, serif"],
        heading: ["14px", "600"],
        button: ["12px", "Georgia, serif"],
        file: ["12px", "break-all"],
        box: ["rgb(255, 255, 255)", "1px", "solid", "3px"],
      });
    });
  });
});

describe("screenshots", { concurrency: 4 }, () => {
  const context = (theme) => ({
    theme,
    availableDisplayModes: ["inline", "fullscreen"],
    displayMode: "inline",
  });
  const result = {
    content: [{ type: "text", text: "Drew the model." }],
    _meta: { "tovra/view": { title: "Sprinkler", svg: modelSvg(), file: "/Users/me/Documents/tovra/models/sprinkler-and-rain.tovra" } },
  };
  for (const theme of ["light", "dark"]) {
    test(`${theme}: inline, full screen and a working note`, async () => {
      await withHost("bridge-host", { hostContext: context(theme), hostTheme: theme }, { colorScheme: theme }, async (h) => {
        await h.waitForCount("ui/notifications/initialized", 1);
        await h.page.evaluate(() => window.host.toolInput({ arguments: {} }));
        await h.waitForNote("Working on it…");
        await h.page.setViewportSize({ width: 648, height: 80 });
        await h.screenshot(`note-${theme}.png`);
        await h.page.setViewportSize({ width: 720, height: 800 });
        await h.page.evaluate((r) => window.host.toolResult(r), result);
        await h.waitForModel("Sprinkler");
        const height = await h.frame.evaluate(() => Math.ceil(document.documentElement.getBoundingClientRect().height));
        await h.page.waitForFunction((want) => document.getElementById("app").offsetHeight === want, height);
        await h.screenshot(`model-${theme}-inline.png`);
        await h.frame.click("button");
        await h.frame.waitForFunction(() => document.documentElement.classList.contains("fullscreen"));
        await h.screenshot(`model-${theme}-fullscreen.png`);
      });
    });
  }
  after(() => console.log(`screenshots in ${shotsDir}`));
});
