// While a command has been waiting for its answer longer than a moment, the page's root carries
// `data-busy`, and a thin moving bar at the top of the window shows that work is under way.

export const BUSY_AFTER_MS = 400;

let pending = 0;
let timer = null;

function show(busy) {
  if (busy) document.documentElement.dataset.busy = "";
  else delete document.documentElement.dataset.busy;
}

function settled() {
  pending -= 1;
  if (pending > 0) return;
  clearTimeout(timer);
  timer = null;
  show(false);
}

// The same promise, counted as pending until it settles.
export function trackPending(promise) {
  pending += 1;
  if (timer === null) timer = setTimeout(() => show(pending > 0), BUSY_AFTER_MS);
  promise.then(settled, settled);
  return promise;
}
