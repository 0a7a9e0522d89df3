// The campaign queue: filters, progress, status and the per-campaign actions by status.
import { html, useState, useMemo } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, StatusPill, formatDateTime, parseStoredTimestamp } from "../../shell/shared.js";
import { invokeCommand } from "../../channel/channel.js";
import { runStartFlow } from "./start_flow.js";
import { loadReport } from "../../shell/report_changes.js";

export const CAMPAIGN_STATUSES = ["draft", "reviewed", "scheduled", "running", "paused", "completed", "cancelled"];

export function campaignAudiences(campaign) {
  return campaign.listNames?.length ? campaign.listNames : [campaign.listName];
}

export function audienceOptions(campaigns) {
  const names = new Set();
  for (const campaign of campaigns) for (const name of campaignAudiences(campaign)) if (name) names.add(name);
  return [...names].sort();
}

export function filterCampaigns(campaigns, { search, audience, status }) {
  const needle = search.toLowerCase();
  return campaigns.filter(
    (campaign) =>
      String(campaign.name ?? "").toLowerCase().includes(needle) &&
      (!audience || (campaign.listNames ?? []).includes(audience) || campaign.listName === audience) &&
      (!status || campaign.status === status),
  );
}

export const quotedName = (name) => "“" + name + "”";

// Pause, cancel and the start flow share one handler keyed by command name; it answers whether it worked.
async function campaignAction(shell, command, campaign) {
  if (command === "start_campaign") return runStartFlow(shell, campaign);
  try {
    await invokeCommand(command, { campaignId: campaign.id });
    await shell.loadWorkspace();
    shell.showNotice(
      command === "pause_campaign"
        ? "Campaign paused safely."
        : "Campaign cancelled. Unsent and retrying deliveries will not run.",
    );
    return true;
  } catch (error) {
    shell.showError(error);
    return false;
  }
}

async function reuseCampaign(shell, campaign) {
  try {
    const reused = await invokeCommand("reuse_campaign", { campaignId: campaign.id });
    shell.openEditor("review", reused);
    await shell.loadWorkspace();
    shell.showNotice(quotedName(reused.name) + " was reused as a new draft. Send a fresh test before restarting it.");
  } catch (error) {
    shell.showError(error);
  }
}

export async function openCampaignReport(shell, campaignId) {
  try {
    shell.showReport(await loadReport(campaignId));
    shell.navigate("Reports");
  } catch (error) {
    shell.showError(error);
  }
}

function RowButton({ title, icon, danger = false, onClick }) {
  return html`<button type="button" class=${danger ? "icon-button icon-button--danger" : "icon-button"} title=${title}
    aria-label=${title} onClick=${onClick}><${Icon} name=${icon} size=${16} /></button>`;
}

function CampaignRow({ shell, campaign }) {
  const done = (campaign.successful ?? 0) + (campaign.failed ?? 0) + (campaign.suppressed ?? 0);
  const total = campaign.total ?? 0;
  const percent = total > 0 ? Math.round((done / total) * 100) : 0;
  const status = campaign.status;
  const rotation = (campaign.smtpAccounts ?? []).filter((account) => account.enabled).length;
  const act = (command) => () => {
    // The row's campaign may be gone from the current list by now.
    const current = (shell.campaigns ?? []).find((item) => item.id === campaign.id);
    if (current) campaignAction(shell, command, current);
  };
  return html`<tr data-campaign-id=${campaign.id}>
    <td data-i18n-skip><strong title=${campaign.name}>${campaign.name}</strong><small class="campaign-subject" title=${campaign.subject}>${campaign.subject}</small></td>
    <td data-i18n-skip title=${campaign.listName}>${campaign.listName}</td>
    <td>
      <div class="progress-line"><span style=${"width:" + percent + "%"}></span></div>
      <small class="campaign-progress" data-i18n-skip>${done.toLocaleString() + " / " + total.toLocaleString()}</small>
    </td>
    <td>
      <${StatusPill} value=${status} />
      ${campaign.scheduledAt
        ? html`<br /><small class="campaign-scheduled" data-i18n-skip>${formatDateTime(parseStoredTimestamp(campaign.scheduledAt))}</small>`
        : null}
      ${campaign.repeatAfterSeconds > 0
        ? html`<br /><small class="campaign-repeat">Repeats after ${Math.round(campaign.repeatAfterSeconds / 60).toLocaleString()} min</small>`
        : null}
    </td>
    <td class="campaign-rotation">${rotation} account(s)</td>
    <td class="campaign-actions-cell"><div class="row-actions">
      ${status === "running" ? html`<${RowButton} title="Pause" icon="pause" onClick=${act("pause_campaign")} />` : null}
      ${status === "paused" ? html`<${RowButton} title="Start or resume" icon="send" onClick=${act("start_campaign")} />` : null}
      ${status === "draft" || status === "reviewed"
        ? html`<${RowButton} title="Edit campaign" icon="fileCode" onClick=${() => shell.openEditor("campaign", campaign)} />
            <${RowButton} title="Preview and final review" icon="shieldCheck" onClick=${() => shell.openEditor("review", campaign)} />`
        : null}
      ${!["completed", "cancelled", "draft"].includes(status)
        ? html`<${RowButton} title="Cancel campaign" icon="ban" danger
            onClick=${() => shell.setSelections((current) => ({ ...current, cancelCampaign: campaign }))} />`
        : null}
      <${RowButton} title="Reuse campaign as a new draft" icon="refresh" onClick=${() => reuseCampaign(shell, campaign)} />
      <${RowButton} title="Open report" icon="columns" onClick=${() => openCampaignReport(shell, campaign.id)} />
      <${RowButton} title="Delete campaign" icon="trash" danger
        onClick=${() => shell.setSelections((current) => ({ ...current, deleteCampaign: campaign }))} />
    </div></td>
  </tr>`;
}

