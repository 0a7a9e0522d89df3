// The two small vector charts of the analytics page: the traffic trend and the visitor mix ring.
import { html } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";

const LEFT = 42;
const TOP = 18;
const WIDTH = 764;
const HEIGHT = 200;
const BOTTOM = TOP + HEIGHT;
const GRID_FRACTIONS = [0, 0.25, 0.5, 0.75, 1];

const grouped = (value) => Number(value ?? 0).toLocaleString();
const one = (value) => value.toFixed(1);

export function trendGeometry(points) {
  const n = points.length;
  const maximum = Math.max(1, ...points.map((point) => Math.max(Number(point.sessions) || 0, Number(point.activeUsers) || 0)));
  const x = (i) => (n === 1 ? LEFT + WIDTH / 2 : LEFT + (i / (n - 1)) * WIDTH);
  const y = (value) => BOTTOM - ((Number(value) || 0) / maximum) * HEIGHT;
  const at = points.map((point, i) => ({
    point,
    x: x(i),
    sessionsY: y(point.sessions),
    usersY: y(point.activeUsers),
  }));
  const every = Math.max(1, Math.ceil(n / 6));
  return {
    maximum,
    at,
    sessionsLine: at.map((p) => one(p.x) + "," + one(p.sessionsY)).join(" "),
    usersLine: at.map((p) => one(p.x) + "," + one(p.usersY)).join(" "),
    area: [one(LEFT) + "," + one(BOTTOM), ...at.map((p) => one(p.x) + "," + one(p.sessionsY)), one(LEFT + WIDTH) + "," + one(BOTTOM)].join(" "),
    grid: GRID_FRACTIONS.map((fraction) => ({ y: TOP + fraction * HEIGHT, label: grouped(Math.round(maximum * (1 - fraction))) })),
    labelled: at.map((_, i) => i % every === 0 || i === n - 1),
  };
}

function Spinner() {
  return html`<${Icon} name="refresh" size=${14} className="is-spinning" />`;
}

export function TrafficTrendChart({ points, loading }) {
  if (!points.length) {
    return html`<div class="analytics-chart-empty">${loading
      ? html`<${Spinner} /><span> Loading traffic trend…</span>`
      : html`<span>No traffic data was returned for this period.</span>`}</div>`;
  }
  const g = trendGeometry(points);
  return html`<div class=${loading ? "analytics-chart is-loading" : "analytics-chart"}>
    ${loading ? html`<span class="analytics-chart-badge"><${Spinner} /><span> Refreshing</span></span>` : null}
    <svg viewBox="0 0 820 260" role="img" aria-label="Sessions and active users traffic trend">
      <defs>
        <linearGradient id="analytics-area-fill" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0%" stop-color="#8b5dff" stop-opacity="0.24" />
          <stop offset="100%" stop-color="#8b5dff" stop-opacity="0" />
        </linearGradient>
      </defs>
      ${g.grid.map(
        (line) => html`<g>
          <line class="chart-grid-line" x1=${LEFT} x2=${LEFT + WIDTH} y1=${line.y} y2=${line.y} />
          <text class="chart-axis-label" x="34" y=${line.y + 3} text-anchor="end" data-i18n-skip>${line.label}</text>
        </g>`,
      )}
      <polygon class="chart-area" points=${g.area} fill="url(#analytics-area-fill)" />
      <polyline class="chart-line chart-line--sessions" points=${g.sessionsLine} fill="none" />
      <polyline class="chart-line chart-line--users" points=${g.usersLine} fill="none" />
      ${g.at.map(
        (p) => html`<g>
          <circle class="chart-point chart-point--sessions" cx=${one(p.x)} cy=${one(p.sessionsY)} r="3">
            <title>${p.point.label + ": " + grouped(p.point.sessions) + " sessions"}</title></circle>
          <circle class="chart-point chart-point--users" cx=${one(p.x)} cy=${one(p.usersY)} r="2.6">
            <title>${p.point.label + ": " + grouped(p.point.activeUsers) + " active users"}</title></circle>
        </g>`,
      )}
      ${g.at.map((p, i) =>
        g.labelled[i]
          ? html`<text class="chart-axis-label chart-axis-label--x" x=${one(p.x)} y="246" text-anchor="middle" data-i18n-skip>${p.point.label}</text>`
          : null,
      )}
    </svg>
  </div>`;
}

export function visitorShares(visitors) {
  const fresh = Number(visitors?.newVisitors) || 0;
  const returning = Number(visitors?.returningVisitors) || 0;
  const total = fresh + returning;
  const newShare = total > 0 ? (fresh / total) * 100 : 0;
  return { fresh, returning, total, newShare, returningShare: 100 - newShare };
}

export function VisitorMixChart({ visitors, loading }) {
  const { fresh, returning, total, newShare, returningShare } = visitorShares(visitors);
  if (total === 0) {
    return html`<div class="analytics-chart-empty">${loading
      ? html`<${Spinner} /><span> Loading visitor mix…</span>`
      : html`<span>No visitor data was returned for this period.</span>`}</div>`;
  }
  const label = newShare.toFixed(1) + " percent new visitors and " + returningShare.toFixed(1) + " percent returning visitors";
  return html`<div class=${loading ? "visitor-chart is-loading" : "visitor-chart"}>
    <div class="visitor-ring-wrap">
      <svg viewBox="0 0 42 42" role="img" aria-label=${label}>
        <circle class="visitor-ring-bg" cx="21" cy="21" r="15.9155" fill="none" />
        <circle class="visitor-ring visitor-ring--new" cx="21" cy="21" r="15.9155" fill="none"
          stroke-dasharray=${newShare + " " + (100 - newShare)} />
        <circle class="visitor-ring visitor-ring--returning" cx="21" cy="21" r="15.9155" fill="none"
          stroke-dasharray=${returningShare + " " + (100 - returningShare)} stroke-dashoffset=${-newShare} />
      </svg>
      <div class="visitor-total"><strong data-i18n-skip>${grouped(total)}</strong><span>visitors</span></div>
    </div>
    <ul class="visitor-legend">
      <li class="visitor-legend--new"><span>New visitor</span><strong data-i18n-skip>${grouped(fresh)}</strong>
        <small data-i18n-skip>${newShare.toFixed(1) + "%"}</small></li>
      <li class="visitor-legend--returning"><span>Returning visitor</span><strong data-i18n-skip>${grouped(returning)}</strong>
        <small data-i18n-skip>${returningShare.toFixed(1) + "%"}</small></li>
    </ul>
  </div>`;
}
