// Debian's chromium driven by playwright-core; no browser is ever downloaded.
import { chromium } from "playwright-core";
import { CHROMIUM } from "./paths.mjs";

export function launchBrowser(options = {}) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // The tests run as root in a container, where chromium's sandbox cannot start.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"],
    ...options,
  });
}
