// The last gate before a campaign sends: the frozen message in a frame that runs nothing, the recipient
// filters, the test, the approval, the schedule, the repeat interval and the start.
import { html, useState, useRef, useEffect } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame, escapeHtml } from "../../shell/shared.js";
import { pickLanguageText } from "../../shell/language.js";
import { invokeCommand } from "../../channel/channel.js";
import { runStartFlow } from "./start_flow.js";

const HTML_BODY_STYLE = "font-family:Arial,sans-serif;padding:24px;color:#20163d";
const PLAIN_BODY_STYLE = "font-family:ui-monospace,monospace;padding:24px;color:#20163d;white-space:pre-wrap";
const FOOTER_STYLE =
  "margin-top:24px;padding-top:12px;border-top:1px solid #e5e0ea;color:#766b80;font-family:Arial,sans-serif;font-size:11px;line-height:1.5";

export function unsubscribeActive(settings, campaign) {
  return Boolean(settings?.unsubscribeMonitoringEnabled && campaign?.unsubscribeEnabled);
}

export function footerText(settings, campaign) {
  if (!unsubscribeActive(settings, campaign)) return "";
  const language = settings.language;
  return String(pickLanguageText(settings.unsubscribeFooters ?? {}, language, language) ?? "").trim();
}

// The document the frame shows: what the recipient will get, with the signature and the footer.
export function previewDocument(campaign, footer) {
  if (campaign.messageFormat === "plain") {
    let text = String(campaign.textBody ?? "") + String(campaign.signatureText ?? "");
    if (footer) text += "\n\n---\n" + footer;
    return `<!doctype html><html><body style="${PLAIN_BODY_STYLE}">${escapeHtml(text)}</body></html>`;
  }
  const footerBlock = footer ? `<div style="${FOOTER_STYLE}">${escapeHtml(footer)}</div>` : "";
  return `<!doctype html><html><body style="${HTML_BODY_STYLE}">${campaign.htmlBody ?? ""}${campaign.signatureHtml ?? ""}${footerBlock}</body></html>`;
}

export function repeatParts(seconds) {
  const total = Math.floor(Math.max(0, Number(seconds) || 0) / 60);
  return { days: Math.floor(total / 1440), hours: Math.floor((total % 1440) / 60), minutes: total % 60 };
}

const typed = (text) => {
  const value = Number.parseInt(String(text ?? "").trim(), 10);
  return Number.isFinite(value) ? value : 0;
};

export function repeatMinutes(days, hours, minutes) {
  return Math.max(0, typed(days)) * 1440 + Math.max(0, typed(hours)) * 60 + Math.max(0, typed(minutes));
}

