// Delivery results of one campaign: the rail of campaigns, the totals, one page of the deliveries and the
// STOP replies. The root refreshes the held page every 2 seconds; only the rows in view are drawn, and of
// those the ones whose shown values did not change are not rebuilt.
import { html } from "../../shell/toolkit.js";
import { Component } from "../../vendor/preact.js";
import { Icon } from "../../shell/icons.js";
import { MetricCard, PagerButtons, chooseSavePath, formatDateTime, formatTime, parseStoredTimestamp } from "../../shell/shared.js";
import { translateText } from "../../shell/translation.js";
import { invokeCommand } from "../../channel/channel.js";
import { SpacerRow, useVirtualRows } from "../../shell/virtual_rows.js";
import { REPORT_PAGE_SIZE, loadReport } from "../../shell/report_changes.js";

// Every row stands this tall, so the table draws only the rows in its scroller's view.
export const DELIVERY_ROW_HEIGHT = 52;
const DELIVERY_HEADINGS = ["Recipient", "Status", "SMTP", "Attempts", "Next attempt", "Response"];
const DELIVERY_COLUMNS = DELIVERY_HEADINGS.length;

// The export's file name: runs of anything but ASCII letters, digits, "_" and "-" become one "-".
export function reportFileName(name) {
  const base = String(name ?? "campaign")
    .replace(/[^A-Za-z0-9_-]+/g, "-")
    .replace(/^-/, "")
    .replace(/-$/, "");
  return (base || "campaign") + "-report.xlsx";
}

const ATTRIBUTIONS = { message_id: "Matched by Message-ID", sender_fallback: "Matched by sender" };

const timeOfDay = (text) => (text ? formatTime(parseStoredTimestamp(text)) : "—");

// One delivery row. The table of a large campaign is rebuilt on every refresh only where a row changed;
// the row translates its own two backend texts (the translator caches them) and the DOM translator
// skips the row, so it never walks the whole table.
const ROW_STYLE = { height: DELIVERY_ROW_HEIGHT + "px" };
const ROW_FIELDS = ["email", "status", "smtpAccountName", "attemptCount", "nextAttemptAt", "providerResponse"];
class DeliveryRow extends Component {
  shouldComponentUpdate(next) {
    if (next.language !== this.props.language) return true;
    const before = this.props.delivery;
    const after = next.delivery;
    return before !== after && ROW_FIELDS.some((field) => before[field] !== after[field]);
  }

  render({ delivery, language }) {
    const status = String(delivery.status ?? "");
    const response = translateText(delivery.providerResponse ? delivery.providerResponse : "Waiting", language);
    const account = delivery.smtpAccountName ?? "—";
    const shownStatus = translateText(status.replace("_", " "), language);
    const next = timeOfDay(delivery.nextAttemptAt);
    // Cells cut with an ellipsis keep their whole text as a tooltip.
    return html`<tr class="delivery-row" data-i18n-skip style=${ROW_STYLE}>
      <td title=${delivery.email}><strong>${delivery.email}</strong></td>
      <td title=${shownStatus}><span class=${"status-pill status-pill--" + status}>${shownStatus}</span></td>
      <td title=${account}>${account}</td>
      <td title=${String(delivery.attemptCount)}>${delivery.attemptCount}</td>
      <td title=${next}>${next}</td>
      <td class="response-cell" title=${response}>${response}</td>
    </tr>`;
  }
}

function UnsubscribeSection({ report, language }) {
  const t = (text) => translateText(text, language);
  const rows = report.unsubscribes ?? [];
  return html`<section class="unsubscribe-report" data-i18n-skip>
    <div class="unsubscribe-report-heading">
      <div><h3>${t("Unsubscribe replies")}</h3><p>${t("Standalone STOP replies attributed to this campaign.")}</p></div>
      <span class="unsubscribe-count">${Number(report.unsubscribeCount ?? 0).toLocaleString() + " " + t("detected")}</span>
    </div>
    ${rows.length
      ? html`<div class="data-table-wrap"><table class="data-table unsubscribe-table">
          <thead><tr><th>${t("Email")}</th><th>${t("Detected at")}</th><th>${t("IMAP account")}</th><th>${t("Attribution")}</th></tr></thead>
          <tbody>${rows.map(
            (row) => html`<tr key=${row.id}>
              <td><strong>${row.email}</strong></td>
              <td>${row.detectedAt ? formatDateTime(parseStoredTimestamp(row.detectedAt)) : ""}</td>
              <td>${row.accountName}</td>
              <td>${t(ATTRIBUTIONS[row.attribution] ?? "Unattributed")}</td>
            </tr>`,
          )}</tbody>
        </table></div>`
      : html`<p class="unsubscribe-report-empty">${t("No unsubscribe replies were attributed to this campaign.")}</p>`}
  </section>`;
}

async function selectCampaign(shell, campaignId) {
  try {
    shell.showReport(await loadReport(campaignId));
    shell.navigate("Reports");
  } catch (error) {
    shell.showError(error);
  }
}

// Turns the held report to the next or previous page of its deliveries, asked after the last row shown
// or before the first (a seek, however deep the page); the refresh then follows that page.
async function turnPage(shell, report, page, next) {
  const rows = report.deliveries ?? [];
  const from = !rows.length ? { offset: (next - 1) * REPORT_PAGE_SIZE }
    : next > page ? { after: rows.at(-1).id }
    : { before: rows[0].id };
  try {
    shell.showReport(await loadReport(report.campaign.id, from));
  } catch (error) {
    shell.showError(error);
  }
}

