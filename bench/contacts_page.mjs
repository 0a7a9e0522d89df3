// The Contacts page over 100,000 contacts in one list, in Debian's chromium through the real command host:
// - choosing that list in the rail until its first 20 rows and the count are drawn, against the same
//   list_contacts and count_contacts sent straight to the host in the same run (alternating rounds);
// - one search keystroke over the 1,000 loaded contacts, until the table is drawn again;
// - the archived dialog over 100,000 archived contacts: until its first rows are drawn, and until every
//   archived contact is loaded ("select all" usable), against its bare list_contacts calls.
// Targets: the rail choice at most 1.5 times the bare calls and under 500 ms; a keystroke under 50 ms;
// the dialog's first rows under 300 ms; every archived contact loaded within 1.5 times its bare call.
//
//   QUILLMARSH_BUILD_DIR=build/release node bench/contacts_page.mjs [rounds] [contacts]
import { execFileSync } from "node:child_process";
import path from "node:path";
import { performance } from "node:perf_hooks";
import { launchBrowser, App } from "../tests/ui/harness/index.mjs";
import { createList, importRows, openContactsPage } from "../tests/ui/harness/contacts.mjs";

const rounds = Number(process.argv[2] ?? 7);
const CONTACTS = Number(process.argv[3] ?? 100000);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const ms = (value) => value.toFixed(1) + " ms";

// Rows straight into the database (the import command would take minutes for this many).
function seed(host, listId, prefix, archived) {
  const database = path.join(host.home, ".local", "share", "com.quillmarsh.desktop", "quillmarsh.sqlite3");
  const sql = `
    BEGIN;
    WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${CONTACTS})
    INSERT INTO contacts (email, first_name, last_name, display_name, country, country_code, company,
                          consent_source, verification_status, archived_at, created_at)
    SELECT '${prefix}' || i || '@example.com', 'Given' || i, 'Family' || (i % 977), 'Given' || i || ' Family' || (i % 977),
           'Malaysia', 'MY', 'Company ' || (i % 313), 'Bench seed', 'valid', ${archived ? "'2026-01-01 00:00:00'" : "NULL"},
           datetime('2026-01-01', '+' || i || ' seconds')
    FROM n;
    INSERT INTO list_contacts (list_id, contact_id) SELECT ${listId}, id FROM contacts WHERE email LIKE '${prefix}%';
    COMMIT;`;
  execFileSync("sqlite3", [database], { input: sql });
}

// Resolves in the page once `ready()` holds after `act()`, timed from just before the act to the
// frame after the change (the drawing the user sees).
const TIMED = `window.__timeUntil = (act, ready) => new Promise((resolve) => {
  const start = performance.now();
  const check = () => {
    if (ready()) requestAnimationFrame(() => resolve(performance.now() - start));
    else setTimeout(check, 0);
  };
  act();
  check();
});`;

// The archived dialog opened: the times to its first drawn rows and to its whole list loaded.
const OPEN_ARCHIVED = `window.__openArchived = () => new Promise((resolve) => {
  const start = performance.now();
  let first = null;
  const check = () => {
    const rows = document.querySelectorAll(".archived-contacts-dialog tbody tr[data-contact-id]").length;
    if (first === null && rows > 0) first = performance.now() - start;
    const selectAll = document.querySelector('.archived-contacts-dialog input[aria-label="Select all archived contacts"]');
    if (first !== null && selectAll && !selectAll.disabled) {
      requestAnimationFrame(() => resolve({ first, whole: performance.now() - start }));
    } else setTimeout(check, 0);
  };
  [...document.querySelectorAll(".contacts-action-row button")].find((b) => b.textContent.trim() === "Archived contacts").click();
  check();
});`;

// One row of scripts/bench's table, as bench_support.hpp's bench::row prints it; answers `met`.
function row(path, figure, yardstick, ratio, target, met) {
  console.log(["bench-row", path, figure, yardstick, ratio.toFixed(2), target, met ? "met" : "missed"].join("\t"));
  return met;
}

