// The mail workspace's own line icons, drawn like the shared ones (24-unit grid, current colour).
import { html } from "../../shell/toolkit.js";
import { Icon } from "../../shell/icons.js";

const PATHS = {
  star: ["M12 2l3.09 6.26L22 9.27l-5 4.87 1.18 6.88L12 17.77l-6.18 3.25L7 14.14 2 9.27l6.91-1.01L12 2z"],
  pin: ["M12 17v5", "M9 10.76V6h6v4.76l2 3.24H7l2-3.24z", "M8 2h8"],
  paperclip: ["M21.44 11.05l-9.19 9.19a6 6 0 0 1-8.49-8.49l9.19-9.19a4 4 0 0 1 5.66 5.66l-9.2 9.19a2 2 0 0 1-2.83-2.83l8.49-8.48"],
  eye: ["M1 12s4-8 11-8 11 8 11 8-4 8-11 8-11-8-11-8z", "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6z"],
  download: ["M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4", "M7 10l5 5 5-5", "M12 15V3"],
  reply: ["M9 17l-5-5 5-5", "M20 18v-2a4 4 0 0 0-4-4H4"],
  up: ["M18 15l-6-6-6 6"],
  down: ["M6 9l6 6 6-6"],
  back: ["M19 12H5", "M12 19l-7-7 7-7"],
  envelopeOpen: ["M3 9l9 6 9-6", "M3 9v10a2 2 0 0 0 2 2h14a2 2 0 0 0 2-2V9l-9-6-9 6z"],
  image: ["M5 3h14a2 2 0 0 1 2 2v14a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2z", "M8.5 10a1.5 1.5 0 1 0 0-3 1.5 1.5 0 0 0 0 3z", "M21 15l-5-5L5 21"],
  file: ["M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z", "M14 2v6h6"],
};

export function MailIcon({ name, size = 16, filled = false, className }) {
  const paths = PATHS[name];
  if (!paths) return html`<${Icon} name=${name} size=${size} className=${className} />`;
  return html`<svg class=${className} width=${size} height=${size} viewBox="0 0 24 24" fill=${filled ? "currentColor" : "none"}
    stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"
    focusable="false">${paths.map((d) => html`<path d=${d} />`)}</svg>`;
}
