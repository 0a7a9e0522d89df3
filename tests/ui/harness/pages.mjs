// Reaching a page the way the user does, in either layout: the sidebar's entry in the classic
// layout, the page search in the office one.
import { eventually } from "./app.mjs";

export async function goToPage(page, label) {
  const entry = page.locator(".nav-item", { hasText: label });
  if ((await entry.count()) > 0) {
    await entry.first().click();
  } else {
    const search = page.locator('input[aria-label="Find a page"]');
    await search.fill(label);
    await page.locator(".office-search-result", { hasText: label }).first().click();
  }
  await eventually(async () => (await page.textContent(".workspace-header h1"))?.trim() === label, "page " + label);
}
