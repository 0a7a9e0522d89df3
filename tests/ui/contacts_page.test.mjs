// The Contacts page against the real host: paging, search, filters, columns kept on the device,
// suppressions, archive, restore, delete, moving by menu and by drag, and stale contact loads dropped.
import { describe, test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openApp, App, eventually } from "./harness/index.mjs";
import { createList, importRows, openContactsPage, tableEmails, waitForNotice } from "./harness/contacts.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const COLUMNS_KEY = "quillmarsh.contacts.columns.v1";

function people(count, extra = () => ({})) {
  return Array.from({ length: count }, (_, index) => ({
    email: `person${String(index).padStart(2, "0")}@example.com`,
    first_name: "First" + index,
    last_name: "Last",
    ...extra(index),
  }));
}

async function headers(page) {
  return page.$$eval(".contacts-table thead th", (cells) => cells.map((cell) => cell.textContent.trim()));
}

async function rowCount(page) {
  return page.$$eval(".contacts-table tbody tr[data-contact-id]", (rows) => rows.length);
}

// Each test has its own command host and browser context, so they run side by side.
describe("contacts page", { concurrency: 3 }, () => {
test("paging, search and filters over the loaded contacts", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      const list = await createList(host, "News");
      await importRows(host, list.id, [
        ...people(22, (index) => ({ country: index % 2 ? "France" : "Germany", country_code: index % 2 ? "FR" : "DE", company: "Acme" })),
        { email: "alice.smith@example.com", first_name: "Alice", last_name: "Smith", country: "France", country_code: "FR" },
        { email: "bob@example.com", first_name: "Bob", last_name: "Frank", phone: "+6591234567", company: "Frankly" },
        { email: "carol@nodot", first_name: "Carol", last_name: "Dot" },
      ]);
    },
  });
  const page = app.page;
  try {
    await openContactsPage(app);
    const pager = () => page.textContent(".contacts-pagination").then((text) => text.replace(/\s+/g, " ").trim());
    await eventually(async () => (await pager()).startsWith("1–20 of 25"), "first page");
    assert.match(await pager(), /Page 1 of 2/);
    await page.click('.contacts-pagination button[aria-label="Next page"]');
    assert.match(await pager(), /^21–25 of 25.*Page 2 of 2/);
    assert.equal(await rowCount(page), 5);
    assert.equal(await page.isDisabled('.contacts-pagination button[aria-label="Next page"]'), true);

    // Search: trimmed and lower-cased over names and e-mail only; it returns to page 1.
    const search = 'input[placeholder="Search first name, last name, display name or email"]';
    await page.fill(search, "  ALICE ");
    assert.deepEqual(await tableEmails(page), ["alice.smith@example.com"]);
    assert.match(await page.textContent(".contacts-count-row"), /^1 contact/);
    for (const [text, expected] of [["frank", ["bob@example.com"]], ["6591234567", []], ["acme", []]]) {
      await page.fill(search, text);
      assert.deepEqual(await tableEmails(page), expected, text);
    }
    await page.fill(search, "");
    assert.match(await pager(), /^1–20 of 25.*Page 1 of 2/);
    await page.fill(search, "zzz-none");
    assert.equal((await page.textContent(".contacts-table tbody")).trim(), "No contacts match your search and filters.");
    assert.match(await pager(), /^0 contacts.*Page 1 of 1/);
    await page.fill(search, "");

    // Filters: two country filters combine, a second status filter replaces the first.
    const addFilter = async (field, value) => {
      await page.click('.contacts-command-bar button:text-is("Filter")');
      await page.selectOption(".filter-popover select >> nth=0", field);
      if (field === "__status") await page.selectOption(".filter-popover select >> nth=1", value);
      else await page.fill(".filter-popover input", value);
      await page.click('.filter-popover button:text-is("Add filter")');
      assert.equal(await page.$(".filter-popover"), null);
    };
    await addFilter("country", "FRA");
    assert.match(await page.textContent(".contacts-count-row"), /^12 contacts.*1 active filter$/);
    await addFilter("country", "ce");
    assert.match(await page.textContent(".contacts-count-row"), /^12 contacts.*2 active filters$/);
    await page.click('.filter-chip:has-text("Country: ce")');
    await page.click('.contacts-filter-chips button:text-is("Clear all")');
    assert.match(await page.textContent(".contacts-count-row"), /Required fields shown by default/);
    await addFilter("__status", "complete");
    await addFilter("__status", "incomplete");
    assert.deepEqual(await page.$$eval(".filter-chip", (chips) => chips.map((chip) => chip.textContent.trim())), ["Status: Incomplete"]);
    assert.deepEqual(await tableEmails(page), ["carol@nodot"]);
    assert.equal(await page.getAttribute(".contact-status-filter", "aria-pressed"), "true");
    await page.click('.contacts-filter-chips button:text-is("Clear all")');
    // A row's status button applies the same filter.
    await page.click('tr:has-text("alice.smith@example.com") .contact-status-filter');
    assert.deepEqual(await page.$$eval(".filter-chip", (chips) => chips.map((chip) => chip.textContent.trim())), ["Status: Complete"]);
    assert.match(await page.textContent(".contacts-count-row"), /^24 contacts/);

    assert.deepEqual(app.pageErrors, []);
  } finally {
    await app.close();
  }
});

