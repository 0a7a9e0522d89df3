// Starting a campaign, from the queue or from the review dialog: the capacity check first, the daily-limit
// warning when today's capacity is short, and the start itself only then.
import { html } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame } from "../../shell/shared.js";
import { invokeCommand } from "../../channel/channel.js";

export async function startCampaign(shell, campaign, ignoreSmtpDailyLimit) {
  shell.setCampaignStarting(true);
  try {
    const started = await invokeCommand("start_campaign", {
      input: { campaignId: campaign.id, ignoreSmtpDailyLimit },
    });
    shell.setLimitWarning(null);
    shell.setLimitOverride(false);
    // The started campaign replaces the review dialog's, but the editor and the review close on success.
    if (shell.editor?.kind === "review" || shell.editor?.kind === "campaign") shell.closeEditor();
    await shell.loadWorkspace();
    shell.showNotice(
      ignoreSmtpDailyLimit
        ? "Campaign started with the SMTP daily-limit override."
        : "Campaign started. Progress is saved after every recipient.",
    );
    return started;
  } catch (error) {
    shell.showError(error);
    return null;
  } finally {
    shell.setCampaignStarting(false);
  }
}

export async function runStartFlow(shell, campaign) {
  let check;
  try {
    check = await invokeCommand("check_campaign_start", { campaignId: campaign.id });
  } catch (error) {
    shell.showError(error);
    return;
  }
  if (check?.willExceedDailyLimit) {
    shell.setLimitOverride(false);
    shell.setLimitWarning({ campaign, check });
    return;
  }
  await startCampaign(shell, campaign, false);
}

export function SmtpLimitWarningDialog({ shell }) {
  const { campaign, check } = shell.limitWarning;
  const close = () => {
    shell.setLimitWarning(null);
    shell.setLimitOverride(false);
  };
  const starting = shell.campaignStarting;
  return html`<${ModalFrame} title="SMTP daily limit warning"
    description="The selected accounts may reach their configured daily limits before this campaign finishes." close=${close}>
    <div class="smtp-limit-warning">
      <div class="smtp-status smtp-status--error">
        <${Icon} name="alert" size=${16} />
        <div><strong>Daily capacity is lower than the audience</strong><p>${check.warning}</p></div>
      </div>
      <div class="limit-comparison">
        <div><span>Campaign recipients</span><strong>${Number(check.recipientCount ?? 0).toLocaleString()}</strong></div>
        <div><span>Remaining daily capacity</span><strong>${Number(check.remainingDailyCapacity ?? 0).toLocaleString()}</strong></div>
      </div>
      <label class="toggle-row">
        <span><strong>Ignore SMTP daily limits for this run</strong>
          <small>Quillmarsh will still respect each campaign-specific account limit. Your SMTP provider may reject or throttle excess mail.</small></span>
        <input type="checkbox" class="limit-override" checked=${shell.limitOverride}
          onChange=${(event) => shell.setLimitOverride(event.currentTarget.checked)} />
      </label>
      <button type="button" class="primary-button full-button limit-override-start" disabled=${!shell.limitOverride || starting}
        onClick=${() => startCampaign(shell, campaign, true)}>
        ${starting ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : html`<${Icon} name="send" size=${16} />`}
        <span>${starting ? "Starting campaign…" : "Start with limit override"}</span>
      </button>
    </div>
  <//>`;
}
