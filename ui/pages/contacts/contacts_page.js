// The Contacts page: the list rail, search, filters, columns, paging and every contact action.
import { html, useState, useEffect, useMemo, useRef, useCallback } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { PagerButtons, formatDate, parseStoredTimestamp } from "../../shell/shared.js";
import { invokeCommand } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import {
  NO_LIST_TEXT,
  askDeleteContacts,
  moveContactsToList,
  openBulkEdit,
  setContactsArchived,
  suppressContacts,
  unsuppressContact,
} from "./actions.js";
import { ArchivedContactsDialog } from "./archived_contacts.js";
import { ContactImportDialog, exportContacts, saveContactTemplate } from "./contact_import.js";

export const CONTACT_COLUMNS = [
  { key: "firstName", label: "First name" },
  { key: "lastName", label: "Last name" },
  { key: "email", label: "Email" },
  { key: "displayName", label: "Display name" },
  { key: "phone", label: "Phone number" },
  { key: "address", label: "Address" },
  { key: "postcode", label: "PostCode" },
  { key: "country", label: "Country" },
  { key: "company", label: "Company" },
  { key: "jobTitle", label: "Job title" },
  { key: "birthday", label: "Birthday" },
  { key: "language", label: "Language" },
  { key: "currency", label: "Currency" },
  { key: "taxNumber", label: "Tax Number" },
  { key: "leadSource", label: "Lead source" },
  { key: "consent", label: "Consent" },
  { key: "notes", label: "Notes" },
  { key: "verificationStatus", label: "Verification" },
  { key: "consentSource", label: "Consent source" },
  { key: "createdAt", label: "Date added" },
];
// The table shares its width among the chosen columns and scrolls sideways only once each would fall under
// the least width here: the selection, status and action columns at their narrowest, the address at a
// typical address's width (its style may give it more).
const CONTACT_FIXED_WIDTH = 56 + 64 + 120;
const CONTACT_ADDRESS_WIDTH = 200;
const CONTACT_COLUMN_WIDTH = 24;

export const DEFAULT_CONTACT_COLUMNS = ["firstName", "lastName", "email"];
export const COLUMNS_KEY = "quillmarsh.contacts.columns.v1";
export const RAIL_KEY = "quillmarsh.contacts.listRailCollapsed.v1";
export const PAGE_SIZE = 20;
const STATUS_FIELD = "__status";
const CUSTOM_PREFIX = "custom.";
const DRAG_DISTANCE = 6;
const COLUMN_LABELS = new Map(CONTACT_COLUMNS.map((column) => [column.key, column.label]));
const CONSENT_LABELS = { opt_in: "Opt-in", opt_out: "Opt-out" };
const EMAIL_SHAPE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function contactCompleteness(contact) {
  return EMAIL_SHAPE.test(String(contact?.email ?? "")) ? "complete" : "incomplete";
}

function completenessLabel(value) {
  return value === "complete" ? "Complete" : "Incomplete";
}

function readStoredColumns() {
  try {
    const value = JSON.parse(localStorage.getItem(COLUMNS_KEY));
    if (Array.isArray(value)) return value.filter((key) => typeof key === "string");
  } catch {
    // Unreadable text: the defaults.
  }
  return [...DEFAULT_CONTACT_COLUMNS];
}

function store(key, value) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Storage full or refused: the choice lasts for this page only.
  }
}

function fieldText(contact, field) {
  if (field.startsWith(CUSTOM_PREFIX)) {
    const value = contact.customFields?.[field.slice(CUSTOM_PREFIX.length)];
    return value === undefined || value === null ? "" : String(value);
  }
  const value = contact[field];
  return value === undefined || value === null ? "" : String(value);
}

export function filterContacts(contacts, search, filters) {
  const needle = search.trim().toLowerCase();
  const active = filters.map((filter) => ({ field: filter.field, value: String(filter.value).toLowerCase() }));
  return contacts.filter((contact) => {
    if (needle) {
      const hit = [contact.firstName, contact.lastName, contact.displayName, contact.email].some((text) =>
        String(text ?? "").toLowerCase().includes(needle),
      );
      if (!hit) return false;
    }
    for (const filter of active) {
      if (filter.field === STATUS_FIELD) {
        if (contactCompleteness(contact) !== filter.value) return false;
      } else if (!fieldText(contact, filter.field).toLowerCase().includes(filter.value)) {
        return false;
      }
    }
    return true;
  });
}

