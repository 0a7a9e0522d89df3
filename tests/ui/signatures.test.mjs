// The Settings page's "Email signatures" section, drawn on its own with the root services it uses: two
// default signatures leave one, a refused save keeps the form (images included), summaries, edit and delete.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, eventually } from "./harness/index.mjs";

let browser;
let app;
before(async () => {
  browser = await launchBrowser();
  app = await openApp(browser, { accepted: true });
  await app.workspaceLoaded();
  await app.page.evaluate(async () => {
    const { html, render, useState, useEffect } = await import("/shell/toolkit.js");
    const { settingsSectionComponent } = await import("/shell/pages.js");
    const { invokeCommand, failureText } = await import("/channel/channel.js");
    await import("/pages/index.js");
    const Section = settingsSectionComponent("signatures");
    function Host() {
      const [signatures, setSignatures] = useState([]);
      const [notice, setNotice] = useState("");
      const shell = {
        signatures,
        language: "en",
        loadWorkspace: async () => setSignatures(await invokeCommand("list_signatures", {})),
        showNotice: (text) => setNotice(text),
        showError: (error) => setNotice("Operation failed: " + failureText(error)),
      };
      useEffect(() => {
        shell.loadWorkspace();
      }, []);
      return html`<${Section} shell=${shell} language="en" draft=${{}} updateDraft=${() => {}} state=${{}} setState=${() => {}} />
        <p class="host-notice">${notice}</p>`;
    }
    const host = document.createElement("div");
    host.id = "signature-host";
    host.style.cssText = "position:fixed;inset:0 auto auto 0;width:1100px;z-index:10000;background:#fff";
    document.body.prepend(host);
    render(html`<${Host} />`, host);
  });
});
after(async () => {
  await app?.close();
  await browser?.close();
});

const section = () => app.page.locator("#settings-section-signatures");
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
const fields = async () => ({
  name: await section().locator('input[placeholder="Sales team"]').inputValue(),
  text: await section().locator('textarea[placeholder="Kind regards…"]').inputValue(),
  html: await section().locator(".signature-html-editor .editor-canvas").innerHTML(),
  isDefault: await section().locator('.toggle-row input[type="checkbox"]').isChecked(),
});
const notice = () => app.page.textContent("#signature-host .host-notice");
const summaries = () => app.page.$$eval("#settings-section-signatures .signature-summary", (items) =>
  items.map((item) => [item.querySelector("strong").textContent, item.querySelector("small").textContent]));

async function fillForm({ name, text, isDefault }) {
  await section().locator('input[placeholder="Sales team"]').fill(name);
  await section().locator('textarea[placeholder="Kind regards…"]').fill(text);
  await section().locator('.toggle-row input[type="checkbox"]').setChecked(isDefault);
}

test("a refused save keeps everything typed, images included; a successful one empties the form", async () => {
  await section().waitFor();
  assert.equal(await section().locator(".empty-cell").textContent(), "No email signatures yet.");
  const image = { name: "logo.png", mimeType: "image/png", buffer: PNG };
  const input = section().locator('input[type="file"]');
  assert.equal(await input.getAttribute("accept"), "image/png,image/jpeg,image/gif,image/webp");
  await input.setInputFiles(image);
  await eventually(async () => (await fields()).html.includes("<img"), "image inserted");
  await input.setInputFiles(image); // the same file again
  await eventually(async () => ((await fields()).html.match(/<img /g) ?? []).length === 2, "inserted twice");
  const markup = await section().locator(".signature-html-editor .editor-canvas img").first().evaluate((img) => [img.getAttribute("alt"), img.getAttribute("style"), img.getAttribute("src").slice(0, 22)]);
  assert.deepEqual(markup, ["Signature image", "display:block;max-width:320px;width:auto;height:auto;border:0", "data:image/png;base64,"]);

  await fillForm({ name: "   ", text: "Kind regards, Ana", isDefault: true });
  const typed = await fields();
  await section().getByRole("button", { name: "Add signature" }).click();
  await eventually(async () => (await notice()) === "Operation failed: Signature name is required.", "refusal shown");
  assert.deepEqual(await fields(), typed);
  assert.equal(app.callsOf("save_signature").length, 1);

  await section().locator('input[placeholder="Sales team"]').fill("Ana");
  await section().getByRole("button", { name: "Add signature" }).click();
  await eventually(async () => (await notice()) === "Email signature saved.", "saved");
  assert.deepEqual(await fields(), { name: "", text: "", html: "", isDefault: false });
  const stored = app.callsOf("save_signature").at(-1).args.input;
  assert.equal(stored.id, null);
  assert.equal((stored.htmlContent.match(/<img /g) ?? []).length, 2);
  assert.deepEqual(await summaries(), [["Ana", "Default · Kind regards, Ana"]]);
});

test("two default signatures leave one default, shown first; summaries, edit, cancel and delete", async () => {
  const long = "Best wishes from the whole support team at Example Widgets, Kuala Lumpur office, Malaysia.";
  await fillForm({ name: "Support", text: long, isDefault: true });
  await section().getByRole("button", { name: "Add signature" }).click();
  await eventually(async () => (await summaries()).length === 2, "second saved");
  const list = await app.host.call("list_signatures");
  assert.deepEqual(list.map((signature) => [signature.name, signature.isDefault]), [["Support", true], ["Ana", false]]);
  assert.deepEqual(await summaries(), [["Support", "Default · " + long.slice(0, 70)], ["Ana", "Kind regards, Ana"]]);

  // An HTML-only signature, edited through the form.
  await section().locator('.signature-list article:has-text("Ana") button[title="Edit signature"]').click();
  assert.equal((await fields()).name, "Ana");
  await section().locator('textarea[placeholder="Kind regards…"]').fill("");
  await section().getByRole("button", { name: "Update signature" }).click();
  await eventually(async () => JSON.stringify(await summaries()).includes('["Ana","HTML signature"]'), "html only");
  assert.equal(app.callsOf("save_signature").at(-1).args.input.id, list[1].id);

  await section().locator('.signature-list article:has-text("Support") button[title="Edit signature"]').click();
  assert.equal(await section().getByRole("button", { name: "Cancel edit" }).count(), 1);
  await section().getByRole("button", { name: "Cancel edit" }).click();
  assert.deepEqual(await fields(), { name: "", text: "", html: "", isDefault: false });

  app.fail("delete_signature", "Unable to delete the signature: disk I/O error");
  await section().locator('.signature-list article:has-text("Support") button[title="Delete signature"]').click();
  await eventually(async () => (await notice()) === "Operation failed: Unable to delete the signature: disk I/O error", "delete refused");
  assert.equal((await summaries()).length, 2);
  app.fail("delete_signature", null);
  await section().locator('.signature-list article:has-text("Support") button[title="Delete signature"]').click();
  await eventually(async () => (await notice()) === "Email signature deleted.", "deleted");
  assert.deepEqual(await summaries(), [["Ana", "HTML signature"]]);
  assert.deepEqual(app.confirmQuestions, []);
  assert.deepEqual(app.pageErrors, []);
});
