// The message viewer's cleaner against markup made to slip past it: every payload is cleaned, shown in a
// frame sandboxed as the inbox shows it (remote images allowed, the weakest case), and the frame's live
// document, shadow roots included, is searched for what must not be there. Nothing may be fetched.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually, callModule } from "./harness/index.mjs";

let browser;
let app;
const outside = [];
// Every request for a loopback address is recorded where it leaves the browser, whatever its scheme (a
// secure page's http image is upgraded to https on the way).
const heard = [];
const RECORDER = "http://127.0.0.1:9";
before(async () => {
  browser = await launchBrowser();
  app = await openApp(browser, { accepted: true });
  await app.workspaceLoaded();
  app.context.on("request", (request) => {
    if (/attacker\.test/.test(request.url())) outside.push(request.url());
  });
  await app.context.route((url) => url.hostname === "127.0.0.1", (route) => {
    heard.push(new URL(route.request().url()).pathname);
    return route.fulfill({ status: 404, body: "" });
  });
});
after(async () => {
  await app?.close();
  await browser?.close();
});

const PAYLOADS = [
  ["a style whose removed import closes the element",
    `<style>p{}</sty@import;le><img id="x" src="https://img.attacker.test/a.png" onerror="parent.__hit=1"><link rel="stylesheet" href="https://link.attacker.test/a.css"><iframe src="https://frame.attacker.test/"></iframe><form action="https://form.attacker.test/"><input></form></style><p>after</p>`],
  ["a body style whose removed import closes the element",
    `<p>before</p><style>p{}</sty@import;le><img src="https://img2.attacker.test/a.png"><iframe src="https://frame2.attacker.test/"></iframe></style>`],
  ["a declarative shadow root",
    `<div id="host"><template shadowrootmode="open"><img src="https://shadow.attacker.test/a.png"><iframe src="https://shadow-frame.attacker.test/"></iframe><a href="javascript:parent.__hit=1">x</a><style>@import "https://shadow-css.attacker.test/x.css";</style></template></div>`],
  ["a closed shadow root in a nested template",
    `<div><template><template shadowrootmode="closed"><link rel="stylesheet" href="https://closed.attacker.test/x.css"></template></template></div>`],
  ["image-set in a style attribute",
    `<p style="background-image:image-set('https://set.attacker.test/a.png' 1x)">set</p><p style="background:-webkit-image-set(url(https://webkit-set.attacker.test/a.png) 1x)">w</p>`],
  ["escaped url calls",
    `<p style="background:\\75 rl(https://esc.attacker.test/a.png)">e</p><p style="background:\\000055\\52\\4c(https://esc2.attacker.test/b.png)">E</p><p style="background:u\\rl(https://esc3.attacker.test/c.png)">r</p>`],
  ["remote references in a body style sheet",
    `<style>@\\69mport "https://esc-import.attacker.test/x.css"; p{background:image-set("https://sheet-set.attacker.test/a.png" 1x)} b{background:\\75 rl(https://sheet-esc.attacker.test/b.png)} i{background:uurl()rl(https://nested.attacker.test/c.png)} u{background:url/**/(https://comment.attacker.test/d.png)} @font-face{font-family:x;src:url(https://font.attacker.test/f.woff)}</style><p>p</p><b>b</b><i>i</i><u>u</u>`],
  ["comment-wrapped style sheet with markup inside",
    `<p>q</p><style><!-- p{color:red} --></style>`],
];

