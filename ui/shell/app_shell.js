// The application root: start-up, the agreement gate, the workspace data and its refreshing, the current
// page, the notice and the dialogs above every page, and the frame of the chosen layout.
import { html, useState, useEffect, useLayoutEffect, useRef, useCallback, useMemo } from "./toolkit.js";
import { Icon } from "./icons.js";
import { ModalFrame } from "./shared.js";
import { ClassicSidebar, OfficeNavigation } from "./navigation.js";
import { GOOGLE_ANALYTICS_PAGE, isGoogleAnalyticsUsable, navigationGroups, pageComponent } from "./pages.js";
import { INTERFACE_LANGUAGES } from "./language.js";
import { APPEARANCE_KEY, LAYOUT_KEY, interfaceDefaultSettings, remember } from "./settings_defaults.js";
import { runDomTranslator, stopDomTranslator, translateText } from "./translation.js";
import { failureText, invokeCommand, isDesktopHost, listenHostEvent, setWindowTheme } from "../channel/channel.js";
import { agreementDocument, AgreementScreen } from "../pages/agreement/agreement.js";
import { answersReport, mergeReport, reportRequest } from "./report_changes.js";

export const CONTACTS_CHANGED_EVENT = "quillmarsh-contacts-changed";
export const NOTICE_MILLISECONDS = 5000;
export const REFRESH_MILLISECONDS = 2000;
const NARROW_QUERY = "(max-width: 1000px)";

export function applyAppearance(value) {
  const root = document.documentElement;
  root.dataset.theme = value;
  root.style.colorScheme = value;
  remember(APPEARANCE_KEY, value);
  if (isDesktopHost()) setWindowTheme(value).catch(() => {});
}

export function applyLayoutTheme(value) {
  document.documentElement.dataset.layout = value;
  remember(LAYOUT_KEY, value);
}

function isNarrow() {
  return window.matchMedia(NARROW_QUERY).matches;
}

// The twelve commands whose answers make up the workspace, in the order their results are kept.
const WORKSPACE_COMMANDS = [
  ["runtime_status", {}, "runtime"],
  ["dashboard_summary", {}, "summary"],
  ["get_settings", {}, "settings"],
  ["list_smtp_accounts", {}, "smtpAccounts"],
  ["list_email_lists", {}, "emailLists"],
  ["list_campaigns", {}, "campaigns"],
  ["list_suppressions", {}, "suppressions"],
  ["list_sender_domains", {}, "senderDomains"],
  ["list_signatures", {}, "signatures"],
  ["list_html_templates", {}, "templates"],
  ["list_spintax_presets", {}, "spintaxPresets"],
  ["list_contact_custom_fields", { includeArchived: false }, "customFields"],
];

const EMPTY_DATA = {
  runtime: null,
  summary: null,
  smtpAccounts: [],
  emailLists: [],
  campaigns: [],
  suppressions: [],
  senderDomains: [],
  signatures: [],
  templates: [],
  spintaxPresets: [],
  customFields: [],
};

// Dialogs above the pages, drawn in this order (later ones cover earlier ones). Families register theirs.
const DIALOG_ORDER = [
  "campaign",
  "review",
  "limitWarning",
  "bulkSmtp",
  "deleteSmtp",
  "deleteCampaign",
  "cancelCampaign",
  "deleteContacts",
  "bulkContacts",
  "smtp",
  "contact",
  "list",
];
const dialogs = new Map();

// A kind outside DIALOG_ORDER is drawn above those, open while the root's editor is of that kind
// (shell.openEditor(kind, item)), so one family can open another's dialog without importing it.
export function registerDialog(kind, component) {
  dialogs.set(kind, component);
}

function dialogKinds() {
  return [...DIALOG_ORDER, ...[...dialogs.keys()].filter((kind) => !DIALOG_ORDER.includes(kind))];
}

const PAGE_SUBTITLES = {
  Settings: "Preferences are stored securely in your local Quillmarsh workspace.",
  Inbox: "Receive and reply to messages across connected IMAP accounts.",
  "Auto Reply": "Build guarded AI agents and multilingual rules for connected receive accounts.",
};