test("the chosen columns are kept in local storage and read back at the next start", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => importRows(host, (await createList(host, "News")).id, people(2, () => ({ company: "Acme" }))),
  });
  const page = app.page;
  try {
    await openContactsPage(app);
    // Columns: checking appends, the stored list is what the next start shows.
    await page.click('.contacts-command-bar button:text-is("Columns")');
    await page.check('.columns-popover label:has-text("Company") input');
    await page.uncheck('.columns-popover label:has-text("First name") input');
    assert.deepEqual(JSON.parse(await page.evaluate((key) => localStorage.getItem(key), COLUMNS_KEY)), ["lastName", "email", "company"]);
    for (const [stored, expected] of [
      [null, ["Last name", "Email", "Company"]],
      ["[]", []],
      ["not json", ["First name", "Last name", "Email"]],
      ["null", ["First name", "Last name", "Email"]],
    ]) {
      if (stored !== null) await page.evaluate(([key, value]) => localStorage.setItem(key, value), [COLUMNS_KEY, stored]);
      await page.reload();
      await openContactsPage(app);
      assert.deepEqual((await headers(page)).slice(1), [...expected, "Status", "Actions"], String(stored));
    }
  } finally {
    await app.close();
  }
});

test("suppressing a row, and lifting every suppression of an address only after a yes", async () => {
  let listId;
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      listId = (await createList(host, "News")).id;
      await importRows(host, listId, people(3));
      await host.call("add_suppression", { input: { email: "person01@example.com", listId, reason: "List only" } });
      await host.call("add_suppression", { input: { email: "PERSON01@example.com", listId: null, reason: "Everywhere" } });
    },
  });
  const page = app.page;
  const toggle = (email) => `tr:has-text("${email}") .suppression-toggle`;
  try {
    await openContactsPage(app);
    await eventually(async () => (await page.getAttribute(toggle("person01@example.com"), "class")).includes("is-suppressed"), "suppressed row");
    assert.equal(await page.getAttribute(toggle("person00@example.com"), "aria-label"), "Add to suppression list");

    await page.click(toggle("person00@example.com"));
    await waitForNotice(app, "Selected contacts added to suppression.");
    assert.deepEqual(app.callsOf("bulk_add_suppressions")[0].args, {
      input: { emails: ["person00@example.com"], listId: null, reason: "Manually suppressed" },
    });
    await eventually(async () => (await page.getAttribute(toggle("person00@example.com"), "class")).includes("is-suppressed"), "now suppressed");

    // No: nothing is sent.
    app.confirmAnswers.push(false);
    await page.click(toggle("person01@example.com"));
    await eventually(() => app.confirmQuestions.length === 1, "question");
    assert.match(app.confirmQuestions[0], /person01@example\.com/);
    assert.equal(app.callsOf("delete_suppression").length, 0);

    // Yes: every entry of the address goes, global and list ones.
    app.confirmAnswers.push(true);
    await page.click(toggle("person01@example.com"));
    await waitForNotice(app, "Contact removed from suppression.");
    assert.equal(app.callsOf("delete_suppression").length, 2);
    const left = await app.host.call("list_suppressions");
    assert.deepEqual(left.map((entry) => entry.email), ["person00@example.com"]);
    assert.equal(await page.getAttribute(toggle("person01@example.com"), "aria-label"), "Add to suppression list");
  } finally {
    await app.close();
  }
});

