// Opens a page of the office layout: its group on the app rail, then the page in the navigation pane.
export async function openOfficePage(page, group, label) {
  await page.click(`.office-rail-item[aria-label='${group}']`);
  const item = page.locator(".office-navigation-item", { hasText: label }).first();
  if ((await page.textContent(".workspace-header h1")).trim() !== label) await item.click();
}