export function CampaignsPage({ shell }) {
  const [search, setSearch] = useState("");
  const [audience, setAudience] = useState("");
  const [status, setStatus] = useState("");
  const campaigns = shell.campaigns ?? [];
  const audiences = useMemo(() => audienceOptions(campaigns), [campaigns]);
  const shown = filterCampaigns(campaigns, { search, audience, status });
  return html`<div class="page-stack campaigns-page">
    <section class="panel fill-panel">
      <div class="panel-heading">
        <div>
          <h2>Campaign queue</h2>
          <p>Test, review, schedule, pause, resume, or cancel without losing recipient progress</p>
        </div>
        <span class="campaign-count">${campaigns.length} campaigns</span>
      </div>
      <div class="toolbar campaign-toolbar">
        <label class="search-field"><${Icon} name="search" size=${15} />
          <input type="search" placeholder="Search campaign name" value=${search}
            onInput=${(event) => setSearch(event.currentTarget.value)} />
        </label>
        <label class="compact-select">
          <select class="campaign-audience-filter" aria-label="Audience" value=${audience}
            onChange=${(event) => setAudience(event.currentTarget.value)}>
            <option value="">All audiences</option>
            ${audiences.map((name) => html`<option value=${name} data-i18n-skip>${name}</option>`)}
          </select>
        </label>
        <label class="compact-select">
          <select class="campaign-status-filter" aria-label="Status" value=${status}
            onChange=${(event) => setStatus(event.currentTarget.value)}>
            <option value="">All statuses</option>
            ${CAMPAIGN_STATUSES.map((value) => html`<option value=${value}>${value}</option>`)}
          </select>
        </label>
      </div>
      <div class="data-table-wrap">
        <table class="data-table campaign-table">
          <thead><tr><th>Campaign</th><th>Audience</th><th>Progress</th><th>Status</th><th>Rotation</th><th class="campaign-actions-cell"></th></tr></thead>
          <tbody>
            ${shown.length === 0
              ? html`<tr><td colspan="6" class="empty-row">${campaigns.length === 0
                  ? "Create your first campaign to begin."
                  : "No campaigns match these filters."}</td></tr>`
              : shown.map((campaign) => html`<${CampaignRow} key=${campaign.id} shell=${shell} campaign=${campaign} />`)}
          </tbody>
        </table>
      </div>
    </section>
  </div>`;
}

// Deleting and cancelling cannot be taken back: both ask first, naming the campaign.
function CampaignQuestion({ shell, kind, title, description, icon, label, act }) {
  const campaign = shell.selections[kind];
  const [acting, setActing] = useState(false);
  const close = () => shell.setSelections((current) => ({ ...current, [kind]: null }));
  const confirm = async () => {
    setActing(true);
    try {
      await act(campaign, close);
    } finally {
      setActing(false);
    }
  };
  return html`<${ModalFrame} title=${title} description=${description} close=${close}>
    <div class="smtp-status smtp-status--error delete-campaign-warning">
      <${Icon} name="alert" size=${16} />
      <div><strong data-i18n-skip>${campaign.name}</strong><p>This cannot be undone.</p></div>
    </div>
    <div class="modal-actions">
      <button type="button" class="secondary-button" onClick=${close}>Keep campaign</button>
      <button type="button" class=${"danger-button " + kind.replace("Campaign", "-campaign-confirm")} disabled=${acting} onClick=${confirm}>
        <${Icon} name=${icon} size=${16} /><span>${label}</span>
      </button>
    </div>
  <//>`;
}

export function DeleteCampaignDialog({ shell }) {
  const remove = async (campaign, close) => {
    try {
      await invokeCommand("delete_campaign", { campaignId: campaign.id });
      shell.discardReport(campaign.id);
      close();
      await shell.loadWorkspace();
      shell.showNotice(quotedName(campaign.name) + " and its delivery history were deleted.");
    } catch (error) {
      shell.showError(error);
    }
  };
  return html`<${CampaignQuestion} shell=${shell} kind="deleteCampaign" title="Delete campaign?" icon="trash"
    label="Delete campaign" act=${remove}
    description="This action permanently removes the campaign and its related delivery history, attachments, and reports." />`;
}

export function CancelCampaignDialog({ shell }) {
  const cancel = async (campaign, close) => {
    if (await campaignAction(shell, "cancel_campaign", campaign)) close();
  };
  return html`<${CampaignQuestion} shell=${shell} kind="cancelCampaign" title="Cancel campaign" icon="ban"
    label="Cancel campaign" act=${cancel} />`;
}