// The live frame document of one cleaned payload, searched through every open shadow root.
async function frameFacts(page, documentText) {
  return page.evaluate(async (text) => {
    document.getElementById("viewer-probe")?.remove();
    const frame = document.createElement("iframe");
    frame.id = "viewer-probe";
    frame.setAttribute("sandbox", "allow-same-origin");
    frame.setAttribute("referrerpolicy", "no-referrer");
    const loaded = new Promise((resolve) => frame.addEventListener("load", resolve, { once: true }));
    frame.srcdoc = text;
    document.body.appendChild(frame);
    await loaded;
    const roots = [frame.contentDocument];
    const found = { forbidden: [], shadowRoots: 0, remoteImages: [], links: [], styles: [] };
    while (roots.length) {
      const root = roots.pop();
      for (const element of root.querySelectorAll("*")) {
        if (element.shadowRoot) {
          found.shadowRoots += 1;
          roots.push(element.shadowRoot);
        }
        const tag = element.localName;
        if (["link", "iframe", "frame", "form", "input", "object", "embed", "template", "script", "base", "svg", "math"].includes(tag)) {
          found.forbidden.push(tag);
        }
        if (tag === "meta" && !element.closest("head")) found.forbidden.push("meta");
        if (tag === "img" && /attacker/.test(element.getAttribute("src") ?? "")) found.remoteImages.push(element.getAttribute("src"));
        if (element.getAttributeNames().some((name) => name.toLowerCase().startsWith("on"))) found.forbidden.push(tag + "[on…]");
        if ((tag === "a" || tag === "area") && element.hasAttribute("href")) {
          found.links.push([tag, element.getAttribute("href"), element.getAttribute("target"), element.getAttribute("rel")]);
        }
        if (element.hasAttribute("style")) found.styles.push(element.getAttribute("style"));
        if (tag === "style" && element.closest("body")) found.styles.push(element.textContent);
      }
    }
    return found;
  }, documentText);
}

