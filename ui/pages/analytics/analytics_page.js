// A read-only snapshot of the user's GA4 property: tiles, the trend, the visitor mix and campaign sessions.
import { html, useState, useEffect, useRef, useCallback } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { MetricCard, parseStoredTimestamp } from "../../shell/shared.js";
import { failureText, invokeCommand } from "../../channel/channel.js";
import { TrafficTrendChart, VisitorMixChart } from "./charts.js";

export const PERIODS = [
  ["hour", "Hourly"],
  ["day", "Day"],
  ["week", "Week"],
  ["month", "Month"],
];

const grouped = (value) => Number(value ?? 0).toLocaleString();

export function AnalyticsPage() {
  const [snapshot, setSnapshot] = useState(null);
  const [period, setPeriod] = useState("day");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState("");
  const counter = useRef(0);
  const mounted = useRef(true);
  useEffect(() => () => {
    mounted.current = false;
  }, []);

  // Only the newest request may store its answer: quick period changes show the newest period only.
  const load = useCallback(async (chosen) => {
    const request = ++counter.current;
    setLoading(true);
    setError("");
    try {
      const answer = await invokeCommand("get_google_analytics_snapshot", { period: chosen });
      if (mounted.current && request === counter.current) setSnapshot(answer);
    } catch (failure) {
      if (mounted.current && request === counter.current) setError(failureText(failure));
    } finally {
      if (mounted.current && request === counter.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    load(period);
  }, [period, load]);

  const range = snapshot ? snapshot.rangeLabel : "Selected period";
  const campaigns = snapshot?.campaigns ?? [];
  return html`<div class="page-stack analytics-page">
    <section class="panel analytics-hero">
      <div>
        <span class="eyebrow"> GA4 Data API · Read only</span>
        <h2>Google Analytics overview</h2>
        <p>Website traffic, visitor mix, and attributed email campaign sessions.</p>
      </div>
      <div class="analytics-hero-actions">
        <div class="analytics-periods" role="group" aria-label="Analytics reporting period">
          ${PERIODS.map(
            ([value, label]) => html`<button type="button" class=${value === period ? "is-active" : ""}
              aria-pressed=${value === period ? "true" : "false"} data-period=${value} onClick=${() => setPeriod(value)}>${label}</button>`,
          )}
        </div>
        <button type="button" class="secondary-button analytics-refresh" disabled=${loading} onClick=${() => load(period)}>
          <${Icon} name="refresh" size=${16} className=${loading ? "is-spinning" : undefined} />
          <span>${loading ? "Refreshing…" : "Refresh data"}</span>
        </button>
      </div>
    </section>
    ${error
      ? html`<div class="smtp-status smtp-status--error analytics-error">
          <${Icon} name="alert" size=${16} />
          <div><strong>Google Analytics could not load</strong><p>${error}</p></div>
        </div>`
      : null}
    <div class="metric-grid analytics-metrics">
      <${MetricCard} label="Active now" value=${grouped(snapshot?.activeUsersNow)} detail="Last 30 minutes" />
      <${MetricCard} label="Active users" value=${grouped(snapshot?.activeUsers)} detail=${range} />
      <${MetricCard} label="Sessions" value=${grouped(snapshot?.sessions)} detail=${range} />
      <${MetricCard} label="Page views" value=${grouped(snapshot?.pageViews)} detail=${grouped(snapshot?.keyEvents) + " key events"} />
    </div>
    <div class="analytics-grid">
      <section class="panel analytics-trend">
        <div class="panel-heading">
          <div><h2>Traffic trend</h2><p>${"Sessions and active users · " + range}</p></div>
          <div class="chart-legend">
            <span class="chart-legend--sessions">Sessions</span><span class="chart-legend--users">Active users</span>
          </div>
        </div>
        <${TrafficTrendChart} points=${snapshot?.trend ?? []} loading=${loading} />
      </section>
      <section class="panel analytics-visitors">
        <div class="panel-heading"><div><h2>Visitor mix</h2><p>New vs returning active users</p></div></div>
        <${VisitorMixChart} visitors=${snapshot?.visitors ?? { newVisitors: 0, returningVisitors: 0 }} loading=${loading} />
      </section>
    </div>
    <section class="panel analytics-campaigns">
      <div class="panel-heading">
        <div><h2>Email campaign traffic</h2><p>${"GA4 session campaign names · " + range}</p></div>
        ${snapshot?.fetchedAt
          ? html`<span class="analytics-updated">Updated <span data-i18n-skip>${parseStoredTimestamp(snapshot.fetchedAt).toLocaleString()}</span></span>`
          : null}
      </div>
      <div class="data-table-wrap">
        <table class="data-table">
          <thead><tr><th>Campaign</th><th>Sessions</th><th>Active users</th><th>Key events</th></tr></thead>
          <tbody>
            ${campaigns.map(
              (row) => html`<tr data-i18n-skip>
                <td><strong>${row.campaign}</strong></td><td>${grouped(row.sessions)}</td>
                <td>${grouped(row.activeUsers)}</td><td>${grouped(row.keyEvents)}</td>
              </tr>`,
            )}
            ${!loading && campaigns.length === 0
              ? html`<tr><td colspan="4" class="empty-row">No attributed campaign traffic was returned for this period.</td></tr>`
              : null}
            ${loading
              ? html`<tr><td colspan="4" class="loading-row"><${Icon} name="refresh" size=${14} className="is-spinning" /><span> Loading Google Analytics data…</span></td></tr>`
              : null}
          </tbody>
        </table>
      </div>
    </section>
    ${snapshot
      ? html`<p class="analytics-note"><${Icon} name="shield" size=${13} /><span data-i18n-skip>${" Property " + snapshot.propertyId}</span><span> · Credentials remain protected by the operating system</span></p>`
      : null}
  </div>`;
}
