// The message editor: editing commands, prompts for link/image/button, insertion at the remembered caret,
// text styles, the source view, a focused canvas never overwritten, and outside HTML cleaned before the
// canvas shows it (a hostile uploaded template neither navigates the window nor fetches anything).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually, callModule, ORIGIN, START_URL } from "./harness/index.mjs";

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

// Draws one editor on its own, hosted like a page hosts it: the value follows every change.
async function mountEditor(page, { value = "", mode = "html", hideSource = false } = {}) {
  await page.evaluate(
    async ([value, mode, hideSource]) => {
      const { html, render, useState } = await import("/shell/toolkit.js");
      const { EmailHtmlEditor } = await import("/pages/message-editor/message_editor.js");
      document.getElementById("editor-host")?.remove();
      const host = document.createElement("div");
      host.id = "editor-host";
      host.style.cssText = "position:fixed;inset:0 auto auto 0;width:900px;z-index:10000;background:#fff";
      document.body.prepend(host);
      const state = { controller: {}, changes: [], value };
      window.__editor = state;
      function Host() {
        const [current, setCurrent] = useState(value);
        state.set = (next) => {
          state.value = next;
          setCurrent(next);
        };
        return html`<${EmailHtmlEditor} mode=${mode} value=${current} hideSource=${hideSource} controller=${state.controller}
          onChange=${(next) => {
            state.changes.push(next);
            state.set(next);
          }} />`;
      }
      render(html`<${Host} />`, host);
    },
    [value, mode, hideSource],
  );
  return page.locator("#editor-host");
}

const canvasHtml = () => app.page.$eval("#editor-host .editor-canvas", (canvas) => canvas.innerHTML);
const editorValue = () => app.page.evaluate(() => window.__editor.value);
const changeCount = () => app.page.evaluate(() => window.__editor.changes.length);

// Selects `text` inside the canvas as the user would with the mouse (the editor remembers it on mouse release).
async function selectText(text, collapse = false) {
  await app.page.evaluate(([wanted, collapse]) => {
    const canvas = document.querySelector("#editor-host .editor-canvas");
    canvas.focus();
    const walker = document.createTreeWalker(canvas, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const at = walker.currentNode.data.indexOf(wanted);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(walker.currentNode, at);
      range.setEnd(walker.currentNode, at + wanted.length);
      if (collapse) range.collapse(false);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      canvas.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
      return;
    }
    throw new Error("not in the canvas: " + wanted);
  }, [text, collapse]);
}

test("a token inserted before the canvas was clicked lands at the end; later ones at the remembered caret", async () => {
  const host = await mountEditor(app.page, { value: "<p>Hello world</p>" });
  await eventually(async () => (await canvasHtml()) === "<p>Hello world</p>", "canvas filled");
  assert.equal(await changeCount(), 0, "loading a value is not an edit");
  await app.page.evaluate(() => window.__editor.controller.insertText("{{first_name}}"));
  assert.match(await editorValue(), /Hello world.*\{\{first_name\}\}/);
  assert.equal((await host.locator(".editor-canvas").textContent()).endsWith("{{first_name}}"), true);

  await selectText("world");
  await host.locator(".heading-select").focus(); // the canvas loses the focus; the selection stays remembered
  await app.page.evaluate(() => window.__editor.controller.insertHtml("<strong>there</strong>"));
  assert.match(await editorValue(), /Hello(&nbsp;| )<strong>there<\/strong>/);
  assert.doesNotMatch(await editorValue(), /world/);
  // Stored HTML a host inserts is cleaned like any outside HTML.
  await app.page.evaluate(() =>
    window.__editor.controller.insertHtml('<i onclick="steal()">kept</i><meta http-equiv="refresh" content="0;url=https://evil.example/">'),
  );
  assert.match(await editorValue(), /<i>kept<\/i>/);
  assert.doesNotMatch(await editorValue(), /meta|onclick/);
});

