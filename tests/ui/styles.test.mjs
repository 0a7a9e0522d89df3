// Computed styles: tokens of both themes, the two frames, pills, office adjustments, stacking, motion.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";

let browser;
let app;
before(async () => {
  browser = await launchBrowser();
  app = await openApp(browser, { accepted: true });
  await app.workspaceLoaded();
});
after(async () => {
  await app?.close();
  await browser?.close();
});

const LIGHT = {
  "--ink": "#2b2142", "--muted": "#716880", "--faint": "#968da3", "--line": "#e3deec", "--line-soft": "#eeeaf4",
  "--surface": "#fff", "--subtle": "#fbf9ff", "--cream": "#fff7d1", "--primary": "#563a9c", "--primary-dark": "#432d7c",
  "--primary-soft": "#eee9fb", "--secondary": "#8b5dff", "--secondary-soft": "#f2edff", "--green": "#278a51",
  "--green-soft": "#eaf7ef", "--amber": "#ad6b08", "--amber-soft": "#fff4dc", "--red": "#b53e54", "--red-soft": "#fff0f2",
  "--office-canvas": "#f6f5f9", "--office-rail": "#efedf5",
};
const DARK = {
  "--ink": "#f4efff", "--muted": "#b8aec9", "--faint": "#91869f", "--line": "#41364f", "--line-soft": "#30283a",
  "--surface": "#1a1622", "--subtle": "#241d2e", "--cream": "#2b2431", "--primary": "#9b7ae8", "--primary-dark": "#b095f1",
  "--primary-soft": "#33264c", "--secondary": "#a77cff", "--secondary-soft": "#302342", "--green": "#69d89a",
  "--green-soft": "#183328", "--amber": "#f0b85f", "--amber-soft": "#3b2d18", "--red": "#ff879a", "--red-soft": "#3c2028",
  "--office-canvas": "#15131b", "--office-rail": "#221d2c",
};

const setRoot = (attributes) =>
  app.page.evaluate((values) => Object.assign(document.documentElement.dataset, values), attributes);

const tokens = (names) =>
  app.page.evaluate((list) => Object.fromEntries(list.map((n) => [n, getComputedStyle(document.documentElement).getPropertyValue(n).trim()])), names);

// Adds elements for a probe and answers the computed properties asked for each selector.
async function probe(markup, asks) {
  return app.page.evaluate(
    ([html, questions]) => {
      const holder = document.createElement("div");
      holder.id = "style-probe";
      holder.innerHTML = html;
      document.querySelector(".workspace").appendChild(holder);
      const out = {};
      for (const [selector, properties] of Object.entries(questions)) {
        const style = getComputedStyle(document.querySelector(selector));
        out[selector] = Object.fromEntries(properties.map((p) => [p, style.getPropertyValue(p)]));
      }
      holder.remove();
      return out;
    },
    [markup, asks],
  );
}

test("every colour token switches together with the theme, in both layouts", async () => {
  await setRoot({ theme: "light", layout: "office" });
  assert.deepEqual(await tokens(Object.keys(LIGHT)), LIGHT);
  await setRoot({ theme: "dark" });
  assert.deepEqual(await tokens(Object.keys(DARK)), DARK);
  await setRoot({ theme: "light" });
  // Colours some pages name without a token of their own take the surface pair.
  assert.deepEqual(await tokens(["--panel", "--panel-soft"]), { "--panel": "#fff", "--panel-soft": "#fbf9ff" });
});

