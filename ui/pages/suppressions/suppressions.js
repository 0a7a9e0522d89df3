// "Suppression Contact": the addresses campaigns must never reach, globally or for one list.
import { html, useState, useMemo, useCallback } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { chooseSavePath, formatDate, parseStoredTimestamp } from "../../shell/shared.js";
import { translateText } from "../../shell/translation.js";
import { confirmAction, invokeCommand } from "../../channel/channel.js";
import { SpacerRow, useVirtualRows } from "../../shell/virtual_rows.js";
import { FileIcon } from "./file_icons.js";
import { saveWithProgress } from "./progress.js";

export const SUPPRESSION_ROW_HEIGHT = 46;
const COLUMNS = 5;

// The entries the filters let through. The address and reason searches ignore case; the list filter
// is "" (all), "global" (entries without a list) or a list id as text.
export function filterSuppressions(entries, { address, reason, list }) {
  const needleAddress = address.toLowerCase();
  const needleReason = reason.toLowerCase();
  return entries.filter((entry) => {
    if (needleAddress && !String(entry.email ?? "").toLowerCase().includes(needleAddress)) return false;
    if (needleReason && !String(entry.reason ?? "").toLowerCase().includes(needleReason)) return false;
    if (list === "") return true;
    if (list === "global") return entry.listId === null || entry.listId === undefined;
    return String(entry.listId) === list;
  });
}

function listOptions(lists) {
  return lists.map((list) => html`<option value=${String(list.id)} data-i18n-skip>${list.name}</option>`);
}