test("archive, restore in the archived dialog, and delete after the confirmation", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => importRows(host, (await createList(host, "News")).id, people(4)),
  });
  const page = app.page;
  try {
    await openContactsPage(app);
    await eventually(async () => (await rowCount(page)) === 4, "rows");
    await page.check('tr:has-text("person00@example.com") input[type="checkbox"]');
    await page.click('tr:has-text("person03@example.com") button[aria-label="Archive contact"]');
    await waitForNotice(app, "1 contact archived.");
    assert.match(await page.textContent(".bulk-action-bar"), /1 selected/);
    await page.check('tr:has-text("person01@example.com") input[type="checkbox"]');
    await page.click('.bulk-action-bar button:text-is("Archive")');
    await waitForNotice(app, "2 contacts archived.");
    assert.equal(await page.$(".bulk-action-bar"), null);
    assert.deepEqual(await tableEmails(page), ["person02@example.com"]);

    await page.click('button:text-is("Archived contacts")');
    const dialog = ".archived-contacts-dialog";
    await eventually(async () => (await page.$$(`${dialog} tbody tr[data-contact-id]`)).length === 3, "archived rows");
    assert.deepEqual(app.callsOf("list_contacts").at(-1).args, { query: { listId: null, archived: true, limit: 1000000 } });
    await page.click(`${dialog} tr:has-text("person03@example.com") button[aria-label="Restore contact"]`);
    await waitForNotice(app, "1 contact restored.");
    await eventually(async () => (await page.$$(`${dialog} tbody tr[data-contact-id]`)).length === 2, "one restored");
    await page.check(`${dialog} input[aria-label="Select all archived contacts"]`);
    assert.match(await page.textContent(`${dialog} .bulk-action-bar`), /2 selected/);
    await page.click(`${dialog} button:text-is("Delete permanently")`);
    assert.equal(await page.$(dialog), null);
    assert.equal((await page.textContent(".modal-header h2")).trim(), "Delete 2 contacts?");
    await page.click('.modal .danger-button');
    await waitForNotice(app, "2 contacts deleted.");
    assert.equal(await page.$(".modal"), null);
    const archivedLeft = await app.host.call("list_contacts", { query: { listId: null, archived: true, limit: 100 } });
    assert.equal(archivedLeft.length, 0);

    // A row's delete asks first; cancelling deletes nothing.
    await page.click('tr:has-text("person03@example.com") button[aria-label="Delete contact"]');
    assert.equal((await page.textContent(".modal-header h2")).trim(), "Delete 1 contact?");
    await page.click('.modal button:text-is("Cancel")');
    assert.equal(app.callsOf("delete_contacts").length, 1);
    assert.deepEqual(await tableEmails(page), ["person03@example.com", "person02@example.com"]);
  } finally {
    await app.close();
  }
});

