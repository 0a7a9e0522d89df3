// The Help page: three outside links, looked up in the interface language each time the page is drawn,
// opened in the system browser through the host.
import { html } from "../../shell/toolkit.js";
import { lookupCatalogId } from "../../shell/translation.js";
import { openExternalUrl } from "../../channel/channel.js";
import { FamilyIcon as Icon } from "../settings/icons.js";

export const HELP_OPTIONS = [
  { label: "WhatsApp Support", description: "Chat with our support team", action: "Open WhatsApp", icon: "messageCircle",
    link: "external.whatsappSupportUrl" },
  { label: "User Guide", description: "Read setup and feature guides", action: "Open user guide", icon: "book",
    link: "external.userGuideUrl" },
  { label: "Feedback", description: "Share a suggestion or report a problem", action: "Send feedback", icon: "messageText",
    link: "external.feedbackUrl" },
];

// Opens an outside address; a refusal or failure reaches the root's failure notice.
export function openLink(shell, url) {
  openExternalUrl(url).catch((error) => shell.showError(error));
}

export function HelpPage({ shell }) {
  return html`<div class="help-page">
    <section class="panel help-panel">
      <div class="panel-heading help-heading">
        <div><h2>Help and support</h2><p>Find answers, share feedback or contact the Quillmarsh team.</p></div>
        <${Icon} name="help" size=${22} />
      </div>
      <div class="help-options">
        ${HELP_OPTIONS.map((option) => {
          const url = lookupCatalogId(option.link, shell.language);
          return html`<button type="button" class="help-option" key=${option.link} onClick=${() => openLink(shell, url)}>
            <span class="help-option-icon"><${Icon} name=${option.icon} size=${20} /></span>
            <span class="help-option-copy"><strong>${option.label}</strong><small>${option.description}</small></span>
            <span class="help-option-action"><span>${option.action}</span><${Icon} name="chevronRight" size=${15} /></span>
          </button>`;
        })}
      </div>
      <p class="help-browser-note">Support links open in your default browser.</p>
    </section>
  </div>`;
}
