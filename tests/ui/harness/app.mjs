// The interface in Chromium as the desktop window shows it: the served tree at a fixed https origin under
// the host's policy, `window.__QUILLMARSH__` defined by the host's own bridge scripts, every call relayed
// to a real quillmarsh-command-host. Dialogs, confirmations, the window theme and exit_app are the
// window's own services; here they answer from scripted queues and are recorded.
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import zlib from "node:zlib";
import { CommandHost } from "./command_host.mjs";
import { bridgeScripts, contentSecurityPolicy } from "./host_sources.mjs";
import { UI_DIST } from "./paths.mjs";

export const ORIGIN = "https://quillmarsh.test";
export const START_URL = ORIGIN + "/index.html";
export const AGREEMENT_VERSION = "2026-07-31";

const CONTENT_TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
};

// Serves `dir` at ORIGIN; every other address is refused, so a page can reach nothing outside.
export async function serveTree(context, dir = UI_DIST) {
  const policy = contentSecurityPolicy();
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort("blockedbyclient");
    const file = path.join(dir, path.normalize(decodeURIComponent(url.pathname)));
    if (!file.startsWith(dir + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      return route.fulfill({ status: 404, body: "" });
    }
    const type = CONTENT_TYPES[path.extname(file)] ?? "application/octet-stream";
    const headers = { "content-type": type };
    if (type.startsWith("text/html")) headers["content-security-policy"] = policy;
    return route.fulfill({ status: 200, headers, body: fs.readFileSync(file) });
  });
}

// What the pages may need of commands that have not landed in the host yet: used only when the host
// answers that it does not know the command.
export const NOT_YET_LANDED = {
  dashboard_summary: {
    smtpAccounts: 0,
    verifiedSmtpAccounts: 0,
    emailLists: 0,
    activeContacts: 0,
    draftCampaigns: 0,
    runningCampaigns: 0,
    sentThisMonth: 0,
  },
  list_signatures: [],
  list_html_templates: [],
  list_spintax_presets: [],
};

// The window hands the relay its reply text in memory. Here every byte crosses the browser's debugging
// protocol at a few megabytes a second, so a large reply travels compressed and the relay's shim inflates it.
// The UTF-8 bytes are cut into pieces deflated side by side; the shim joins the inflated bytes before
// decoding them, so a character cut between two pieces comes out whole.
const PACKED = "deflate-raw:";
const PACK_FROM = 256 * 1024;
export const PACK_PIECE = 4 * 1024 * 1024;
const deflatePiece = promisify(zlib.deflateRaw);

async function packReply(text) {
  if (text.length < PACK_FROM) return text;
  const bytes = Buffer.from(text, "utf8");
  // One piece is deflated at once: the thread pool's round trip would cost more than it saves.
  if (bytes.length <= PACK_PIECE) return PACKED + zlib.deflateRawSync(bytes, { level: 1 }).toString("base64");
  const pieces = [];
  for (let at = 0; at < bytes.length; at += PACK_PIECE) pieces.push(bytes.subarray(at, at + PACK_PIECE));
  const packed = await Promise.all(pieces.map((piece) => deflatePiece(piece, { level: 1 })));
  return PACKED + packed.map((piece) => piece.toString("base64")).join(",");
}

// The host's answer text, parsed only when a test reads `call.answer`.
function answerLazily(call, text) {
  let parsed;
  Object.defineProperty(call, "answer", {
    configurable: true,
    enumerable: true,
    get: () => (parsed ??= { value: JSON.parse(text) }).value,
    set: (value) => {
      parsed = { value };
    },
  });
}

// The App of each open page, for helpers that are handed only the page.
const appsOfPages = new WeakMap();

// Resolves once the page has answered what it was asked (see App.settled); a page without an App
// of this harness draws two frames.
export function pageSettled(page) {
  const app = appsOfPages.get(page);
  return app ? app.settled() : twoFrames(page);
}

function twoFrames(page) {
  return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
}

function isNotFound(error, name) {
  return typeof error === "string" && error === `Command ${JSON.stringify(name)} not found.`;
}

export class App {
  constructor() {
    this.calls = [];
    this.themes = [];
    this.exits = 0;
    this.confirmQuestions = [];
    this.confirmAnswers = [];
    // window.prompt: each asked prompt is recorded; answers are texts, or null for a cancelled prompt.
    this.promptQuestions = [];
    this.promptAnswers = [];
    this.openAnswers = [];
    this.saveAnswers = [];
    this.dialogs = [];
    this.holds = new Map();
    this.failures = new Map();
    this.responders = new Map();
    this.listeners = new Map();
    this.nextListener = 1;
    this.fallbacks = { ...NOT_YET_LANDED };
    this.unanswered = 0;
    this.whenAnswered = [];
  }

