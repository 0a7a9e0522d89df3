// The Reports page on a large campaign, through the browser harness and a real command host: the first
// report shown (its first rows drawn, the scroller spanning every delivery) and a jump to the last row; then in zh-CN:
// one live refresh pass (get_campaign_report, list_campaigns and dashboard_summary answered, the table
// updated and translated) against the bare round trip of the same three commands through the same
// bridge in the same run; then the longest main-thread task over 20 s of live refresh and the most
// passes ever in flight. Target: a pass at most 3 times the bare round trip and under 1 s, no task
// over 200 ms, never two passes in flight.
//
//   QUILLMARSH_BUILD_DIR=build/release node bench/reports_page.mjs [deliveries] [seconds]
import { launchBrowser, App } from "../tests/ui/harness/index.mjs";
import { sql } from "../tests/ui/harness/sql.mjs";

const DELIVERIES = Number(process.argv[2] ?? 10000);
const WATCH_SECONDS = Number(process.argv[3] ?? 20);
const THREE = [["get_campaign_report"], ["list_campaigns"], ["dashboard_summary"]];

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
     UPDATE campaigns SET status = 'completed' WHERE id = ${campaign.id};`,
  );
  return { database: dataPath, campaignId: campaign.id };
}

// The three commands straight through the page's bridge, no rendering: the floor a pass stands on.
function bareRoundTrip(page, campaignId) {
  return page.evaluate(
    async ([id, names]) => {
      const { invokeCommand } = await import("/channel/channel.js");
      const start = performance.now();
      await Promise.all(names.map(([name]) => invokeCommand(name, name === "get_campaign_report" ? { campaignId: id } : {})));
      return performance.now() - start;
    },
    [campaignId, THREE],
  );
}

const browser = await launchBrowser();
const app = new App();
let world;
// Passes in flight, counted where the page's calls arrive.
let inFlight = 0;
let mostInFlight = 0;
app.respond("get_campaign_report", async (args, host) => {
  inFlight += 1;
  mostInFlight = Math.max(mostInFlight, inFlight);
  try {
    return await host.call("get_campaign_report", args);
  } finally {
    inFlight -= 1;
    const call = app.callsOf("get_campaign_report").at(-1);
    if (call) call.answeredAt = Date.now();
  }
});
try {
  await app.open(browser, { accepted: true, before: async (host) => { world = await seed(host); } });
  await app.workspaceLoaded();
  const page = app.page;

  // Bare round trips first, on the Dashboard (nothing else refreshing).
  const bare = [];
  for (let round = 0; round < 7; round += 1) bare.push(await bareRoundTrip(page, world.campaignId));
  mostInFlight = 0;

  const opened = Date.now();
  await page.click('.office-rail-item[aria-label="Campaigns"]');
  await page.click(`tr[data-campaign-id="${world.campaignId}"] button[title="Open report"]`);
  // Shown: the first rows drawn and the table's scroller spanning every delivery (the rest are spacers).
  await page.waitForFunction(
    (n) => {
      const row = document.querySelector(".delivery-table tbody tr.delivery-row");
      const body = document.querySelector(".delivery-table tbody");
      return row !== null && body.offsetHeight >= n * row.offsetHeight * 0.99;
    },
    DELIVERIES,
    { timeout: 120000 },
  );
  const firstShown = Date.now() - opened;
  const firstCall = app.callsOf("get_campaign_report").find((call) => call.at >= opened);
  const firstAnswered = firstCall ? firstCall.answeredAt - opened : null;
  console.error(`first report shown after ${firstShown} ms (answered after ${firstAnswered} ms)`);
  const drawnRows = await page.$$eval(".delivery-table tbody tr.delivery-row", (rows) => rows.length);
  // From the top to the last delivery in one jump.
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
    `r${DELIVERIES}@example.com`,
  );
  await page.$eval(".delivery-table-wrap", (wrap) => {
    wrap.scrollTop = 0;
  });
  await page.waitForFunction(() => document.querySelector(".delivery-table tbody tr.delivery-row").cells[0].textContent === "r1@example.com");
  // The rest in Chinese: every pass's texts go through the translator.
  await page.selectOption(".language-select select", "zh-CN");
  await page.waitForFunction(() => document.documentElement.lang === "zh-CN", null, { timeout: 120000 });

  // A pass: one row changes in the store; from the start of the pass that read it to the row on screen.
  await page.evaluate(() => {
    window.__benchLongest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__benchLongest = Math.max(window.__benchLongest, entry.duration);
    }).observe({ type: "longtask" });
  });
  const passes = [];
  for (let round = 1; round <= 6; round += 1) {
    const marker = "bench reply " + round;
    // A row in view: the table draws only those.
    sql(world.database, `UPDATE deliveries SET provider_response = '${marker}' WHERE id = ${round * 2}`);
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

  // 20 s of live refresh: the longest task and the most passes in flight.
  await page.evaluate(() => {
    window.__benchLongest = 0;
  });
  const before = app.callsOf("get_campaign_report").length;
  await sleep(WATCH_SECONDS * 1000);
  const longest = await page.evaluate(() => window.__benchLongest);
  const passCount = app.callsOf("get_campaign_report").length - before;
  const translated = await page.$eval(".delivery-table thead", (head) => /[\u4e00-\u9fff]/.test(head.textContent));

  const bareMedian = median(bare);
  const passMedian = median(passes);
  const result = {
    deliveries: DELIVERIES,
    firstShownMs: firstShown,
    firstReportAnsweredMs: firstAnswered,
    rowsDrawn: drawnRows,
    scrollToEndMs,
    bareRoundTripMs: Math.round(bareMedian),
    passMs: passes,
    passMedianMs: passMedian,
    passOverBare: Number((passMedian / bareMedian).toFixed(2)),
    longestTaskMs: Math.round(longest),
    passesIn20s: passCount,
    mostInFlight,
    translated,
  };
  console.log(JSON.stringify(result, null, 2));
  const ok = passMedian <= 3 * bareMedian && passMedian < 1000 && longest <= 200 && mostInFlight <= 1;
  console.log(ok ? "target met" : "target missed");
} finally {
  await app.close();
  await browser.close();
}
