// The Reports page on a large running campaign, through the browser harness and a real command host,
// while a writer beside the program changes tens of deliveries a second (sends, retries, failures,
// skips), adds events and now and then an unsubscribe: the first report shown (its first page of
// deliveries drawn) and a jump to the page's last row; then in zh-CN: one live refresh
// pass (get_campaign_report for the page shown, list_campaigns and dashboard_summary answered,
// the table updated and translated) against the bare round trip of the same three commands through the
// same bridge, two seconds apart like the page's; the bytes each pass moves, the longest main-thread
// task and the most passes in flight over the watch; then, the writer stopped, the page against the
// same report opened afresh. Targets: a pass under 100 KB and at most 2 times the bare round trip, no
// task over 50 ms, never two passes in flight, the merged page equal to the fresh one.
//
//   QUILLMARSH_BUILD_DIR=build/release node bench/reports_page.mjs [deliveries] [seconds]
import { launchBrowser, App } from "../tests/ui/harness/index.mjs";
import { spawn } from "node:child_process";
import { sql } from "../tests/ui/harness/sql.mjs";

const DELIVERIES = Number(process.argv[2] ?? 100000);
// The rows of the page's first page (its REPORT_PAGE_SIZE).
const FIRST_PAGE = Math.min(DELIVERIES, 100);
const WATCH_SECONDS = Number(process.argv[3] ?? 60);
const CHANGES_PER_TICK = 8; // every 250 ms: 32 deliveries a second

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function seed(host) {
  const { dataPath } = await host.call("runtime_status", {});
  sql(
    dataPath,
    `INSERT INTO smtp_accounts (name, host, port, security, username, from_email, default_limit, is_active, is_verified, verification_recipient)
       VALUES ('Bench', '127.0.0.1', 9, 'none', 'u', 'bench@example.com', 100000, 1, 1, 'me@example.com');
     INSERT INTO email_lists (name) VALUES ('Bench list');
     WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${DELIVERIES})
       INSERT INTO contacts (email, first_name, consent_source) SELECT 'r' || i || '@example.com', 'R' || i, 't' FROM n;
     INSERT INTO list_contacts (list_id, contact_id) SELECT 1, id FROM contacts;`,
  );
  const campaign = await host.call("save_campaign", {
    input: {
      id: null, name: "Bench campaign", subject: "Hello", messageFormat: "plain", htmlBody: "", textBody: "Hello",
      listId: 1, listIds: [1], delayMinSeconds: 0, delayMaxSeconds: 0, verifyBeforeSend: false,
      unsubscribeEnabled: false, signatureId: null, attachments: [],
      smtpAccounts: [{ smtpAccountId: 1, enabled: true, campaignLimit: 100000 }],
    },
  });
  // A finished run's mix: most accepted, some failed with a reply, a few still pending.
  sql(
    dataPath,
    `INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, attempt_count, provider_response, sent_at)
     SELECT ${campaign.id}, id, CASE WHEN id % 50 = 0 THEN NULL ELSE 1 END,
            CASE WHEN id % 50 = 0 THEN 'pending' WHEN id % 10 = 0 THEN 'failed' ELSE 'successful' END,
            CASE WHEN id % 50 = 0 THEN 0 ELSE 1 END,
            CASE WHEN id % 50 = 0 THEN '' WHEN id % 10 = 0 THEN 'SMTP delivery failed: 550 mailbox unavailable'
                 ELSE '250 2.0.0 Message accepted' END,
            CASE WHEN id % 10 = 0 THEN NULL ELSE CURRENT_TIMESTAMP END
     FROM contacts;
     UPDATE campaigns SET status = 'running' WHERE id = ${campaign.id};`,
  );
  return { database: dataPath, campaignId: campaign.id };
}

