// Archived contacts: restore or delete them. The table draws only the rows in view, while the selection
// and "select all" cover every loaded contact. The newest rows come first in a small call of their own,
// so the dialog shows them at once while the whole list (every archived contact) is on its way.
import { html, useState, useEffect, useMemo, useRef, useCallback } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { invokeCommand } from "../../channel/channel.js";
import { ContactDialogFrame } from "./dialog_frame.js";
import { askDeleteContacts, setContactsArchived } from "./actions.js";

export const ARCHIVED_ROW_HEIGHT = 44;
const VIEW_HEIGHT = 440;
const OVERSCAN = 8;
export const ARCHIVED_FIRST_ROWS = 50;
const WHOLE_LIST = 1000000;

// The slice of `count` fixed-height rows that a viewport at `scrollTop` shows, with a margin either side.
export function visibleRange(scrollTop, viewHeight, rowHeight, count, overscan = OVERSCAN) {
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const last = Math.min(count, Math.ceil((scrollTop + viewHeight) / rowHeight) + overscan);
  return { first, last };
}

export function ArchivedContactsDialog({ shell, listId, close }) {
  const [contacts, setContacts] = useState([]);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState(() => new Set());
  const [busy, setBusy] = useState(false);
  const [scrollTop, setScrollTop] = useState(0);
  const run = useRef(0);
  const shellRef = useRef(shell);
  shellRef.current = shell;

  // `firstRows` on opening and on a change of list, when the table has nothing of this list to show
  // yet; a reload after a restore keeps the rows (and the scroll) in place until the new list is in.
  const load = useCallback(async (firstRows = false) => {
    const current = ++run.current;
    setLoading(true);
    const list = (limit) => invokeCommand("list_contacts", { query: { listId: listId ?? null, archived: true, limit } });
    // Commands run one after another, so the small call answers before the whole list is read.
    const first = firstRows ? list(ARCHIVED_FIRST_ROWS) : null;
    const whole = list(WHOLE_LIST);
    // Its failure is reported when awaited below, and not at all once this load is left behind.
    whole.catch(() => {});
    try {
      if (first) {
        const shown = await first;
        if (current !== run.current) return;
        setContacts(shown);
      }
      const loaded = await whole;
      if (current !== run.current) return;
      setContacts(loaded);
      const ids = new Set(loaded.map((contact) => contact.id));
      setSelected((previous) => new Set([...previous].filter((id) => ids.has(id))));
    } catch (error) {
      if (current === run.current) shellRef.current.showError(error);
    } finally {
      if (current === run.current) setLoading(false);
    }
  }, [listId]);
  useEffect(() => {
    load(true);
  }, [load]);

  // "Select all" waits for the whole list, so it never stands for the first rows only.
  const allSelected = !loading && contacts.length > 0 && selected.size === contacts.length;
  const toggleAll = () => setSelected(allSelected ? new Set() : new Set(contacts.map((contact) => contact.id)));
  const toggle = (id) =>
    setSelected((previous) => {
      const next = new Set(previous);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const restore = async (ids) => {
    setBusy(true);
    try {
      if ((await setContactsArchived(shell, ids, false)) !== null) await load();
    } finally {
      setBusy(false);
    }
  };
  const remove = (ids) => {
    close();
    askDeleteContacts(shell, ids);
  };

  const { first, last } = useMemo(
    () => visibleRange(scrollTop, VIEW_HEIGHT, ARCHIVED_ROW_HEIGHT, contacts.length),
    [scrollTop, contacts.length],
  );
  const rows = contacts.slice(first, last);
  const dash = (text) => (text ? html`<span data-i18n-skip>${text}</span>` : html`<span>—</span>`);

  return html`<${ContactDialogFrame} wide title="Archived contacts" className="archived-contacts-dialog"
    description="Archived contacts are retained but excluded from campaigns. Restore them when they should become active again."
    close=${close}>
    ${selected.size > 0
      ? html`<div class="bulk-action-bar" role="status">
          <strong>${`${selected.size} selected`}</strong>
          <button type="button" class="secondary-button" disabled=${busy} onClick=${() => restore([...selected])}>Restore</button>
          <button type="button" class="danger-button" disabled=${busy} onClick=${() => remove([...selected])}>Delete permanently</button>
        </div>`
      : null}
    <div class="data-table-wrap archived-contacts-wrap" style=${{ maxHeight: VIEW_HEIGHT + "px" }}
      aria-busy=${loading ? "true" : "false"}
      onScroll=${(event) => setScrollTop(event.currentTarget.scrollTop)}>
      <table class="data-table archived-contacts-table">
        <thead><tr>
          <th><input type="checkbox" aria-label="Select all archived contacts" checked=${allSelected}
            disabled=${loading || contacts.length === 0} onChange=${toggleAll} /></th>
          <th>First name</th><th>Last name</th><th>Email</th><th>Actions</th>
        </tr></thead>
        <tbody>
          ${loading && contacts.length === 0
            ? html`<tr><td colspan="5">Loading archived contacts…</td></tr>`
            : contacts.length === 0
              ? html`<tr><td colspan="5">No archived contacts.</td></tr>`
              : html`
                ${first > 0 ? html`<tr class="virtual-spacer" aria-hidden="true" style=${{ height: first * ARCHIVED_ROW_HEIGHT + "px" }}><td colspan="5"></td></tr>` : null}
                ${rows.map((contact) => html`<tr key=${contact.id} class=${selected.has(contact.id) ? "is-selected" : ""}
                  style=${{ height: ARCHIVED_ROW_HEIGHT + "px" }} data-contact-id=${contact.id}>
                  <td><input type="checkbox" aria-label=${"Select " + (contact.displayName || contact.email || "contact " + contact.id)}
                    checked=${selected.has(contact.id)} onChange=${() => toggle(contact.id)} /></td>
                  <td>${dash(contact.firstName)}</td>
                  <td>${dash(contact.lastName)}</td>
                  <td>${contact.email ? html`<span data-i18n-skip>${contact.email}</span>` : html`<span>Missing email</span>`}</td>
                  <td class="contacts-row-actions">
                    <button type="button" class="icon-button" aria-label="Restore contact" title="Restore contact" disabled=${busy}
                      onClick=${() => restore([contact.id])}><${Icon} name="refresh" size=${15} /></button>
                    <button type="button" class="icon-button icon-button--danger" aria-label="Delete contact permanently"
                      title="Delete contact permanently" disabled=${busy} onClick=${() => remove([contact.id])}>
                      <${Icon} name="trash" size=${15} /></button>
                  </td>
                </tr>`)}
                ${last < contacts.length ? html`<tr class="virtual-spacer" aria-hidden="true" style=${{ height: (contacts.length - last) * ARCHIVED_ROW_HEIGHT + "px" }}><td colspan="5"></td></tr>` : null}
                ${loading ? html`<tr class="archived-contacts-loading"><td colspan="5">Loading archived contacts…</td></tr>` : null}`}
        </tbody>
      </table>
    </div>
    <div class="dialog-actions"><button type="button" class="secondary-button" onClick=${close}>Close</button></div>
  <//>`;
}
