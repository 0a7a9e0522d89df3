// Settings section "Lumbrook connection": the loopback connection through which Lumbrook reads the
// names, addresses and availability of the sending accounts the user selects.
import { html, useState, useEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { translateText } from "../../shell/translation.js";
import { invokeCommand } from "../../channel/channel.js";
import { useShown } from "./contact_sync.js";

const PASSED_CODES = new Set([
  "qlmr.desktop",
  "qlmr.port",
  "qlmr.credential",
  "qlmr.busy",
  "qlmr.limit",
  "qlmr.invalid",
  "qlmr.storage",
]);

// The code a failure is shown as: one of the codes passed up unchanged, else "qlmr.unavailable".
export function bridgeErrorCode(failure) {
  const text = failure && typeof failure === "object" && "message" in failure ? String(failure.message) : String(failure);
  const code = text.trim();
  return PASSED_CODES.has(code) ? code : "qlmr.unavailable";
}

function bridgeCall(operation, accountIds = null) {
  return invokeCommand("email_bridge_command", { operation, accountIds, confirmed: operation !== "status" });
}

export function EmailBridgeSection({ shell, language }) {
  const [status, setStatus] = useState(null);
  const [loading, setLoading] = useState(true);
  const [errorCode, setErrorCode] = useState("");
  const inFlight = useRef(false);
  const shown = useShown();
  const lang = language ?? shell.language;
  const t = (id) => translateText(id, lang);

  useEffect(() => {
    bridgeCall("status")
      .then((loaded) => shown.current && setStatus(loaded))
      .catch((failure) => shown.current && setErrorCode(bridgeErrorCode(failure)))
      .finally(() => shown.current && setLoading(false));
  }, []);

  // One operation at a time: a switch flipped while another change runs does nothing.
  const operate = async (operation, accountIds = null) => {
    if (inFlight.current) return;
    inFlight.current = true;
    setLoading(true);
    setErrorCode("");
    try {
      const next = await bridgeCall(operation, accountIds);
      if (shown.current) setStatus(next);
    } catch (failure) {
      if (shown.current) setErrorCode(bridgeErrorCode(failure));
      // After a failed change the switches show what the backend holds.
      try {
        const fresh = await bridgeCall("status");
        if (shown.current) setStatus(fresh);
      } catch (second) {
        if (shown.current) {
          setStatus(null);
          setErrorCode(bridgeErrorCode(second));
        }
      }
    } finally {
      inFlight.current = false;
      if (shown.current) setLoading(false);
    }
  };

  let line = "qlmr.disconnected";
  if (loading) line = "qlmr.loading";
  else if (status?.running) line = "qlmr.connected";
  else if (status?.enabled) line = "qlmr.unavailable";
  const accounts = status?.accounts ?? [];
  const selected = status?.selected ?? [];
  const noStatus = status === null;
  // Its texts follow the draft language, translated here: the page translator must not translate them again.
  return html`<section class="panel settings-section settings-pane bridge-pane" id="settings-section-lumbrook"
    aria-labelledby="lumbrook-connection-title" aria-busy=${loading ? "true" : "false"} data-i18n-skip>
    <div class="panel-heading">
      <div>
        <h2 id="lumbrook-connection-title">${t("qlmr.title")}</h2>
        <p>${t("qlmr.phase")}</p>
      </div>
    </div>
    <form class="settings-form bridge-form" onSubmit=${(event) => event.preventDefault()}>
      <p class="bridge-status" role="status">${t(line)}</p>
      ${errorCode ? html`<p class="bridge-error field-error" role="alert">${t(errorCode)}</p>` : null}
      <label class="toggle-row">
        <span><strong>${t("qlmr.enable")}</strong><small id="lumbrook-sharing-description">${t("qlmr.instructions")}</small></span>
        <input type="checkbox" role="switch" aria-label=${t("qlmr.enable")} aria-describedby="lumbrook-sharing-description"
          checked=${Boolean(status?.enabled)} disabled=${loading || noStatus}
          onChange=${(event) => operate(event.currentTarget.checked ? "enable" : "disable")} />
      </label>
      <fieldset class="bridge-accounts" disabled=${loading || noStatus}>
        <legend>${t("qlmr.select")}</legend>
        ${accounts.map((account) => {
          const on = selected.includes(account.id);
          return html`<label class="toggle-row" key=${account.id}>
            <span><strong data-i18n-skip>${account.name}</strong><small data-i18n-skip>${account.email}</small></span>
            <input type="checkbox" role="switch" aria-label=${account.name} checked=${on}
              onChange=${() => operate("select", on ? selected.filter((id) => id !== account.id) : [...selected, account.id])} />
          </label>`;
        })}
      </fieldset>
      ${status && accounts.length === 0 ? html`<p class="bridge-empty">${t("qlmr.noAccounts")}</p>` : null}
      <p class="bridge-grants">${t("qlmr.grants") + ": " + (status?.grants ?? 0)}</p>
      <div class="panel-actions bridge-actions">
        <button type="button" class="secondary-button" disabled=${loading} onClick=${() => operate("status")}>
          <${Icon} name="refresh" size=${16} className=${loading ? "is-spinning" : undefined} /><span>${t("qlmr.refresh")}</span>
        </button>
      </div>
    </form>
  </section>`;
}