test("status pills: the table's colours, the neutral default, failed apart from the red pair, all grey in dark", async () => {
  const markup = ["verified", "running", "retrying", "cancelled", "failed", "sent_with_warning", "skipped", "mystery"]
    .map((v) => `<span class="status-pill status-pill--${v}">${v}</span>`)
    .join("");
  const asks = Object.fromEntries(
    ["verified", "running", "retrying", "cancelled", "failed", "sent_with_warning", "skipped", "mystery"].map((v) => [
      ".status-pill--" + v,
      ["color", "background-color"],
    ]),
  );
  const light = await probe(markup, asks);
  const pair = (selector) => [light[selector].color, light[selector]["background-color"]];
  // The green and amber kinds keep their fills; their text is a shade darker so the 9-pixel label reads 4.5:1.
  assert.deepEqual(pair(".status-pill--verified"), ["rgb(31, 112, 67)", "rgb(234, 247, 239)"]);
  assert.deepEqual(pair(".status-pill--running"), ["rgb(86, 58, 156)", "rgb(242, 237, 255)"]);
  assert.deepEqual(pair(".status-pill--retrying"), ["rgb(138, 84, 0)", "rgb(255, 244, 220)"]);
  assert.deepEqual(pair(".status-pill--cancelled"), ["rgb(181, 62, 84)", "rgb(255, 240, 242)"]);
  assert.deepEqual(pair(".status-pill--failed"), ["rgb(180, 35, 50)", "rgb(255, 229, 232)"]);
  assert.deepEqual(pair(".status-pill--sent_with_warning"), ["rgb(138, 90, 0)", "rgb(255, 244, 216)"]);
  assert.deepEqual(pair(".status-pill--skipped"), ["rgb(90, 98, 114)", "rgb(237, 240, 245)"]);
  assert.deepEqual(pair(".status-pill--mystery"), ["rgb(102, 94, 112)", "rgb(240, 237, 243)"]);
  await setRoot({ theme: "dark" });
  const dark = await probe(markup, asks);
  await setRoot({ theme: "light" });
  for (const selector of Object.keys(asks)) {
    assert.deepEqual([dark[selector].color, dark[selector]["background-color"]], ["rgb(196, 186, 203)", "rgb(48, 41, 54)"], selector);
  }
});

test("frames: the classic sidebar width and breakpoint, the office grid, the collapsed pane", async () => {
  await setRoot({ layout: "office" });
  const office = await app.page.$eval(".app-shell", (e) => getComputedStyle(e).gridTemplateColumns);
  assert.equal(office, "64px 184px 1032px");
  assert.equal(await app.page.$eval(".office-titlebar", (e) => getComputedStyle(e).backgroundColor), "rgb(86, 58, 156)");
  assert.equal(await app.page.$eval(".office-titlebar", (e) => getComputedStyle(e).zIndex), "25");
  await app.page.click(".office-rail-toggle");
  assert.equal(await app.page.$eval(".app-shell", (e) => getComputedStyle(e).gridTemplateColumns), "64px 0px 1216px");
  await app.page.click(".office-rail-toggle");

  const classic = await probe(
    `<div class="app-shell" id="classic-probe"><aside class="sidebar"></aside><main></main></div>`,
    { "#classic-probe": ["grid-template-columns"], "#classic-probe .sidebar": ["background-color", "border-right-color"] },
  );
  // The probe sits in an office document; the classic frame is the plain `app-shell`.
  assert.equal(classic["#classic-probe"]["grid-template-columns"], "236px 1044px");
  assert.equal(classic["#classic-probe .sidebar"]["background-color"], "rgb(255, 247, 209)");
  await app.page.setViewportSize({ width: 1100, height: 800 });
  const narrow = await probe(`<div class="app-shell" id="classic-probe"></div>`, { "#classic-probe": ["grid-template-columns"] });
  assert.ok(narrow["#classic-probe"]["grid-template-columns"].startsWith("205px"));
  await app.page.setViewportSize({ width: 1280, height: 800 });
});

test("office adjustments: radius 4 everywhere, no theme toggle in the header, the primary button stays in dark", async () => {
  await setRoot({ layout: "office", theme: "dark" });
  const looks = await probe(
    `<div class="app-shell app-shell--office"><button class="primary-button" id="p">Go</button>
      <div class="panel" id="panel"></div><label class="field"><input id="in" /></label>
      <button class="theme-toggle" id="tt"></button></div>`,
    {
      "#p": ["border-top-left-radius", "background-color", "min-height"],
      "#panel": ["border-top-left-radius"],
      "#in": ["border-top-left-radius"],
      "#tt": ["display"],
    },
  );
  await setRoot({ theme: "light" });
  assert.equal(looks["#p"]["border-top-left-radius"], "4px");
  assert.equal(looks["#p"]["background-color"], "rgb(86, 58, 156)");
  assert.equal(looks["#panel"]["border-top-left-radius"], "4px");
  assert.equal(looks["#in"]["border-top-left-radius"], "4px");
  assert.equal(looks["#tt"].display, "none");
});

