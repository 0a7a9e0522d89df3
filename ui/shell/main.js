// The interface's entry: the stored presentation applies before the first render, then the root mounts.
import { html, render } from "./toolkit.js";
import { AppShell, applyAppearance, applyLayoutTheme } from "./app_shell.js";
import { storedAppearance, storedLayoutTheme } from "./settings_defaults.js";
import "../pages/index.js";

applyAppearance(storedAppearance());
applyLayoutTheme(storedLayoutTheme());
render(html`<${AppShell} />`, document.getElementById("root"));