async function railChoice(page, listId) {
  return page.evaluate(async (id) => {
    const button = document.querySelector(`.list-button[data-contact-list-id="${id}"]`);
    return window.__timeUntil(
      () => button.click(),
      () => {
        const rows = document.querySelectorAll(".contacts-table tbody tr[data-contact-id]");
        const count = document.querySelector(".contacts-count-row strong")?.textContent ?? "";
        return rows.length === 20 && rows[0].textContent.includes("bench") && count.startsWith("1,000 contacts");
      },
    );
  }, listId);
}

// The same calls through the test window's relay alone (binding, compression, the shim's inflate), with no
// page parsing or drawing: what this harness's transport adds on top of the bare calls. The desktop window
// hands its relay the reply text in memory instead.
async function relayOnly(page, calls) {
  return page.evaluate(async (list) => {
    const handler = window.webkit.messageHandlers.quillmarsh;
    const start = performance.now();
    await Promise.all(list.map(([name, args]) => handler.postMessage(JSON.stringify({ op: "invoke", body: { name, args } }))));
    return performance.now() - start;
  }, calls);
}

async function back(page, listId) {
  await page.click(`.list-button[data-contact-list-id="${listId}"]`);
  await page.waitForFunction(() => {
    const first = document.querySelector(".contacts-table tbody tr[data-contact-id]");
    return first && first.textContent.includes("other");
  });
  // Each round starts with the host idle: the rows can show before the all-contact count has answered.
  while (app.calls.some((call) => !call.answered)) await new Promise((resolve) => setTimeout(resolve, 5));
}

