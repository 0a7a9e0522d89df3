// A page that fits its window: every control lies inside the window and inside the boxes that clip it,
// nothing scrolls sideways, and no column is narrower than what it holds.

// Every fault under `root`, one line each. It runs inside the page and uses nothing from outside its own
// body: the browser tests hand it to the page as a function, the window tests evaluate its text.
export function layoutFaults(root = document.body) {
  const faults = [];
  const name = (element) => {
    const classes = typeof element.className === "string" && element.className.trim() ? "." + element.className.trim().split(/\s+/).join(".") : "";
    const label = (element.getAttribute("aria-label") || element.getAttribute("title") || element.textContent || element.value || "").trim();
    return element.localName + classes + (label ? ` "${label.replace(/\s+/g, " ").slice(0, 40)}"` : "");
  };
  const shown = (element) => {
    if (element.getClientRects().length === 0) return false;
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility === "visible";
  };
  const scrolls = (value) => value === "auto" || value === "scroll";
  // What a user would have to scroll sideways to reach, or cannot reach at all.
  const controls = "button, input:not([type='hidden']), select, textarea, a[href], [role='tab'], [role='button']";
  for (const control of root.querySelectorAll(controls)) {
    if (!shown(control) || control.closest(".sr-only, [aria-hidden='true']")) continue;
    // A file input is drawn by its label.
    if (control.matches("input[type='file']") && getComputedStyle(control).opacity === "0") continue;
    const box = control.getBoundingClientRect();
    if (box.left < -0.5 || box.right > innerWidth + 0.5) {
      faults.push(`${name(control)} lies outside the window (${Math.round(box.left)}..${Math.round(box.right)} of ${innerWidth})`);
      continue;
    }
    let reachable = box.bottom <= innerHeight + 0.5;
    let cut = false;
    for (let at = control.parentElement; at && at !== document.documentElement; at = at.parentElement) {
      const style = getComputedStyle(at);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const clip = at.getBoundingClientRect();
      if (box.left < clip.left - 0.5 || box.right > clip.right + 0.5) {
        faults.push(`${name(control)} is cut by ${name(at).slice(0, 60)} (${Math.round(box.left)}..${Math.round(box.right)} in ${Math.round(clip.left)}..${Math.round(clip.right)})`);
        cut = true;
        break;
      }
      // Below the fold inside a box that scrolls down is fine: that is how pages are read.
      if (scrolls(style.overflowY)) reachable = true;
    }
    if (!reachable && !cut) faults.push(`${name(control)} lies below the window (${Math.round(box.bottom)} of ${innerHeight})`);
  }
  // Boxes that make the user scroll sideways (editing surfaces and code scroll as their text needs).
  for (const element of root.querySelectorAll("*")) {
    if (element.matches("textarea, input, pre, pre *, code, iframe, .editor-canvas, .editor-canvas *, .html-source, [contenteditable]")) continue;
    const style = getComputedStyle(element);
    if (scrolls(style.overflowX) && element.scrollWidth > element.clientWidth + 1 && shown(element)) {
      faults.push(`${name(element).slice(0, 60)} scrolls sideways (${element.scrollWidth} in ${element.clientWidth})`);
    }
  }
  // A column of a grid narrower than its own content, which then runs over its neighbour.
  for (const grid of root.querySelectorAll("*")) {
    const style = getComputedStyle(grid);
    if (!style.display.endsWith("grid") || style.gridTemplateColumns.split(" ").length < 2 || !shown(grid)) continue;
    for (const column of grid.children) {
      if (!shown(column)) continue;
      const own = getComputedStyle(column);
      if (own.overflowX !== "visible" || own.position === "absolute" || own.position === "fixed") continue;
      if (column.scrollWidth > column.clientWidth + 1) {
        faults.push(`${name(column).slice(0, 60)} is narrower than its content (${column.clientWidth} for ${column.scrollWidth})`);
      }
    }
  }
  return [...new Set(faults)];
}
