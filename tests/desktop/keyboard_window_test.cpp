// The keyboard, the zoom and the languages in the real window, over a world with something on every page: real
// Tab keys walk every page and dialog and must reach every control a pointer can use, each showing its focus; at
// twice the zoom in the smallest window every control can still be scrolled into view; in Chinese and in Malay
// every page's texts fit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/support/gtk_support.hpp"
#include "desktop/support/real_backend.hpp"

// Last: Xlib's key names.
#include <X11/keysym.h>

namespace quillmarsh::desktop {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds kPatience{45};

const std::vector<std::string> kPages = {"Dashboard", "Contacts", "Suppression Contact", "Campaigns", "Inbox", "Accounts",
                                         "Auto Reply", "Email Template", "Spintax", "Verification tools", "Reports",
                                         "Settings", "Help"};

// What a page needs beyond being opened, so the parts the user works with are drawn.
struct PageSetup {
  std::string page;
  std::string action;
  std::string ready;
};
const std::vector<PageSetup> kPageSetups = {
    {"Inbox", "document.querySelector('.message-row-open').click()", "document.querySelector('.message-reader h2')"},
    {"Email Template",
     "[...document.querySelectorAll('.manager-item')].find(b => b.textContent.includes('Season letter')).click()",
     "document.querySelector('.layout-editor .layout-block')"},
    {"Reports",
     "[...document.querySelectorAll('.report-button')].find(b => b.textContent.includes('Autumn newsletter')).click()",
     "document.querySelector('.delivery-table tbody tr.delivery-row')"},
};

// A press on the first button under `scope` whose text holds `text`.
std::string press_button(const std::string& scope, const std::string& text) {
  return "[...document.querySelectorAll(" + nlohmann::json(scope + " button").dump() + ")].find(b => b.textContent.includes(" +
         nlohmann::json(text).dump() + ")).click()";
}

// The first contact of the table selected, then `then` (a press on the selection's bar).
std::string with_selection(const std::string& then) {
  return "(() => { const box = document.querySelector('.contacts-table tbody input[type=checkbox]');"
         " if (!box.checked) box.click(); " + then + "; })()";
}

// A contact file chosen for the import as the file picker would hand it over.
std::string choose_contact_file(const std::string& name, const std::string& content) {
  return "(() => { const input = document.querySelector('.contacts-action-row input[type=file]'); const chosen = new DataTransfer();"
         " chosen.items.add(new File([" + nlohmann::json(content).dump() + "], " + nlohmann::json(name).dump() + ", {type: 'text/csv'}));"
         " input.files = chosen.files; input.dispatchEvent(new Event('change', {bubbles: true})); })()";
}

// Each dialog: its page, what comes before (a selection, a section), the press that opens it and what is done
// in it before it is walked (a choice that shows more of it).
struct Dialog {
  std::string name;
  std::string page;
  std::string before;
  std::string open;
  std::string then = "";
};
const std::vector<Dialog> kDialogs = {
    {"Build a campaign", "Campaigns", "", "document.querySelector('.header-action').click()"},
    {"Edit campaign", "Campaigns", "", "document.querySelector('button[title=\"Edit campaign\"]').click()"},
    {"Campaign review", "Campaigns", "", "document.querySelector('button[title=\"Preview and final review\"]').click()"},
    {"Create an email list", "Contacts", "", "document.querySelector('.header-action').click()"},
    {"Add contact", "Contacts", "", press_button(".contacts-action-row", "Add contact")},
    {"Delete contact", "Contacts", "", "document.querySelector('button[aria-label=\"Delete contact\"]').click()"},
    {"Archived contacts", "Contacts", "", press_button(".contacts-action-row", "Archived contacts")},
    {"Modify selected contacts", "Contacts", "", with_selection(press_button(".bulk-action-bar", "Modify"))},
    {"Delete selected contacts", "Contacts", "", with_selection("document.querySelector('.bulk-action-bar .danger-button').click()")},
    {"Import contacts", "Contacts", "",
     choose_contact_file("people.csv", "email,first_name,last_name\nok1@example.com,Ann,Lee\nnot-an-address,Bo,Ng\n")},
    {"Import contacts with new columns", "Contacts", "",
     choose_contact_file("columns.csv", "email,first_name,company,consent\nok2@example.com,Ann,Acme,perhaps\n"),
     "document.querySelector(\"input[name='unknown-field-action'][value='map']\").click()"},
    {"Import contacts refused", "Contacts", "", choose_contact_file("refused.csv", "name,city\nAnn,Ipoh\n")},
    {"Add SMTP account", "Accounts", "", press_button("", "Add SMTP account")},
    {"Edit SMTP account", "Accounts", "", "document.querySelector('button[title=\"Edit SMTP account\"]').click()"},
    {"Bulk edit SMTP accounts", "Accounts", "",
     "(() => { const all = document.querySelector('.account-select-all input'); if (!all.checked) all.click();"
     " " + press_button(".bulk-action-bar", "Bulk edit") + "; })()"},
    {"IMAP account setup", "Accounts", "[...document.querySelectorAll('[role=tab]')].find(b => b.textContent.includes('IMAP')).click()",
     press_button(".panel-actions", "Add IMAP account")},
    {"Compose", "Inbox", "", press_button(".inbox-floating-actions", "Compose")},
    {"Design with AI", "Email Template", kPageSetups[1].action, press_button("", "Design with AI")},
    {"SMTP tester", "Verification tools", "", press_button("", "Test Now")},
    {"Connect Google Analytics", "Settings", "document.querySelector('.settings-navigation-item[data-section=analytics]').click()",
     "document.querySelector('.help-button').click()"},
    {"Agreement", "Settings", "document.querySelector('.settings-navigation-item[data-section=about]').click()",
     "document.querySelector('.about-agreement-button').click()"},
};

constexpr const char* kTopDialog =
    "[...document.querySelectorAll('[aria-modal=true]')].filter(d => !d.closest('[inert]') && d.getClientRects().length).at(-1)";

class KeyboardWindowTest : public test::RealBackendTest {
 protected:
  // A sending account with its inbox, a list of contacts, two campaigns (one with a report), an agent, a rule
  // and a template, with an AI key so the AI writer opens.
  void seed_world(const std::string& layout) {
    ASSERT_NO_FATAL_FAILURE(accept_and_save_settings(
        {{"layoutTheme", layout}, {"aiProvider", "openai"}, {"aiModel", "gpt-test"}, {"aiApiKey", "sk-test-key"}}));
    ASSERT_NO_FATAL_FAILURE(seed(
        "INSERT INTO smtp_accounts (id, name, host, port, security, username, from_email, from_name, verification_recipient,"
        " is_verified, is_active) VALUES (1, 'Main desk of the customer service team', '127.0.0.1', 9, 'none', 'sender',"
        " 'desk@example.com', 'Main desk', "
        " 'checker@example.com', 1, 1);"
        "INSERT INTO imap_accounts (smtp_account_id, host, port, security, username, sort_order) VALUES (1, '127.0.0.1', 9, 'tls', 'reader', 0);"));
    auto list = call("create_email_list", {{"input", {{"name", "Customers"}, {"purpose", ""}}}});
    ASSERT_TRUE(list) << list.error();
    const int list_id = nlohmann::json::parse(*list).at("id").get<int>();
    ASSERT_NO_FATAL_FAILURE(seed(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)"
        " INSERT INTO contacts (email, first_name, consent_source) SELECT 'r' || i || '@example.com', 'R' || i, 't' FROM n;"
        "INSERT INTO list_contacts (list_id, contact_id) SELECT " + std::to_string(list_id) + ", id FROM contacts;"));
    int report_campaign = 0;
    for (const std::string name : {"Autumn newsletter", "Spring launch"}) {
      auto saved = call("save_campaign",
                        {{"input",
                          {{"id", nullptr}, {"name", name}, {"subject", "Hello {{first_name}}"}, {"messageFormat", "html"},
                           {"htmlBody", "<p>Hello {{first_name}}</p>"}, {"textBody", "Hello {{first_name}}"},
                           {"listId", list_id}, {"listIds", {list_id}}, {"delayMinSeconds", 0}, {"delayMaxSeconds", 0},
                           {"verifyBeforeSend", false}, {"unsubscribeEnabled", false}, {"signatureId", nullptr},
                           {"attachments", nlohmann::json::array()},
                           {"smtpAccounts", {{{"smtpAccountId", 1}, {"enabled", true}, {"campaignLimit", 500}}}}}}});
      ASSERT_TRUE(saved) << saved.error();
      if (report_campaign == 0) report_campaign = nlohmann::json::parse(*saved).at("id").get<int>();
    }
    const std::string id = std::to_string(report_campaign);
    ASSERT_NO_FATAL_FAILURE(seed(
        "INSERT INTO deliveries (campaign_id, contact_id, smtp_account_id, status, attempt_count, provider_response)"
        " SELECT " + id + ", id, 1, CASE id % 2 WHEN 0 THEN 'failed' ELSE 'successful' END, 1, '250 2.0.0 accepted'"
        " FROM contacts ORDER BY id LIMIT 6;"
        "UPDATE campaigns SET status = 'completed' WHERE id = " + id + ";"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4)"
        " INSERT INTO incoming_emails (smtp_account_id, uid, sender_name, sender_email, to_line, cc_line, subject, received_at,"
        " snippet, text_body, html_body, is_read, is_starred, local_folder, is_important, is_pinned, attachments_json)"
        " SELECT 1, i, 'Ada Lovelace', 'ada@example.org', 'desk@example.com', '', 'Quarterly figures, part ' || i,"
        " '2026-12-0' || i || 'T09:00:00Z', 'The figures', 'Hello,\nthe figures are attached.', '', 0, 0, 'inbox', 0, 0, '[]' FROM n;"));
    for (const auto& [name, input] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"save_auto_reply_agent",
              {{"id", nullptr}, {"name", "Guide"}, {"description", "Answers product questions"}, {"prompt", "Help."},
               {"allowedTopics", ""}, {"blockedTopics", ""}, {"defaultLanguage", "en"}, {"contextMessages", 8}, {"enabled", true}}},
             {"save_auto_reply_rule",
              {{"id", nullptr}, {"name", "Refunds"}, {"priority", 1}, {"matchMode", "all"},
               {"conditions", {{{"field", "subject"}, {"operator", "contains"}, {"value", "refund"}}}},
               {"translations", {{"en", {{"subject", ""}, {"body", "Noted."}}}}}, {"defaultLanguage", "en"},
               {"noteTemplate", ""}, {"attachmentResourceIds", nlohmann::json::array()}, {"enabled", true}}},
             {"save_html_template",
              {{"id", nullptr}, {"name", "Season letter"}, {"templateFormat", "html"},
               {"htmlContent", "<h1>Hello</h1><p>News</p>"}, {"textContent", ""}}}}) {
      auto saved = call(name, {{"input", input}});
      ASSERT_TRUE(saved) << name << ": " << saved.error();
    }
  }

  // The workspace open in `layout` (the stored one, which may follow the frame the page starts in).
  void open_workspace(const std::string& layout = "") {
    view_ = open_window();
    ASSERT_NE(view_, nullptr);
    ASSERT_TRUE(test::wait_for_page(view_, "document.querySelector('.workspace-header h1') !== null", kPatience))
        << "the workspace did not open";
    if (!layout.empty()) {
      ASSERT_TRUE(test::wait_for_page(view_, std::string("(document.querySelector('.app-shell--office') !== null) === ") +
                                                 (layout == "office" ? "true" : "false"), kPatience))
          << "the workspace did not take the " << layout << " layout";
    }
  }

  nlohmann::json measure(const std::string& expression) {
    auto text = test::evaluate(view_, "JSON.stringify(" + expression + ")");
    return nlohmann::json::parse(text.value_or("null"), nullptr, false);
  }

  // The world (seeded once) in a new window in `layout`, with `changes` to the settings.
  void open_world(const std::string& layout, nlohmann::json changes) {
    if (!seeded_) {
      ASSERT_NO_FATAL_FAILURE(seed_world(layout));
      seeded_ = true;
    }
    changes["layoutTheme"] = layout;
    ASSERT_NO_FATAL_FAILURE(accept_and_save_settings(changes));
    ASSERT_NO_FATAL_FAILURE(open_workspace(layout));
  }

  // The faults a harness check (a page function answering a list of lines) finds over the whole page.
  void record_faults(const std::string& check, const std::string& where, std::vector<std::string>& faults) {
    const auto found = measure("(" + check + ")(document.body)");
    if (!found.is_array()) {
      faults.push_back(where + ": the check answered " + found.dump());
      return;
    }
    for (const auto& fault : found) faults.push_back(where + ": " + fault.get<std::string>());
  }

  // Opens a page by its label in the interface language (`shown` gives a text as the interface shows it).
  void reach(const std::string& page, const std::function<std::string(const std::string&)>& shown = {}) {
    const auto label = shown ? shown(page) : page;
    ASSERT_TRUE(test::go_to_page(view_, label, kPatience)) << label;
    for (const auto& setup : kPageSetups) {
      if (setup.page != page) continue;
      ASSERT_TRUE(test::wait_for_page(view_, "(() => { try { " + setup.action + "; return true; } catch { return false; } })()", kPatience)) << page;
      ASSERT_TRUE(test::wait_for_page(view_, setup.ready + " !== null", kPatience)) << page;
    }
  }

  void open_dialog(const Dialog& dialog) {
    ASSERT_NO_FATAL_FAILURE(reach(dialog.page));
    if (!dialog.before.empty()) test::evaluate(view_, dialog.before);
    ASSERT_TRUE(test::wait_for_page(view_, "(() => { try { " + dialog.open + "; return true; } catch { return false; } })()", kPatience))
        << dialog.name << ": no opener";
    ASSERT_TRUE(test::wait_for_page(view_, std::string(kTopDialog) + " !== undefined", kPatience)) << dialog.name << " did not open";
    if (!dialog.then.empty()) {
      ASSERT_TRUE(test::wait_for_page(view_, "(() => { try { " + dialog.then + "; return true; } catch { return false; } })()", kPatience))
          << dialog.name << ": " << dialog.then;
    }
    // Its own loads (a preview, a list) settle before it is walked.
    test::spin_for(400ms);
  }

  void close_dialogs() {
    for (int round = 0; round < 8; ++round) {
      if (test::evaluate(view_, "document.querySelectorAll('[aria-modal=true]').length") == "0") return;
      test::evaluate(view_, "(() => { const discard = document.querySelector('.discard-question .danger-button');"
                            " if (discard) discard.click(); else document.dispatchEvent(new KeyboardEvent('keydown',"
                            " {key: 'Escape', bubbles: true})); })()");
      test::spin_for(150ms);
    }
    EXPECT_EQ(test::evaluate(view_, "document.querySelectorAll('[aria-modal=true]').length"), "0") << "a dialog stayed open";
  }

  // Real Tabs from the start of the scope (the topmost dialog, else the page) until the focus comes round
  // again: what Tab never reached of what a pointer can use, and what it reached without a visible focus.
  nlohmann::json tab_walk() {
    static const std::string probe = test::harness_function("keyboard.mjs", "installKeyboardProbe");
    EXPECT_FALSE(probe.empty()) << "the keyboard probe's module";
    test::evaluate(view_, "(" + probe + ")()");
    const int targets = std::stoi(test::evaluate(view_, "__keyboard.begin()").value_or("0"));
    const int limit = std::min(targets * 2 + 60, 900);
    for (int press = 0; press < limit; ++press) {
      test::key_press(view_, XK_Tab);
      test::wait_for_page(view_, "__keyboard.moved()", 1500ms);
      if (test::evaluate(view_, "__keyboard.step()") == "true") break;
    }
    return measure("__keyboard.end()");
  }

  // Walks the scope as it stands and, inside a dialog, once more after each of its tabs.
  void walk_here(const std::string& where, std::vector<std::string>& faults) {
    const auto record = [&](const std::string& at) {
      const auto walked = tab_walk();
      if (!walked.is_object()) {
        faults.push_back(at + ": the probe answered " + walked.dump());
        return;
      }
      if (!walked["wrapped"].get<bool>()) faults.push_back(at + ": the focus never came round (" + walked.dump().substr(0, 300) + ")");
      for (const auto& missed : walked["missed"]) faults.push_back(at + ": Tab never reaches " + missed.get<std::string>());
      for (const auto& unmarked : walked["unmarked"]) faults.push_back(at + ": no visible focus on " + unmarked.get<std::string>());
    };
    record(where);
    const std::string tabs = "[...(" + std::string(kTopDialog) + " || document.querySelector('main.workspace, .workspace'))"
                             ".querySelectorAll('[role=tab]')].filter(t => t.getClientRects().length && !t.disabled)";
    const int count = std::stoi(test::evaluate(view_, tabs + ".length").value_or("0"));
    for (int index = 0; index < count; ++index) {
      test::evaluate(view_, tabs + "[" + std::to_string(index) + "].click()");
      test::spin_for(250ms);
      record(where + " tab " + std::to_string(index + 1));
    }
  }

  void walk_pages(const std::string& layout);
  void walk_dialogs(const std::string& layout);

  WebKitWebView* view_ = nullptr;
  bool seeded_ = false;
};

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

