// The campaign editor over a large workspace (200 email lists, 50 SMTP accounts, 500 templates, 100 custom
// fields) in the served interface against a real command host: the time from "New campaign" to a usable
// dialog and of one subject keystroke, beside drawing the same data as plain rows with the translator
// stopped, in the same page, alternating. Targets: opening at most 2 times the plain rows and under
// 300 ms; a keystroke under 50 ms.
//
// The seeded accounts' passwords go to the keyring: run it in a session with an unlocked keyring, as the
// browser tests run:  QUILLMARSH_BUILD_DIR=build/test node bench/campaign_editor.mjs [rounds] [share]
import { launchBrowser, App } from "../tests/ui/harness/index.mjs";

const rounds = Number(process.argv[2] ?? 9);
// A share of the workspace's size (1 for all of it), for a quick run.
const SHARE = Number(process.argv[3] ?? 1);
const count = (n) => Math.max(1, Math.round(n * SHARE));
const FIELD_TYPES = ["text"];

async function seed(host) {
  const csv = ["name,host,port,username,password,from_email"];
  for (let n = 0; n < count(50); n += 1) csv.push(`Sender ${n},smtp${n}.example.test,587,user${n},pw${n},sender${n}@example.test`);
  await host.call("import_smtp_accounts", { input: { filename: "bench.csv", content: csv.join("\n") + "\n" } });
  const calls = [];
  for (let n = 0; n < count(200); n += 1) calls.push(host.call("create_email_list", { input: { name: `List ${n} · Region ${n % 17}`, purpose: "" } }));
  for (let n = 0; n < count(500); n += 1) {
    calls.push(host.call("save_html_template", {
      input: { id: null, name: `Template ${n}`, templateFormat: n % 3 ? "html" : "plain", htmlContent: `<p>Body ${n} {{first_name}}</p>`, textContent: `Body ${n}` },
    }));
  }
  for (let n = 0; n < count(100); n += 1) {
    calls.push(host.call("save_contact_custom_field", { input: { id: null, label: `Field ${n}`, key: `field_${n}`, fieldType: FIELD_TYPES[0], options: [] } }));
  }
  await Promise.all(calls);
}

const PAGE_BENCH = async (rounds) => {
  const translation = await import("/shell/translation.js");
  const host = window.__QUILLMARSH__;
  const [lists, accounts, templates, fields] = await Promise.all(
    ["list_email_lists", "list_smtp_accounts", "list_html_templates"].map((name) => host.invoke(name, {}))
      .concat([host.invoke("list_contact_custom_fields", { includeArchived: false })]),
  );
  const language = document.documentElement.lang || "en";
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  // A page that never shows what is awaited fails the benchmark instead of holding it.
  const until = async (check, what) => {
    const deadline = performance.now() + 30000;
    while (!check()) {
      if (performance.now() > deadline) throw new Error(`the page never showed ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
  };
  const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
  // The same data as the editor shows it, as plain rows: list rows, account rows, template options, tokens.
  const plainRows = (root) => {
    const box = document.createElement("div");
    for (const list of lists) {
      const row = document.createElement("label");
      row.innerHTML = "<input type=checkbox><strong></strong><span></span>";
      row.children[1].textContent = list.name;
      row.children[2].textContent = String(list.activeCount ?? 0);
      box.append(row);
    }
    for (const account of accounts) {
      const row = document.createElement("div");
      row.innerHTML = "<input type=checkbox><strong></strong><small></small><input type=number>";
      row.children[1].textContent = account.name;
      row.children[2].textContent = account.sentToday + "/" + account.defaultLimit + " used today";
      row.children[3].value = String(account.defaultLimit);
      box.append(row);
    }
    const select = document.createElement("select");
    for (const template of templates) select.append(new Option(template.name + " · HTML", String(template.id)));
    box.append(select);
    for (const field of fields) {
      const button = document.createElement("button");
      button.textContent = "{{" + field.key + "}}";
      box.append(button);
    }
    root.append(box);
    return box;
  };
  const open = [];
  const plain = [];
  const keys = [];
  for (let round = 0; round < rounds; round += 1) {
    translation.stopDomTranslator();
    await frame();
    let start = performance.now();
    const box = plainRows(document.body);
    box.offsetHeight;
    plain.push(performance.now() - start);
    box.remove();
    translation.runDomTranslator(language);
    await frame();

    start = performance.now();
    document.querySelector(".workspace-header .header-action").click();
    await until(() => document.querySelector(".composer-grid .campaign-subject"), "the editor's subject field");
    document.querySelector(".composer-grid").offsetHeight;
    open.push(performance.now() - start);
    await frame();
    // Keystrokes in the subject: each one rendered, its mutations handled and laid out.
    const subject = document.querySelector(".composer-grid .campaign-subject");
    for (let n = 0; n < 5; n += 1) {
      const before = subject.value;
      start = performance.now();
      subject.value = before + "x";
      subject.dispatchEvent(new InputEvent("input", { bubbles: true, data: "x", inputType: "insertText" }));
      await new Promise((resolve) => setTimeout(resolve, 0));
      document.querySelector(".composer-grid").offsetHeight;
      keys.push(performance.now() - start);
    }
    document.querySelector('.modal-header button[aria-label="Close"]').click();
    // The typed subject is an unsaved change: the editor asks before it closes.
    await until(() => document.querySelector(".discard-question .danger-button"), "the discard question");
    document.querySelector(".discard-question .danger-button").click();
    await until(() => !document.querySelector(".composer-grid"), "the editor closed");
    await frame();
  }
  const shown = { lists: lists.length, accounts: accounts.length, templates: templates.length, fields: fields.length };
  const sorted = [...keys].sort((a, b) => a - b);
  const p90 = sorted[Math.floor(sorted.length * 0.9)];
  return { shown, open, plain, keys, median: { open: median(open), plain: median(plain), key: median(keys) }, p90Key: p90, worstKey: sorted.at(-1) };
};

const browser = await launchBrowser();
const app = new App();
try {
  await app.open(browser, { accepted: true, before: seed });
  await app.workspaceLoaded();
  const result = await app.page.evaluate(PAGE_BENCH, rounds);
  const fmt = (ms) => `${ms.toFixed(1)} ms`;
  const ratio = result.median.open / result.median.plain;
  console.log(`workspace: ${result.shown.lists} lists, ${result.shown.accounts} SMTP accounts, ${result.shown.templates} templates, ${result.shown.fields} custom fields; ${rounds} rounds`);
  console.log(`plain rows, translator stopped:  median ${fmt(result.median.plain)}`);
  console.log(`editor open to usable dialog:    median ${fmt(result.median.open)} (target under 300 ms)`);
  console.log(`ratio ${ratio.toFixed(2)} (target at most 2.00)`);
  console.log(`subject keystroke:               median ${fmt(result.median.key)}, 90th percentile ${fmt(result.p90Key)}, worst ${fmt(result.worstKey)} (target under 50 ms)`);
  process.exitCode = ratio <= 2 && result.median.open < 300 && result.p90Key < 50 ? 0 : 2;
} finally {
  await app.close();
  await browser.close();
}