test("errors are red in both themes; the stacking order keeps notices over dialogs and under the contact dialogs", async () => {
  const markup = `<p class="field-error" id="err">x</p><button class="text-button danger" id="danger">x</button>
    <label class="field"><input class="is-invalid" id="bad" /></label>
    <div class="notice" id="notice"></div><div class="modal-backdrop" id="backdrop"></div>
    <div class="modal-backdrop modal-backdrop--nested" id="nested"></div><div class="contact-dialog-backdrop" id="contact"></div>
    <div class="contact-popover" id="popover"></div><div class="test-send-toast" id="toast"></div>`;
  const asks = {
    "#err": ["color"], "#danger": ["color"], "#bad": ["border-top-color"], "#notice": ["z-index"], "#backdrop": ["z-index"],
    "#nested": ["z-index"], "#contact": ["z-index"], "#popover": ["z-index"], "#toast": ["z-index"],
  };
  for (const [themeName, red] of [["light", "rgb(181, 62, 84)"], ["dark", "rgb(255, 135, 154)"]]) {
    await setRoot({ theme: themeName });
    const looks = await probe(markup, asks);
    assert.equal(looks["#err"].color, red);
    assert.equal(looks["#danger"].color, red);
    assert.equal(looks["#bad"]["border-top-color"], red);
    const z = (s) => Number(looks[s]["z-index"]);
    assert.deepEqual([z("#popover"), z("#backdrop"), z("#nested"), z("#notice"), z("#toast"), z("#contact")], [35, 50, 65, 70, 80, 120]);
  }
  await setRoot({ theme: "light" });
  assert.equal(await app.page.$eval(".office-app-rail", (e) => getComputedStyle(e).zIndex), "16");
  assert.equal(await app.page.$eval(".office-navigation-pane", (e) => getComputedStyle(e).zIndex), "15");
});

test("the page dialogs stack at their own layers; a notice is read over an open contact dialog", async () => {
  const looks = await probe(
    `<div class="modal-backdrop ai-dialog-backdrop" id="ai"></div><div class="modal-backdrop attachment-preview-backdrop" id="preview"></div>
     <div class="modal-backdrop external-url-backdrop" id="link"></div><div class="inbox-floating-actions" id="floating"></div>`,
    { "#ai": ["z-index"], "#preview": ["z-index"], "#link": ["z-index"], "#floating": ["z-index"] },
  );
  assert.deepEqual(["#floating", "#ai", "#preview", "#link"].map((s) => Number(looks[s]["z-index"])), [8, 90, 120, 140]);
  // The notice is drawn last in the shell, after the dialogs: with a contact dialog among them it rises over it.
  const layers = await app.page.evaluate(() => {
    const shell = document.querySelector(".app-shell");
    const notice = Object.assign(document.createElement("div"), { className: "notice" });
    const contact = Object.assign(document.createElement("div"), { className: "contact-dialog-backdrop" });
    shell.append(notice);
    const alone = Number(getComputedStyle(notice).zIndex);
    shell.insertBefore(contact, notice);
    const over = [Number(getComputedStyle(notice).zIndex), Number(getComputedStyle(contact).zIndex)];
    notice.remove();
    contact.remove();
    return { alone, over };
  });
  assert.equal(layers.alone, 70);
  assert.ok(layers.over[0] > layers.over[1] && layers.over[0] < 140, `notice ${layers.over[0]} over contact ${layers.over[1]}`);
});

test("with reduced motion dialogs and notices appear without movement; the HTML canvas stays white in dark", async () => {
  await app.page.emulateMedia({ reducedMotion: "reduce" });
  await setRoot({ theme: "dark" });
  const looks = await probe(
    `<div class="modal" id="modal"></div><div class="notice" id="n"></div><div class="editor-canvas" id="canvas"></div>`,
    { "#modal": ["animation-duration"], "#n": ["animation-duration"], "#canvas": ["color", "background-color"] },
  );
  await app.page.emulateMedia({ reducedMotion: "no-preference" });
  await setRoot({ theme: "light" });
  assert.equal(looks["#modal"]["animation-duration"], "1e-05s");
  assert.equal(looks["#n"]["animation-duration"], "1e-05s");
  assert.deepEqual([looks["#canvas"].color, looks["#canvas"]["background-color"]], ["rgb(43, 33, 66)", "rgb(255, 255, 255)"]);
});