const PAGE_ACTIONS = {
  Campaigns: "New campaign",
  Contacts: "New list",
  "Email Template": "New template",
  Spintax: "New preset",
};
const PAGES_WITHOUT_ACTION = new Set(["Help", "Accounts", "Auto Reply"]);

function contactQuery(listId) {
  return { query: { listId: listId ?? null, limit: 1000 } };
}

// The start-up screen's own line, in each interface language (the catalogs hold only its title).
const STARTUP_LINES = {
  en: "Preparing your local workspace…",
  "ms-MY": "Menyediakan ruang kerja setempat anda…",
  "zh-CN": "正在准备您的本地工作区…",
};

export function StartupScreen({ failure, retry, language }) {
  return html`<main class="startup-screen">
    <div class="startup-card" role="status" aria-live="polite" aria-labelledby="startup-title">
      <img class="startup-logo" src="/quillmarsh-logo.png" alt="Quillmarsh" />
      ${failure
        ? html`<${Icon} name="alert" size=${24} className="startup-alert" />`
        : html`<${Icon} name="refresh" size=${24} className="is-spinning startup-spinner" />`}
      <h1 id="startup-title">Quillmarsh is starting</h1>
      ${failure
        ? html`<p class="startup-error">${failure}</p>
            <button type="button" class="secondary-button startup-retry" onClick=${retry}>
              <${Icon} name="refresh" size=${16} /><span>Refresh</span>
            </button>`
        : html`<p data-i18n-skip>${STARTUP_LINES[language] ?? STARTUP_LINES.en}</p>
            <div class="startup-progress"><span></span></div>`}
    </div>
  </main>`;
}

function Notice({ notice, language }) {
  if (!notice) return null;
  return html`<div class=${notice.error ? "notice notice--error" : "notice"} role="status" key=${notice.id}>
    <${Icon} name=${notice.error ? "alert" : "check"} size=${16} />
    <span>${translateText(notice.text, language)}</span>
  </div>`;
}

export function CreateListDialog({ close, created, showError }) {
  const [name, setName] = useState("");
  const [purpose, setPurpose] = useState("");
  const [saving, setSaving] = useState(false);
  const submit = async (event) => {
    event.preventDefault();
    setSaving(true);
    try {
      await invokeCommand("create_email_list", { input: { name, purpose } });
      close();
      await created();
    } catch (error) {
      showError(error);
    } finally {
      setSaving(false);
    }
  };
  return html`<${ModalFrame} title="Create an email list"
    description="Group consented contacts by country, product, purpose, or campaign need." close=${close}>
    <form class="create-list-form" onSubmit=${submit}>
      <label class="field"><span>List name</span>
        <input type="text" placeholder="Product updates" value=${name} onInput=${(e) => setName(e.currentTarget.value)} />
      </label>
      <label class="field"><span>Purpose</span>
        <input type="text" placeholder="Customer announcements" value=${purpose}
          onInput=${(e) => setPurpose(e.currentTarget.value)} />
      </label>
      <button type="submit" class="primary-button full-button" disabled=${saving}>
        ${saving ? html`<${Icon} name="refresh" size=${16} className="is-spinning" />` : null}
        <span>Create list</span>
      </button>
    </form>
  <//>`;
}
registerDialog("list", ({ shell }) =>
  html`<${CreateListDialog} close=${shell.closeEditor} showError=${shell.showError}
    created=${async () => {
      await shell.loadWorkspace();
      shell.showNotice("Email list created.");
    }} />`,
);

function StatusBar({ runtime }) {
  return html`<footer class="status-bar">
    <${Icon} name="database" size=${13} />
    <span>Live local persistence</span>
    <span class="status-spacer"></span>
    <span class="status-runtime" data-i18n-skip=${runtime ? "" : undefined}>${runtime
      ? "v" + runtime.appVersion + " · " + runtime.platform + "/" + runtime.architecture
      : "Starting native services…"}</span>
    <span class="status-separator"></span>
    <span>Consent-based emailing</span>
  </footer>`;
}