test("the toolbar's commands, text styles, link, image and button give their exact markup", async () => {
  const host = await mountEditor(app.page, { value: "<p>Alpha beta gamma delta</p>" });
  await eventually(async () => (await canvasHtml()).includes("Alpha"), "canvas filled");

  await selectText("Alpha");
  await host.locator('button[title="Bold"]').click();
  assert.match(await editorValue(), /<b>Alpha<\/b>/);

  // A text style needs a selection: collapsed, nothing changes.
  await app.page.evaluate(() => {
    const range = getSelection().getRangeAt(0);
    range.collapse(true);
    document.querySelector("#editor-host .editor-canvas").dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
  });
  const before = await changeCount();
  await host.locator(".heading-select").selectOption("h2");
  assert.equal(await changeCount(), before);
  await selectText("beta");
  await host.locator(".heading-select").selectOption("h3");
  assert.match(
    await editorValue(),
    /<span style="font-size:24px;font-weight:700;line-height:1.3" data-text-style="h3">beta<\/span>/,
  );

  // Prompts: a blank image address ends the tool; a cancelled alternative text gives an empty alt.
  const cases = [
    { tool: "Insert image", answers: ["   "], expect: null },
    {
      tool: "Insert image",
      answers: ["cdn.example.com/a.png?x=1&y=\"2\"", null],
      size: "25%",
      expect: { tag: "IMG", src: "https://cdn.example.com/a.png?x=1&y=\"2\"", alt: "",
        style: "display:block;width:25%;max-width:100%;height:auto;border:0;margin:12px auto" },
    },
    { tool: "Insert button", answers: ["Shop <now>", ""], expect: null },
    {
      tool: "Insert button",
      answers: ["Shop <now>", "  shop.example/offer "],
      size: "100%",
      expect: { tag: "A", href: "https://shop.example/offer", text: "Shop <now>",
        style: "display:inline-block;width:100%;max-width:100%;padding:13px 18px;border-radius:7px;background:#563a9c;color:#ffffff;font-family:Arial,sans-serif;font-weight:700;text-align:center;text-decoration:none;box-sizing:border-box" },
    },
    { tool: "Insert button", answers: ["Write", "MAILTO:team@example.com"], expect: { tag: "A", href: "MAILTO:team@example.com", text: "Write" } },
    { tool: "Insert image", answers: ["cid:logo", "Logo"], expect: { tag: "IMG", src: "cid:logo", alt: "Logo" } },
  ];
  for (const { tool, answers, size, expect } of cases) {
    if (size) await host.locator(".element-size-select").selectOption(size);
    await selectText("delta", true);
    const before = await changeCount();
    const asked = app.promptQuestions.length;
    await app.page.evaluate(() => {
      window.__seen = new Set(document.querySelectorAll("#editor-host .editor-canvas *"));
    });
    app.promptAnswers.push(...answers);
    await host.locator(`button[title="${tool}"]`).click();
    await eventually(() => app.promptQuestions.length >= asked + answers.length, "prompts asked");
    if (expect === null) {
      assert.equal(await changeCount(), before, tool + " " + JSON.stringify(answers));
      continue;
    }
    const inserted = await app.page.$eval("#editor-host .editor-canvas", (canvas, tag) => {
      const element = [...canvas.querySelectorAll(tag)].find((candidate) => !window.__seen.has(candidate));
      return { tag: element.tagName, src: element.getAttribute("src"), alt: element.getAttribute("alt"),
        href: element.getAttribute("href"), text: element.textContent, style: element.getAttribute("style") };
    }, expect.tag);
    for (const [key, value] of Object.entries(expect)) assert.equal(inserted[key], value, tool + " " + key);
  }
  assert.deepEqual(
    app.promptQuestions.slice(-4).map((question) => [question.message, question.defaultValue]),
    [["Enter the button text", "Learn more"], ["Enter the button link URL", "https://"],
      ["Enter the public image URL", ""], ["Enter alternative text for the image", ""]],
  );

  // A link address is used as typed.
  await selectText("gamma");
  app.promptAnswers.push("example.org/page");
  await host.locator('button[title="Add link"]').click();
  await eventually(async () => /<a href="example.org\/page">gamma<\/a>/.test(await editorValue()), "link made");

  await host.locator('button[title="Undo"]').click();
  assert.doesNotMatch(await editorValue(), /example.org\/page/);
  assert.deepEqual(app.pageErrors, []);
});

test("with the source view open an insertion replaces the selected source and leaves the caret after it", async () => {
  const host = await mountEditor(app.page, { value: "<p>Dear NAME,</p>" });
  await host.locator('button[title="Edit HTML source"]').click();
  const source = host.locator("textarea.editor-source");
  assert.equal(await source.inputValue(), "<p>Dear NAME,</p>");
  await source.evaluate((area) => area.setSelectionRange(8, 12));
  await app.page.evaluate(() => window.__editor.controller.insertText("{{first_name}}"));
  assert.equal(await editorValue(), "<p>Dear {{first_name}},</p>");
  await eventually(() => source.evaluate((area) => document.activeElement === area && area.selectionStart === 22 && area.selectionEnd === 22), "caret after the token");
  await host.locator('button[title="Return to visual editor"]').click();
  assert.equal(await canvasHtml(), "<p>Dear {{first_name}},</p>");

  // Back from the source view, the canvas holds the message in the very render that shows it: an
  // insertion made before the next frame adds to the message instead of replacing it.
  await host.locator('button[title="Edit HTML source"]').click();
  const value = await app.page.evaluate(async () => {
    document.querySelector('#editor-host button[title="Return to visual editor"]').click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    window.__editor.controller.insertText("!");
    return window.__editor.value;
  });
  assert.equal(value, "<p>Dear {{first_name}},!</p>");

  const hidden = await mountEditor(app.page, { value: "<p>x</p>", hideSource: true });
  assert.equal(await hidden.locator('button[title="Edit HTML source"]').count(), 0);
  const plain = await mountEditor(app.page, { value: "line one\nline two", mode: "plain" });
  assert.equal(await plain.locator(".editor-mode-label").textContent(), "Plain text editor");
  assert.equal(await plain.locator('button[title="Bold"]').count(), 0);
  await app.page.evaluate(() => window.__editor.controller.insertHtml("<b>{{email}}</b>"));
  assert.equal(await editorValue(), "line one\nline two<b>{{email}}</b>");
});