function customLabel(customFields, key) {
  return customFields.find((field) => field.key === key)?.label ?? key;
}

function columnLabel(key, customFields) {
  if (key.startsWith(CUSTOM_PREFIX)) return customLabel(customFields, key.slice(CUSTOM_PREFIX.length));
  return COLUMN_LABELS.get(key) ?? key;
}

function cellValue(contact, key, columns) {
  if (key.startsWith(CUSTOM_PREFIX)) {
    const value = contact.customFields?.[key.slice(CUSTOM_PREFIX.length)];
    const text = value === undefined || value === null ? "" : Array.isArray(value) ? value.join(", ") : String(value);
    return html`<span data-i18n-skip title=${text || undefined}>${text === "" ? "—" : text}</span>`;
  }
  if (key === "email") {
    const showName = !columns.includes("displayName") && contact.displayName;
    return html`${contact.email ? html`<strong data-i18n-skip title=${contact.email}>${contact.email}</strong>` : html`<strong>Missing email</strong>`}
      ${showName ? html`<small data-i18n-skip title=${contact.displayName}>${contact.displayName}</small>` : null}`;
  }
  if (key === "consent") return html`<span>${CONSENT_LABELS[contact.consent] ?? "Unknown"}</span>`;
  if (key === "createdAt") {
    const date = parseStoredTimestamp(contact.createdAt);
    return html`<span data-i18n-skip>${Number.isNaN(date.getTime()) ? "—" : formatDate(date)}</span>`;
  }
  const value = contact[key];
  const text = value === undefined || value === null ? "" : String(value);
  return text === "" ? html`<span>—</span>` : html`<span data-i18n-skip title=${text}>${text}</span>`;
}

function rowLabel(contact) {
  return "Select " + (contact.displayName || contact.email || "contact " + contact.id);
}

function ListRail({ lists, activeListId, select, allCount, collapsed, toggle, dropTarget }) {
  const toggleLabel = collapsed ? "Expand email lists" : "Collapse email lists";
  const classes = ["panel", "list-rail", "contacts-list-rail"];
  if (collapsed) classes.push("is-collapsed");
  return html`<aside class=${classes.join(" ")}>
    <div class="list-rail-heading">
      <div><h2>Email lists</h2><p>Purpose-based audiences</p></div>
      <button type="button" class="icon-button list-rail-toggle" aria-label=${toggleLabel} title=${toggleLabel}
        onClick=${toggle}><${Icon} name="menu" size=${16} /></button>
    </div>
    <div class="list-rail-items">
      <button type="button" class=${activeListId === null ? "list-button is-active" : "list-button"}
        onClick=${() => select(null)}>
        <span><strong>All contacts</strong><small>Across every list</small></span>
        <em data-i18n-skip>${allCount.toLocaleString()}</em>
      </button>
      ${lists.map((list) => {
        const classes = ["list-button"];
        if (activeListId === list.id) classes.push("is-active");
        const target = dropTarget === list.id;
        if (target) classes.push("is-drop-target");
        return html`<button type="button" key=${list.id} class=${classes.join(" ")} data-contact-list-id=${list.id}
          aria-label=${target ? "Drop selected contacts into " + list.name + "." : undefined}
          onClick=${() => select(list.id)}>
          <span><strong data-i18n-skip>${list.name}</strong>
            ${list.purpose ? html`<small data-i18n-skip>${list.purpose}</small>` : html`<small>General audience</small>`}</span>
          <em data-i18n-skip>${Number(list.activeCount ?? 0).toLocaleString()}</em>
        </button>`;
      })}
    </div>
  </aside>`;
}