test("markup made to pass the cleaner leaves nothing forbidden in the frame and fetches nothing", async () => {
  for (const [name, payload] of PAYLOADS) {
    const cleaned = await callModule(app.page, "/pages/message-viewer/message_viewer.js", "sanitizeEmailHtml", payload, "Remote image blocked", {}, true);
    const facts = await frameFacts(app.page, cleaned);
    assert.deepEqual(facts.forbidden, [], name);
    assert.equal(facts.shadowRoots, 0, name);
    assert.deepEqual(facts.remoteImages, [], name);
    for (const style of facts.styles) {
      assert.doesNotMatch(style, /url\s*\(|image-set|@import|\\[0-9a-f]|attacker/i, name + ": " + style);
    }
    assert.equal(await app.page.evaluate(() => window.__hit ?? 0), 0, name);
  }
  await app.page.waitForTimeout(500);
  assert.deepEqual(outside, []);
  // A newsletter's style sheet in markup comments is kept, without them.
  const kept = await callModule(app.page, "/pages/message-viewer/message_viewer.js", "sanitizeEmailHtml", PAYLOADS.at(-1)[1], "Remote image blocked", {}, true);
  assert.match(kept, /<style> p\{color:red\} <\/style>/);
});

// Fetching CSS made to slip past a cleaner that reads CSS with patterns: parentheses inside quoted
// addresses, calls left open at the end, escapes and nesting. `H` is the recorder.
function fetchingCss(H) {
  const declarations = [
    `background:url('${H}/quoted(1)')`,
    `background:url("${H}/double(1).png") no-repeat`,
    `background:-webkit-image-set(url('${H}/webkit-set(1)') 1x)`,
    `background-image:image-set('${H}/set(1)' 1x, "${H}/set(2)" 2x)`,
    `background:\\75 rl('${H}/escaped(1)')`,
    `background:u\\72 l("${H}/escaped(2)")`,
    `background:-webkit-image-set(\\75 rl('${H}/escaped-set(1)') 1x)`,
    `background:var(--unset, url('${H}/fallback(1)'))`,
    `background:cross-fade(url('${H}/fade(1)'), url('${H}/fade(2)'), 50%)`,
    `background:image('${H}/image(1)')`,
    `list-style:url(${H}/list)`,
    `cursor:url('${H}/cursor(1)'), auto`,
  ];
  const open = [`background:url('${H}/open-quoted`, `background:url(${H}/open-bare`, `background:-webkit-image-set(url('${H}/open-set(1)'`];
  const markup = [];
  declarations.forEach((declaration, i) => {
    markup.push(`<p style="display:block;width:40px;height:20px;${declaration.replaceAll('"', "&quot;")}">a${i}</p>`);
  });
  open.forEach((declaration, i) => {
    markup.push(`<p style="display:block;width:40px;height:20px;color:blue;${declaration.replaceAll('"', "&quot;")}">o${i}</p>`);
  });
  const sheet = declarations.map((declaration, i) => `.s${i}{display:block;width:40px;height:20px;${declaration}}`).join(" ");
  const blocks = declarations.map((_, i) => `<div class="s${i}">s${i}</div>`).join("");
  markup.push(`<style>@import url('${H}/import(1).css'); @\\69mport "${H}/import(2).css"; ${sheet}</style>${blocks}`);
  markup.push(`<div class="t">t</div><style>.t{display:block;width:40px;height:20px;background:url('${H}/open-sheet(1)</style>`);
  return markup.join("");
}

test("fetching CSS with quoted parentheses, open calls, escapes and nesting asks nothing of a loopback recorder", async () => {
  heard.length = 0;
  const payload = fetchingCss(RECORDER) + `<img id="control" src="${RECORDER}/control.png">`;
  const cleaned = await callModule(app.page, "/pages/message-viewer/message_viewer.js", "sanitizeEmailHtml", payload, "Remote image blocked", {}, true);
  const facts = await frameFacts(app.page, cleaned);
  // The remote image the reader allowed does arrive: the recorder would have heard the rest too.
  await eventually(async () => heard.includes("/control.png"), "the allowed image reached the recorder");
  await app.page.waitForTimeout(1000);
  assert.deepEqual(heard, ["/control.png"]);
  for (const style of facts.styles) assert.doesNotMatch(style, /127\.0\.0\.1/, style);
  // What a declaration holds before its call stays, and so do the declarations after a closed call.
  const kept = [
    [`color:red;background:#fff url('${RECORDER}/a(1)') no-repeat;margin:0`, "color:red;background:#fff  ;margin:0"],
    [`background:var(--x, url('${RECORDER}/b(1)'));color:red`, " ;color:red"],
    [`color:red;background:url('${RECORDER}/c`, "color:red;background: "],
    [`p{color:red;background:url(${RECORDER}/d} q{color:blue}`, "p{color:red;background: "],
    [`@import url(${RECORDER}/e.css);p{background:\\75 rl(${RECORDER}/f);color:red}`, " p{background: ;color:red}"],
  ];
  for (const [css, expected] of kept) {
    assert.equal(await callModule(app.page, "/pages/message-viewer/message_viewer.js", "cleanCss", css), expected, css);
  }
});

test("an area link is marked like an anchor and its click goes through the dialog's seam", async () => {
  const payload = `<map name="m"><area id="area" shape="rect" coords="0,0,200,200" href="https://example.com/area"></map><img usemap="#m" width="200" height="200" src="data:image/gif;base64,R0lGODlhAQABAAAAACw=">`;
  const cleaned = await callModule(app.page, "/pages/message-viewer/message_viewer.js", "sanitizeEmailHtml", payload, "Remote image blocked", {}, false);
  const facts = await frameFacts(app.page, cleaned);
  assert.deepEqual(facts.links, [["area", "https://example.com/area", "_blank", "noopener noreferrer nofollow"]]);
  const opened = await app.page.evaluate(async (source) => {
    const { html, render } = await import("/shell/toolkit.js");
    const { MessageHtmlFrame } = await import("/pages/message-viewer/message_viewer.js");
    document.getElementById("viewer-probe")?.remove();
    const host = document.createElement("div");
    host.id = "viewer-host";
    host.style.cssText = "position:fixed;inset:0 auto auto 0;width:600px;z-index:10000;background:#fff";
    document.body.prepend(host);
    window.__opened = [];
    render(html`<${MessageHtmlFrame} html=${source} title="m" inlineImages=${{}} translate=${(t) => t}
      onExternalUrl=${(url) => window.__opened.push(url)} />`, host);
    return true;
  }, payload);
  assert.equal(opened, true);
  const frame = await (await app.page.waitForSelector("#viewer-host .reader-html-frame")).contentFrame();
  await frame.waitForSelector("img");
  await eventually(async () => {
    await frame.click("img", { position: { x: 50, y: 50 } });
    return (await app.page.evaluate(() => window.__opened.length)) > 0;
  }, "area click intercepted");
  assert.deepEqual(await app.page.evaluate(() => window.__opened), ["https://example.com/area"]);
});