  // Resolves once every call the page made is answered and the page drew two frames after it without
  // asking anything new: what a press or a load brought on has been drawn. A held call keeps it waiting.
  async settled() {
    for (;;) {
      const made = this.calls.length;
      if (this.unanswered > 0) await new Promise((resolve) => this.whenAnswered.push(resolve));
      await twoFrames(this.page);
      if (this.calls.length === made && this.unanswered === 0) return;
    }
  }

  // Keeps the next calls of `name` unanswered until the returned function is called.
  hold(name) {
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    this.holds.set(name, gate);
    return () => {
      this.holds.delete(name);
      release();
    };
  }

  // Answers `name` with this error text (as the host would) instead of asking the host; null stops.
  fail(name, text) {
    if (text === null) this.failures.delete(name);
    else this.failures.set(name, text);
  }

  // Answers `name` through `responder(args, host, index)` (it may ask the host itself, wait, or throw an
  // error text); null puts the host back.
  respond(name, responder) {
    if (responder === null) this.responders.delete(name);
    else this.responders.set(name, responder);
  }

  callsOf(name) {
    return this.calls.filter((call) => call.name === name);
  }

  // Answers the reply text the window's handler would give the relay: the host's answer goes in unparsed,
  // as the bridge does with the registry's JSON text.
  async #invoke(name, args) {
    const call = { name, args, at: Date.now(), answered: false };
    this.calls.push(call);
    this.unanswered += 1;
    const gate = this.holds.get(name);
    if (gate) await gate;
    try {
      if (this.failures.has(name)) throw this.failures.get(name);
      let value;
      if (this.responders.has(name)) {
        value = await this.responders.get(name)(args, this.host, this.callsOf(name).length - 1);
      } else if (name === "exit_app") {
        this.exits += 1;
        value = null;
      } else {
        try {
          const text = await this.host.callText(name, args);
          answerLazily(call, text);
          return '{"ok":true,"value":' + text + "}";
        } catch (error) {
          if (!(isNotFound(error, name) && name in this.fallbacks)) throw error;
          value = structuredClone(this.fallbacks[name]);
        }
      }
      call.answer = value;
      return JSON.stringify({ ok: true, value });
    } catch (error) {
      call.error = error;
      return JSON.stringify({ ok: false, error: String(error) });
    } finally {
      call.answered = true;
      this.unanswered -= 1;
      if (this.unanswered === 0) for (const resolve of this.whenAnswered.splice(0)) resolve();
    }
  }

  async #relay(text) {
    const { op, body } = JSON.parse(text);
    if (op === "invoke") return this.#invoke(body.name, body.args ?? {});
    return JSON.stringify(this.#service(op, body));
  }

  #service(op, body) {
    switch (op) {
      case "listen": {
        const id = this.nextListener++;
        this.listeners.set(id, body.event);
        return { ok: true, value: id };
      }
      case "unlisten":
        this.listeners.delete(body.eventId);
        return { ok: true, value: null };
      case "set_app_theme":
        if (body.theme !== null && body.theme !== "light" && body.theme !== "dark") {
          return { ok: false, error: "The window theme must be light or dark." };
        }
        this.themes.push(body.theme);
        return { ok: true, value: null };
      case "open":
      case "save": {
        this.dialogs.push({ kind: op, options: body });
        const queue = op === "open" ? this.openAnswers : this.saveAnswers;
        const answer = queue.length ? queue.shift() : null;
        // {failure: text}: the window could not show the dialog.
        if (answer !== null && typeof answer === "object" && "failure" in answer) return { ok: false, error: answer.failure };
        return { ok: true, value: answer };
      }
      case "confirm":
        this.confirmQuestions.push(body.message);
        return { ok: true, value: this.confirmAnswers.length ? this.confirmAnswers.shift() : false };
      default:
        return { ok: false, error: `The desktop host does not offer "${op}".` };
    }
  }

  // Sends a backend event to the page's listeners, as the window's bridge does.
  async emitHostEvent(event, payload = null) {
    const ids = [...this.listeners].filter(([, name]) => name === event).map(([id]) => id);
    if (ids.length === 0) return 0;
    const message = JSON.stringify({ "quillmarsh-bridge": "event", event, ids, payload });
    await this.page.evaluate((text) => window.postMessage(text, "*"), message);
    return ids.length;
  }

  // Resolves once the workspace shows the host's runtime status (its twelve loads answered).
  workspaceLoaded() {
    return eventually(async () => /^v\d/.test((await this.page.textContent(".status-runtime").catch(() => "")) ?? ""), "workspace loaded");
  }

  listenerCount(event) {
    return [...this.listeners.values()].filter((name) => name === event).length;
  }

  // What was started before a failure is ended: a host left running would keep the test's process alive.
  async open(browser, options = {}) {
    try {
      return await this.#open(browser, options);
    } catch (error) {
      await this.close().catch(() => {});
      throw error;
    }
  }

  async #open(browser, { viewport = { width: 1280, height: 800 }, storage = {}, accepted = false, before, env = {}, timezoneId } = {}) {
    // env: extra environment of the command host (the QUILLMARSH_… overrides that point it at loopback peers).
    this.host = new CommandHost({ env });
    if (accepted) await this.host.call("accept_agreement", { version: AGREEMENT_VERSION });
    if (before) await before(this.host);
    // timezoneId: the browser's time zone (an IANA name), for pages that show or read local times.
    this.context = await browser.newContext(timezoneId ? { viewport, timezoneId } : { viewport });
    await serveTree(this.context);
    const scripts = bridgeScripts();
    // As in the window, only the application's own top frame reaches the host's handler.
    await this.context.exposeBinding("__quillmarshRelay", async (source, text) => {
      if (source.frame !== source.page.mainFrame()) {
        this.refusedFrameCalls = (this.refusedFrameCalls ?? 0) + 1;
        return JSON.stringify({ ok: false, error: "The desktop host refuses calls from this page." });
      }
      return packReply(await this.#relay(text));
    });
    // The window's relay posts to the host's script-message handler; here that handler is the binding.
    await this.context.addInitScript(`(() => {
      // A sandboxed frame (a message preview) has no storage of its own.
      if (window.top !== window) return;
      const storage = ${JSON.stringify(storage)};
      for (const [key, value] of Object.entries(storage)) if (localStorage.getItem(key) === null) localStorage.setItem(key, value);
      if (window.top === window) {
        const inflate = (base64) => new Response(new Blob([Uint8Array.fromBase64(base64)]).stream()
          .pipeThrough(new DecompressionStream("deflate-raw"))).blob();
        const unpack = async (text) => text.startsWith(${JSON.stringify(PACKED)})
          ? new Blob(await Promise.all(text.slice(${PACKED.length}).split(",").map(inflate))).text()
          : text;
        window.webkit = { messageHandlers: { quillmarsh: { postMessage: async (text) => unpack(await window.__quillmarshRelay(text)) } } };
      }
    })();`);
    await this.context.addInitScript(scripts.page);
    await this.context.addInitScript(scripts.relay);
    // Every notice text the page shows, in order: a notice lives five seconds, which a loaded machine's
    // polling can miss.
    await this.context.addInitScript(`(() => {
      if (window.top !== window) return;
      const seen = (window.__quillmarshNotices = []);
      const record = () => {
        for (const element of document.querySelectorAll(".notice")) {
          const text = element.textContent.trim();
          if (element.__quillmarshRecorded !== text) {
            element.__quillmarshRecorded = text;
            seen.push(text);
          }
        }
      };
      new MutationObserver(record).observe(document, { subtree: true, childList: true, characterData: true });
    })();`);
    this.noticesRead = 0;
    this.page = await this.context.newPage();
    appsOfPages.set(this.page, this);
    this.page.on("dialog", async (dialog) => {
      if (dialog.type() === "prompt") {
        this.promptQuestions.push({ message: dialog.message(), defaultValue: dialog.defaultValue() });
        const answer = this.promptAnswers.length ? this.promptAnswers.shift() : null;
        return answer === null ? dialog.dismiss() : dialog.accept(answer);
      }
      if (dialog.type() !== "confirm") return dialog.dismiss();
      this.confirmQuestions.push(dialog.message());
      const yes = this.confirmAnswers.length ? this.confirmAnswers.shift() : false;
      return yes ? dialog.accept() : dialog.dismiss();
    });
    this.pageErrors = [];
    this.page.on("pageerror", (error) => this.pageErrors.push(error));
    this.releaseEvents = this.host.onEvent((event, payload) => this.emitHostEvent(event, payload).catch(() => {}));
    await this.page.goto(START_URL);
    return this;
  }

  async close() {
    this.releaseEvents?.();
    for (const release of [...this.holds.keys()]) this.holds.delete(release);
    await this.context?.close();
    await this.host?.close();
  }
}

// Waits until the page has shown a notice with this text since the last notice waited for (or shows it now),
// however briefly it was shown.
export async function waitForShownNotice(app, text) {
  let shown = null;
  try {
    return await eventually(async () => {
      const seen = await app.page.evaluate(() => window.__quillmarshNotices ?? []).catch(() => []);
      if (seen.length < app.noticesRead) app.noticesRead = 0;  // a reload starts a new record
      const found = seen.indexOf(text, app.noticesRead);
      shown = seen.length ? seen[seen.length - 1] : shown;
      if (found >= 0) {
        app.noticesRead = found + 1;
        return text;
      }
      return false;
    }, `notice "${text}"`);
  } catch (error) {
    throw new Error(`${error.message}; last notice: ${shown}`);
  }
}

export async function openApp(browser, options) {
  return new App().open(browser, options);
}

// Polls `check` until it holds (the page answers asynchronously); fails with `what` after `timeout`.
// The default is generous: the whole suite runs browsers and sanitizer builds side by side.
export async function eventually(check, what = "condition", timeout = 30000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}