const browser = await launchBrowser();
const app = new App();
const lists = {};
try {
  await app.open(browser, {
    accepted: true,
    before: async (host) => {
      lists.bench = await createList(host, "Bench");
      lists.archive = await createList(host, "Archive");
      lists.other = await createList(host, "Other");
      seed(host, lists.bench.id, "bench", false);
      seed(host, lists.archive.id, "kept", true);
      await importRows(host, lists.other.id, [{ email: "other@example.com", first_name: "O", last_name: "Ther" }]);
    },
  });
  const { page, host } = app;
  await page.evaluate(TIMED);
  await page.evaluate(OPEN_ARCHIVED);
  await openContactsPage(app);

  const inPage = [];
  const bare = [];
  const relayed = [];
  for (let round = 0; round < rounds + 1; round += 1) {
    await back(page, lists.other.id);
    const shown = await railChoice(page, lists.bench.id);
    const start = performance.now();
    await Promise.all([
      host.call("list_contacts", { query: { listId: lists.bench.id, limit: 1000 } }),
      host.call("count_contacts", {}),
    ]);
    const direct = performance.now() - start;
    const relay = await relayOnly(page, [
      ["list_contacts", { query: { listId: lists.bench.id, limit: 1000 } }],
      ["count_contacts", {}],
    ]);
    // The first round warms every path and is left out.
    if (round > 0) {
      inPage.push(shown);
      bare.push(direct);
      relayed.push(relay);
    }
  }

  // Search keystrokes over the 1,000 loaded contacts: each one a different text, the table drawn again.
  const keystrokes = [];
  for (let round = 0; round < rounds; round += 1) {
    const text = "given" + (round + 1);
    keystrokes.push(
      await page.evaluate(
        (value) =>
          window.__timeUntil(
            () => {
              const input = document.querySelector('.contacts-command-bar input[type="search"]');
              input.value = value;
              input.dispatchEvent(new Event("input", { bubbles: true }));
            },
            () => !/^1,000 contacts/.test(document.querySelector(".contacts-count-row strong")?.textContent ?? ""),
          ),
        text,
      ),
    );
    await page.fill('.contacts-command-bar input[type="search"]', "");
    await page.waitForFunction(() => /^1,000 contacts/.test(document.querySelector(".contacts-count-row strong")?.textContent ?? ""));
  }

  // The archived dialog over the archive list's 100,000 archived contacts.
  await page.click(`.list-button[data-contact-list-id="${lists.archive.id}"]`);
  await page.waitForFunction(() => document.querySelector(".contacts-count-row strong")?.textContent.startsWith("0 contacts"));
  const dialogFirst = [];
  const dialogWhole = [];
  const firstBare = [];
  const dialogBare = [];
  const dialogRelayed = [];
  const archivedRounds = Math.max(3, Math.ceil(rounds / 2));
  const archivedQuery = (limit) => ({ query: { listId: lists.archive.id, archived: true, limit } });
  for (let round = 0; round < archivedRounds; round += 1) {
    const opened = await page.evaluate(() => window.__openArchived());
    dialogFirst.push(opened.first);
    dialogWhole.push(opened.whole);
    const rowsDrawn = await page.$$eval(".archived-contacts-dialog tbody tr[data-contact-id]", (rows) => rows.length);
    await page.click('.archived-contacts-dialog .dialog-actions button:text-is("Close")');
    // The page's own first call (the one before its whole list), sent straight to the host.
    const firstCall = app.callsOf("list_contacts").at(-2).args;
    let start = performance.now();
    await host.call("list_contacts", firstCall);
    firstBare.push(performance.now() - start);
    start = performance.now();
    const archived = await host.call("list_contacts", archivedQuery(1000000));
    dialogBare.push(performance.now() - start);
    dialogRelayed.push(await relayOnly(page, [["list_contacts", archivedQuery(1000000)]]));
    if (round === 0) console.log(`archived dialog: ${archived.length} archived contacts, ${rowsDrawn} rows drawn`);
  }

  const railRatio = median(inPage) / median(bare);
  const dialogRatio = median(dialogWhole) / median(dialogBare);
  // The harness's own transport, measured in the same run: relay alone minus the bare calls.
  const railTransport = Math.max(0, median(relayed) - median(bare));
  const dialogTransport = Math.max(0, median(dialogRelayed) - median(dialogBare));
  const net = (shown, transport, direct) => `without it ${ms(shown - transport)}, ratio ${((shown - transport) / direct).toFixed(2)}`;
  console.log(`rail choice (${rounds} rounds): page ${ms(median(inPage))}, bare calls ${ms(median(bare))}, ratio ${railRatio.toFixed(2)}`);
  console.log(`  test relay alone ${ms(median(relayed))}: its transport ${ms(railTransport)}; page ${net(median(inPage), railTransport, median(bare))}`);
  console.log(`search keystroke over 1,000 contacts: ${ms(median(keystrokes))} (max ${ms(Math.max(...keystrokes))})`);
  console.log(`archived dialog (${archivedRounds} rounds): first rows ${ms(median(dialogFirst))} (bare call ${ms(median(firstBare))}); ` +
    `every contact ${ms(median(dialogWhole))}, bare call ${ms(median(dialogBare))}, ratio ${dialogRatio.toFixed(2)}`);
  console.log(`  test relay alone ${ms(median(dialogRelayed))}: its transport ${ms(dialogTransport)}; page ${net(median(dialogWhole), dialogTransport, median(dialogBare))}`);
  const size = CONTACTS.toLocaleString("en");
  let met = row(`contacts page, rail choice of a list of ${size}`, ms(median(inPage)), `${ms(median(bare))} bare calls`, railRatio,
    "at most 1.5x", railRatio <= 1.5);
  met = row(`contacts page, rail choice of a list of ${size}`, ms(median(inPage)), "-", median(inPage) / 500, "under 500 ms",
    median(inPage) < 500) && met;
  met = row("contacts page, search keystroke over 1,000 contacts", ms(median(keystrokes)), "-", median(keystrokes) / 50,
    "under 50 ms", median(keystrokes) < 50) && met;
  met = row(`archived dialog over ${size}: first rows drawn`, ms(median(dialogFirst)), `${ms(median(firstBare))} bare call`,
    median(dialogFirst) / 300, "under 300 ms", median(dialogFirst) < 300) && met;
  met = row(`archived dialog over ${size}: every archived contact loaded`, ms(median(dialogWhole)), `${ms(median(dialogBare))} bare call`,
    dialogRatio, "at most 1.5x", dialogRatio <= 1.5) && met;
  console.log(met ? "targets met" : "targets missed");
  if (!met) process.exitCode = 2;
  if (app.pageErrors.length) console.log("page errors:", app.pageErrors.map(String));
} finally {
  await app.close();
  await browser.close();
}