function PageHeader({ page, appearance, language, toggleTheme, switchLanguage, pageAction, saveSettings }) {
  const classes = ["workspace-header"];
  if (page === "Settings") classes.push("workspace-header--settings");
  if (page === "Inbox") classes.push("workspace-header--inbox");
  const subtitle = PAGE_SUBTITLES[page];
  const themeLabel = appearance === "dark" ? "Switch to light mode" : "Switch to dark mode";
  let actions = null;
  if (page === "Settings") {
    actions = html`<button type="button" class="primary-button header-action" onClick=${saveSettings}>
      <${Icon} name="save" size=${16} /><span>Save settings</span></button>`;
  } else if (page !== "Inbox") {
    actions = html`
      <button type="button" class="theme-toggle" title=${themeLabel} aria-label=${themeLabel} onClick=${toggleTheme}>
        <${Icon} name=${appearance === "dark" ? "sun" : "moon"} size=${18} />
      </button>
      <label class="language-select">
        <${Icon} name="globe" size=${16} />
        <span class="sr-only">Language</span>
        <select value=${language} onChange=${(event) => switchLanguage(event.currentTarget.value)}>
          ${INTERFACE_LANGUAGES.map((option) => html`<option value=${option.value}>${option.label}</option>`)}
        </select>
      </label>
      ${PAGES_WITHOUT_ACTION.has(page)
        ? null
        : html`<button type="button" class="primary-button header-action" onClick=${pageAction}>
            <${Icon} name="plus" size=${16} /><span>${PAGE_ACTIONS[page] ?? "New campaign"}</span>
          </button>`}`;
  }
  return html`<header class=${classes.join(" ")}>
    <div class="workspace-header-copy">
      <h1>${page}</h1>
      ${subtitle ? html`<p>${subtitle}</p>` : null}
    </div>
    <div class="workspace-header-actions">${actions}</div>
  </header>`;
}

