// A host built on the official MCP Apps host bridge, as AI apps use it: bundled for the browser by
// the tests. It records what the page tells the host and holds tools/call until a test answers.
import { AppBridge, PostMessageTransport } from "@modelcontextprotocol/ext-apps/app-bridge";

const app = document.getElementById("app");
let bridge = null;

function setFullScreen(on) {
  document.documentElement.classList.toggle("fullscreen", on);
}

window.host = {
  received: [],
  calls: [],
  heldCalls: [],
  displayModeRequests: [],
  settings: {},

  async start(settings) {
    this.settings = settings;
    document.documentElement.classList.toggle("dark", settings.hostTheme === "dark");
    bridge = new AppBridge(
      null,
      { name: "bridge test host", version: "1.0.0" },
      { serverTools: {}, openLinks: {} },
      { hostContext: settings.hostContext || {} },
    );
    bridge.onsizechange = (params) => {
      this.received.push({ method: "ui/notifications/size-changed", params });
      if (params.height !== undefined) app.style.height = params.height + "px";
    };
    bridge.oninitialized = () => {
      this.received.push({ method: "ui/notifications/initialized", params: {} });
    };
    bridge.oncalltool = (params) => {
      this.calls.push(params);
      return new Promise((resolve, reject) => this.heldCalls.push({ resolve, reject }));
    };
    bridge.onrequestdisplaymode = async (params) => {
      this.displayModeRequests.push(params);
      const modes = (settings.hostContext || {}).availableDisplayModes || ["inline"];
      const mode = modes.includes(params.mode) ? params.mode : "inline";
      setFullScreen(mode === "fullscreen");
      bridge.setHostContext({ ...(settings.hostContext || {}), displayMode: mode });
      return { mode };
    };
    await bridge.connect(new PostMessageTransport(app.contentWindow, app.contentWindow));
    app.src = "/model";
  },

  appInfo() {
    return { version: bridge.getAppVersion(), capabilities: bridge.getAppCapabilities() };
  },

  roundTrip() {
    return bridge.request({ method: "ping" });
  },

  answerCall(answer) {
    const held = this.heldCalls.shift();
    if (held === undefined) throw new Error("no tools/call is waiting for an answer");
    if (answer.error) held.reject(new Error(answer.error.message));
    else held.resolve(answer.result);
  },

  toolInput(params) {
    return bridge.sendToolInput(params);
  },

  toolResult(result) {
    return bridge.sendToolResult(result);
  },

  toolCancelled(params) {
    return bridge.sendToolCancelled(params);
  },

  teardown() {
    return bridge.teardownResource({});
  },

  // Leaves full screen as a host does when its user closes the full-screen view.
  leaveFullScreen() {
    setFullScreen(false);
    return bridge.sendHostContextChange({ displayMode: "inline" });
  },

  changeContext(context) {
    return bridge.sendHostContextChange(context);
  },
};