// The running campaign as the worker and the mailbox change it, written by a sqlite3 shell beside the
// program: every 250 ms a few deliveries move on (a stride over the whole campaign, the first rows
// among them so the view shows them), every second an event, every five an unsubscribe.
function startWriter(world) {
  const shell = spawn("sqlite3", ["-cmd", ".timeout 5000", world.database], { stdio: ["pipe", "ignore", "inherit"] });
  const states = [
    "status = 'sending', attempt_count = attempt_count + 1",
    "status = 'successful', provider_response = '250 2.0.0 live ' || id, sent_at = CURRENT_TIMESTAMP",
    "status = 'retrying', error_category = 'transient_smtp', provider_response = '451 later', next_attempt_at = datetime('now', '+5 minutes')",
    "status = 'failed', error_category = 'permanent_smtp', provider_response = '550 no such user ' || id",
    "status = 'suppressed', error_category = 'suppression', provider_response = 'On the suppression list'",
  ];
  let tick = 0;
  const timer = setInterval(() => {
    tick += 1;
    const ids = [];
    for (let i = 0; i < CHANGES_PER_TICK; i += 1) ids.push(i === 0 ? 1 + (tick % 6) : 20 + ((tick * 7919 + i * 104729) % (DELIVERIES - 20)));
    let batch = `UPDATE deliveries SET ${states[tick % states.length]}, updated_at = CURRENT_TIMESTAMP WHERE id IN (${ids.join(",")});\n`;
    if (tick % 4 === 0) batch += `INSERT INTO campaign_events (campaign_id, event_type, detail) VALUES (${world.campaignId}, 'retry_scheduled', 'tick ${tick}');\n`;
    if (tick % 20 === 0) {
      batch += `INSERT INTO incoming_emails (smtp_account_id, uid, received_at) VALUES (1, ${tick}, CURRENT_TIMESTAMP);
        INSERT INTO unsubscribe_events (incoming_email_id, campaign_id, smtp_account_id, sender_email, attribution)
          VALUES (last_insert_rowid(), ${world.campaignId}, 1, 'r${1 + (tick % 6)}@example.com', 'message_id');\n`;
    }
    shell.stdin.write(batch);
  }, 250);
  return () =>
    new Promise((resolve) => {
      clearInterval(timer);
      shell.on("close", resolve);
      shell.stdin.end();
    });
}

// The three commands of a refresh straight through the page's bridge, no merging or rendering: the
// floor a pass stands on. Each round asks for the first page, as the page does, two seconds on.
async function bareRoundTrips(page, campaignId, rounds) {
  return page.evaluate(
    async ([id, count]) => {
      const { invokeCommand } = await import("/channel/channel.js");
      const times = [];
      for (let round = 0; round < count; round += 1) {
        await new Promise((resolve) => setTimeout(resolve, 2000));
        const start = performance.now();
        await Promise.all([
          invokeCommand("get_campaign_report", { campaignId: id, after: 0, limit: 100 }),
          invokeCommand("list_campaigns", {}),
          invokeCommand("dashboard_summary", {}),
        ]);
        times.push(performance.now() - start);
      }
      return times;
    },
    [campaignId, rounds],
  );
}

// What the page shows of the report: the totals, the STOP replies, and the rows drawn at a few scroll
// positions (the table draws only the rows in view).
async function shownReport(page) {
  const parts = { metrics: await page.$$eval(".report-metrics .metric strong", (all) => all.map((m) => m.textContent)) };
  parts.unsubscribes = await page.textContent(".unsubscribe-report");
  for (const share of [0, 0.25, 0.5, 0.75, 1]) {
    parts[share] = await page.evaluate(
      (at) =>
        new Promise((resolve) => {
          const wrap = document.querySelector(".delivery-table-wrap");
          wrap.scrollTop = Math.round((wrap.scrollHeight - wrap.clientHeight) * at);
          wrap.dispatchEvent(new Event("scroll"));
          requestAnimationFrame(() =>
            requestAnimationFrame(() =>
              resolve([...wrap.querySelectorAll("tr.delivery-row")].map((row) => [...row.cells].map((cell) => cell.textContent))),
            ),
          );
        }),
      share,
    );
  }
  await page.$eval(".delivery-table-wrap", (wrap) => {
    wrap.scrollTop = 0;
  });
  return parts;
}

