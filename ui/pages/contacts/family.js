// The contacts family: the Contacts page, the contact editor, the bulk dialog and the delete confirmation.
import { html, useState } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { ModalFrame } from "../../shell/shared.js";
import { registerPage } from "../../shell/pages.js";
import { registerDialog } from "../../shell/app_shell.js";
import { invokeCommand } from "../../channel/channel.js";
import { ContactsPage } from "./contacts_page.js";
import { BulkContactEditDialog, ContactEditor } from "./contact_editor.js";
import { countText, reloadBoth } from "./actions.js";

registerPage("Contacts", ContactsPage);

registerDialog("contact", ({ shell }) =>
  html`<${ContactEditor} lists=${shell.emailLists ?? []} activeListId=${shell.activeListId} contact=${shell.editor?.item ?? null}
    close=${shell.closeEditor} showError=${shell.showError}
    saved=${async () => {
      shell.closeEditor();
      await shell.loadWorkspace();
      await shell.loadContacts();
      shell.showNotice("Contact saved.");
    }} />`,
);

function clearSelection(shell, kind) {
  shell.setSelections((previous) => ({ ...previous, [kind]: [] }));
}

registerDialog("bulkContacts", ({ shell }) => {
  const ids = shell.selections.bulkContacts ?? [];
  return html`<${BulkContactEditDialog} count=${ids.length} close=${() => clearSelection(shell, "bulkContacts")}
    save=${async (fields) => {
      try {
        const count = await invokeCommand("bulk_update_contacts", { input: { contactIds: ids, ...fields } });
        clearSelection(shell, "bulkContacts");
        await reloadBoth(shell);
        shell.showNotice(countText(count, "{{count}} contact updated.", "{{count}} contacts updated."));
      } catch (error) {
        shell.showError(error);
      }
    }} />`;
});

function DeleteContactsDialog({ shell }) {
  const ids = shell.selections.deleteContacts ?? [];
  const [deleting, setDeleting] = useState(false);
  const close = () => clearSelection(shell, "deleteContacts");
  const confirm = async () => {
    setDeleting(true);
    try {
      const count = await invokeCommand("delete_contacts", { contactIds: ids });
      close();
      await reloadBoth(shell);
      shell.showNotice(countText(count, "{{count}} contact deleted.", "{{count}} contacts deleted."));
    } catch (error) {
      shell.showError(error);
    } finally {
      setDeleting(false);
    }
  };
  return html`<${ModalFrame} close=${close}
    title=${countText(ids.length, "Delete {{count}} contact?", "Delete {{count}} contacts?")}
    description="Deleted contacts are removed from every email list and will not receive queued or future messages.">
    <div class="delete-confirmation">
      <div class="import-warning"><${Icon} name="alert" size=${18} />
        <div><strong>Confirm contact deletion</strong><p>Historical completed-delivery records remain available in campaign reports.</p></div>
      </div>
      <div class="modal-actions">
        <button type="button" class="secondary-button" onClick=${close}>Cancel</button>
        <button type="button" class="danger-button" disabled=${deleting} onClick=${confirm}>
          ${deleting ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}<span>Delete contacts</span>
        </button>
      </div>
    </div>
  <//>`;
}
registerDialog("deleteContacts", DeleteContactsDialog);