test("the archived dialog shows its newest rows while every archived contact is still loading", async () => {
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      await importRows(host, (await createList(host, "News")).id, people(60));
      const all = await host.call("list_contacts", { query: { listId: null, limit: 1000 } });
      await host.call("set_contacts_archived", { input: { contactIds: all.map((contact) => contact.id), archived: true } });
    },
  });
  const page = app.page;
  let release;
  const gate = new Promise((resolve) => {
    release = resolve;
  });
  // Only the whole list waits; the first rows' call goes straight to the host.
  app.respond("list_contacts", async (args, host) => {
    if (args.query.archived && args.query.limit === 1000000) await gate;
    return host.call("list_contacts", args);
  });
  try {
    await openContactsPage(app);
    await page.click('button:text-is("Archived contacts")');
    const dialog = ".archived-contacts-dialog";
    const selectAll = `${dialog} input[aria-label="Select all archived contacts"]`;
    await eventually(async () => (await page.$$(`${dialog} tbody tr[data-contact-id]`)).length > 0, "first rows");
    assert.deepEqual(
      app.callsOf("list_contacts").slice(-2).map((call) => call.args),
      [
        { query: { listId: null, archived: true, limit: 50 } },
        { query: { listId: null, archived: true, limit: 1000000 } },
      ],
    );
    assert.ok(await page.isDisabled(selectAll), "select all waits for the whole list");
    assert.equal(await page.getAttribute(`${dialog} .archived-contacts-wrap`, "aria-busy"), "true");
    assert.equal((await page.textContent(`${dialog} .archived-contacts-loading`)).trim(), "Loading archived contacts…");
    const rowsHeight = () => page.$eval(`${dialog} tbody`, (body) => body.getBoundingClientRect().height);
    const partial = await rowsHeight();

    release();
    await eventually(async () => !(await page.isDisabled(selectAll)), "whole list");
    assert.equal(await page.$(`${dialog} .archived-contacts-loading`), null);
    assert.equal(await page.getAttribute(`${dialog} .archived-contacts-wrap`, "aria-busy"), "false");
    assert.ok((await rowsHeight()) > partial, "the table grows to every archived contact");
    await page.check(selectAll);
    assert.match(await page.textContent(`${dialog} .bulk-action-bar`), /60 selected/);
  } finally {
    await app.close();
  }
});

test("moving contacts by the menu and by dragging them onto a list", async () => {
  const lists = {};
  const app = await openApp(browser, {
    accepted: true,
    before: async (host) => {
      lists.a = await createList(host, "Alpha", "Buyers");
      lists.b = await createList(host, "Beta");
      await importRows(host, lists.a.id, people(4));
    },
  });
  const page = app.page;
  const members = async (list) =>
    (await app.host.call("list_contacts", { query: { listId: list.id, limit: 100 } })).map((contact) => contact.email).sort();
  try {
    await openContactsPage(app);
    await eventually(async () => (await rowCount(page)) === 4, "rows");
    await page.check('tr:has-text("person00@example.com") input[type="checkbox"]');
    await page.check('tr:has-text("person01@example.com") input[type="checkbox"]');
    await page.click('.bulk-action-bar button:text-is("Move to email list")');
    assert.equal((await page.textContent(".move-list-popover > strong")).trim(), "Move selected contacts");
    await page.click('.move-list-popover button:has-text("Beta")');
    await waitForNotice(app, "2 contacts moved to Beta.");
    assert.deepEqual(app.callsOf("move_contacts_to_list")[0].args, {
      input: { contactIds: app.callsOf("move_contacts_to_list")[0].args.input.contactIds, listId: lists.b.id },
    });
    assert.deepEqual(await members(lists.b), ["person00@example.com", "person01@example.com"]);
    assert.equal(await page.$(".bulk-action-bar"), null);

    const handle = (email) => page.locator(`tr:has-text("${email}") .contact-drag-handle`);
    const dragTo = async (email, target) => {
      const box = await handle(email).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(target.x, target.y, { steps: 4 });
      return box;
    };
    const beta = await page.locator('.list-button[data-contact-list-id="' + lists.b.id + '"]').boundingBox();
    const betaCentre = { x: beta.x + beta.width / 2, y: beta.y + beta.height / 2 };
    await dragTo("person02@example.com", betaCentre);
    assert.equal(await page.getAttribute(`.list-button[data-contact-list-id="${lists.b.id}"]`, "aria-label"), "Drop selected contacts into Beta.");
    assert.match(await page.getAttribute(`.list-button[data-contact-list-id="${lists.b.id}"]`, "class"), /is-drop-target/);
    await page.mouse.up();
    await waitForNotice(app, "1 contact moved to Beta.");
    assert.deepEqual(await members(lists.b), ["person00@example.com", "person01@example.com", "person02@example.com"]);

    // A drag shorter than six pixels, and a release outside every list, move nothing.
    const moves = app.callsOf("move_contacts_to_list").length;
    const box = await dragTo("person03@example.com", { x: 0, y: 0 });
    await page.mouse.move(box.x + box.width / 2 + 3, box.y + box.height / 2 + 3);
    await page.mouse.up();
    await dragTo("person03@example.com", betaCentre);
    await page.mouse.move(betaCentre.x + 600, betaCentre.y + 300, { steps: 3 });
    await page.mouse.up();
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(app.callsOf("move_contacts_to_list").length, moves);

    // With a list chosen there is no handle and no move entry.
    await page.click(`.list-button[data-contact-list-id="${lists.a.id}"]`);
    await eventually(async () => (await rowCount(page)) === 1, "Alpha rows");
    assert.equal(await page.$(".contact-drag-handle"), null);
    await page.check('tr:has-text("person03@example.com") input[type="checkbox"]');
    assert.equal(await page.$('.bulk-action-bar button:text-is("Move to email list")'), null);
  } finally {
    await app.close();
  }
});

