// The held campaign report and its refreshes: the backend answers a refresh with what changed since
// the answer the page holds (`latestChange`), and the page merges that into its rows, so a campaign of
// 100,000 deliveries moves and redraws only what changed.
import { invokeCommand } from "../channel/channel.js";

// A report opened afresh, with the starting point of its first refresh.
export function loadReport(campaignId) {
  return invokeCommand("get_campaign_report", { campaignId, since: "" }).then((answer) => mergeReport(null, answer));
}

// A whole answer, or a plain report (no starting point of its own), replaces the held one.
const isWhole = (changes) => changes.whole === true || changes.latestChange === undefined;

// True when `changes` answers a refresh of exactly this held report (or replaces it whole).
export function answersReport(held, changes, since) {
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
