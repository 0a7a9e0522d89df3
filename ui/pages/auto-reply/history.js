// The History tab: every local auto-reply decision, filtered by text, account, worker, mode, status
// and local days, with its totals.
import { html } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { formatDateTime, parseStoredTimestamp } from "../../shell/shared.js";
import { translateText } from "../../shell/translation.js";
import { Data } from "./common.js";

export const EMPTY_HISTORY_FILTERS = { query: "", account: "", worker: "", mode: "", status: "", from: "", to: "" };

const MODES = [["ai", "AI agents"], ["rule", "Rule-based"], ["off_hours", "Off-hours auto reply"]];
const STATUSES = [["sent", "Sent"], ["sent_with_warning", "Sent with warning"], ["skipped", "Skipped"], ["failed", "Failed"]];

// A date field's day ("2026-07-31") at a local time of day, or null when unset.
function localDay(text, hours, minutes, seconds) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? ""));
  if (!match) return null;
  return new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]), hours, minutes, seconds);
}

// Stored times are UTC without a zone mark: they are read as UTC and compared and shown in local time.
export function filterHistory(history, filters) {
  const query = filters.query.trim().toLowerCase();
  const from = localDay(filters.from, 0, 0, 0);
  const to = localDay(filters.to, 23, 59, 59);
  return history.filter((item) => {
    if (query) {
      const text = [item.senderEmail, item.subject, item.workerName, item.detail].join(" ").toLowerCase();
      if (!text.includes(query)) return false;
    }
    if (filters.account && item.accountName !== filters.account) return false;
    if (filters.worker && item.workerName !== filters.worker) return false;
    if (filters.mode && item.mode !== filters.mode) return false;
    if (filters.status && item.status !== filters.status) return false;
    const at = parseStoredTimestamp(item.createdAt).getTime();
    if (from && at < from.getTime()) return false;
    if (to && at > to.getTime()) return false;
    return true;
  });
}

export function historyTotals(items) {
  const count = (...statuses) => items.filter((item) => statuses.includes(item.status)).length;
  return {
    sent: count("sent", "sent_with_warning"),
    warnings: count("sent_with_warning"),
    skipped: count("skipped"),
    failed: count("failed"),
  };
}

const distinct = (values) => [...new Set(values.filter((value) => value !== ""))];

export function HistoryTab({ history, filters, setFilters, reload, language }) {
  const set = (key) => (event) => setFilters({ ...filters, [key]: event.currentTarget.value });
  const shown = filterHistory(history, filters);
  const totals = historyTotals(shown);
  const code = (value) => translateText(value, language);
  return html`<section class="panel auto-reply-history">
    <div class="panel-heading">
      <div><h2>Auto-reply history</h2><p>Search and filter every local auto-reply decision.</p></div>
      <button type="button" class="secondary-button" onClick=${reload}><${Icon} name="refresh" size=${16} /><span>Refresh</span></button>
    </div>
    <div class="history-filters">
      <input type="search" class="history-search" placeholder="Search sender, subject, worker, or detail" value=${filters.query}
        onInput=${set("query")} />
      <label class="field compact-field"><span>Account</span>
        <select class="history-account" value=${filters.account} onChange=${set("account")}>
          <option value="">All accounts</option>
          ${distinct(history.map((item) => item.accountName)).map((name) => html`<option value=${name} data-i18n-skip>${name}</option>`)}
        </select></label>
      <label class="field compact-field"><span>Worker</span>
        <select class="history-worker" value=${filters.worker} onChange=${set("worker")}>
          <option value="">All workers</option>
          ${distinct(history.map((item) => item.workerName)).map((name) => html`<option value=${name} data-i18n-skip>${name}</option>`)}
        </select></label>
      <label class="field compact-field"><span>Mode</span>
        <select class="history-mode" value=${filters.mode} onChange=${set("mode")}>
          <option value="">All modes</option>
          ${MODES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select></label>
      <label class="field compact-field"><span>Status</span>
        <select class="history-status" value=${filters.status} onChange=${set("status")}>
          <option value="">All statuses</option>
          ${STATUSES.map(([value, label]) => html`<option value=${value}>${label}</option>`)}
        </select></label>
      <label class="field compact-field"><span>From date</span>
        <input type="date" class="history-from" value=${filters.from} onInput=${set("from")} /></label>
      <label class="field compact-field"><span>To date</span>
        <input type="date" class="history-to" value=${filters.to} onInput=${set("to")} /></label>
    </div>
    <div class="metric-grid history-totals">
      ${[["Sent", totals.sent, "sent"], ["Warnings", totals.warnings, "warnings"], ["Skipped", totals.skipped, "skipped"],
        ["Failed", totals.failed, "failed"]].map(([label, value, key]) => html`<div class=${"metric history-total history-total--" + key}>
          <span>${label}</span><strong data-i18n-skip>${value.toLocaleString()}</strong></div>`)}
    </div>
    <div class="data-table-wrap">
      <table class="data-table history-table">
        <thead><tr><th>Time</th><th>Account</th><th>Mode</th><th>Sender</th><th>Subject</th><th>Decision</th><th>Detail</th></tr></thead>
        <tbody>
          ${shown.length === 0
            ? html`<tr><td colspan="7" class="history-empty">${history.length === 0 ? "No auto-reply activity yet." : "No history matches these filters."}</td></tr>`
            : shown.map((item) => html`<tr key=${item.id} data-history-id=${item.id}>
                <td data-i18n-skip>${formatDateTime(parseStoredTimestamp(item.createdAt))}</td>
                <td><${Data} text=${item.accountName} /></td>
                <td><span data-i18n-skip>${code(item.mode)}</span>
                  ${item.workerName ? html`<${Data} tag="small" className="table-subline" text=${item.workerName} />` : null}</td>
                <td><${Data} text=${item.senderEmail} /></td>
                <td>${item.subject ? html`<${Data} text=${item.subject} />` : "—"}</td>
                <td><span class=${"status-pill status-pill--" + item.status} data-i18n-skip>${code(item.status)}</span></td>
                <td><span data-i18n-skip>${code(item.detail)}</span>
                  ${(item.attachmentNames ?? []).length
                    ? html`<${Data} tag="small" className="table-subline" text=${item.attachmentNames.join(", ")} />`
                    : null}</td>
              </tr>`)}
        </tbody>
      </table>
    </div>
  </section>`;
}
