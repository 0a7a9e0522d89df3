// The Inbox at 10,000 stored messages over two receive accounts, in the browser harness against the real
// command host: opening the page, a five-key search typed quickly (last keystroke to the updated list) and
// a folder switch, each beside the bare round trip of the same three list commands through the same bridge
// in the same run. Target: each at most 2 times its bare round trip and under 300 ms; no main-thread task
// over 100 ms while typing. Then the first opening of the Inbox in a host started over a mailbox of 100,000
// messages (ten times the first size), from the click to its rows shown, beside the same bare round trip.
// Target: under 1 s.
//
//   node bench/inbox_page.mjs [rounds] [messages] [large mailbox]   (after a build of build/test or build/release)
import { launchBrowser, App } from "../tests/ui/harness/index.mjs";
import { seedMailbox, seedMessages } from "../tests/ui/fixtures/mail_store.mjs";
import { quote, sql } from "../tests/ui/harness/sql.mjs";

const rounds = Number(process.argv[2] ?? 5);
const MESSAGES = Number(process.argv[3] ?? 10000);
const LARGE = Number(process.argv[4] ?? MESSAGES * 10);
const WORDS = ["invoice", "meeting", "offer", "report", "travel", "update", "welcome", "order", "survey", "reminder"];

function seed(host) {
  const ids = [];
  for (const [index, name] of ["Sales desk", "Support desk"].entries()) {
    const email = `desk${index}@example.com`;
    sql(
      host,
      `INSERT INTO smtp_accounts (name, host, port, security, username, from_email, verification_recipient, is_verified)
       VALUES (${quote(name)}, '127.0.0.1', 25, 'none', 'sender', ${quote(email)}, 'me@example.com', 1);`,
    );
    const id = Number(sql(host, `SELECT id FROM smtp_accounts WHERE from_email = ${quote(email)};`));
    sql(host, `INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, sort_order) VALUES (${id}, '127.0.0.1', 9, 'tls', 'reader', ${index});`);
    ids.push(id);
  }
  const messages = [];
  for (let n = 0; n < MESSAGES; n += 1) {
    const word = WORDS[n % WORDS.length];
    const day = String(1 + (n % 28)).padStart(2, "0");
    messages.push({
      accountId: ids[n % 2],
      uid: n + 1,
      senderName: "Customer " + n,
      senderEmail: `customer${n}@example.org`,
      toLine: `desk${n % 2}@example.com`,
      subject: `${word[0].toUpperCase() + word.slice(1)} ${n}`,
      snippet: `About the ${word} number ${n}, with a few more words of preview text.`,
      textBody: `Hello,\nthis is message ${n} about the ${word}.\n`,
      htmlBody: n % 3 === 0 ? `<p>Hello,</p><p>this is message <b>${n}</b> about the ${word}.</p>` : "",
      receivedAt: `2026-${String(1 + (n % 11)).padStart(2, "0")}-${day}T${String(n % 24).padStart(2, "0")}:00:00Z`,
      isRead: n % 4 === 0,
      isStarred: n % 17 === 0,
      folder: n % 10 === 9 ? "sent" : n % 23 === 0 ? "spam" : "inbox",
      isPinned: n % 997 === 0,
    });
  }
  seedMessages(host, messages);
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// In the page: waits (by animation frame) until the list shows no loading state and `check` holds.
const PAGE_HELPERS = `
window.__benchSettled = (check) => new Promise((resolve) => {
  const step = () => {
    const loading = document.querySelector('.message-list[aria-busy="true"]') ||
      (document.querySelector(".message-list-state") && document.querySelector(".message-list-state").textContent.includes("Loading"));
    if (!loading && check()) resolve(performance.now()); else requestAnimationFrame(step);
  };
  step();
});
// The rows show exactly this answer: same count, same first and last message.
window.__benchShows = (ids) => {
  const rows = document.querySelectorAll(".message-row");
  return rows.length === ids.length && rows.length > 0 && Number(rows[0].dataset.messageId) === ids[0] &&
    Number(rows[rows.length - 1].dataset.messageId) === ids[ids.length - 1];
};
window.__benchBare = async (args) => {
  const host = window.__QUILLMARSH__;
  let longest = 0;
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) longest = Math.max(longest, entry.duration);
  });
  observer.observe({ type: "longtask", buffered: false });
  const start = performance.now();
  const [, listed] = await Promise.all([
    host.invoke("list_imap_accounts", {}),
    host.invoke("list_incoming_emails", args),
    host.invoke("list_inbox_folder_counts", { accountId: args.accountId }),
  ]);
  const elapsed = performance.now() - start;
  await new Promise((resolve) => setTimeout(resolve, 20));
  observer.disconnect();
  return { elapsed, longest, ids: listed.map((message) => message.id) };
};
`;

async function main() {
  const browser = await launchBrowser();
  const app = new App();
  try {
    await app.open(browser, { accepted: true, before: async (host) => seed(host) });
    await app.workspaceLoaded();
    await app.page.addScriptTag({ content: PAGE_HELPERS }).catch(async () => app.page.evaluate(PAGE_HELPERS));
    const page = app.page;
    const inboxArgs = { accountId: null, search: "", unreadOnly: false, folder: "inbox" };
    const bareRun = (args) => page.evaluate((a) => window.__benchBare(a), args);
    const bareLongest = [];
    const bare = async (args) => {
      const answer = await bareRun(args);
      bareLongest.push(answer.longest);
      return answer.elapsed;
    };
    const expected = {
      inbox: (await bareRun(inboxArgs)).ids,
      search: (await bareRun({ ...inboxArgs, search: "offer" })).ids,
      sent: (await bareRun({ ...inboxArgs, folder: "sent" })).ids,
    };
    const results = { open: [], openBare: [], search: [], searchBare: [], folder: [], folderBare: [], longestTypingTask: 0 };

    for (let round = 0; round < rounds; round += 1) {
      // Away and back: opening the Inbox mounts it and runs its first reload.
      await page.locator(".office-rail-item").nth(0).click();
      await page.waitForSelector(".inbox-page", { state: "detached" });
      results.open.push(
        await page.evaluate(async (ids) => {
          const start = performance.now();
          document.querySelectorAll(".office-rail-item")[3].click();
          const end = await window.__benchSettled(() => window.__benchShows(ids));
          return end - start;
        }, expected.inbox),
      );
      results.openBare.push(await bare(inboxArgs));

      // Five keys typed 35 ms apart; the time from the last key to the list of "offer".
      const typed = await page.evaluate(async (ids) => {
        const input = document.querySelector(".message-search input");
        const longest = { value: 0 };
        const observer = new PerformanceObserver((list) => {
          for (const entry of list.getEntries()) longest.value = Math.max(longest.value, entry.duration);
        });
        observer.observe({ type: "longtask", buffered: false });
        input.focus();
        let last = 0;
        for (const key of "offer") {
          input.value += key;
          last = performance.now();
          input.dispatchEvent(new InputEvent("input", { bubbles: true, data: key, inputType: "insertText" }));
          await new Promise((resolve) => setTimeout(resolve, 35));
        }
        const end = await window.__benchSettled(() => window.__benchShows(ids));
        await new Promise((resolve) => setTimeout(resolve, 50));
        observer.disconnect();
        return { elapsed: end - last, longest: longest.value };
      }, expected.search);
      results.search.push(typed.elapsed);
      results.longestTypingTask = Math.max(results.longestTypingTask, typed.longest);
      results.searchBare.push(await bare({ ...inboxArgs, search: "offer" }));
      await page.fill(".message-search input", "");
      await page.waitForFunction((ids) => window.__benchShows(ids), expected.inbox);

      results.folder.push(
        await page.evaluate(async (ids) => {
          const start = performance.now();
          document.querySelector('[data-folder="sent"]').click();
          const end = await window.__benchSettled(() => window.__benchShows(ids));
          return end - start;
        }, expected.sent),
      );
      results.folderBare.push(await bare({ ...inboxArgs, folder: "sent" }));
      await page.click(".mailbox-folder-button");
      await page.waitForFunction((ids) => window.__benchShows(ids), expected.inbox);
    }

    const rows = await page.locator(".message-row").count();
    const report = [
      ["open the Inbox", median(results.open), median(results.openBare)],
      ["five-key search", median(results.search), median(results.searchBare)],
      ["folder switch", median(results.folder), median(results.folderBare)],
    ];
    console.log(`Inbox with ${MESSAGES} messages over two accounts, ${rounds} rounds (medians), ${rows} rows listed`);
    let ok = true;
    for (const [what, page_, bareTime] of report) {
      const ratio = page_ / bareTime;
      const pass = ratio <= 2 && page_ < 300;
      ok &&= pass;
      console.log(`${what.padEnd(16)} page ${page_.toFixed(1)} ms · bare round trip ${bareTime.toFixed(1)} ms · ×${ratio.toFixed(2)} ${pass ? "ok" : "OVER TARGET"}`);
      ok = row(`inbox page at ${MESSAGES}: ${what} (beside its bare round trip)`, page_, `${bareTime.toFixed(1)} ms`, ratio, "at most 2x", ratio <= 2) && ok;
      ok = row(`inbox page at ${MESSAGES}: ${what}`, page_, "-", page_ / 300, "under 300 ms", page_ < 300) && ok;
    }
    const typingOk = results.longestTypingTask <= 100;
    console.log(`longest main-thread task while typing: ${results.longestTypingTask.toFixed(0)} ms ${typingOk ? "ok" : "OVER TARGET"}` +
      ` (the bare round trips alone: ${Math.max(...bareLongest).toFixed(0)} ms)`);
    ok = row(`inbox page at ${MESSAGES}: longest main-thread task while typing`, results.longestTypingTask, "-",
      results.longestTypingTask / 100, "at most 100 ms", typingOk) && ok;
    ok = (await largeMailbox(browser)) && ok;
    process.exitCode = ok ? 0 : 2;
  } finally {
    await app.close();
    await browser.close();
  }
}

// One row of scripts/bench's table, as bench_support.hpp's bench::row prints it; answers `met`.
function row(path, figure, yardstick, ratio, target, met) {
  console.log(["bench-row", path, `${figure.toFixed(1)} ms`, yardstick, ratio.toFixed(2), target, met ? "met" : "missed"].join("\t"));
  return met;
}

// A host started over the large mailbox: its first opening of the Inbox, as a user's first look after a start.
async function largeMailbox(browser) {
  const app = new App();
  try {
    await app.open(browser, { accepted: true, before: async (host) => seedMailbox(host, LARGE) });
    await app.workspaceLoaded();
    await app.page.addScriptTag({ content: PAGE_HELPERS }).catch(async () => app.page.evaluate(PAGE_HELPERS));
    const shown = await app.page.evaluate(async () => {
      const start = performance.now();
      document.querySelectorAll(".office-rail-item")[3].click();
      const end = await window.__benchSettled(() => document.querySelectorAll(".message-row").length > 0);
      return end - start;
    });
    const bareTime = (await app.page.evaluate((a) => window.__benchBare(a),
      { accountId: null, search: "", unreadOnly: false, folder: "inbox" })).elapsed;
    console.log(`first opening over ${LARGE} messages: rows shown after ${shown.toFixed(1)} ms · bare round trip ${bareTime.toFixed(1)} ms`);
    return row(`inbox page at ${LARGE}: rows shown at the first opening`, shown, `${bareTime.toFixed(1)} ms bare round trip`,
      shown / 1000, "under 1000 ms", shown < 1000);
  } finally {
    await app.close();
  }
}

await main();