function FilterPopover({ fields, pending, setPending, add }) {
  const isStatus = pending.field === STATUS_FIELD;
  return html`<div class="contact-popover filter-popover">
    <label class="field"><span>Field</span>
      <select value=${pending.field} onChange=${(event) => setPending({ field: event.currentTarget.value, value: "" })}>
        ${fields.map((field) => html`<option value=${field.value}>${field.label}</option>`)}
      </select>
    </label>
    ${isStatus
      ? html`<label class="field"><span>Status</span>
          <select value=${pending.value} onChange=${(event) => setPending({ ...pending, value: event.currentTarget.value })}>
            <option value="">Select status</option>
            <option value="complete">Complete</option>
            <option value="incomplete">Incomplete</option>
          </select></label>`
      : html`<label class="field"><span>Contains</span>
          <input type="text" value=${pending.value}
            onInput=${(event) => setPending({ ...pending, value: event.currentTarget.value })} /></label>`}
    <button type="button" class="primary-button" disabled=${pending.value.trim() === ""} onClick=${add}>Add filter</button>
  </div>`;
}

function ColumnsPopover({ columns, customFields, toggle, reset }) {
  return html`<div class="contact-popover columns-popover">
    <strong>Table columns</strong>
    ${CONTACT_COLUMNS.map((column) => html`<label key=${column.key}>
      <input type="checkbox" checked=${columns.includes(column.key)} onChange=${() => toggle(column.key)} />
      <span>${column.label}</span>
      ${DEFAULT_CONTACT_COLUMNS.includes(column.key) ? html`<em class="column-tag">Default</em>` : null}
    </label>`)}
    ${customFields
      .filter((field) => !field.archived)
      .map((field) => {
        const key = CUSTOM_PREFIX + field.key;
        return html`<label key=${key}>
          <input type="checkbox" checked=${columns.includes(key)} onChange=${() => toggle(key)} />
          <span data-i18n-skip>${field.label}</span><em class="column-tag">Custom</em>
        </label>`;
      })}
    <button type="button" class="text-button" onClick=${reset}>Reset defaults</button>
  </div>`;
}

function ListChoices({ lists, choose, className, title }) {
  return html`<div class=${className}>
    ${title ? html`<strong>${title}</strong>` : null}
    ${lists.map((list) => html`<button type="button" key=${list.id} onClick=${() => choose(list)}>
      <span data-i18n-skip>${list.name}</span>
      ${list.purpose ? html`<small data-i18n-skip>${list.purpose}</small>` : html`<small>General audience</small>`}
      <em data-i18n-skip>${Number(list.activeCount ?? 0).toLocaleString()}</em>
    </button>`)}
  </div>`;
}

function Pager({ shown, page, pages, setPage }) {
  const first = (page - 1) * PAGE_SIZE + 1;
  const last = Math.min(page * PAGE_SIZE, shown);
  return html`<div class="contacts-pagination">
    <span>${shown === 0 ? null : `${first.toLocaleString()}–${last.toLocaleString()} of ${shown.toLocaleString()}`}</span>
    ${shown === 0 ? html`<span>0 contacts</span>` : null}
    <${PagerButtons} page=${page} pages=${pages} setPage=${setPage} className="contacts-pagination-buttons" />
  </div>`;
}