test("a value set while the canvas has the focus waits until the focus left and the value changes again", async () => {
  const host = await mountEditor(app.page, { value: "<p>Typed by the user</p>" });
  const canvas = host.locator(".editor-canvas");
  await canvas.focus();
  await app.page.evaluate(() => window.__editor.set("<p>From the host</p>"));
  assert.equal(await canvasHtml(), "<p>Typed by the user</p>");
  await host.locator(".heading-select").focus();
  assert.equal(await canvasHtml(), "<p>Typed by the user</p>");
  await app.page.evaluate(() => window.__editor.set("<p>Again from the host</p>"));
  await eventually(async () => (await canvasHtml()) === "<p>Again from the host</p>", "canvas replaced");
});

test("outside HTML loses what would act on the window before the canvas shows it", async () => {
  const cases = [
    ['<meta http-equiv="refresh" content="0;url=https://evil.example/"><p>a</p>', "<p>a</p>"],
    ['<base href="https://evil.example/"><link rel="stylesheet" href="https://evil.example/x.css"><p>b</p>', "<p>b</p>"],
    ['<script src="https://evil.example/x.js"></script><svg><script>alert(1)</script></svg>', "<svg></svg>"],
    ['<p onclick="steal()" ONMOUSEOVER="x()" title="kept">c</p>', '<p title="kept">c</p>'],
    ['<a href=" jav&#x09;ascript:alert(1)">d</a><a href="https://example.com/">e</a>', '<a>d</a><a href="https://example.com/">e</a>'],
    ['<form action="https://evil.example/"><input name="q"></form><iframe src="https://evil.example/"></iframe>', ""],
    ['<object data="https://evil.example/x"></object><embed src="https://evil.example/y"><frameset><frame src="x"></frameset>', ""],
    ['<button formaction="javascript:alert(1)">f</button>', "<button>f</button>"],
  ];
  for (const [input, expected] of cases) {
    assert.equal(await callModule(app.page, "/pages/message-editor/message_editor.js", "cleanCanvasHtml", input), expected, input);
  }
});

test("a hostile uploaded template neither navigates the window nor fetches anything, and keeps its source", async () => {
  const outside = [];
  app.page.on("request", (request) => {
    if (new URL(request.url()).origin !== ORIGIN) outside.push(request.url());
  });
  await app.page.evaluate(() => document.getElementById("editor-host")?.remove());
  await app.page.click('.office-rail-item[aria-label="Content"]');
  await app.page.locator(".template-workspace").waitFor();
  const hostile = [
    "<!doctype html><html><head>",
    '<meta http-equiv="refresh" content="0;url=https://evil.example/away">',
    '<base href="https://evil.example/">',
    '<link rel="stylesheet" href="https://evil.example/style.css">',
    '<script src="https://evil.example/run.js"></script>',
    "<style>.workspace { display: none } body { background: url(https://evil.example/bg.png) }</style>",
    "</head><body>",
    '<p onmouseover="location=\'https://evil.example/hover\'">Spring offer</p>',
    '<img src="pixel.gif" onerror="fetch(\'https://evil.example/err\')" alt="p">',
    '<a href="javascript:location=\'https://evil.example/js\'">Click</a>',
    '<iframe src="https://evil.example/frame"></iframe><object data="https://evil.example/obj"></object>',
    '<form action="https://evil.example/post"><button>Go</button></form>',
    "</body></html>",
  ].join("");
  await app.page.locator('.template-workspace input[type="file"]').setInputFiles({
    name: "Spring Offer.HTM",
    mimeType: "text/html",
    buffer: Buffer.from(hostile),
  });
  const canvas = app.page.locator(".template-workspace .editor-canvas");
  await eventually(async () => (await canvas.textContent())?.includes("Spring offer"), "upload shown in the canvas");
  assert.equal(await app.page.inputValue('.template-workspace input[placeholder="Product announcement"]'), "Spring Offer");
  await canvas.hover();
  await canvas.locator("a").click();
  await app.page.waitForTimeout(1500);
  assert.equal(app.page.url(), START_URL);
  assert.deepEqual(outside, []);
  assert.equal(await app.page.locator(".workspace").isVisible(), true, "the message's style sheet restyles nothing");
  const shown = await canvas.innerHTML();
  for (const word of ["<meta", "<base", "<link", "<script", "<iframe", "<object", "<form", "onerror", "onmouseover", "javascript:"]) {
    assert.equal(shown.toLowerCase().includes(word), false, word);
  }
  // The value stays as loaded until the user edits visually.
  await app.page.locator('.template-workspace button[title="Edit HTML source"]').click();
  assert.equal(await app.page.inputValue(".template-workspace .editor-source"), hostile);
  assert.deepEqual(app.pageErrors, []);
});