test("an older list's contacts answering late never replace the chosen list's", async () => {
  const lists = {};
  const app = new App();
  let releaseA;
  const heldA = new Promise((resolve) => {
    releaseA = resolve;
  });
  await app.open(browser, {
    accepted: true,
    before: async (host) => {
      lists.a = await createList(host, "Alpha");
      lists.b = await createList(host, "Beta");
      await importRows(host, lists.a.id, [{ email: "alpha@example.com", first_name: "A", last_name: "A" }]);
      await importRows(host, lists.b.id, [{ email: "beta@example.com", first_name: "B", last_name: "B" }]);
    },
  });
  const page = app.page;
  try {
    await openContactsPage(app);
    app.respond("list_contacts", async (args, host) => {
      if (args.query?.listId === lists.a.id) await heldA;
      return host.call("list_contacts", args);
    });
    const listsBefore = app.callsOf("list_contacts").length;
    const countsBefore = app.callsOf("count_contacts").length;
    await page.click(`.list-button[data-contact-list-id="${lists.a.id}"]`);
    await page.click(`.list-button[data-contact-list-id="${lists.b.id}"]`);
    await eventually(async () => (await tableEmails(page)).join() === "beta@example.com", "Beta's contact");
    releaseA();
    await eventually(() => app.callsOf("list_contacts").every((call) => call.answered), "Alpha answered");
    // Choosing the list already shown asks for nothing.
    await page.click(`.list-button[data-contact-list-id="${lists.b.id}"]`);
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(await tableEmails(page), ["beta@example.com"]);
    // Each choice asked once for its own list and the count, in the press, and never again after drawing.
    assert.deepEqual(app.callsOf("list_contacts").slice(listsBefore).map((call) => call.args.query.listId), [lists.a.id, lists.b.id]);
    assert.equal(app.callsOf("count_contacts").length - countsBefore, 2);

    // The list's rows do not wait for the all-contact count.
    app.respond("list_contacts", (args, host) => host.call("list_contacts", args));
    const releaseCount = app.hold("count_contacts");
    try {
      await page.click(`.list-button[data-contact-list-id="${lists.a.id}"]`);
      await eventually(async () => (await tableEmails(page)).join() === "alpha@example.com", "Alpha's contact before the count");
      assert.equal(app.callsOf("count_contacts").at(-1).answered, false);
    } finally {
      releaseCount();
    }
    await eventually(() => app.callsOf("count_contacts").every((call) => call.answered), "the count answered");
  } finally {
    releaseA();
    await app.close();
  }
});
});
