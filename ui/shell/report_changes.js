// The held campaign report and its refreshes. The page holds one page of the deliveries
// (`deliveryOffset`, of `deliveryTotal`) and asks for that page again on every refresh, after the
// delivery id the answer named (`deliveryAfter`), so a campaign of a million deliveries costs one page
// per answer, however deep the page. An answer of what changed since `latestChange` (the command's
// other form) merges into the held rows.
import { invokeCommand } from "../channel/channel.js";

// The deliveries of one page of the report.
export const REPORT_PAGE_SIZE = 100;

// What the Reports page asks for: the page of deliveries `after` or `before` a delivery id (or from an
// `offset`), the first page by default.
export const reportRequest = (campaignId, from = { after: 0 }) => ({ campaignId, ...from, limit: REPORT_PAGE_SIZE });

// A report opened afresh at the page `from` names (the first by default).
export function loadReport(campaignId, from = { after: 0 }) {
  return invokeCommand("get_campaign_report", reportRequest(campaignId, from)).then((answer) => mergeReport(null, answer));
}

// A whole answer, or a plain report (no starting point of its own), replaces the held one.
const isWhole = (changes) => changes.whole === true || changes.latestChange === undefined;

// True when `changes` answers a refresh of exactly this held report (or replaces it whole). A page
// answers only a report that still shows that page: the user may have turned it meanwhile.
export function answersReport(held, changes, since) {
  if (changes.deliveryAfter !== undefined) return held !== null && held.deliveryAfter === changes.deliveryAfter;
  return isWhole(changes) || (held !== null && held.latestChange === since);
}

// First index whose delivery id is not below `id` (the rows are in ascending id order).
function lowerBound(rows, id) {
  let low = 0;
  let high = rows.length;
  while (low < high) {
    const middle = (low + high) >>> 1;
    if (rows[middle].id < id) low = middle + 1;
    else high = middle;
  }
  return low;
}

// Unsubscribe entries as the backend orders them: latest detection first, then the first event's id.
const byDetection = (a, b) => (a.detectedAt === b.detectedAt ? a.id - b.id : a.detectedAt < b.detectedAt ? 1 : -1);

// The held report with one refresh merged in. Rows that did not change keep their identity, so the
// table rebuilds only the changed ones; a whole answer replaces everything.
export function mergeReport(held, changes) {
  const merged = {
    campaign: changes.campaign,
    deliveries: changes.deliveries,
    events: changes.events,
    unsubscribeCount: changes.unsubscribeCount,
    unsubscribes: changes.unsubscribes,
    latestChange: changes.latestChange,
    deliveryOffset: changes.deliveryOffset,
    deliveryTotal: changes.deliveryTotal,
    deliveryAfter: changes.deliveryAfter,
  };
  if (isWhole(changes) || !held) return merged;
  merged.deliveries = held.deliveries;
  if (changes.deliveries.length) {
    const rows = held.deliveries.slice();
    for (const row of changes.deliveries) {
      const at = lowerBound(rows, row.id);
      if (at < rows.length && rows[at].id === row.id) rows[at] = row;
      else rows.splice(at, 0, row);
    }
    merged.deliveries = rows;
  }
  merged.events = changes.events.length ? [...changes.events, ...held.events] : held.events;
  merged.unsubscribes = held.unsubscribes;
  if (changes.unsubscribes.length) {
    const changed = new Map(changes.unsubscribes.map((entry) => [entry.id, entry]));
    const kept = held.unsubscribes.filter((entry) => !changed.has(entry.id));
    merged.unsubscribes = [...kept, ...changed.values()].sort(byDetection);
  }
  return merged;
}