export function SuppressionsPage({ shell }) {
  const suppressions = shell.suppressions ?? [];
  const lists = shell.emailLists ?? [];
  const [email, setEmail] = useState("");
  const [reason, setReason] = useState("");
  const [listId, setListId] = useState("");
  const [addressSearch, setAddressSearch] = useState("");
  const [reasonSearch, setReasonSearch] = useState("");
  const [listFilter, setListFilter] = useState("");

  const listNames = useMemo(() => new Map(lists.map((list) => [list.id, list.name])), [lists]);
  const shown = useMemo(
    () => filterSuppressions(suppressions, { address: addressSearch, reason: reasonSearch, list: listFilter }),
    [suppressions, addressSearch, reasonSearch, listFilter],
  );
  const rows = useVirtualRows(shown.length, SUPPRESSION_ROW_HEIGHT);

  const selectedList = listId === "" ? null : Number(listId);
  const reload = useCallback(async () => {
    const fresh = await invokeCommand("list_suppressions", {});
    shell.setData((previous) => ({ ...previous, suppressions: fresh }));
  }, [shell.setData]);

  const add = async (event) => {
    event.preventDefault();
    try {
      await invokeCommand("add_suppression", { input: { email, listId: selectedList, reason } });
      setEmail("");
      setReason("");
      await reload();
      shell.showNotice("Address added to suppression contacts.");
    } catch (error) {
      shell.showError(error);
    }
  };

  const importFile = async (event) => {
    const input = event.currentTarget;
    const file = input.files?.[0];
    input.value = "";
    if (!file) return;
    try {
      const content = await file.text();
      await saveWithProgress(shell, "import_suppressions", { input: { filename: file.name, content, listId: selectedList } });
      await reload();
      shell.showNotice("Suppression contacts imported.");
    } catch (error) {
      shell.showError(error);
    }
  };

  const exportAll = async () => {
    try {
      const outputPath = await chooseSavePath("quillmarsh-suppressions.csv", "csv");
      if (!outputPath) return;
      const written = await invokeCommand("export_suppressions", { outputPath });
      shell.showNotice("Suppression contacts exported to " + written);
    } catch (error) {
      shell.showError(error);
    }
  };

  // Lifting a do-not-mail entry is a deleting action: it asks first, naming the address.
  const remove = async (entry) => {
    const question = translateText("Remove {{email}} from suppression contacts?", shell.language).replace(
      "{{email}}",
      entry.email,
    );
    if (!confirmAction(question)) return;
    try {
      await invokeCommand("delete_suppression", { suppressionId: entry.id });
      await reload();
      shell.showNotice("Contact removed from suppression.");
    } catch (error) {
      shell.showError(error);
    }
  };

  const visible = shown.slice(rows.first, rows.last);
  return html`<div class="page-stack">
    <section class="panel fill-panel suppressions-panel">
      <div class="panel-heading">
        <div>
          <h2>Suppression Contact</h2>
          <p>Global or list-specific contacts that Quillmarsh must not send to</p>
        </div>
        <span class="suppression-count">${suppressions.length.toLocaleString()}<span> suppressed</span></span>
      </div>
      <form class="suppression-form" onSubmit=${add}>
        <input type="text" class="suppression-email" aria-label="Email address" placeholder="blocked@example.com" value=${email}
          onInput=${(e) => setEmail(e.currentTarget.value)} />
        <select aria-label="Contact list" value=${listId} onChange=${(e) => setListId(e.currentTarget.value)}>
          <option value="">Global suppression</option>
          ${listOptions(lists)}
        </select>
        <input type="text" aria-label="Reason" placeholder="Reason (optional)" value=${reason}
          onInput=${(e) => setReason(e.currentTarget.value)} />
        <button type="submit" class="primary-button" disabled=${email.trim() === ""}>
          <${Icon} name="ban" size=${16} /><span>Add suppression</span>
        </button>
      </form>
      <div class="toolbar suppression-toolbar">
        <label class="search-field">
          <${Icon} name="search" size=${15} />
          <input type="search" placeholder="Search email address" aria-label="Search email address"
            value=${addressSearch} onInput=${(e) => setAddressSearch(e.currentTarget.value)} />
        </label>
        <label class="search-field">
          <${Icon} name="search" size=${15} />
          <input type="search" placeholder="Search reason" aria-label="Search reason" value=${reasonSearch}
            onInput=${(e) => setReasonSearch(e.currentTarget.value)} />
        </label>
        <select class="suppression-list-filter" aria-label="Contact list" value=${listFilter}
          onChange=${(e) => setListFilter(e.currentTarget.value)}>
          <option value="">All contact lists</option>
          <option value="global">Global only</option>
          ${listOptions(lists)}
        </select>
        <label class="file-button">
          <${FileIcon} name="upload" /><span> Import</span>
          <input type="file" accept=".csv,.txt" onChange=${importFile} />
        </label>
        <button type="button" class="secondary-button" onClick=${exportAll}>
          <${FileIcon} name="download" /><span> Export</span>
        </button>
      </div>
      <div class="data-table-wrap suppression-table-wrap" ref=${rows.scroller} onScroll=${rows.onScroll}>
        <table class="data-table suppression-table">
          <thead>
            <tr><th>Email</th><th>Contact list</th><th>Reason</th><th>Added</th><th><span class="sr-only">Actions</span></th></tr>
          </thead>
          <tbody>
            ${shown.length === 0
              ? html`<tr><td class="empty-cell" colspan=${COLUMNS}>No suppression contacts match these filters.</td></tr>`
              : html`<${SpacerRow} height=${rows.first * SUPPRESSION_ROW_HEIGHT} columns=${COLUMNS} />
                  ${visible.map((entry) => html`<${SuppressionRow} key=${entry.id} entry=${entry}
                    listName=${listNames.get(entry.listId)} remove=${remove} />`)}
                  <${SpacerRow} height=${(shown.length - rows.last) * SUPPRESSION_ROW_HEIGHT} columns=${COLUMNS} />`}
          </tbody>
        </table>
      </div>
    </section>
  </div>`;
}

function SuppressionRow({ entry, listName, remove }) {
  const global = entry.listId === null || entry.listId === undefined;
  const added = parseStoredTimestamp(entry.createdAt);
  return html`<tr class="suppression-row" style=${{ height: SUPPRESSION_ROW_HEIGHT + "px" }}>
    <td><strong data-i18n-skip>${entry.email}</strong></td>
    <td>${global
      ? html`<span>Global</span>`
      : listName === undefined
        ? html`<span class="deleted-list">Deleted list</span>`
        : html`<span data-i18n-skip>${listName}</span>`}</td>
    <td>${entry.reason
      ? html`<span data-i18n-skip>${entry.reason}</span>`
      : html`<span class="muted-cell">No reason recorded</span>`}</td>
    <td data-i18n-skip>${Number.isNaN(added.getTime()) ? "" : formatDate(added)}</td>
    <td class="row-actions">
      <button type="button" class="icon-button icon-button--danger" title="Remove suppression"
        aria-label="Remove suppression" onClick=${() => remove(entry)}>
        <${Icon} name="trash" size=${16} />
      </button>
    </td>
  </tr>`;
}