export function AppShell() {
  const [page, setPage] = useState("Dashboard");
  const [editor, setEditor] = useState(null);
  const [notice, setNotice] = useState(null);
  const [settings, setSettings] = useState(interfaceDefaultSettings);
  // Until get_settings has answered the settings are the interface defaults, never to be saved over the stored ones.
  const [settingsLoaded, setSettingsLoaded] = useState(false);
  const [data, setData] = useState(EMPTY_DATA);
  const [contacts, setContacts] = useState([]);
  const [contactCount, setContactCount] = useState(0);
  const [activeListId, setActiveListId] = useState(null);
  const [report, setReport] = useState(null);
  // The report as last merged, ahead of the render that shows it: a refresh starts from it.
  const heldReport = useRef(null);
  const [reportUpdatedAt, setReportUpdatedAt] = useState(null);
  const [reportCampaignId, setReportCampaignId] = useState(null);
  const [selections, setSelections] = useState({
    bulkSmtp: [],
    deleteSmtp: [],
    bulkContacts: [],
    deleteContacts: [],
    deleteCampaign: null,
    cancelCampaign: null,
  });
  const [limitWarning, setLimitWarning] = useState(null);
  const [limitOverride, setLimitOverride] = useState(false);
  const [campaignStarting, setCampaignStarting] = useState(false);
  const [counters, setCounters] = useState({ template: 0, spintax: 0, settingsSave: 0 });
  const [updateStatus, setUpdateStatus] = useState(null);
  const [agreement, setAgreement] = useState(null);
  const [accepting, setAccepting] = useState(false);
  const [startupFailure, setStartupFailure] = useState(null);
  const [startAttempt, setStartAttempt] = useState(0);
  const [collapsed, setCollapsed] = useState(isNarrow);

  const language = settings.language;
  const appearance = settings.appearance;
  const layoutTheme = settings.layoutTheme;
  const workspaceActive = agreement?.accepted === true;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const languageRef = useRef(language);
  languageRef.current = language;
  const activeListRef = useRef(activeListId);
  activeListRef.current = activeListId;
  const collapsedRef = useRef(collapsed);
  collapsedRef.current = collapsed;
  const workspaceRun = useRef(0);
  const contactsRun = useRef(0);
  const noticeId = useRef(0);

  const showNotice = useCallback((text, error = false) => {
    noticeId.current += 1;
    setNotice({ text, error, id: noticeId.current });
  }, []);
  const showError = useCallback(
    (error) => showNotice("Operation failed: " + translateText(failureText(error), languageRef.current), true),
    [showNotice],
  );

  useEffect(() => {
    if (!notice) return undefined;
    const timer = setTimeout(() => setNotice(null), NOTICE_MILLISECONDS);
    return () => clearTimeout(timer);
  }, [notice]);

  useLayoutEffect(() => applyAppearance(appearance), [appearance]);
  useLayoutEffect(() => applyLayoutTheme(layoutTheme), [layoutTheme]);

  useEffect(() => {
    runDomTranslator(language);
  }, [language]);
  useEffect(() => () => stopDomTranslator(), []);

  // Only the last run's answers count: an older run answering late would put stale data on screen.
  const loadWorkspace = useCallback(async () => {
    const run = ++workspaceRun.current;
    try {
      const answers = await Promise.all(WORKSPACE_COMMANDS.map(([name, args]) => invokeCommand(name, args)));
      if (run !== workspaceRun.current) return;
      const next = {};
      WORKSPACE_COMMANDS.forEach(([, , key], index) => {
        next[key] = answers[index];
      });
      const { settings: loaded, ...rest } = next;
      setData((previous) => ({ ...previous, ...rest }));
      setSettings(loaded);
      setSettingsLoaded(true);
    } catch (error) {
      if (run === workspaceRun.current) showError(error);
    }
  }, [showError]);

  const loadContacts = useCallback(async () => {
    const run = ++contactsRun.current;
    const current = () => run === contactsRun.current;
    // Each answer replaces its own data when it arrives: the list's rows need not wait for the all-contact
    // count. A run reports at most one failure.
    let failed = false;
    const fail = (error) => {
      if (failed || !current()) return;
      failed = true;
      showError(error);
    };
    await Promise.all([
      invokeCommand("list_contacts", contactQuery(activeListRef.current)).then((list) => current() && setContacts(list), fail),
      invokeCommand("count_contacts", {}).then((count) => current() && setContactCount(count), fail),
    ]);
  }, [showError]);

  // Start-up: the stored language, then the agreement status for the current language's document.
  useEffect(() => {
    let current = true;
    // Until the agreement status is read the start-up screen is all there is: a failure shows on it.
    const failed = (error) => {
      if (!current) return;
      setStartupFailure("Operation failed: " + translateText(failureText(error), languageRef.current));
      showError(error);
    };
    invokeCommand("get_language", {})
      .then((stored) => {
        if (current) setSettings((previous) => (previous.language === stored ? previous : { ...previous, language: stored }));
      })
      .catch(failed);
    invokeCommand("get_agreement_status", { version: agreementDocument(language).version })
      .then((status) => {
        if (current) setAgreement(status);
      })
      .catch(failed);
    return () => {
      current = false;
    };
  }, [language, startAttempt, showError]);

  // Workspace, in this order: contacts-changed subscription, automatic contact sync, loadWorkspace,
  // update check, loadContacts. The first two need the desktop host.
  useEffect(() => {
    if (!workspaceActive || !isDesktopHost()) return undefined;
    let active = true;
    let release = null;
    listenHostEvent(CONTACTS_CHANGED_EVENT, () => {
      if (!active) return;
      Promise.all([
        invokeCommand("list_contacts", contactQuery(activeListId)),
        invokeCommand("count_contacts", {}),
        invokeCommand("list_suppressions", {}),
      ])
        .then(([list, count, suppressions]) => {
          if (!active) return;
          setContacts(list);
          setContactCount(count);
          setData((previous) => ({ ...previous, suppressions }));
        })
        .catch(() => {});
    })
      .then((releaseFunction) => {
        // Ended before the host confirmed the listener: drop it at once.
        if (active) release = releaseFunction;
        else releaseFunction();
      })
      .catch(() => {});
    return () => {
      active = false;
      if (release) release();
    };
  }, [workspaceActive, activeListId]);

  useEffect(() => {
    if (!workspaceActive || !isDesktopHost()) return undefined;
    let active = true;
    let inFlight = false;
    const run = async () => {
      if (inFlight || document.visibilityState !== "visible") return;
      inFlight = true;
      try {
        const result = await invokeCommand("contact_sync_run", { automatic: true });
        const changed = (result?.applied ?? 0) + (result?.archived ?? 0) + (result?.deleted ?? 0);
        if (active && changed > 0) await loadContacts();
      } catch {
        // A failed automatic run is tried again at the next tick.
      } finally {
        inFlight = false;
      }
    };
    const onVisibility = () => {
      if (document.visibilityState !== "visible" || !active) return;
      loadContacts();
      run();
    };
    run();
    const timer = setInterval(run, REFRESH_MILLISECONDS);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      active = false;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisibility);
    };
    // Not restarted by a list choice: an extra sync run then would queue the list's contacts behind it.
  }, [workspaceActive, language, loadContacts]);

  useEffect(() => {
    if (workspaceActive) loadWorkspace();
  }, [workspaceActive, language, loadWorkspace]);

  useEffect(() => {
    if (!workspaceActive) return;
    invokeCommand("check_for_updates", {})
      .then((status) => {
        setUpdateStatus(status);
        if (status?.available) showNotice("Quillmarsh " + status.latestVersion + " is available in Settings.");
      })
      .catch(() => {});
  }, [workspaceActive, showNotice]);

  // A list choice asks for its contacts at once, in the press itself: an effect would wait for the next
  // paint. The effect below then finds that load already started for the same list and language.
  const contactsAskedFor = useRef(null);
  const chooseList = useCallback(
    (id) => {
      if (id === activeListRef.current) return;
      activeListRef.current = id;
      setActiveListId(id);
      if (!workspaceActive) return;
      contactsAskedFor.current = { listId: id, language: languageRef.current };
      loadContacts();
    },
    [workspaceActive, loadContacts],
  );

  useEffect(() => {
    if (!workspaceActive) return;
    const asked = contactsAskedFor.current;
    contactsAskedFor.current = null;
    if (asked && asked.listId === activeListId && asked.language === language) return;
    loadContacts();
  }, [workspaceActive, activeListId, language, loadContacts]);

  // The refresh of the current page; answers of a stopped refresh are dropped.
  const refreshInFlight = useRef(null);
  useEffect(() => {
    if (!workspaceActive) return undefined;
    // Campaigns, Dashboard and Accounts: their list and the summary, failures ignored.
    const listPass = (command, key) => (alive) =>
      Promise.all([invokeCommand(command, {}), invokeCommand("dashboard_summary", {})])
        .then(([items, summary]) => alive() && setData((previous) => ({ ...previous, [key]: items, summary })))
        .catch(() => {});
    let pass = null;
    // The Dashboard shows the queue's counts and progress too: it follows a running campaign as the queue does.
    if (page === "Campaigns" || page === "Dashboard") {
      pass = listPass("list_campaigns", "campaigns");
    } else if (page === "Accounts") {
      pass = listPass("list_smtp_accounts", "smtpAccounts");
    } else if (page === "Reports" && reportCampaignId !== null) {
      // The page of deliveries the held report shows; an answer for a page the report no longer shows
      // (the user turned it meanwhile) is dropped, and the next pass catches up.
      pass = (alive) => {
        const held = heldReport.current?.campaign?.id === reportCampaignId ? heldReport.current : null;
        const since = held?.latestChange ?? "";
        return Promise.all([
          invokeCommand("get_campaign_report", reportRequest(reportCampaignId, { after: held?.deliveryAfter ?? 0 })),
          invokeCommand("list_campaigns", {}),
          invokeCommand("dashboard_summary", {}),
        ])
          .then(([changes, campaigns, summary]) => {
            if (!alive()) return;
            const current = heldReport.current?.campaign?.id === reportCampaignId ? heldReport.current : null;
            if (answersReport(current, changes, since)) {
              heldReport.current = mergeReport(current, changes);
              setReport(heldReport.current);
            }
            setReportUpdatedAt(new Date());
            setData((previous) => ({ ...previous, campaigns, summary }));
          })
          .catch((error) => alive() && showError(error));
      };
    }
    if (!pass) return undefined;
    let running = true;
    const alive = () => running;
    // One pass at a time: a slow pass (a large report) must not pile up requests and rebuilds, so a
    // tick that finds the previous pass still running is skipped. The pass outlives this effect (a
    // language switch restarts it), so the first tick of the next waits for it.
    const tick = () => {
      if (refreshInFlight.current) return;
      refreshInFlight.current = pass(alive).finally(() => {
        refreshInFlight.current = null;
      });
    };
    if (refreshInFlight.current) refreshInFlight.current.then(() => running && tick());
    else tick();
    const timer = setInterval(tick, REFRESH_MILLISECONDS);
    return () => {
      running = false;
      clearInterval(timer);
    };
  }, [workspaceActive, page, reportCampaignId, page === "Reports" ? language : null, showError]);

  // The Google Analytics page exists only while it is usable.
  const analyticsUsable = isGoogleAnalyticsUsable(settings);
  useEffect(() => {
    if (page === GOOGLE_ANALYTICS_PAGE && !analyticsUsable) setPage("Dashboard");
  }, [page, analyticsUsable]);

  // Narrowing the window to 1000 pixels or less collapses the office pane; widening never expands it.
  useEffect(() => {
    const query = window.matchMedia(NARROW_QUERY);
    const onChange = (event) => {
      if (event.matches) setCollapsed(true);
    };
    query.addEventListener("change", onChange);
    return () => query.removeEventListener("change", onChange);
  }, []);

  const navigate = useCallback(
    (label) => {
      setPage(label);
      if (layoutTheme === "office" && !collapsedRef.current && isNarrow()) setCollapsed(true);
    },
    [layoutTheme],
  );

  const toggleTheme = useCallback(async () => {
    const previous = settingsRef.current.appearance;
    const next = previous === "dark" ? "light" : "dark";
    setSettings((current) => ({ ...current, appearance: next }));
    if (!settingsLoaded) return;
    try {
      const saved = await invokeCommand("save_settings", {
        settings: {
          ...settingsRef.current,
          appearance: next,
          clearAiApiKey: false,
          clearGoogleAnalyticsCredentials: false,
        },
      });
      setSettings(saved);
      showNotice(next === "dark" ? "Dark mode enabled." : "Light mode enabled.");
    } catch (error) {
      setSettings((current) => ({ ...current, appearance: previous }));
      showError(error);
    }
  }, [settingsLoaded, showNotice, showError]);

  const switchLanguage = useCallback(
    async (next) => {
      const previous = languageRef.current;
      if (next === previous) return;
      setSettings((current) => ({ ...current, language: next }));
      try {
        await invokeCommand("set_language", { language: next });
      } catch (error) {
        setSettings((current) => ({ ...current, language: previous }));
        showError(error);
      }
    },
    [showError],
  );

  const accept = useCallback(
    async (version) => {
      setAccepting(true);
      try {
        setAgreement(await invokeCommand("accept_agreement", { version }));
      } catch (error) {
        showError(error);
      } finally {
        setAccepting(false);
      }
    },
    [showError],
  );
  const decline = useCallback(() => {
    invokeCommand("exit_app", {}).catch(() => {});
  }, []);

  const retryStart = useCallback(() => {
    setStartupFailure(null);
    setStartAttempt((attempt) => attempt + 1);
  }, []);

  // A loaded report is held with its time and campaign, so the Reports page refreshes that campaign.
  const showReport = useCallback((loaded) => {
    heldReport.current = loaded;
    setReport(loaded);
    setReportUpdatedAt(new Date());
    setReportCampaignId(loaded?.campaign?.id ?? null);
  }, []);
  const reportCampaignRef = useRef(reportCampaignId);
  reportCampaignRef.current = reportCampaignId;
  const discardReport = useCallback((campaignId) => {
    if (reportCampaignRef.current !== campaignId) return;
    heldReport.current = null;
    setReport(null);
    setReportUpdatedAt(null);
    setReportCampaignId(null);
  }, []);

  const closeEditor = useCallback(() => setEditor(null), []);
  const openEditor = useCallback((kind, item = null) => setEditor({ kind, item }), []);

  const pageAction = useCallback(() => {
    if (page === "Contacts") openEditor("list");
    else if (page === "Email Template") setCounters((c) => ({ ...c, template: c.template + 1 }));
    else if (page === "Spintax") setCounters((c) => ({ ...c, spintax: c.spintax + 1 }));
    else {
      if (page !== "Campaigns") setPage("Campaigns");
      openEditor("campaign", null);
    }
  }, [page, openEditor]);

  const groups = useMemo(() => navigationGroups(settings), [settings]);

  // What the pages and dialogs receive from the root; their own Parts say which pieces each one uses.
  const shell = {
    page,
    language,
    settings,
    settingsLoaded,
    ...data,
    contacts,
    contactCount,
    activeListId,
    setActiveListId: chooseList,
    report,
    reportUpdatedAt,
    reportCampaignId,
    selectReport: setReportCampaignId,
    showReport,
    discardReport,
    selections,
    setSelections,
    limitWarning,
    setLimitWarning,
    limitOverride,
    setLimitOverride,
    campaignStarting,
    setCampaignStarting,
    counters,
    updateStatus,
    setUpdateStatus,
    editor,
    openEditor,
    closeEditor,
    navigate,
    loadWorkspace,
    loadContacts,
    setData,
    setSettings,
    showNotice,
    showError,
  };

  // A start-up failure shows on the start-up screen itself; the agreement screen draws the notice.
  if (!agreement) return html`<${StartupScreen} failure=${startupFailure} retry=${retryStart} language=${language} />`;
  if (!agreement.accepted) {
    return html`<${AgreementScreen} language=${language} accepting=${accepting} accept=${accept} decline=${decline}
        switchLanguage=${switchLanguage} />
      <${Notice} notice=${notice} language=${language} />`;
  }

  const Page = pageComponent(page);
  const shellClasses = ["app-shell"];
  if (layoutTheme === "office") shellClasses.push("app-shell--office");
  if (collapsed) shellClasses.push("is-office-navigation-collapsed");
  const openDialogs = dialogKinds().filter((kind) => dialogs.has(kind) && isDialogOpen(kind, editor, selections, limitWarning));
  return html`<div class=${shellClasses.join(" ")}>
    ${layoutTheme === "office"
      ? html`<${OfficeNavigation} groups=${groups} page=${page} language=${language} appearance=${appearance}
          collapsed=${collapsed} setCollapsed=${setCollapsed} navigate=${navigate} toggleTheme=${toggleTheme} />`
      : html`<${ClassicSidebar} groups=${groups} page=${page} navigate=${navigate} />`}
    <main class="workspace">
      <${PageHeader} page=${page} appearance=${appearance} language=${language} toggleTheme=${toggleTheme}
        switchLanguage=${switchLanguage} pageAction=${pageAction}
        saveSettings=${() => setCounters((c) => ({ ...c, settingsSave: c.settingsSave + 1 }))} />
      <section class=${page === "Inbox" ? "page-content page-content--inbox" : "page-content"}>
        ${Page ? html`<${Page} shell=${shell} />` : html`<div class="page-stack page-placeholder"></div>`}
      </section>
      <${StatusBar} runtime=${data.runtime} />
    </main>
    ${openDialogs.map((kind) => {
      const Dialog = dialogs.get(kind);
      return html`<${Dialog} key=${kind} shell=${shell} />`;
    })}
    <${Notice} notice=${notice} language=${language} />
  </div>`;
}

function isDialogOpen(kind, editor, selections, limitWarning) {
  if (kind === "limitWarning") return limitWarning !== null;
  if (kind === "deleteCampaign" || kind === "cancelCampaign") return (selections[kind] ?? null) !== null;
  if (["bulkSmtp", "deleteSmtp", "deleteContacts", "bulkContacts"].includes(kind)) return (selections[kind] ?? []).length > 0;
  return editor?.kind === kind;
}