// Every page, Settings section and page tab, and the page states no dialog covers.
void KeyboardWindowTest::walk_pages(const std::string& layout) {
  ASSERT_NO_FATAL_FAILURE(seed_world(layout));
  ASSERT_NO_FATAL_FAILURE(open_workspace(layout));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  std::vector<std::string> faults;
  for (const auto& page : kPages) {
    SCOPED_TRACE(page);
    ASSERT_NO_FATAL_FAILURE(reach(page));
    if (page == "Settings") {
      const auto sections = measure("[...document.querySelectorAll('.settings-navigation-item')].map(i => i.dataset.section)");
      for (const auto& section : sections) {
        test::evaluate(view_, "document.querySelector('.settings-navigation-item[data-section=" + section.get<std::string>() + "]').click()");
        test::spin_for(250ms);
        walk_here(page + "/" + section.get<std::string>(), faults);
      }
    } else {
      walk_here(page, faults);
    }
  }
  // The contacts with a selection: the bar of what can be done to it.
  ASSERT_NO_FATAL_FAILURE(reach("Contacts"));
  ASSERT_TRUE(test::wait_for_page(view_, "(() => { try { " + with_selection("") + "; return document.querySelector('.bulk-action-bar') !== null;"
                                  " } catch { return false; } })()", kPatience));
  walk_here("Contacts with a selection", faults);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << joined(faults);
}

