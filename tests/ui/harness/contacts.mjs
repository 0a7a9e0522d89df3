// Seeding contacts through the host's own commands, and opening the Contacts page.
import { eventually } from "./app.mjs";

export async function createList(host, name, purpose = "") {
  return host.call("create_email_list", { input: { name, purpose } });
}

// Imports `rows` ({email, first_name, …}) into the list as CSV; answers the import result.
export async function importRows(host, listId, rows, { filename = "seed.csv" } = {}) {
  const columns = [...new Set(rows.flatMap((row) => Object.keys(row)))];
  const cell = (value) => {
    const text = String(value ?? "");
    return /[",\n]/.test(text) ? '"' + text.replaceAll('"', '""') + '"' : text;
  };
  const content = [columns.join(","), ...rows.map((row) => columns.map((column) => cell(row[column])).join(","))].join("\n");
  return host.call("import_contacts", {
    input: {
      listId,
      filename,
      content,
      consentSource: "Test seed",
      duplicateAction: "update",
      unknownFieldAction: "create",
      fieldMappings: {},
      continueOnErrors: true,
    },
  });
}

// Goes to the Contacts page (office layout: the Audience group) and waits for its table.
export async function openContactsPage(app) {
  await app.workspaceLoaded();
  await app.page.click('.office-rail-item[aria-label="Audience"], .nav-item[aria-label="Contacts"]');
  await app.page.waitForSelector(".contacts-table");
}

export function tableEmails(page) {
  return page.$$eval(".contacts-table tbody tr[data-contact-id] td strong", (cells) => cells.map((cell) => cell.textContent.trim()));
}

export async function waitForNotice(app, text) {
  return eventually(async () => {
    const shown = (await app.page.textContent(".notice").catch(() => null))?.trim();
    return shown === text ? shown : false;
  }, `notice "${text}"`);
}