// Where the shown page lies among all the deliveries, and the buttons to the next and previous.
function DeliveryPager({ shell, report }) {
  const deliveries = report.deliveries ?? [];
  const total = report.deliveryTotal ?? deliveries.length;
  const offset = report.deliveryOffset ?? 0;
  const pages = Math.max(1, Math.ceil(total / REPORT_PAGE_SIZE));
  const page = Math.min(pages, Math.floor(offset / REPORT_PAGE_SIZE) + 1);
  const range = deliveries.length
    ? `${(offset + 1).toLocaleString()}–${(offset + deliveries.length).toLocaleString()} of ${total.toLocaleString()}`
    : null;
  return html`<div class="report-pagination">
    <span>${range}</span>
    <${PagerButtons} page=${page} pages=${pages} className="report-pagination-buttons"
      setPage=${(next) => turnPage(shell, report, page, next)} />
  </div>`;
}

async function exportReport(shell, campaignId) {
  const campaign = (shell.campaigns ?? []).find((item) => item.id === campaignId);
  try {
    // The save dialog can fail too; the user hears of it like a failed export.
    const path = await chooseSavePath(reportFileName(campaign ? campaign.name : "campaign"), "xlsx");
    if (!path) return;
    const written = await invokeCommand("export_campaign_report", { campaignId, outputPath: path });
    shell.showNotice("Excel report saved to " + written);
  } catch (error) {
    shell.showError(error);
  }
}

export function ReportsPage({ shell }) {
  const report = shell.report;
  const campaigns = shell.campaigns ?? [];
  const shownId = report?.campaign?.id ?? null;
  const language = shell.language;
  return html`<div class="report-layout">
    <aside class="panel report-rail">
      <div class="panel-heading"><div><h2>Campaign reports</h2><p>Successful, failed and skipped</p></div></div>
      ${campaigns.map(
        (campaign) => html`<button type="button" key=${campaign.id}
          class=${campaign.id === shownId ? "report-button is-active" : "report-button"}
          onClick=${() => selectCampaign(shell, campaign.id)}>
          <strong data-i18n-skip>${campaign.name}</strong>
          <span>${Number(campaign.successful ?? 0).toLocaleString()} accepted · ${String(campaign.failed ?? 0)} failed</span>
        </button>`,
      )}
    </aside>
    <section class="panel report-main">
      ${report ? html`<${ReportBody} shell=${shell} report=${report} language=${language} />`
        : html`<div class="empty-state"><${Icon} name="columns" size=${28} />
            <strong>Select a campaign report</strong><span>Delivery results remain stored after the app closes.</span></div>`}
    </section>
  </div>`;
}

function ReportBody({ shell, report, language }) {
  const campaign = report.campaign;
  const updated = shell.reportUpdatedAt;
  return html`<div class="panel-heading">
      <div><h2 data-i18n-skip title=${campaign.name}>${campaign.name}</h2><p>SMTP acceptance is not a guarantee of inbox delivery.</p></div>
      <div class="report-actions">
        <span class="live-indicator"><span class="live-dot"></span> Live ${updated ? html`<span data-i18n-skip>${"· " + formatTime(updated)}</span>` : null}</span>
        <button type="button" class="secondary-button report-export" onClick=${() => exportReport(shell, campaign.id)}>
          <${Icon} name="save" size=${16} /><span> Export Excel</span>
        </button>
      </div>
    </div>
    <div class="report-metrics">
      <${MetricCard} label="Accepted" value=${campaign.successful ?? 0} detail="Relay response recorded" />
      <${MetricCard} label="Failed" value=${(campaign.failed ?? 0) - (campaign.unconfirmed ?? 0)} detail="With error category" />
      <${MetricCard} label="No answer" value=${campaign.unconfirmed ?? 0} detail="May have been delivered; not sent again" />
      <${MetricCard} label="Suppressed" value=${campaign.suppressed ?? 0} detail="Never attempted" />
      <${MetricCard} label="Pending" value=${campaign.pending ?? 0} detail="Safe to resume" />
      <${MetricCard} label="Unsubscribes" value=${report.unsubscribeCount ?? 0} detail="STOP replies detected" />
    </div>
    <${DeliveryTable} key=${report.deliveryOffset ?? 0} deliveries=${report.deliveries ?? []} language=${language} />
    <${DeliveryPager} shell=${shell} report=${report} />
    <${UnsubscribeSection} report=${report} language=${language} />`;
}

// One table of the page's deliveries, scrolling in its own box: only the rows in view (and a few either
// side) exist, the rest stand as spacers. Each page is a table of its own, so a turned page shows its top.
function DeliveryTable({ deliveries, language }) {
  const rows = useVirtualRows(deliveries.length, DELIVERY_ROW_HEIGHT);
  // The table scrolls in its own box, which the keyboard reaches to scroll it.
  return html`<div class="data-table-wrap delivery-table-wrap" ref=${rows.scroller} onScroll=${rows.onScroll}
    tabindex="0" role="region" aria-label=${translateText("Deliveries", language)}>
    <table class="data-table delivery-table">
      <thead><tr>${DELIVERY_HEADINGS.map((heading) => html`<th title=${heading}>${heading}</th>`)}</tr></thead>
      <tbody>
        <${SpacerRow} height=${rows.first * DELIVERY_ROW_HEIGHT} columns=${DELIVERY_COLUMNS} />
        ${deliveries.slice(rows.first, rows.last).map(
          (delivery) => html`<${DeliveryRow} key=${delivery.id} delivery=${delivery} language=${language} />`,
        )}
        <${SpacerRow} height=${(deliveries.length - rows.last) * DELIVERY_ROW_HEIGHT} columns=${DELIVERY_COLUMNS} />
      </tbody>
    </table>
  </div>`;
}
