// The test window's relay: the host's answer text reaches the page as the host wrote it, small or large,
// whatever characters it holds, while a test still reads the parsed answer from the recorded call.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import { launchBrowser, App, eventually } from "./harness/index.mjs";
import { PACK_PIECE } from "./harness/app.mjs";
import { createList, importRows, openContactsPage, tableEmails } from "./harness/contacts.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Texts of one to four UTF-8 bytes per character, so the cuts between packed pieces fall inside characters.
const SAMPLES = ["plain ascii", "Zoë Ångström", "张伟 王芳", "😀 🚀 𝄞", 'quote " backslash \\ line\u2028end'];

function bigValue(bytes) {
  const rows = [];
  let size = 0;
  for (let i = 0; size < bytes; i += 1) {
    const row = { id: i, text: SAMPLES[i % SAMPLES.length].repeat(1 + (i % 7)), odd: i % 3 === 0 ? null : i / 3 };
    size += Buffer.byteLength(JSON.stringify(row));
    rows.push(row);
  }
  return rows;
}

const digest = (text) => crypto.createHash("sha256").update(text, "utf8").digest("hex");

test("replies of every size reach the page unchanged, and recorded calls still read the parsed answer", async () => {
  const app = new App();
  const lists = {};
  await app.open(browser, {
    accepted: true,
    before: async (host) => {
      lists.one = await createList(host, "Über 名单 🚀");
      await importRows(host, lists.one.id, [{ email: "zoe@example.com", first_name: "Zoë", last_name: "张伟 😀" }]);
    },
  });
  const { page } = app;
  try {
    await openContactsPage(app);
    await page.click(`.list-button[data-contact-list-id="${lists.one.id}"]`);
    const call = () => app.callsOf("list_contacts").find((item) => item.args.query.listId === lists.one.id && item.answered);
    // The table may already show the contact from the load before the click; wait for the list's own answer.
    await eventually(() => call(), "the list's contacts answered");
    await page.waitForFunction(() => document.querySelector(".contacts-table tbody tr[data-contact-id]"));
    assert.deepEqual(await tableEmails(page), ["zoe@example.com"]);
    assert.equal(call().answer[0].lastName, "张伟 😀");

    const cases = [
      { name: "small_answer", value: bigValue(10 * 1024) },
      { name: "packed_answer", value: bigValue(PACK_PIECE / 2) },
      { name: "pieces_answer", value: bigValue(PACK_PIECE * 2.5) },
    ];
    for (const { name, value } of cases) app.respond(name, () => value);
    for (const { name, value } of cases) {
      const seen = await page.evaluate(async (command) => {
        const answer = await window.__QUILLMARSH__.invoke(command, {});
        const bytes = new TextEncoder().encode(JSON.stringify(answer));
        const hash = await crypto.subtle.digest("SHA-256", bytes);
        return [...new Uint8Array(hash)].map((byte) => byte.toString(16).padStart(2, "0")).join("");
      }, name);
      assert.equal(seen, digest(JSON.stringify(value)), name);
    }
    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});