// A local date and time to the minute as the datetime-local field writes it.
export function localDateTimeValue(date) {
  const pad = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// The field's local time as UTC RFC 3339 with milliseconds; null when it is not a time.
export function scheduleInstant(value) {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

function testAccounts(accounts, campaign) {
  const enabled = new Set((campaign.smtpAccounts ?? []).filter((item) => item.enabled).map((item) => item.smtpAccountId));
  return (accounts ?? []).filter((account) => enabled.has(account.id));
}

function Step({ number, complete, title, detail }) {
  return html`<div class=${complete ? "review-step is-complete" : "review-step"}>
    <span class="review-step-number">${number}</span>
    <div><strong>${title}</strong><p>${detail}</p></div>
  </div>`;
}

export function CampaignReviewDialog({ shell }) {
  const campaign = shell.editor.item;
  const settings = shell.settings;
  const accounts = testAccounts(shell.smtpAccounts, campaign);
  const [testAccountId, setTestAccountId] = useState(() => accounts[0]?.id ?? 0);
  const [recipient, setRecipient] = useState(() => accounts[0]?.verificationRecipient ?? "");
  const [schedule, setSchedule] = useState(() => localDateTimeValue(new Date(Date.now() + 3600 * 1000)));
  const initialRepeat = repeatParts(campaign.repeatAfterSeconds);
  const [days, setDays] = useState(String(initialRepeat.days));
  const [hours, setHours] = useState(String(initialRepeat.hours));
  const [minutes, setMinutes] = useState(String(initialRepeat.minutes));
  const [busy, setBusy] = useState(false);
  const [testing, setTesting] = useState(false);
  const open = useRef(true);
  useEffect(() => () => {
    open.current = false;
  }, []);

  const reviewed = Boolean(campaign.reviewedAt);
  const locked = busy || shell.campaignStarting;
  const footer = footerText(settings, campaign);
  const W = repeatMinutes(days, hours, minutes);

  // One runner for every command: the answer becomes the dialog's campaign, then the root reloads.
  const run = async (command, args, message, closeAfter = false) => {
    setBusy(true);
    try {
      const updated = await invokeCommand(command, args);
      if (open.current) {
        if (closeAfter) shell.closeEditor();
        else shell.openEditor("review", updated);
      }
      await shell.loadWorkspace();
      shell.showNotice(typeof message === "function" ? message(updated) : message);
      return updated;
    } catch (error) {
      shell.showError(error);
      return null;
    } finally {
      if (open.current) setBusy(false);
    }
  };

  const changeFilter = (patch) => {
    const next = {
      recipientConsentFilter: campaign.recipientConsentFilter,
      recipientStatusFilter: campaign.recipientStatusFilter,
      ...patch,
    };
    if (
      next.recipientConsentFilter === campaign.recipientConsentFilter &&
      next.recipientStatusFilter === campaign.recipientStatusFilter
    ) {
      return;
    }
    run(
      "set_campaign_recipient_filters",
      { input: { campaignId: campaign.id, ...next } },
      "Recipient filters updated. Send a new test before final approval.",
    );
  };

  const sendTest = async () => {
    setTesting(true);
    const to = recipient;
    try {
      await run(
        "test_send_campaign",
        { input: { campaignId: campaign.id, smtpAccountId: Number(testAccountId), recipient: to } },
        "Test email sent to " + to + ".",
      );
    } finally {
      if (open.current) setTesting(false);
    }
  };

  const saveSchedule = () => {
    const scheduledAt = scheduleInstant(schedule);
    if (scheduledAt === null) {
      shell.showError("Choose a valid campaign date and time.");
      return;
    }
    run(
      "schedule_campaign",
      { input: { campaignId: campaign.id, scheduledAt } },
      "Campaign scheduled. It will start automatically while Quillmarsh is running.",
      true,
    );
  };

  const saveRepeat = () => {
    const message =
      W > 0
        ? "Repeat enabled. The campaign will restart " + typed(days) + " day(s), " + typed(hours) + " hour(s), and " +
          typed(minutes) + " minute(s) after each completed run."
        : "Automatic campaign repeating disabled.";
    run("set_campaign_repeat", { input: { campaignId: campaign.id, repeatAfterSeconds: W * 60 } }, message);
  };

  const attachments = (campaign.attachments ?? []).map((item) => item.filename).join(", ");
  const active = unsubscribeActive(settings, campaign);
  const numberField = (label, value, set) => html`<label class="field"><span>${label}</span>
    <input type="number" min="0" class=${"repeat-" + label.toLowerCase()} value=${value} disabled=${locked}
      onInput=${(event) => set(event.currentTarget.value)} /></label>`;

  return html`<${ModalFrame} wide title="Preview & final campaign review"
    description="Verify the exact frozen content, test it through a selected SMTP server, then approve delivery."
    close=${shell.closeEditor}>
    <div class="review-grid">
      <section class="email-preview">
        <dl class="preview-envelope">
          <div><dt>Subject</dt><dd data-i18n-skip>${campaign.subject}</dd></div>
          <div><dt>Audience</dt><dd data-i18n-skip>${campaign.listName}</dd></div>
          <div><dt>Signature</dt>${campaign.signatureName
            ? html`<dd data-i18n-skip>${campaign.signatureName}</dd>`
            : html`<dd>None</dd>`}</div>
          <div><dt>Attachments</dt>${attachments ? html`<dd data-i18n-skip>${attachments}</dd>` : html`<dd>None</dd>`}</div>
          <div><dt>Unsubscribe</dt><dd class="preview-unsubscribe">${active
            ? "Enabled for this campaign"
            : "Disabled for this campaign"}</dd></div>
        </dl>
        <iframe class="preview-frame" title="Campaign message preview" sandbox="" srcdoc=${previewDocument(campaign, footer)}></iframe>
      </section>
      <section class="review-panel">
        <div class="campaign-recipient-filters review-recipient-filters">
          <div><strong>Recipient filters</strong><p>Only matching contacts from the selected lists will be queued.</p></div>
          <label class="field"><span>Consent</span>
            <select class="review-consent" value=${campaign.recipientConsentFilter} disabled=${locked}
              onChange=${(event) => changeFilter({ recipientConsentFilter: event.currentTarget.value })}>
              <option value="all">All</option>
              <option value="opt_in">Opt-in (including Unknown)</option>
              <option value="opt_out">Opt-out</option>
            </select>
          </label>
          <label class="field"><span>Status</span>
            <select class="review-status" value=${campaign.recipientStatusFilter} disabled=${locked}
              onChange=${(event) => changeFilter({ recipientStatusFilter: event.currentTarget.value })}>
              <option value="all">All</option>
              <option value="subscribed">Subscribe</option>
              <option value="unsubscribed">Unsubscribe</option>
            </select>
          </label>
        </div>
        <${Step} number="1" complete title="Draft saved" detail="Content and attachments are now a durable local snapshot." />
        <${Step} number="2" complete=${Boolean(campaign.testSentAt)} title="Send a test"
          detail="Personalization uses Preview Recipient values." />
        <label class="field"><span>Test recipient</span>
          <input type="email" class="review-test-recipient" value=${recipient}
            onInput=${(event) => setRecipient(event.currentTarget.value)} /></label>
        <label class="field"><span>Test through SMTP</span>
          <select class="review-test-account" value=${String(testAccountId)}
            onChange=${(event) => setTestAccountId(Number(event.currentTarget.value))}>
            ${accounts.map((account) => html`<option value=${String(account.id)} data-i18n-skip>${account.name}</option>`)}
          </select>
        </label>
        <button type="button" class="secondary-button full-button review-send-test"
          disabled=${locked || recipient.trim() === "" || !testAccountId} onClick=${sendTest}>
          ${testing ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : html`<${Icon} name="mail" size=${16} />`}
          <span>${testing ? "Sending test email…" : "Send test email"}</span>
        </button>
        <${Step} number="3" complete=${reviewed} title="Approve final review"
          detail="This is required after the latest successful test." />
        <button type="button" class="secondary-button full-button review-approve"
          disabled=${locked || !campaign.testSentAt || reviewed}
          onClick=${() => run("review_campaign", { campaignId: campaign.id }, "Final campaign review approved.")}>
          <${Icon} name="shieldCheck" size=${16} /><span>${reviewed ? "Review approved" : "Approve this campaign"}</span>
        </button>
        <div class="schedule-box">
          <label class="field"><span>Schedule for later</span>
            <input type="datetime-local" class="review-schedule" value=${schedule}
              onInput=${(event) => setSchedule(event.currentTarget.value)} /></label>
          <button type="button" class="secondary-button full-button review-schedule-button"
            disabled=${locked || !reviewed || schedule === ""} onClick=${saveSchedule}>
            <${Icon} name="save" size=${16} /><span> Schedule campaign</span>
          </button>
        </div>
        <div class="schedule-box">
          <span class="schedule-label">Repeat after campaign completes</span>
          <p class="schedule-description">After every run finishes, Quillmarsh waits for this interval, resets the recipients, and automatically starts the campaign again.</p>
          <div class="relative-schedule-grid">
            ${numberField("Days", days, setDays)}${numberField("Hours", hours, setHours)}${numberField("Minutes", minutes, setMinutes)}
          </div>
          <button type="button" class="secondary-button full-button review-repeat-button" disabled=${locked || !reviewed}
            onClick=${saveRepeat}>
            <${Icon} name="refresh" size=${16} /><span>${W > 0 ? "Save repeat interval" : "Disable repeating"}</span>
          </button>
        </div>
        <button type="button" class="primary-button full-button review-send-now" disabled=${locked || !reviewed}
          onClick=${() => runStartFlow(shell, campaign)}>
          <${Icon} name="send" size=${16} /><span> Send campaign now</span>
        </button>
      </section>
    </div>
    ${testing
      ? html`<div class="test-send-toast" role="status">
          <${Icon} name="refresh" size=${16} className="is-spinning" />
          <div><strong>Sending test email</strong>
            <p>Uploading attachments and waiting for the SMTP server. Large files can take longer.</p></div>
        </div>`
      : null}
  <//>`;
}
