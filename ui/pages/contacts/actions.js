// The contact actions the page and its dialogs share; each reloads what it changed and reports once.
import { invokeCommand, confirmAction } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { saveWithProgress } from "../suppressions/progress.js";

export const NO_LIST_TEXT = "Create a contact list before adding or importing contacts.";

export function countText(count, singular, plural) {
  return (count === 1 ? singular : plural).replace("{{count}}", String(count));
}

function reloadBoth(shell) {
  return Promise.all([shell.loadWorkspace(), shell.loadContacts()]);
}

export async function suppressContacts(shell, ids) {
  const wanted = new Set(ids);
  const emails = shell.contacts.filter((contact) => wanted.has(contact.id)).map((contact) => contact.email);
  try {
    await saveWithProgress(shell, "bulk_add_suppressions", { input: { emails, listId: null, reason: "Manually suppressed" } });
    await shell.loadWorkspace();
    shell.showNotice("Selected contacts added to suppression.");
  } catch (error) {
    shell.showError(error);
  }
}

// Lifting a suppression lifts every entry of the address, global and list ones alike: the user says yes first.
export async function unsuppressContact(shell, email, suppressions) {
  const question = translateText(
    "Remove every suppression of {{email}}, including global ones? It can receive campaigns again.",
    shell.language,
  ).replace("{{email}}", email);
  if (!confirmAction(question)) return false;
  try {
    await Promise.all(suppressions.map((entry) => invokeCommand("delete_suppression", { suppressionId: entry.id })));
    await shell.loadWorkspace();
    shell.showNotice("Contact removed from suppression.");
    return true;
  } catch (error) {
    shell.showError(error);
    return false;
  }
}

// Answers the number changed, or null after reporting a failure.
export async function setContactsArchived(shell, contactIds, archived) {
  try {
    const count = await invokeCommand("set_contacts_archived", { input: { contactIds, archived } });
    await reloadBoth(shell);
    shell.showNotice(
      archived
        ? countText(count, "{{count}} contact archived.", "{{count}} contacts archived.")
        : countText(count, "{{count}} contact restored.", "{{count}} contacts restored."),
    );
    return count;
  } catch (error) {
    shell.showError(error);
    return null;
  }
}

export async function moveContactsToList(shell, contactIds, list) {
  try {
    const count = await invokeCommand("move_contacts_to_list", { input: { contactIds, listId: list.id } });
    await reloadBoth(shell);
    const text = count === 1 ? "{{count}} contact moved to {{list}}." : "{{count}} contacts moved to {{list}}.";
    shell.showNotice(text.replace("{{count}}", String(count)).replace("{{list}}", list.name));
    return true;
  } catch (error) {
    shell.showError(error);
    return false;
  }
}

export function askDeleteContacts(shell, contactIds) {
  shell.setSelections((previous) => ({ ...previous, deleteContacts: [...contactIds] }));
}

export function openBulkEdit(shell, contactIds) {
  shell.setSelections((previous) => ({ ...previous, bulkContacts: [...contactIds] }));
}

export { reloadBoth };
