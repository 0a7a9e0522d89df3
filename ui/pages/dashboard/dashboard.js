// The Dashboard: the four counters, the five most recent campaigns and the launch checklist, all from the
// summary and campaigns the root keeps fresh while the page is open.
import { html } from "../../shell/toolkit.js";
import { MetricCard, StatusPill } from "../../shell/shared.js";
import { FamilyIcon as Icon } from "../settings/icons.js";

const RECENT_CAMPAIGNS = 5;

export const LAUNCH_CHECKLIST = [
  { label: "Verified sending account", key: "verifiedSmtpAccounts", page: "Accounts" },
  { label: "Consent-backed contact list", key: "activeContacts", page: "Contacts" },
  { label: "Campaign draft", key: "draftCampaigns", page: "Campaigns" },
];

// Until the root has loaded the summary every count reads as 0.
function count(summary, key) {
  return Number(summary?.[key] ?? 0);
}

export function DashboardPage({ shell }) {
  const { summary, campaigns, navigate } = shell;
  const recent = (campaigns ?? []).slice(0, RECENT_CAMPAIGNS);
  return html`<div class="page-stack">
    <section class="hero-strip">
      <span class="eyebrow">Consent-based delivery workspace</span>
      <h2>Send responsibly, with every recipient and result accounted for.</h2>
      <p>SMTP rotation, verification, suppression, and delivery history stay together on this computer.</p>
      <button type="button" class="secondary-button" onClick=${() => navigate("Campaigns")}>
        <span>Open campaigns </span><${Icon} name="chevronRight" size=${16} />
      </button>
    </section>
    <div class="metric-grid">
      <${MetricCard} label="Active contacts" value=${count(summary, "activeContacts")}
        detail=${html`${count(summary, "emailLists")} custom lists`} />
      <${MetricCard} label="Verified SMTP"
        value=${count(summary, "verifiedSmtpAccounts") + "/" + count(summary, "smtpAccounts")} detail="Ready for rotation" />
      <${MetricCard} label="Sent this month" value=${count(summary, "sentThisMonth")} detail="Relay-accepted messages" />
      <${MetricCard} label="Live campaigns" value=${count(summary, "runningCampaigns")}
        detail=${html`${count(summary, "draftCampaigns")} drafts waiting`} />
    </div>
    <div class="content-grid">
      <section class="panel">
        <div class="panel-heading">
          <div><h2>Recent campaigns</h2><p>Persistent progress and latest delivery outcome</p></div>
          <button type="button" class="text-button" onClick=${() => navigate("Campaigns")}>View all</button>
        </div>
        <div class="data-table-wrap">
          <table class="data-table">
            <thead><tr><th>Campaign</th><th>List</th><th>Status</th><th>Delivered</th></tr></thead>
            <tbody>
              ${recent.length === 0
                ? html`<tr><td class="empty-cell" colspan="4">No campaigns yet.</td></tr>`
                : recent.map(
                    (campaign) => html`<tr key=${campaign.id}>
                      <td data-i18n-skip><strong>${campaign.name}</strong><small>${campaign.subject}</small></td>
                      <td data-i18n-skip>${campaign.listName}</td>
                      <td><${StatusPill} value=${campaign.status} /></td>
                      <td>${Number(campaign.successful ?? 0).toLocaleString()} / ${Number(campaign.total ?? 0).toLocaleString()}</td>
                    </tr>`,
                  )}
            </tbody>
          </table>
        </div>
      </section>
      <section class="panel">
        <div class="panel-heading"><div><h2>Launch checklist</h2><p>Required before live sending</p></div></div>
        <div class="checklist">
          ${LAUNCH_CHECKLIST.map((item) => {
            // A campaign that went past its draft (reviewed, running, sent) has done the draft step too.
            const complete = count(summary, item.key) > 0 || (item.key === "draftCampaigns" && (campaigns ?? []).length > 0);
            return html`<button type="button" key=${item.key} class=${complete ? "is-complete" : ""}
              onClick=${() => navigate(item.page)}>
              <span class=${complete ? "check is-complete" : "check"}>
                ${complete ? html`<${Icon} name="check" size=${15} />` : null}
              </span>
              <span class="checklist-copy"><strong>${item.label}</strong><small>${complete ? "Ready" : "Action required"}</small></span>
              <${Icon} name="chevronRight" size=${16} className="checklist-arrow" />
            </button>`;
          })}
        </div>
      </section>
    </div>
  </div>`;
}
