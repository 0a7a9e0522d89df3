// The Google Analytics page from fixed snapshots: chart geometry, empty states, the newest period winning
// and the error box above the last snapshot.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, App, eventually } from "./harness/index.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const RANGES = { hour: "Last 24 reported hours", day: "Last 30 days", week: "Last 12 weeks", month: "Last 12 months" };

function snapshot(period, trend, visitors = { newVisitors: 1, returningVisitors: 3 }) {
  return {
    propertyId: "123456789",
    period,
    rangeLabel: RANGES[period],
    activeUsersNow: 7,
    activeUsers: 1234,
    sessions: 2345,
    pageViews: 34567,
    keyEvents: 12,
    trend,
    visitors,
    campaigns: [{ campaign: "<b>spring</b>", sessions: 1500, activeUsers: 900, keyEvents: 4 }],
    fetchedAt: "2026-12-15T10:00:00Z",
  };
}

const points = (values) => values.map(([sessions, activeUsers], i) => ({ label: "P" + i, sessions, activeUsers }));

// Opens the page with analytics usable, answering snapshots through `answer(period, index)`.
async function openAnalytics(answer) {
  const app = new App();
  app.respond("get_settings", async (args, host) => ({
    ...(await host.call("get_settings", args)),
    googleAnalyticsEnabled: true,
    googleAnalyticsCredentialsConfigured: true,
    googleAnalyticsPropertyId: "123456789",
  }));
  app.respond("get_google_analytics_snapshot", (args, host, index) => answer(args.period, index));
  await app.open(browser, { accepted: true });
  await app.workspaceLoaded();
  await app.page.click('.office-rail-item[aria-label="Workspace"]');
  await app.page.click('.office-navigation-item:has-text("Google Analytics")');
  await app.page.waitForSelector(".analytics-page");
  return app;
}

const chart = (page) =>
  page.evaluate(() => {
    const all = (selector, read) => [...document.querySelectorAll(selector)].map(read);
    return {
      sessions: document.querySelector(".chart-line--sessions")?.getAttribute("points"),
      users: document.querySelector(".chart-line--users")?.getAttribute("points"),
      area: document.querySelector(".chart-area")?.getAttribute("points"),
      axis: all(".chart-axis-label:not(.chart-axis-label--x)", (t) => t.textContent),
      xLabels: all(".chart-axis-label--x", (t) => t.textContent + "@" + t.getAttribute("x")),
      empty: document.querySelector(".analytics-chart-empty")?.textContent.trim() ?? null,
    };
  });

