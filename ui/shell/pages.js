// The page table: pages by English label (also their title and catalog key), grouped for navigation.
// Each page family registers its component here; a page not registered yet draws an empty area.

export const PAGE_GROUPS = [
  { label: "Overview", pages: ["Dashboard"] },
  { label: "Audience", pages: ["Contacts", "Suppression Contact"] },
  { label: "Campaigns", pages: ["Campaigns"] },
  { label: "Mail", pages: ["Inbox", "Accounts", "Auto Reply"] },
  { label: "Content", pages: ["Email Template", "Spintax"] },
  { label: "Tools", pages: ["Verification tools", "Reports"] },
  { label: "Workspace", pages: ["Settings", "Help"] },
];

export const GOOGLE_ANALYTICS_PAGE = "Google Analytics";

export const PAGE_ICONS = {
  Dashboard: "gauge",
  Contacts: "people",
  "Suppression Contact": "ban",
  Campaigns: "send",
  Inbox: "inbox",
  Accounts: "mail",
  "Auto Reply": "robot",
  "Email Template": "fileCode",
  Spintax: "braces",
  "Verification tools": "shieldCheck",
  Reports: "columns",
  [GOOGLE_ANALYTICS_PAGE]: "columns",
  Settings: "gear",
  Help: "help",
};

const registered = new Map();

// A page family makes its component known: registerPage("Dashboard", DashboardPage).
export function registerPage(label, component) {
  registered.set(label, component);
}

export function pageComponent(label) {
  return registered.get(label) ?? null;
}

const settingsSections = new Map();

// Settings sections built by other families register by section id ("signatures", "contact-sync", …);
// the Settings page draws the active one with { shell, draft, updateDraft, language, state, setState }.
export function registerSettingsSection(id, component) {
  settingsSections.set(id, component);
}

export function settingsSectionComponent(id) {
  return settingsSections.get(id) ?? null;
}

export function isGoogleAnalyticsUsable(settings) {
  return Boolean(
    settings?.googleAnalyticsEnabled &&
      settings?.googleAnalyticsCredentialsConfigured &&
      String(settings?.googleAnalyticsPropertyId ?? "") !== "",
  );
}

// The groups as navigation shows them: Google Analytics first in "Workspace" while it is usable.
export function navigationGroups(settings) {
  const analytics = isGoogleAnalyticsUsable(settings);
  return PAGE_GROUPS.map((group) =>
    group.label === "Workspace" && analytics ? { ...group, pages: [GOOGLE_ANALYTICS_PAGE, ...group.pages] } : group,
  );
}

// The page that stands for a group on the office app rail.
export function representativePage(group) {
  return group.label === "Workspace" ? "Settings" : group.pages[0];
}
