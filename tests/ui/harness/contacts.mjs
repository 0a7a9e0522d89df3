// Seeding contacts through the host's own commands, and opening the Contacts page.
import { eventually, waitForShownNotice } from "./app.mjs";

export async function createList(host, name, purpose = "") {
  if (!host.addressChecksOff) {
    host.addressChecksOff = true;
    await skipAddressChecks(host);
  }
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
  // A busy machine can take longer than the usual wait to answer the workspace's loads.
  await eventually(
    async () => /^v\d/.test((await app.page.textContent(".status-runtime").catch(() => "")) ?? ""),
    "workspace loaded",
    30000,
  );
  await app.page.click('.office-rail-item[aria-label="Audience"], .nav-item[aria-label="Contacts"]');
  await app.page.waitForSelector(".contacts-table");
}

export function tableEmails(page) {
  return page.$$eval(".contacts-table tbody tr[data-contact-id] td strong", (cells) => cells.map((cell) => cell.textContent.trim()));
}

export function waitForNotice(app, text) {
  return waitForShownNotice(app, text);
}

// Switches off the address check on import and save, so seeding asks no resolver.
export async function skipAddressChecks(host) {
  const settings = await host.call("get_settings");
  await host.call("save_settings", {
    settings: { ...settings, verifyBeforeImport: false, clearAiApiKey: false, clearGoogleAnalyticsCredentials: false },
  });
}