const browser = await launchBrowser();
const app = new App();
let world;
let stopWriter = null;
// Passes in flight, counted where the page's calls arrive, and the bytes each answer carried.
let inFlight = 0;
let mostInFlight = 0;
app.respond("get_campaign_report", async (args, host) => {
  inFlight += 1;
  mostInFlight = Math.max(mostInFlight, inFlight);
  const call = app.callsOf("get_campaign_report").at(-1);
  try {
    const text = await host.callText("get_campaign_report", args);
    call.bytes = text.length;
    const answer = JSON.parse(text);
    call.whole = answer.whole;
    return answer;
  } finally {
    inFlight -= 1;
    call.answeredAt = Date.now();
  }
});
const answerBytes = (call) => (call ? JSON.stringify(call.answer ?? null).length : 0);
try {
  await app.open(browser, { accepted: true, before: async (host) => { world = await seed(host); } });
  await app.workspaceLoaded();
  const page = app.page;
  stopWriter = startWriter(world);

  // Bare round trips first, on the Dashboard (nothing else refreshing).
  const bare = await bareRoundTrips(page, world.campaignId, 7);
  mostInFlight = 0;

  const opened = Date.now();
  await page.click('.office-rail-item[aria-label="Campaigns"]');
  await page.click(`tr[data-campaign-id="${world.campaignId}"] button[title="Open report"]`);
  // Shown: the first rows drawn and the table's scroller spanning the first page (the rest are spacers).
  await page.waitForFunction(
    (n) => {
      const row = document.querySelector(".delivery-table tbody tr.delivery-row");
      const body = document.querySelector(".delivery-table tbody");
      return row !== null && body.offsetHeight >= n * row.offsetHeight * 0.99;
    },
    FIRST_PAGE,
    { timeout: 120000 },
  );
  const firstShown = Date.now() - opened;
  const firstCall = app.callsOf("get_campaign_report").find((call) => call.at >= opened);
  const firstAnswered = firstCall ? firstCall.answeredAt - opened : null;
  console.error(`first report shown after ${firstShown} ms (answered after ${firstAnswered} ms)`);
  const drawnRows = await page.$$eval(".delivery-table tbody tr.delivery-row", (rows) => rows.length);
  // From the top to the page's last delivery in one jump.
  const scrollToEndMs = await page.evaluate(
    (last) =>
      new Promise((resolve) => {
        const wrap = document.querySelector(".delivery-table-wrap");
        const start = performance.now();
        const shown = () => [...wrap.querySelectorAll("tr.delivery-row")].some((row) => row.cells[0].textContent === last);
        const observer = new MutationObserver(() => {
          if (shown()) {
            observer.disconnect();
            requestAnimationFrame(() => resolve(Math.round(performance.now() - start)));
          }
        });
        observer.observe(wrap, { subtree: true, childList: true });
        wrap.scrollTop = wrap.scrollHeight;
      }),
    `r${FIRST_PAGE}@example.com`,
  );
  await page.$eval(".delivery-table-wrap", (wrap) => {
    wrap.scrollTop = 0;
  });
  await page.waitForFunction(() => document.querySelector(".delivery-table tbody tr.delivery-row").cells[0].textContent === "r1@example.com");
  // The rest in Chinese: every pass's texts go through the translator.
  await page.selectOption(".language-select select", "zh-CN");
  await page.waitForFunction(() => document.documentElement.lang === "zh-CN", null, { timeout: 120000 });

  // A pass: one row in view changes in the store; from the start of the pass that read it to the row on screen.
  await page.evaluate(() => {
    window.__benchLongest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__benchLongest = Math.max(window.__benchLongest, entry.duration);
    }).observe({ type: "longtask" });
  });
  const passes = [];
  for (let round = 1; round <= 6; round += 1) {
    const marker = "bench reply " + round;
    sql(world.database, `UPDATE deliveries SET provider_response = '${marker}' WHERE id = ${7 + round}`);
    const shownAt = await page.evaluate(
      (text) =>
        new Promise((resolve) => {
          const check = () => [...document.querySelectorAll(".delivery-table .response-cell")].some((cell) => cell.textContent === text);
          if (check()) return resolve(Date.now());
          const observer = new MutationObserver(() => {
            if (check()) {
              observer.disconnect();
              resolve(Date.now());
            }
          });
          observer.observe(document.querySelector(".delivery-table tbody"), { subtree: true, childList: true, characterData: true });
        }),
      marker,
    );
    const started = app.callsOf("get_campaign_report").filter((call) => call.at <= shownAt).at(-1).at;
    // The first pass after the language switch also retranslates the page: left out.
    if (round > 1) passes.push(shownAt - started);
  }

  // The watch: the longest task, the most passes in flight, the bytes of every pass.
  await page.evaluate(() => {
    window.__benchLongest = 0;
  });
  const before = app.callsOf("get_campaign_report").length;
  await sleep(WATCH_SECONDS * 1000);
  const longest = await page.evaluate(() => window.__benchLongest);
  const watched = app.callsOf("get_campaign_report").slice(before).filter((call) => call.answeredAt);
  const passBytes = watched.map((call) => {
    const near = (name) => app.callsOf(name).filter((other) => other.at <= call.answeredAt).at(-1);
    return call.bytes + answerBytes(near("list_campaigns")) + answerBytes(near("dashboard_summary"));
  });
  const wholeRefreshes = watched.filter((call) => call.whole).length;
  const translated = await page.$eval(".delivery-table thead", (head) => /[\u4e00-\u9fff]/.test(head.textContent));
  // Counted over the passes only: opening the report afresh below is the user's own load.
  const passesInFlight = mostInFlight;

  // The writer stopped and two passes later: the page against the same report opened afresh.
  await stopWriter();
  stopWriter = null;
  const settled = app.callsOf("get_campaign_report").length;
  while (app.callsOf("get_campaign_report").filter((call) => call.answeredAt).length < settled + 2) await sleep(200);
  await sleep(300);
  const merged = await shownReport(page);
  const reopened = app.callsOf("get_campaign_report").length;
  await page.click(".report-button.is-active");
  while (!app.callsOf("get_campaign_report").slice(reopened).some((call) => call.answeredAt)) await sleep(100);
  await sleep(1000);
  const fresh = await shownReport(page);
  const sameAsFresh = JSON.stringify(merged) === JSON.stringify(fresh);

  const bareMedian = median(bare);
  const passMedian = median(passes);
  const result = {
    deliveries: DELIVERIES,
    changesPerSecond: CHANGES_PER_TICK * 4,
    firstShownMs: firstShown,
    firstReportAnsweredMs: firstAnswered,
    rowsDrawn: drawnRows,
    scrollToEndMs,
    bareRoundTripMs: Math.round(bareMedian),
    passMs: passes,
    passMedianMs: passMedian,
    passOverBare: Number((passMedian / bareMedian).toFixed(2)),
    longestTaskMs: Math.round(longest),
    passesWatched: watched.length,
    watchSeconds: WATCH_SECONDS,
    wholeRefreshes,
    passBytesMedian: median(passBytes),
    passBytesMost: Math.max(...passBytes),
    mostInFlight: passesInFlight,
    translated,
    sameAsFresh,
  };
  console.log(JSON.stringify(result, null, 2));
  const ok =
    passMedian <= 2 * bareMedian && Math.max(...passBytes) < 100 * 1024 && longest < 50 && passesInFlight <= 1 && sameAsFresh;
  console.log(ok ? "target met" : "target missed");
  const row = (path, figure, yardstick, ratio, target, met) =>
    console.log(["bench-row", path, figure, yardstick, ratio.toFixed(2), target, met ? "met" : "missed"].join("\t"));
  const most = Math.max(...passBytes);
  row("reports page live refresh pass", `${passMedian.toFixed(1)} ms`, `${bareMedian.toFixed(1)} ms bare round trip`,
    passMedian / bareMedian, "at most 2x", passMedian <= 2 * bareMedian);
  row("reports page bytes of a pass (most)", `${(most / 1024).toFixed(1)} KB`, "-", most / (100 * 1024), "under 100 KB",
    most < 100 * 1024);
  row("reports page longest main-thread task", `${Math.round(longest)} ms`, "-", longest / 50, "under 50 ms", longest < 50);
  row("reports page passes in flight (most)", String(passesInFlight), "-", passesInFlight, "at most 1", passesInFlight <= 1);
  row("reports page merged table beside a fresh one", sameAsFresh ? "equal" : "different", "-", sameAsFresh ? 1 : 0,
    "equal", sameAsFresh);
  if (!ok) process.exitCode = 2;
} finally {
  if (stopWriter) await stopWriter();
  await app.close();
  await browser.close();
}
