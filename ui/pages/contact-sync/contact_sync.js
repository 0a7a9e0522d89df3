// Settings section "Contact Sync": which sibling applications are installed, the per-sibling switch,
// manual or live mode, and a run on request. The automatic runs are the root's.
import { html, useState, useEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { translateText } from "../../shell/translation.js";
import { failureText, invokeCommand } from "../../channel/channel.js";
import { formatDateTime, parseStoredTimestamp } from "../../shell/shared.js";

// Answers that arrive after the section was left are dropped.
export function useShown() {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return shown;
}

function lastSyncText(value) {
  if (value === null || value === undefined || value === "") return null;
  const date = typeof value === "number" ? new Date(value) : parseStoredTimestamp(value);
  return Number.isNaN(date.getTime()) ? String(value) : formatDateTime(date);
}

export function ContactSyncSection({ shell, language }) {
  const [status, setStatus] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [success, setSuccess] = useState("");
  const shown = useShown();
  // One change or run at a time, even before the busy switches are drawn disabled.
  const inFlight = useRef(false);
  const lang = language ?? shell.language;

  const readStatus = async () => {
    try {
      const loaded = await invokeCommand("contact_sync_status", {});
      if (!shown.current) return;
      setStatus(loaded);
      setError("");
    } catch (failure) {
      if (shown.current) setError(failureText(failure));
    }
  };
  useEffect(() => {
    readStatus();
  }, []);

  const update = async (mode, appId = null, enabled = null) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    try {
      const next = await invokeCommand("contact_sync_update", { input: { mode, appId, enabled } });
      if (!shown.current) return;
      setStatus(next);
      setError("");
    } catch (failure) {
      if (shown.current) setError(failureText(failure));
    } finally {
      inFlight.current = false;
      if (shown.current) setBusy(false);
    }
  };

  const syncNow = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setSuccess("");
    try {
      const result = await invokeCommand("contact_sync_run", { automatic: false });
      await readStatus();
      if (!shown.current) return;
      const incoming = (result?.applied ?? 0) + (result?.archived ?? 0) + (result?.deleted ?? 0);
      setSuccess(
        translateText("Contact Sync completed. {published} local changes published; {count} incoming changes applied.", lang)
          .replace("{published}", String(result?.published ?? 0))
          .replace("{count}", String(incoming)),
      );
      if (incoming > 0) await shell.loadContacts();
    } catch (failure) {
      if (shown.current) setError(failureText(failure));
    } finally {
      inFlight.current = false;
      if (shown.current) setBusy(false);
    }
  };

  const peers = status?.peers ?? [];
  const detected = peers.filter((peer) => peer.detected);
  const mode = status?.mode ?? "manual";
  let body;
  if (!status) {
    body = html`<p class="contact-sync-empty">Checking installed applications…</p>`;
  } else if (status.supported === false) {
    body = html`<p class="contact-sync-empty">Contact Sync is available in the desktop apps.</p>`;
  } else if (detected.length === 0) {
    body = html`<p class="contact-sync-empty">No supported companion apps were detected on this desktop.</p>`;
  } else {
    const last = lastSyncText(status.lastSyncAt);
    body = html`<form class="settings-form contact-sync-settings" onSubmit=${(event) => event.preventDefault()}>
      <div class="contact-sync-peers">
        ${peers.map(
          (peer) => html`<label class=${peer.detected ? "toggle-row" : "toggle-row is-unavailable"} key=${peer.appId}
            data-app-id=${peer.appId}>
            <img class="contact-sync-logo" src=${"/assets/" + peer.appId + ".png"} alt="" />
            <span><strong data-i18n-skip>${peer.name}</strong><small>${peer.detected ? "Detected" : "Not detected"}</small></span>
            <input type="checkbox" role="switch" aria-label=${peer.name} checked=${peer.enabled}
              disabled=${busy || !peer.detected}
              onChange=${(event) => update(mode, peer.appId, event.currentTarget.checked)} />
          </label>`,
        )}
      </div>
      <fieldset class="contact-sync-mode">
        <legend>Sync method</legend>
        ${[
          ["manual", "Manual", "Contacts change only when you select Sync now."],
          ["live", "Live", "Create, update, import, archive, and delete changes are shared automatically."],
        ].map(
          ([value, label, line]) => html`<label class="contact-sync-mode__option">
            <input type="radio" name="contact-sync-mode" value=${value} checked=${mode === value} disabled=${busy}
              onChange=${() => update(value)} />
            <span><strong>${label}</strong><small>${line}</small></span>
          </label>`,
        )}
      </fieldset>
      <div class="contact-sync-footer">
        <span class="contact-sync-last">${last
          ? html`<span>Last synced</span> <span data-i18n-skip>${last}</span>`
          : html`<span>Not synced yet</span>`}</span>
        <button type="button" class="secondary-button" disabled=${busy || !peers.some((peer) => peer.enabled)}
          onClick=${syncNow}>
          <${Icon} name="refresh" size=${16} className=${busy ? "is-spinning" : undefined} />
          <span>${busy ? "Syncing…" : "Sync now"}</span>
        </button>
      </div>
      <p class="contact-sync-security">
        <${Icon} name="people" size=${15} />
        <span>Contact Sync stays on this device and does not upload contacts to a cloud service.</span>
      </p>
    </form>`;
  }

  return html`<section class="panel settings-section settings-pane contact-sync-pane" id="settings-section-contact-sync"
    aria-labelledby="contact-sync-title">
    <div class="panel-heading">
      <div>
        <h2 id="contact-sync-title">Contact Sync</h2>
        <p>Keep contact details and Variables consistent across detected Tandrel desktop apps.</p>
      </div>
      <div class="contact-sync-icons" role="group" aria-label="Detected applications">
        ${detected.map(
          (peer) => html`<img src=${"/assets/" + peer.appId + ".png"} title=${peer.name} alt=${peer.name} data-i18n-skip />`,
        )}
      </div>
    </div>
    ${error ? html`<div class="notice notice--error contact-sync-error" role="alert">${error}</div>` : null}
    ${success ? html`<div class="notice notice--success contact-sync-success" role="status">${success}</div>` : null}
    ${body}
  </section>`;
}
