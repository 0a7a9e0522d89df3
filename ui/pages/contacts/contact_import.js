// Contact import with a dry run first, and the exports of contacts and of the import template.
import { html, useState, useEffect, useRef } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { failureText, invokeCommand, isDesktopHost, showSaveDialog } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";
import { ContactDialogFrame } from "./dialog_frame.js";
import { reloadBoth } from "./actions.js";
import { mergeFieldNames, useDialogRequests } from "../../shell/shared.js";
import { SpacerRow, useVirtualRows } from "../../shell/virtual_rows.js";

// Typing in the consent source waits this long after the last key before the file is checked again,
// since every check parses the whole file.
export const CONSENT_PREVIEW_DELAY = 300;

// The check's answer for a file without an email column: the page then names the columns it knows.
const NO_EMAIL_COLUMN = "The contact CSV must include an email column.";

// Issue rows are one line each; a file with thousands of issues draws only the rows in view, in a region
// of its own that scrolls, so the import's buttons stay in reach.
export const IMPORT_ISSUE_ROW_HEIGHT = 32;

function ImportIssueTable({ issues, tab }) {
  const rows = useVirtualRows(issues.length, IMPORT_ISSUE_ROW_HEIGHT);
  const height = { height: IMPORT_ISSUE_ROW_HEIGHT + "px" };
  return html`<div class="data-table-wrap import-issue-wrap" ref=${rows.scroller} onScroll=${rows.onScroll}>
    <table class="data-table compact-table import-issue-table">
      <thead><tr><th>Row</th><th>Field</th><th>Issue</th></tr></thead>
      <tbody>
        ${issues.length === 0
          ? html`<tr><td colspan="3">${"No " + tab + "s."}</td></tr>`
          : html`<${SpacerRow} height=${rows.first * IMPORT_ISSUE_ROW_HEIGHT} columns=${3} />
              ${issues.slice(rows.first, rows.last).map((issue, index) => html`<tr key=${rows.first + index} style=${height}>
                <td data-i18n-skip>${issue.row}</td><td data-i18n-skip>${issue.field}</td>
                <td title=${issue.message}>${issue.message}</td>
              </tr>`)}
              <${SpacerRow} height=${(issues.length - rows.last) * IMPORT_ISSUE_ROW_HEIGHT} columns=${3} />`}
      </tbody>
    </table>
  </div>`;
}

const DUPLICATE_ACTIONS = [
  ["update", "Update existing contact", "Blank imported cells keep existing values."],
  ["skip", "Skip existing contacts", "Only import new contacts."],
  ["duplicate", "Import as another contact", "Keep both records with separate internal IDs."],
];
const UNKNOWN_FIELD_ACTIONS = [
  ["create", "Automatically create new fields"],
  ["map", "Map to existing fields"],
  ["reject", "Reject unknown fields"],
];

// The path to write a contact file to: the native save dialog inside the host (null when cancelled).
export async function chooseContactFilePath(suggestedName, format) {
  if (!isDesktopHost()) return suggestedName;
  const filter = format === "txt" ? { name: "Tab-separated text", extension: "txt" } : { name: "CSV file", extension: "csv" };
  return (await showSaveDialog({ defaultPath: suggestedName, filter })) ?? null;
}

export async function exportContacts(shell, listId, format) {
  try {
    const outputPath = await chooseContactFilePath("quillmarsh-contacts." + format, format);
    if (!outputPath) return;
    const written = await invokeCommand("export_contacts", { listId: listId ?? null, format, outputPath });
    shell.showNotice("Contacts exported to {{path}}".replace("{{path}}", written));
  } catch (error) {
    shell.showError(error);
  }
}

// The page's template entries report; the import dialog's own buttons stay quiet.
export async function saveContactTemplate(shell, format, report) {
  try {
    const outputPath = await chooseContactFilePath("quillmarsh-contact-template." + format, format);
    if (!outputPath) return;
    const written = await invokeCommand("export_contact_template", { format, outputPath });
    if (report) shell.showNotice("Import template saved to {{path}}".replace("{{path}}", written));
  } catch (error) {
    if (report) shell.showError(error);
  }
}

function plural(count, word) {
  return count + " " + word + (count === 1 ? "" : "s");
}

