// The frame of the contact dialogs: a backdrop that closes on a press outside, a labelled modal section;
// closing asks first once something was entered.
import { html, useId } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";
import { useDialogClose } from "../../shell/shared.js";

export function ContactDialogFrame({ title, description, close, wide = false, className = "", unsaved = false, children }) {
  const titleId = useId();
  const classes = ["contact-dialog"];
  if (wide) classes.push("contact-dialog--wide");
  if (className) classes.push(className);
  const closing = useDialogClose(close, unsaved);
  return html`<div class="contact-dialog-backdrop" role="presentation" onMouseDown=${closing.onBackdrop}>
    <section class=${classes.join(" ")} role="dialog" aria-modal="true" aria-labelledby=${titleId}
      ...${closing.sectionProps}>
      <header class="contact-dialog__header modal-header">
        <div><h2 id=${titleId}>${title}</h2>${description ? html`<p>${description}</p>` : null}</div>
        <button type="button" class="icon-button" aria-label="Close" title="Close" onClick=${closing.requestClose}>
          <${Icon} name="x" size=${18} />
        </button>
      </header>
      <div class="contact-dialog__body">${children}</div>
    </section>
    ${closing.question}
  </div>`;
}
