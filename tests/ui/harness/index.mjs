// The browser-test harness: one Chromium per test file, one App (page + command host) per test.
export { launchBrowser } from "./browser.mjs";
export { App, openApp, eventually, waitForShownNotice, serveTree, ORIGIN, START_URL, AGREEMENT_VERSION, NOT_YET_LANDED } from "./app.mjs";
export { CommandHost } from "./command_host.mjs";
export { contentSecurityPolicy, bridgeScripts } from "./host_sources.mjs";
export { UI_DIST, COMMAND_HOST, BUILD_DIR } from "./paths.mjs";

// Imports a module of the served tree inside the page and calls one of its exports with `args`.
export function callModule(page, modulePath, exportName, ...args) {
  return page.evaluate(
    async ([path, name, values]) => {
      const module = await import(path);
      return module[name](...values);
    },
    [modulePath, exportName, args],
  );
}
