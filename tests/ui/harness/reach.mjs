// Whether every control can be brought into view: each one is scrolled into view as the browser does for the
// keyboard's focus, and must then show enough of itself inside the window and inside every box that clips it,
// not covered by anything drawn over it. It runs inside the page and uses nothing from outside its own body:
// the window tests evaluate its text (so it stays the last function of this file).
export function controlsOutOfReach(root = document.body) {
  const faults = [];
  const controls = "button, input:not([type='hidden']), select, textarea, a[href], [role='tab'], [role='button'], iframe,"
    + " [contenteditable]:not([contenteditable='false']), [tabindex]:not([tabindex^='-'])";
  const name = (element) => {
    const classes = typeof element.className === "string" && element.className.trim()
      ? "." + element.className.trim().split(/\s+/).join(".") : "";
    const label = (element.getAttribute("aria-label") || element.getAttribute("title") || element.textContent || "")
      .replace(/\s+/g, " ").trim();
    return element.localName + classes + (label ? ` "${label.slice(0, 40)}"` : "");
  };
  const present = (element) => element.getClientRects().length > 0 && getComputedStyle(element).visibility === "visible"
    && !element.closest("[inert], [aria-hidden='true']") && !element.matches(":disabled");
  const clips = (style) => style.overflowX !== "visible" || style.overflowY !== "visible";
  for (const control of root.querySelectorAll(controls)) {
    if (!present(control)) continue;
    // A file input or a visually hidden one is drawn by its label.
    const hidden = control.closest(".sr-only") || Number(getComputedStyle(control).opacity) === 0;
    const target = hidden ? control.closest("label") : control;
    if (!target || !present(target)) continue;
    target.scrollIntoView({ block: "nearest", inline: "nearest" });
    const box = target.getBoundingClientRect();
    let seen = { left: Math.max(box.left, 0), top: Math.max(box.top, 0), right: Math.min(box.right, innerWidth), bottom: Math.min(box.bottom, innerHeight) };
    // A fixed box (a dialog's backdrop) is clipped by no box it sits in: the boxes above it are not asked.
    for (let below = target, at = target.parentElement; at && at !== document.documentElement; below = at, at = at.parentElement) {
      if (getComputedStyle(below).position === "fixed") break;
      if (!clips(getComputedStyle(at))) continue;
      const clip = at.getBoundingClientRect();
      seen = { left: Math.max(seen.left, clip.left), top: Math.max(seen.top, clip.top), right: Math.min(seen.right, clip.right), bottom: Math.min(seen.bottom, clip.bottom) };
    }
    const width = seen.right - seen.left;
    const height = seen.bottom - seen.top;
    if (width < Math.min(box.width, 40) - 1 || height < Math.min(box.height, 20) - 1) {
      faults.push(`${name(target)} cannot be brought into view (${Math.max(0, Math.round(width))}×${Math.max(0, Math.round(height))} of ${Math.round(box.width)}×${Math.round(box.height)} shown)`);
      continue;
    }
    const hit = document.elementFromPoint(seen.left + width / 2, seen.top + height / 2);
    if (hit && !target.contains(hit) && !hit.contains(target) && !(hit.localName === "label" && hit.control === control)) {
      faults.push(`${name(target)} lies under ${name(hit).slice(0, 60)}`);
    }
  }
  return [...new Set(faults)];
}
