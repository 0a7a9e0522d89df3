// What the auto-reply browser tests share: receive accounts seeded in the store, reaching the page.
import { sql, quote } from "./sql.mjs";
import { eventually, waitForShownNotice } from "./app.mjs";

// Sending accounts with an IMAP account each, so the assignments list them.
export function seedReceiveAccounts(host, accounts) {
  const rows = accounts.map(
    ([name, email], index) =>
      `INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, verification_recipient, is_verified)
       VALUES (${index + 1}, ${quote(name)}, '127.0.0.1', 2525, 'none', ${quote(email)}, ${quote(email)}, ${quote(email)}, 1);
       INSERT INTO imap_accounts (smtp_account_id, host, username, sort_order) VALUES (${index + 1}, '127.0.0.1', ${quote(email)}, ${index});`,
  );
  sql(host, rows.join("\n"));
}

export async function openAutoReply(app) {
  await app.workspaceLoaded();
  const search = app.page.locator(".office-page-search input");
  await search.fill("Auto Reply");
  await app.page.click('.office-search-result:has-text("Auto Reply")');
  await eventually(async () => (await app.page.textContent(".workspace-header h1"))?.trim() === "Auto Reply", "Auto Reply page");
  await eventually(() => app.callsOf("list_auto_reply_history").some((call) => call.answered), "auto-reply lists");
}

export async function openTab(app, id) {
  await app.page.click(`.auto-reply-tab[data-tab="${id}"]`);
}

export async function noticeText(app) {
  return (await eventually(() => app.page.textContent(".notice").catch(() => null), "notice")).trim();
}

// Waits for a notice with this text (an earlier notice may still be shown).
export function notice(app, text) {
  return waitForShownNotice(app, text);
}