export function ContactsPage({ shell }) {
  const lists = shell.emailLists ?? [];
  const contacts = shell.contacts ?? [];
  const suppressions = shell.suppressions ?? [];
  const activeListId = shell.activeListId ?? null;
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState([]);
  const [page, setPage] = useState(1);
  const [columns, setColumns] = useState(readStoredColumns);
  const [railCollapsed, setRailCollapsed] = useState(() => {
    try {
      return localStorage.getItem(RAIL_KEY) === "true";
    } catch {
      return false;
    }
  });
  const [filters, setFilters] = useState([]);
  const [pending, setPending] = useState({ field: "country", value: "" });
  const [customFields, setCustomFields] = useState([]);
  const [popovers, setPopovers] = useState({});
  const [archivedOpen, setArchivedOpen] = useState(false);
  const [importFile, setImportFile] = useState(null);
  const [dropTarget, setDropTarget] = useState(null);
  const drag = useRef(null);
  const shellRef = useRef(shell);
  shellRef.current = shell;

  const loadCustomFields = useCallback(async () => {
    try {
      setCustomFields(await invokeCommand("list_contact_custom_fields", { includeArchived: true }));
    } catch (error) {
      setCustomFields([]);
      shellRef.current.showError(error);
    }
  }, []);
  useEffect(() => {
    loadCustomFields();
  }, [loadCustomFields]);

  const togglePopover = (name) => setPopovers((open) => ({ ...open, [name]: !open[name] }));
  const closePopover = (name) => setPopovers((open) => ({ ...open, [name]: false }));

  const updateColumns = (next) => {
    setColumns(next);
    store(COLUMNS_KEY, JSON.stringify(next));
  };
  const toggleRail = () => {
    const next = !railCollapsed;
    setRailCollapsed(next);
    store(RAIL_KEY, next ? "true" : "false");
  };

  // Ids that are no longer loaded leave the selection.
  useEffect(() => {
    const loaded = new Set(contacts.map((contact) => contact.id));
    setSelected((previous) => {
      const kept = previous.filter((id) => loaded.has(id));
      return kept.length === previous.length ? previous : kept;
    });
  }, [contacts]);

  const suppressionsByEmail = useMemo(() => {
    const map = new Map();
    for (const entry of suppressions) {
      const key = String(entry.email ?? "").toLowerCase();
      if (!map.has(key)) map.set(key, []);
      map.get(key).push(entry);
    }
    return map;
  }, [suppressions]);

  const filterFields = useMemo(
    () => [
      { value: STATUS_FIELD, label: "Status" },
      ...CONTACT_COLUMNS.filter((column) => column.key !== "createdAt" && column.key !== "verificationStatus").map(
        (column) => ({ value: column.key, label: column.label }),
      ),
      ...customFields.filter((field) => !field.archived).map((field) => ({ value: CUSTOM_PREFIX + field.key, label: field.label })),
    ],
    [customFields],
  );

  const shown = useMemo(() => filterContacts(contacts, search, filters), [contacts, search, filters]);
  const pages = Math.max(1, Math.ceil(shown.length / PAGE_SIZE));
  const currentPage = Math.min(Math.max(1, page), pages);
  const rows = useMemo(
    () => shown.slice((currentPage - 1) * PAGE_SIZE, currentPage * PAGE_SIZE),
    [shown, currentPage],
  );
  const selectedSet = useMemo(() => new Set(selected), [selected]);
  const allContactsView = activeListId === null;
  const statusFilter = filters.find((filter) => filter.field === STATUS_FIELD)?.value ?? null;

  const applyStatus = (value) => {
    setFilters((previous) => [...previous.filter((filter) => filter.field !== STATUS_FIELD), { field: STATUS_FIELD, value }]);
    setPending({ field: STATUS_FIELD, value });
    closePopover("filter");
    setPage(1);
  };
  const addFilter = () => {
    if (pending.value.trim() === "") return;
    if (pending.field === STATUS_FIELD) {
      applyStatus(pending.value);
      return;
    }
    setFilters((previous) => [...previous, { field: pending.field, value: pending.value }]);
    setPending({ ...pending, value: "" });
    closePopover("filter");
    setPage(1);
  };
  const filterLabel = (filter) => {
    if (filter.field === STATUS_FIELD) return "Status: " + completenessLabel(filter.value);
    return columnLabel(filter.field, customFields) + ": " + filter.value;
  };

  const toggleSelected = (id) =>
    setSelected((previous) => (previous.includes(id) ? previous.filter((item) => item !== id) : [...previous, id]));
  const pageIds = rows.map((contact) => contact.id);
  const pageAllSelected = pageIds.length > 0 && pageIds.every((id) => selectedSet.has(id));
  const togglePage = () => {
    if (pageAllSelected) setSelected((previous) => previous.filter((id) => !pageIds.includes(id)));
    else setSelected((previous) => [...previous, ...pageIds.filter((id) => !previous.includes(id))]);
  };

  const addContact = () => {
    if (lists.length === 0) shell.showNotice(NO_LIST_TEXT, true);
    else shell.openEditor("contact", null);
  };
  const chooseImport = (event) => {
    const input = event.currentTarget;
    const file = input.files?.[0] ?? null;
    input.value = "";
    if (!file) return;
    if (lists.length === 0) shell.showNotice(NO_LIST_TEXT, true);
    else setImportFile(file);
  };
  const moveTo = async (list, ids) => {
    if (await moveContactsToList(shell, ids, list)) setSelected([]);
  };
  const archiveSelected = () => {
    const ids = [...selected];
    setSelected([]);
    setContactsArchived(shell, ids, true);
  };
  const openManager = () =>
    shell.openEditor("custom-fields", {
      changed: async () => {
        await loadCustomFields();
        await Promise.all([shellRef.current.loadWorkspace(), shellRef.current.loadContacts()]);
      },
    });

  // Dragging rows onto a list of the rail: a press on a handle, at least six pixels of travel, a release.
  const listUnder = (x, y) => {
    const element = document.elementFromPoint(x, y)?.closest("[data-contact-list-id]");
    if (!element) return null;
    const id = Number(element.getAttribute("data-contact-list-id"));
    return Number.isInteger(id) ? id : null;
  };
  const onHandleDown = (event, contact) => {
    if (event.button !== 0) return;
    let ids;
    if (selectedSet.has(contact.id)) ids = [...selected];
    else {
      ids = [contact.id];
      setSelected(ids);
    }
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, active: false, target: null, ids };
    event.preventDefault();
  };
  const onHandleMove = (event) => {
    const state = drag.current;
    if (!state || state.pointerId !== event.pointerId) return;
    if (!state.active && Math.hypot(event.clientX - state.x, event.clientY - state.y) >= DRAG_DISTANCE) state.active = true;
    if (!state.active) return;
    state.target = listUnder(event.clientX, event.clientY);
    setDropTarget(state.target);
  };
  const endDrag = (event, drop) => {
    const state = drag.current;
    if (!state || state.pointerId !== event.pointerId) return;
    const target = drop ? listUnder(event.clientX, event.clientY) ?? state.target : null;
    event.currentTarget.releasePointerCapture?.(event.pointerId);
    drag.current = null;
    setDropTarget(null);
    if (!drop || !state.active || target === null || state.ids.length === 0) return;
    const list = lists.find((item) => item.id === target);
    if (list) moveTo(list, state.ids);
  };

  const layoutClasses = ["contacts-layout", "contacts-layout--standardized"];
  if (railCollapsed) layoutClasses.push("contacts-layout--lists-collapsed");
  const columnCount = columns.length + 3;

  return html`<div class=${layoutClasses.join(" ")}>
    <${ListRail} lists=${lists} activeListId=${activeListId} allCount=${Number(shell.contactCount ?? 0)}
      collapsed=${railCollapsed} toggle=${toggleRail} dropTarget=${dropTarget}
      select=${(id) => {
        shell.setActiveListId(id);
        setPage(1);
      }} />
    <section class="panel contacts-panel">
      <div class="contacts-command-bar">
        <label class="search-field"><${Icon} name="search" size=${16} />
          <input type="search" placeholder="Search first name, last name, display name or email" value=${search}
            onInput=${(event) => {
              setSearch(event.currentTarget.value);
              setPage(1);
            }} />
        </label>
        <div class="popover-anchor">
          <button type="button" class="secondary-button" aria-expanded=${Boolean(popovers.filter)}
            onClick=${() => togglePopover("filter")}>Filter</button>
          ${popovers.filter ? html`<${FilterPopover} fields=${filterFields} pending=${pending} setPending=${setPending} add=${addFilter} />` : null}
        </div>
        <div class="popover-anchor">
          <button type="button" class="secondary-button" aria-expanded=${Boolean(popovers.columns)}
            onClick=${() => togglePopover("columns")}>Columns</button>
          ${popovers.columns
            ? html`<${ColumnsPopover} columns=${columns} customFields=${customFields}
                toggle=${(key) => updateColumns(columns.includes(key) ? columns.filter((item) => item !== key) : [...columns, key])}
                reset=${() => updateColumns([...DEFAULT_CONTACT_COLUMNS])} />`
            : null}
        </div>
      </div>
      ${filters.length > 0
        ? html`<div class="contacts-filter-chips">
            ${filters.map((filter, index) => html`<button type="button" class="filter-chip" key=${index}
              onClick=${() => {
                setFilters((previous) => previous.filter((_, at) => at !== index));
                setPage(1);
              }}><span data-i18n-skip>${filterLabel(filter)}</span><${Icon} name="x" size=${12} /></button>`)}
            <button type="button" class="text-button" onClick=${() => {
              setFilters([]);
              setPage(1);
            }}>Clear all</button>
          </div>`
        : null}
      <div class="contacts-action-row">
        <label class="file-button"><span>Import CSV/TXT</span>
          <input type="file" accept=".csv,.txt,text/csv,text/plain" onChange=${chooseImport} /></label>
        <div class="popover-anchor">
          <button type="button" class="secondary-button" onClick=${() => togglePopover("export")}>Export</button>
          ${popovers.export
            ? html`<div class="contact-popover action-popover">
                ${["csv", "txt"].map((format) => html`<button type="button" onClick=${() => {
                  closePopover("export");
                  exportContacts(shell, activeListId, format);
                }}>${format === "csv" ? "Export CSV" : "Export TXT"}</button>`)}
              </div>`
            : null}
        </div>
        <div class="popover-anchor">
          <button type="button" class="secondary-button" onClick=${() => togglePopover("template")}>Download template</button>
          ${popovers.template
            ? html`<div class="contact-popover action-popover">
                ${["csv", "txt"].map((format) => html`<button type="button" onClick=${() => {
                  closePopover("template");
                  saveContactTemplate(shell, format, true);
                }}>${format === "csv" ? "CSV template" : "TXT template"}</button>`)}
              </div>`
            : null}
        </div>
        <button type="button" class="secondary-button" onClick=${openManager}>Manage Variable</button>
        <button type="button" class="secondary-button" onClick=${() => setArchivedOpen(true)}>Archived contacts</button>
        <button type="button" class="primary-button" onClick=${addContact}><${Icon} name="plus" size=${16} /><span>Add contact</span></button>
      </div>
      ${selected.length > 0
        ? html`<div class="bulk-action-bar" role="status">
            <strong>${`${selected.length} selected`}</strong>
            <button type="button" class="secondary-button" onClick=${() => openBulkEdit(shell, selected)}>Modify</button>
            ${allContactsView && lists.length > 0
              ? html`<div class="popover-anchor">
                  <button type="button" class="secondary-button" onClick=${() => togglePopover("move")}>Move to email list</button>
                  ${popovers.move
                    ? html`<${ListChoices} lists=${lists} title="Move selected contacts"
                        className="contact-popover action-popover move-list-popover"
                        choose=${(list) => {
                          closePopover("move");
                          moveTo(list, [...selected]);
                        }} />`
                    : null}
                </div>`
              : null}
            <button type="button" class="secondary-button" onClick=${() => suppressContacts(shell, selected)}>Suppress</button>
            <button type="button" class="secondary-button" onClick=${archiveSelected}>Archive</button>
            <button type="button" class="danger-button" onClick=${() => askDeleteContacts(shell, selected)}>Delete</button>
          </div>`
        : null}
      <div class="contacts-count-row">
        <strong>${shown.length.toLocaleString() + (shown.length === 1 ? " contact" : " contacts")}</strong>
        <span>${filters.length === 0
          ? "Required fields shown by default"
          : filters.length + (filters.length === 1 ? " active filter" : " active filters")}</span>
      </div>
      <div class="data-table-wrap contacts-table-wrap">
        <table class="data-table contacts-table" style=${{ minWidth: CONTACT_FIXED_WIDTH + CONTACT_COLUMN_WIDTH * columns.length
          + (columns.includes("email") ? CONTACT_ADDRESS_WIDTH - CONTACT_COLUMN_WIDTH : 0) + "px" }}>
          <thead><tr>
            <th class="contacts-select-cell"><input type="checkbox" aria-label="Select all visible contacts"
              checked=${pageAllSelected} onChange=${togglePage} /></th>
            ${columns.map((key) => html`<th key=${key} class=${key === "email" ? "contacts-email-cell" : undefined}
              data-i18n-skip=${key.startsWith(CUSTOM_PREFIX) ? "" : undefined}>${columnLabel(key, customFields)}</th>`)}
            <th class="contacts-status-cell">Status</th><th class="contacts-actions-cell">Actions</th>
          </tr></thead>
          <tbody>
            ${rows.length === 0
              ? html`<tr><td colspan=${columnCount} class="contacts-empty">No contacts match your search and filters.</td></tr>`
              : rows.map((contact) => {
                  const status = contactCompleteness(contact);
                  const entries = suppressionsByEmail.get(String(contact.email ?? "").toLowerCase()) ?? null;
                  const suppressed = Boolean(entries && contact.email);
                  const isSelected = selectedSet.has(contact.id);
                  const statusLabel = completenessLabel(status);
                  return html`<tr key=${contact.id} class=${isSelected ? "is-selected" : ""} data-contact-id=${contact.id}>
                    <td class="contacts-select-cell">
                      ${allContactsView
                        ? html`<span class="contact-drag-handle" role="button" tabindex="-1" aria-hidden="true"
                            aria-label="Drag selected contacts to an email list." title="Drag selected contacts to an email list."
                            onPointerDown=${(event) => onHandleDown(event, contact)} onPointerMove=${onHandleMove}
                            onPointerUp=${(event) => endDrag(event, true)} onPointerCancel=${(event) => endDrag(event, false)}>⋮⋮</span>`
                        : null}
                      <input type="checkbox" aria-label=${rowLabel(contact)} checked=${isSelected}
                        onChange=${() => toggleSelected(contact.id)} />
                    </td>
                    ${columns.map((key) => html`<td key=${key}>${cellValue(contact, key, columns)}</td>`)}
                    <td>
                      <button type="button" aria-pressed=${statusFilter === status}
                        class=${status === "incomplete" ? "contact-completeness contact-status-filter is-incomplete" : "contact-completeness contact-status-filter"}
                        title=${translateText("Filter contacts by status: {{status}}", shell.language).replace("{{status}}", translateText(statusLabel, shell.language))}
                        onClick=${() => applyStatus(status)}>
                        <${Icon} name=${status === "incomplete" ? "alert" : "check"} size=${13} /><span>${statusLabel}</span>
                      </button>
                    </td>
                    <td class="contacts-actions-cell"><div class="contacts-row-actions">
                      <button type="button" class=${suppressed ? "icon-button suppression-toggle is-suppressed" : "icon-button suppression-toggle"}
                        aria-label=${suppressed ? "Remove from suppression list" : "Add to suppression list"}
                        title=${suppressed ? "Remove from suppression list" : "Add to suppression list"}
                        onClick=${() => (suppressed ? unsuppressContact(shell, contact.email, entries) : suppressContacts(shell, [contact.id]))}>
                        <${Icon} name="ban" size=${15} /></button>
                      <button type="button" class="icon-button" aria-label="Edit contact" title="Edit contact"
                        onClick=${() => shell.openEditor("contact", contact)}><${Icon} name="fileCode" size=${15} /></button>
                      <button type="button" class="icon-button" aria-label="Archive contact" title="Archive contact"
                        onClick=${() => setContactsArchived(shell, [contact.id], true)}><${Icon} name="database" size=${15} /></button>
                      <button type="button" class="icon-button icon-button--danger" aria-label="Delete contact" title="Delete contact"
                        onClick=${() => askDeleteContacts(shell, [contact.id])}><${Icon} name="trash" size=${15} /></button>
                    </div></td>
                  </tr>`;
                })}
          </tbody>
        </table>
      </div>
      <${Pager} shown=${shown.length} page=${currentPage} pages=${pages} setPage=${setPage} />
    </section>
    ${archivedOpen
      ? html`<${ArchivedContactsDialog} shell=${shell} listId=${activeListId} close=${() => setArchivedOpen(false)} />`
      : null}
    ${importFile
      ? html`<${ContactImportDialog} shell=${shell} file=${importFile} customFields=${customFields}
          close=${() => setImportFile(null)} />`
      : null}
  </div>`;
}