test("the trend chart's geometry, axis labels and the visitor ring follow the snapshot to the decimal", async () => {
  const cases = [
    {
      trend: points([[0, 10], [50, 20], [100, 30]]),
      sessions: "42.0,218.0 424.0,118.0 806.0,18.0",
      users: "42.0,198.0 424.0,178.0 806.0,158.0",
      area: "42.0,218.0 42.0,218.0 424.0,118.0 806.0,18.0 806.0,218.0",
      axis: ["100", "75", "50", "25", "0"],
      xLabels: ["P0@42.0", "P1@424.0", "P2@806.0"],
    },
    { trend: points([[5, 3]]), sessions: "424.0,18.0", axis: ["5", "4", "3", "1", "0"], xLabels: ["P0@424.0"] },
    {
      trend: points([[0, 0], [0, 0]]),
      sessions: "42.0,218.0 806.0,218.0",
      axis: ["1", "1", "1", "0", "0"],
      xLabels: ["P0@42.0", "P1@806.0"],
    },
    {
      trend: points(Array.from({ length: 13 }, (_, i) => [i * 1000, i])),
      axis: ["12,000", "9,000", "6,000", "3,000", "0"],
      xLabels: ["P0@42.0", "P3@233.0", "P6@424.0", "P9@615.0", "P12@806.0"],
    },
    { trend: [], empty: "No traffic data was returned for this period." },
  ];
  let current = 0;
  const app = await openAnalytics(() => snapshot("day", cases[current].trend));
  const page = app.page;
  try {
    for (const [index, expected] of cases.entries()) {
      current = index;
      if (index > 0) await page.click(".analytics-refresh");
      await eventually(async () => !(await page.isDisabled(".analytics-refresh")), "loaded");
      const drawn = await chart(page);
      for (const key of ["sessions", "users", "area", "axis", "xLabels", "empty"]) {
        if (key in expected) assert.deepEqual(drawn[key], expected[key], `case ${index}: ${key}`);
      }
    }
    const ring = await page.evaluate(() => ({
      label: document.querySelector(".visitor-chart svg").getAttribute("aria-label"),
      fresh: document.querySelector(".visitor-ring--new").getAttribute("stroke-dasharray"),
      returning: document.querySelector(".visitor-ring--returning").getAttribute("stroke-dasharray"),
      offset: document.querySelector(".visitor-ring--returning").getAttribute("stroke-dashoffset"),
      legend: [...document.querySelectorAll(".visitor-legend small")].map((s) => s.textContent),
    }));
    assert.deepEqual(ring, {
      label: "25.0 percent new visitors and 75.0 percent returning visitors",
      fresh: "25 75",
      returning: "75 25",
      offset: "-25",
      legend: ["25.0%", "75.0%"],
    });
    assert.deepEqual(await page.$$eval(".analytics-metrics .metric strong", (all) => all.map((m) => m.textContent)), ["7", "1,234", "2,345", "34,567"]);
    // A campaign name is data, drawn as text.
    assert.equal(await page.textContent(".analytics-campaigns tbody td strong"), "<b>spring</b>");
  } finally {
    await app.close();
  }
});

test("a quick period change shows only the newest period, and a failure keeps the last snapshot below its error", async () => {
  let failNext = false;
  const app = await openAnalytics(async (period) => {
    if (failNext) throw "Google authorization did not return an access token.";
    // The week answer comes late, after the user has gone back to Day.
    if (period === "week") await new Promise((resolve) => setTimeout(resolve, 1200));
    return snapshot(period, points([[period === "week" ? 70 : 30, 1]]));
  });
  const page = app.page;
  const detail = () => page.textContent(".analytics-metrics .metric:nth-child(2) small");
  try {
    await eventually(async () => (await detail()) === "Last 30 days", "day snapshot");
    await page.click('[data-period="week"]');
    await page.click('[data-period="day"]');
    await new Promise((resolve) => setTimeout(resolve, 1800));
    assert.equal(await detail(), "Last 30 days");
    assert.equal(await page.getAttribute('[data-period="day"]', "aria-pressed"), "true");
    assert.equal(app.callsOf("get_google_analytics_snapshot").length, 3);

    failNext = true;
    await page.click(".analytics-refresh");
    await page.waitForSelector(".analytics-error");
    assert.match(await page.textContent(".analytics-error"), /Google Analytics could not load.*access token/);
    assert.equal(await detail(), "Last 30 days", "the last snapshot stays below the error");
    assert.ok(await page.$eval(".analytics-error", (box) => box.compareDocumentPosition(document.querySelector(".analytics-metrics")) & Node.DOCUMENT_POSITION_FOLLOWING));
  } finally {
    await app.close();
  }
  // Without any snapshot a failure leaves zero tiles over "Selected period".
  const fresh = await openAnalytics(async () => {
    throw "Enter the numeric GA4 Property ID in Settings.";
  });
  try {
    await fresh.page.waitForSelector(".analytics-error");
    assert.deepEqual(await fresh.page.$$eval(".analytics-metrics .metric strong", (all) => all.map((m) => m.textContent)), ["0", "0", "0", "0"]);
    assert.equal(await fresh.page.textContent(".analytics-metrics .metric:nth-child(2) small"), "Selected period");
    assert.equal((await chart(fresh.page)).empty, "No traffic data was returned for this period.");
  } finally {
    await fresh.close();
  }
});
