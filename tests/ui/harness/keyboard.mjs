// What the keyboard reaches: a probe that a walk by real Tab keys asks after every press. It runs inside the
// page and uses nothing from outside its own body: the window tests evaluate its text (so it stays the last
// function of this file), the browser tests can hand it to the page as a function.
//
// `begin()` takes the scope (the topmost dialog, else the whole page), every control in it that a pointer can
// use, and how each focusable element looks unfocused; `step()` records the element the last Tab focused and
// whether it looks focused; `end()` answers the controls Tab never reached and those it reached unmarked.
export function installKeyboardProbe() {
  const EDITABLE = "[contenteditable]:not([contenteditable='false'])";
  const FOCUSABLE = `a[href], button, input:not([type='hidden']), select, textarea, summary, iframe, [tabindex], ${EDITABLE}`;
  const ROLES = ["button", "link", "tab", "checkbox", "radio", "switch", "menuitem", "option", "combobox", "slider", "treeitem"];
  const NATIVE = `a[href], button, input:not([type='hidden']), select, textarea, summary, iframe, ${EDITABLE}`;
  const CONTROLS = `${FOCUSABLE}, ${ROLES.map((role) => `[role='${role}']`).join(", ")}`;
  const name = (element) => {
    const classes = typeof element.className === "string" && element.className.trim()
      ? "." + element.className.trim().split(/\s+/).join(".") : "";
    const label = (element.getAttribute("aria-label") || element.getAttribute("title") || element.textContent
      || element.getAttribute("placeholder") || "").replace(/\s+/g, " ").trim();
    const type = element.localName === "input" ? `[type=${element.type}]` : "";
    return element.localName + type + classes + (label ? ` "${label.slice(0, 40)}"` : "");
  };
  const topDialog = () => [...document.querySelectorAll("[role='dialog'][aria-modal='true'], [role='alertdialog'][aria-modal='true']")]
    .filter((dialog) => !dialog.closest("[inert]") && dialog.getClientRects().length > 0).at(-1);
  const present = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility === "visible"
    && !element.closest("[inert], [aria-hidden='true'], details:not([open]) > :not(summary)");
  const disabled = (element) => element.matches(":disabled") || element.closest("[aria-disabled='true']") !== null
    || element.closest("fieldset:disabled") !== null;
  // Drawn: a box the user sees (a file input at opacity 0 or a visually hidden one is drawn by its label).
  const drawn = (element) => {
    if (element.getClientRects().length === 0 || element.closest(".sr-only")) return false;
    const box = element.getBoundingClientRect();
    const style = getComputedStyle(element);
    return box.width >= 6 && box.height >= 6 && style.visibility === "visible" && Number(style.opacity) > 0;
  };
  const shownBox = (element) => {
    for (let at = element; at && at !== document.body; at = at.parentElement) if (drawn(at)) return at;
    return element;
  };
  const look = (element) => {
    const style = getComputedStyle(element);
    const outline = style.outlineStyle !== "none" && Number.parseFloat(style.outlineWidth) > 0
      ? `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}` : "none";
    return `${outline}|${style.boxShadow}`;
  };
  // How the box that shows an element looks, with what it holds (a switch draws its knob in a child).
  const marks = (element) => {
    const box = shownBox(element);
    return [box, ...[...box.querySelectorAll("*")].slice(0, 60)].map(look).join(";");
  };
  // A pointer uses a control, or anything the page draws with a pointer cursor over a box of its own.
  const pointerTargets = (scope) => {
    const found = new Set();
    for (const element of scope.querySelectorAll(CONTROLS)) {
      // What the page focuses only by script (a heading, a dialog's frame) is no control.
      if (Number(element.getAttribute("tabindex")) < 0 && !element.matches(NATIVE) && !ROLES.includes(element.getAttribute("role"))) continue;
      found.add(element);
    }
    for (const element of scope.querySelectorAll("*")) {
      if (element.closest("svg") && element.localName !== "svg") continue;
      const style = getComputedStyle(element);
      if (style.cursor !== "pointer") continue;
      const parent = element.parentElement;
      if (parent && getComputedStyle(parent).cursor === "pointer") continue;
      found.add(element);
    }
    return [...found].filter((element) => present(element) && !disabled(element));
  };
  const scopeNow = () => topDialog() ?? document.body;
  const probe = {
    scope: null,
    targets: [],
    baseline: new Map(),
    reached: new Set(),
    unmarked: [],
    first: null,
    firstPress: 0,
    last: null,
    wrapped: false,
    presses: 0,
    begin() {
      probe.scope = scopeNow();
      probe.targets = pointerTargets(probe.scope);
      probe.reached = new Set();
      probe.unmarked = [];
      probe.first = null;
      probe.wrapped = false;
      probe.presses = 0;
      if (document.activeElement && document.activeElement !== document.body) document.activeElement.blur();
      probe.last = document.activeElement;
      probe.baseline = new Map();
      for (const element of probe.scope.querySelectorAll(FOCUSABLE)) probe.baseline.set(element, marks(element));
      return probe.targets.length;
    },
    // The focus moved since the last step (a frame keeps it while Tab walks inside its own document).
    moved() {
      return document.activeElement !== probe.last;
    },
    step() {
      probe.presses += 1;
      const at = document.activeElement;
      probe.last = at;
      if (!at || at === document.body || !probe.scope.contains(at)) return probe.wrapped;
      // Round again: the first stop focused by a later press (a dialog of one stop keeps it).
      if (probe.first === at && probe.presses > probe.firstPress) probe.wrapped = true;
      if (probe.first === null) {
        probe.first = at;
        probe.firstPress = probe.presses;
      }
      if (!probe.reached.has(at)) {
        probe.reached.add(at);
        const before = probe.baseline.get(at);
        const now = marks(at);
        const box = shownBox(at);
        const ringed = look(box) !== "none|none";
        if (before === undefined ? !ringed : before === now) probe.unmarked.push(name(at) + (box === at ? "" : ` (shown by ${name(box)})`));
      }
      return probe.wrapped;
    },
    end() {
      const reached = [...probe.reached];
      const got = (target) => {
        if (reached.some((element) => element === target || target.contains(element))) return true;
        if (target.localName === "label" && target.control && target.control !== target) return got(target.control);
        // A radio group is one stop.
        if (target.matches("input[type='radio']") && target.name) {
          return reached.some((element) => element.matches?.("input[type='radio']") && element.name === target.name);
        }
        // An option of a list that a focused field drives through aria-activedescendant.
        const composite = target.closest("[role='listbox'], [role='menu'], [role='tree'], [role='grid']");
        if (composite && target.tabIndex < 0) {
          return reached.some((element) => element === composite
            || (composite.id && (element.getAttribute("aria-controls") || "").split(/\s+/).includes(composite.id)));
        }
        return false;
      };
      const missed = probe.targets.filter((target) => target.isConnected && present(target) && !disabled(target) && !got(target));
      // Where the walk began and where it stands: a walk that never came round tells where it lost its way.
      const at = document.activeElement;
      return { targets: probe.targets.length, reached: reached.length, presses: probe.presses, wrapped: probe.wrapped,
        missed: [...new Set(missed.map(name))], unmarked: [...new Set(probe.unmarked)],
        first: probe.first ? name(probe.first) + (probe.first.isConnected ? "" : " (gone)") : null,
        last: at && at !== document.body ? name(at) : null };
    },
  };
  window.__keyboard = probe;
  return true;
}
