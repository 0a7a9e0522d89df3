// The mail family: the Inbox page and the compose dialog it opens ("compose", also open to other pages).
import { html } from "../../shell/toolkit.js";
import { registerPage } from "../../shell/pages.js";
import { registerDialog } from "../../shell/app_shell.js";
import { InboxPage } from "./inbox_page.js";
import { ComposeDialog } from "../compose/compose_dialog.js";

registerPage("Inbox", InboxPage);

// shell.openEditor("compose", { to, name, subject, onSent }); every field may be left out.
registerDialog("compose", ({ shell }) => {
  const item = shell.editor?.item ?? {};
  return html`<${ComposeDialog} smtpAccounts=${shell.smtpAccounts} templates=${shell.templates}
    signatures=${shell.signatures} contactFields=${shell.customFields} language=${shell.language}
    replyTo=${item.to ?? ""} replyName=${item.name ?? ""} replySubject=${item.subject ?? ""}
    onClose=${shell.closeEditor} onError=${shell.showError} onNotice=${shell.showNotice}
    onSent=${async () => {
      if (item.onSent) await item.onSent();
      else shell.showNotice("Email sent successfully.");
    }} />`;
});