// The message editor's canvas among them, in each of the campaign editor's message tabs.
void KeyboardWindowTest::walk_dialogs(const std::string& layout) {
  ASSERT_NO_FATAL_FAILURE(seed_world(layout));
  ASSERT_NO_FATAL_FAILURE(open_workspace(layout));
  gtk_widget_grab_focus(GTK_WIDGET(view_));
  std::vector<std::string> faults;
  for (const auto& dialog : kDialogs) {
    SCOPED_TRACE(dialog.name);
    ASSERT_NO_FATAL_FAILURE(open_dialog(dialog));
    walk_here("dialog " + dialog.name, faults);
    ASSERT_NO_FATAL_FAILURE(close_dialogs());
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << joined(faults);
}

TEST_F(KeyboardWindowTest, TabReachesEveryControlOfEveryPageAndEachShowsItsFocusInTheOfficeLayout) { walk_pages("office"); }
TEST_F(KeyboardWindowTest, TabReachesEveryControlOfEveryPageAndEachShowsItsFocusInTheClassicLayout) { walk_pages("classic"); }
TEST_F(KeyboardWindowTest, TabReachesEveryControlOfEveryDialogAndEachShowsItsFocusInTheOfficeLayout) { walk_dialogs("office"); }
TEST_F(KeyboardWindowTest, TabReachesEveryControlOfEveryDialogAndEachShowsItsFocusInTheClassicLayout) { walk_dialogs("classic"); }

// The smallest window at 200 %: 512 × 340 CSS pixels. In both layouts every control of every page and dialog
// (those a page draws inside the workspace too) can be scrolled into view, the office title bar's buttons, the
// rail's last groups and each dialog's header among them.
TEST_F(KeyboardWindowTest, AtTwiceTheZoomInTheSmallestWindowEveryControlCanBeScrolledIntoView) {
  static const std::string reach_check = test::harness_function("reach.mjs", "controlsOutOfReach");
  ASSERT_FALSE(reach_check.empty());
  std::vector<std::string> faults;
  for (const std::string layout : {"office", "classic"}) {
    SCOPED_TRACE(layout);
    ASSERT_NO_FATAL_FAILURE(open_world(layout, {}));
    webkit_web_view_set_zoom_level(view_, 2.0);
    gtk_window_resize(window_->window(), 1024, 680);
    ASSERT_TRUE(test::wait_for_page(view_, "innerWidth === 512 && innerHeight === 340", kPatience))
        << test::evaluate(view_, "innerWidth + 'x' + innerHeight").value_or("?");
    const auto check = [&](const std::string& where) {
      test::spin_for(200ms);
      // A notice (a refused file's) covers what lies under it only until it passes.
      test::wait_for_page(view_, "document.querySelector('.notice') === null", 10s);
      record_faults(reach_check, layout + " " + where, faults);
    };
    for (const auto& page : kPages) {
      ASSERT_NO_FATAL_FAILURE(reach(page));
      check(page);
    }
    for (const auto& dialog : kDialogs) {
      ASSERT_NO_FATAL_FAILURE(open_dialog(dialog));
      check("dialog " + dialog.name);
      ASSERT_NO_FATAL_FAILURE(close_dialogs());
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << joined(faults);
}

// A language's catalog: an English text as the interface shows it in that language.
std::function<std::string(const std::string&)> catalog(const std::string& language) {
  auto texts = std::make_shared<nlohmann::json>(nlohmann::json::parse(test::source_text("ui/i18n/" + language + ".json"), nullptr, false));
  return [texts](const std::string& text) {
    const auto found = texts->is_object() ? texts->find(text) : texts->end();
    return found != texts->end() && found->is_string() ? found->get<std::string>() : text;
  };
}

// In Chinese and in Malay, at the smallest window and at the size it opens at, in both layouts: no word of any
// page broken across lines, no text drawn over another, none cut without an ellipsis (WebKit's own line
// breaking and fonts, which the browser tests do not see).
TEST_F(KeyboardWindowTest, InChineseAndMalayEveryPageTextFitsAtBothSizesInBothLayouts) {
  static const std::string fit = test::harness_function("text_fit.mjs", "textFaults");
  ASSERT_FALSE(fit.empty());
  std::vector<std::string> faults;
  for (const std::string layout : {"office", "classic"}) {
    for (const std::string language : {"zh-CN", "ms-MY"}) {
      SCOPED_TRACE(layout + " " + language);
      ASSERT_NO_FATAL_FAILURE(open_world(layout, {{"language", language}}));
      ASSERT_TRUE(test::wait_for_page(view_, "document.documentElement.lang === " + nlohmann::json(language).dump(), kPatience));
      const auto shown = catalog(language);
      for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1024, 680}, {1280, 800}}) {
        gtk_window_resize(window_->window(), width, height);
        ASSERT_TRUE(test::wait_for_page(view_, "innerWidth === " + std::to_string(width) + " && innerHeight === " + std::to_string(height),
                                        kPatience))
            << test::evaluate(view_, "innerWidth + 'x' + innerHeight").value_or("?");
        for (const auto& page : kPages) {
          ASSERT_NO_FATAL_FAILURE(reach(page, shown));
          test::spin_for(250ms);
          record_faults(fit, layout + " " + language + " " + std::to_string(width) + "x" + std::to_string(height) + " " + page, faults);
        }
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults:" << joined(faults);
}

}  // namespace
}  // namespace quillmarsh::desktop
