// The Accounts family: the page and its dialogs (SMTP account, bulk edit, delete confirmation).
import { html } from "../../shell/toolkit.js";
import { registerPage } from "../../shell/pages.js";
import { registerDialog } from "../../shell/app_shell.js";
import { AccountsPage, BulkSmtpEditDialog, DeleteSmtpDialog } from "./accounts_page.js";
import { SmtpAccountDialog } from "./smtp_dialog.js";

const REPORTS = { verified: "SMTP account verified and ready.", updated: "SMTP account updated." };

registerPage("Accounts", AccountsPage);
registerDialog("bulkSmtp", BulkSmtpEditDialog);
registerDialog("deleteSmtp", DeleteSmtpDialog);
registerDialog("smtp", ({ shell }) =>
  html`<${SmtpAccountDialog} saved=${shell.editor?.item ?? null} settings=${shell.settings} language=${shell.language}
    close=${shell.closeEditor} showError=${shell.showError}
    reported=${async (outcome) => {
      shell.closeEditor();
      await shell.loadWorkspace();
      shell.showNotice(REPORTS[outcome]);
    }} />`,
);