export function ContactImportDialog({ shell, file, customFields, close }) {
  const request = useDialogRequests();
  const lists = shell.emailLists ?? [];
  const [listId, setListId] = useState(() => shell.activeListId ?? lists[0]?.id ?? 0);
  const [consentSource, setConsentSource] = useState("Website signup form");
  const [duplicateAction, setDuplicateAction] = useState("update");
  const [unknownFieldAction, setUnknownFieldAction] = useState("create");
  const [fieldMappings, setFieldMappings] = useState({});
  const [preview, setPreview] = useState(null);
  const [failure, setFailure] = useState(null);
  const [checking, setChecking] = useState(true);
  const [importing, setImporting] = useState(false);
  const [tab, setTab] = useState("error");
  const text = useRef(null);
  const run = useRef(0);
  const lastConsent = useRef(consentSource);
  const shellRef = useRef(shell);
  shellRef.current = shell;

  useEffect(() => {
    const current = ++run.current;
    const typed = lastConsent.current !== consentSource;
    lastConsent.current = consentSource;
    const check = async () => {
      if (current !== run.current) return;
      setChecking(true);
      try {
        const content = await file.text();
        if (current !== run.current) return;
        const result = await request("preview_contact_import", {
          input: {
            listId: Number(listId),
            filename: file.name,
            content,
            consentSource,
            duplicateAction,
            unknownFieldAction,
            fieldMappings: {},
            continueOnErrors: false,
          },
        });
        if (current !== run.current) return;
        text.current = content;
        setPreview(result);
        setFailure(null);
      } catch (error) {
        if (current !== run.current) return;
        setFailure(failureText(error));
        shellRef.current.showError(error);
      }
      if (current === run.current) setChecking(false);
    };
    if (!typed) {
      check();
      return () => {
        run.current += 1;
      };
    }
    const timer = setTimeout(check, CONSENT_PREVIEW_DELAY);
    return () => {
      clearTimeout(timer);
      run.current += 1;
    };
  }, [file, listId, consentSource, duplicateAction, unknownFieldAction]);

  const errors = preview ? preview.issues.filter((issue) => issue.severity === "error") : [];
  const warnings = preview ? preview.issues.filter((issue) => issue.severity === "warning") : [];
  const shownIssues = tab === "error" ? errors : warnings;
  const isText = /\.txt$/i.test(file.name);
  const disabled = importing || checking || !preview || consentSource.trim() === "";

  const startImport = async () => {
    setImporting(true);
    try {
      const result = await request("import_contacts", {
        input: {
          listId: Number(listId),
          filename: file.name,
          content: text.current ?? "",
          consentSource,
          duplicateAction,
          unknownFieldAction,
          fieldMappings,
          continueOnErrors: true,
        },
      });
      close();
      await reloadBoth(shell);
      shell.showNotice(
        "Imported {{imported}}; updated {{updated}}; skipped {{skipped}}; incomplete or invalid {{invalid}}."
          .replace("{{imported}}", result.imported)
          .replace("{{updated}}", result.updated)
          .replace("{{skipped}}", result.skipped)
          .replace("{{invalid}}", result.invalid),
      );
    } catch (error) {
      shell.showError(error);
    } finally {
      setImporting(false);
    }
  };

  const activeFields = (customFields ?? []).filter((field) => !field.archived);
  let body;
  if (!preview && failure !== null && !checking) {
    body = html`<div class="import-warning import-failure" role="alert">
      <${Icon} name="alert" size=${18} />
      <div><strong>The import file could not be checked.</strong>
        <p>${"Operation failed: " + translateText(failure, shell.language)}</p>
        ${failure === NO_EMAIL_COLUMN
          ? html`<p class="import-columns"><span>Accepted columns:</span> <code data-i18n-skip>${["email", ...mergeFieldNames([], []).filter((name) => name !== "email")].join(", ")}</code></p>`
          : null}</div>
    </div>`;
  } else {
    const checkingLine = html`<p class="import-checking" role="status"><${Icon} name="refresh" size=${15} className="is-spinning" />
      <span>Checking the import file…</span></p>`;
    // Checked again after a changed option, the review stays in place, so the focus stays on the option.
    body = !preview ? checkingLine : html`
      ${checking ? checkingLine : null}
      <div class="import-totals">
        <div><span>Total rows</span><strong>${preview.totalRows}</strong></div>
        <div><span>Ready</span><strong>${preview.readyRows}</strong></div>
        <div><span>Errors</span><strong>${errors.length}</strong></div>
        <div><span>Warnings</span><strong>${warnings.length}</strong></div>
      </div>
      ${preview.issues.length > 0
        ? html`<div class="import-issues">
            <div class="import-issue-tabs" role="tablist">
              <button type="button" role="tab" aria-selected=${tab === "error"} class=${tab === "error" ? "is-active" : ""}
                onClick=${() => setTab("error")}>${"Errors (" + errors.length + ")"}</button>
              <button type="button" role="tab" aria-selected=${tab === "warning"} class=${tab === "warning" ? "is-active" : ""}
                onClick=${() => setTab("warning")}>${"Warnings (" + warnings.length + ")"}</button>
            </div>
            <${ImportIssueTable} issues=${shownIssues} tab=${tab} />
          </div>`
        : null}
      <div class="import-options">
        <fieldset class="import-option-group"><legend>If a contact already exists</legend>
          ${DUPLICATE_ACTIONS.map(([value, label, help]) => html`<label key=${value}>
            <input type="radio" name="duplicate-action" value=${value} checked=${duplicateAction === value}
              onChange=${() => setDuplicateAction(value)} />
            <span><strong>${label}</strong><small>${help}</small></span></label>`)}
        </fieldset>
        <fieldset class="import-option-group"><legend>If the file contains unknown fields</legend>
          ${UNKNOWN_FIELD_ACTIONS.map(([value, label]) => html`<label key=${value}>
            <input type="radio" name="unknown-field-action" value=${value} checked=${unknownFieldAction === value}
              onChange=${() => setUnknownFieldAction(value)} />
            <span><strong>${label}</strong></span></label>`)}
        </fieldset>
      </div>
      ${unknownFieldAction === "map" && preview.unknownFields.length > 0
        ? html`<div class="field-mapping-list"><strong>Map imported fields</strong>
            ${preview.unknownFields.map((column) => html`<label class="field" key=${column}><span data-i18n-skip>${column}</span>
              <select value=${fieldMappings[column] ?? ""}
                onChange=${(event) => setFieldMappings({ ...fieldMappings, [column]: event.currentTarget.value })}>
                <option value="">Reject this field</option>
                ${activeFields.map((field) => html`<option value=${field.key} data-i18n-skip>${field.label}</option>`)}
              </select></label>`)}
          </div>`
        : null}
      ${errors.length > 0
        ? html`<div class="import-warning" role="alert"><${Icon} name="alert" size=${18} />
            <div><strong>${plural(errors.length, "import error") + " found"}</strong>
              <p>You may continue. Rows with missing or invalid email addresses will be saved as incomplete and excluded from campaigns until corrected.</p></div>
          </div>`
        : null}`;
  }

  return html`<${ContactDialogFrame} wide title="Import contacts" className="import-review"
    description="Review the file and resolve issues before anything is saved." close=${close}>
    <div class="import-template-buttons">
      <button type="button" class="text-button" onClick=${() => saveContactTemplate(shell, "csv", false)}> Download CSV template</button>
      <button type="button" class="text-button" onClick=${() => saveContactTemplate(shell, "txt", false)}> Download TXT template</button>
    </div>
    <div class="import-settings">
      <label class="field"><span>Email list *</span>
        <select value=${String(listId)} onChange=${(event) => setListId(Number(event.currentTarget.value))}>
          ${lists.map((list) => html`<option value=${String(list.id)} data-i18n-skip>${list.name}</option>`)}
        </select></label>
      <label class="field"><span>Consent source *</span>
        <input type="text" value=${consentSource} onInput=${(event) => setConsentSource(event.currentTarget.value)} /></label>
    </div>
    <div class="import-file-summary">
      <strong data-i18n-skip>${file.name}</strong>
      <small><span data-i18n-skip>${(file.size / 1024).toFixed(1)}</span><span> KB ·</span>${" "}<span>${isText ? "UTF-8 tab-separated text" : "Comma-separated CSV"}</span></small>
    </div>
    ${body}
    <div class="dialog-actions">
      <button type="button" class="secondary-button" onClick=${close}>Cancel</button>
      <button type="button" class="primary-button" disabled=${disabled} onClick=${startImport}>
        ${importing ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
        <span>${importing ? "Importing…" : errors.length > 0 ? "Continue import" : "Import contacts"}</span>
      </button>
    </div>
  <//>`;
}
