// The three translation catalogs: one set of keys in one order, every placeholder kept, and the
// backend's lookup and filling over the compiled-in copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <cctype>
#include <cstdint>
#include <sstream>
#include <unordered_map>

#include "common/catalog.hpp"
#include "common/json_input.hpp"
#include "test_paths.hpp"

using namespace quillmarsh;
using nlohmann::ordered_json;

namespace {

// Compares the translation files in the source tree with each other and tests the lookup built
// into the program. catalog_problems() takes the raw texts and returns one line per disagreement:
// the shipped files must give none, and copies damaged in one place must give the expected line.
// The remaining tests call the lookup and filling functions directly. The order of this list is
// shared by all of them: position i names the text at position i, and English must come first
// because the others are measured against it.
const std::vector<std::string> kLanguages = {"en", "ms-MY", "zh-CN"};

// Read in binary so the UTF-8 bytes arrive unchanged. A file that cannot be opened gives an empty
// text and no error here.
std::string read_catalog(const std::string& language) {
  std::ifstream in(std::string(QUILLMARSH_SOURCE_DIR) + "/ui/i18n/" + language + ".json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// "{{name}}" placeholders and "{marker}"s of a text, sorted: a translation may move them.
std::vector<std::string> placeholders(const std::string& text) {
  // Returns the position just after the run of accepted characters that starts at `from`, or
  // `from` itself when there is none; the callers use that to reject empty names.
  auto word = [&](std::size_t from, auto accepts) {
    std::size_t end = from;
    while (end < text.size() && accepts(text[end])) ++end;
    return end;
  };
  // The cast is needed because isalnum is undefined for negative values, and the bytes of Chinese
  // text are negative where char is signed.
  auto name_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  std::vector<std::string> found;
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    if (text.compare(at, 2, "{{") == 0) {
      const std::size_t end = word(at + 2, name_char);
      if (end > at + 2 && text.compare(end, 2, "}}") == 0) {
        // In "Row {{row}}: {{error}}" the first brace is at 4 and the name ends at 9, so 9 + 2 - 4
        // = 7 characters are taken: "{{row}}".
        found.push_back(text.substr(at, end + 2 - at));
        // Moves to the second closing brace; the loop then searches on from the character after
        // it, so the inner brace is not read again as a marker.
        at = end + 1;
      }
      // When no placeholder was found, the search moves on by just one character. In
      // "{{{{name}}}}" the first two positions fail and the third finds "{{name}}".
      continue;
    }
    // A marker in single braces holds lower-case letters only, so "{count}" is collected while
    // "{Count}" or "{a1}" passes as ordinary text.
    const std::size_t end = word(at + 1, lower);
    if (end > at + 1 && end < text.size() && text[end] == '}') found.push_back(text.substr(at, end + 1 - at));
  }
  // Sorting makes word order irrelevant but keeps repeats, so a placeholder used twice in a
  // translation and once in English still shows as a change.
  std::sort(found.begin(), found.end());
  return found;
}

// Ids whose English text differs from the key: the sibling connection, web links, raw values.
bool is_catalog_id(const std::string& key) {
  static const std::vector<std::string> raw = {"ready", "skip", "sent_with_warning", "ai", "rule", "off_hours"};
  return key.starts_with("qlmr.") || key.starts_with("external.") ||
         std::find(raw.begin(), raw.end(), key) != raw.end();
}

// Holds the keys twice because the unordered map loses the file's order, which is one of the
// things compared.
struct Catalog {
  std::vector<std::string> keys;                        // in the file's order
  std::unordered_map<std::string, nlohmann::json> texts;  // by key
  bool has(const std::string& key) const { return texts.contains(key); }
};

// Every way the three texts (English first) fail to agree, one line each.
std::vector<std::string> catalog_problems(const std::vector<std::string>& texts) {
  std::vector<std::string> problems;
  std::vector<Catalog> catalogs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Repeated keys have to be caught while parsing; a finished object has one value per key and
    // no trace of the other.
    auto parsed = json_input::parse_ordered(texts[i], {.refuse_duplicate_keys = true});
    if (!parsed || !parsed->is_object()) {
      problems.push_back(kLanguages[i] + ": not a JSON object" + (parsed ? "" : ": " + parsed.error()));
      // Stops at the first unreadable text, because the comparison below relies on position i in
      // `catalogs` belonging to language i.
      return problems;
    }
    Catalog catalog;
    for (const auto& [key, value] : parsed->items()) {
      catalog.keys.push_back(key);
      catalog.texts.emplace(key, value);
    }
    catalogs.push_back(std::move(catalog));
  }
  const Catalog& english = catalogs[0];
  for (const auto& key : english.keys) {
    const auto& value = english.texts.at(key);
    // An English key is normally its own text, so a lookup that falls back to the key still shows
    // proper English. Ids such as "qlmr.title" are exempt and need a text of their own.
    if (!value.is_string() || value.get<std::string>().empty()) problems.push_back("en: no text for \"" + key + "\"");
    else if (!is_catalog_id(key) && value.get<std::string>() != key)
      problems.push_back("en: \"" + key + "\" is not its own text");
  }
  for (std::size_t i = 1; i < catalogs.size(); ++i) {
    const std::string& language = kLanguages[i];
    const Catalog& catalog = catalogs[i];
    // Their keys that English has too, in their order, must be English's keys in English's order.
    std::vector<std::string> shared;
    for (const auto& key : catalog.keys) {
      if (english.has(key)) shared.push_back(key);
      else problems.push_back(language + ": \"" + key + "\" is not an English key");
    }
    // Walks the shared keys in step with English's. It advances once for each English key the
    // catalog has, and `shared` holds exactly those keys because duplicates were refused, so it is
    // not read past the end.
    auto theirs = shared.begin();
    std::size_t position = 0;
    for (const auto& key : english.keys) {
      ++position;
      // `theirs` stays where it is for a missing key. One omission therefore gives one line and
      // does not make all later keys look out of order.
      if (!catalog.has(key)) {
        problems.push_back(language + ": lacks \"" + key + "\"");
        continue;
      }
      // With the first two keys swapped, position 1 finds "Clear page search" where English has
      // "Find a page", and position 2 reports the reverse; from the third key on the two agree
      // again.
      if (*theirs != key)
        problems.push_back(language + ": key " + std::to_string(position) + " is \"" + *theirs +
                           "\" where English has \"" + key + "\"");
      ++theirs;
      const auto& text = catalog.texts.at(key);
      // May be something other than a string, which the English loop has already reported. The
      // type is checked before get<std::string>(), which throws on other types.
      const auto& value = english.texts.at(key);
      if (!text.is_string() || text.get<std::string>().empty()) {
        problems.push_back(language + ": no text for \"" + key + "\"");
      } else if (value.is_string() && placeholders(text.get<std::string>()) != placeholders(value.get<std::string>())) {
        problems.push_back(language + ": placeholders of \"" + key + "\" changed");
      }
    }
  }
  return problems;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

std::vector<std::string> shipped() {
  std::vector<std::string> texts;
  for (const auto& language : kLanguages) texts.push_back(read_catalog(language));
  return texts;
}

// For text known to parse: the result is used without a check. Repeated keys are not refused here,
// as they are in catalog_problems().
ordered_json parse(const std::string& text) { return *json_input::parse_ordered(text); }

// FNV-1a over the keys joined by line breaks: a change of any of them, or of their order, shows.
std::uint64_t fingerprint(const std::vector<std::string>& keys) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The line break keeps key boundaries in the hash: "ab", "c" is hashed as "ab\nc" and "a",
    // "bc" as "a\nbc", which would otherwise be the same bytes.
    const std::string piece = (i == 0 ? "" : "\n") + keys[i];
    // The bytes must be unsigned, as a negative char would also flip the upper bits of the hash.
    // The multiplication wraps modulo 2^64, as FNV-1a intends.
    for (unsigned char c : piece) hash = (hash ^ c) * 0x100000001b3u;
  }
  return hash;
}

TEST(Catalogs, TheShippedFilesAgree) {
  const auto texts = shipped();
  // The first 1,353 keys are the catalog as designed, exactly; keys the program added come after them.
  constexpr std::size_t kDesignedKeys = 1353;
  for (std::size_t file = 0; file < texts.size(); ++file) {
    const ordered_json catalog = parse(texts[file]);
    std::vector<std::string> keys;
    for (const auto& item : catalog.items()) keys.push_back(item.key());
    // Has to come before the resize, which would otherwise fill a list that is too short with
    // empty keys.
    ASSERT_GE(keys.size(), kDesignedKeys) << kLanguages[file];
    // Cuts off the keys added later, so adding one at the end leaves the fingerprint alone, while
    // inserting one further up changes it.
    keys.resize(kDesignedKeys);
    EXPECT_EQ(keys.front(), "Find a page") << kLanguages[file];
    EXPECT_EQ(keys.back(), "Automatically mark matching contacts as unsubscribed") << kLanguages[file];
    // One value for all three files, so their designed keys must match in spelling and order. The
    // checks of the first and last key give a readable hint when this fails.
    EXPECT_EQ(fingerprint(keys), 0x0e7a53107907981eu) << kLanguages[file];
  }
  const auto problems = catalog_problems(texts);
  EXPECT_TRUE(problems.empty()) << problems.size() << " problems:\n" << join(problems);
}

TEST(Catalogs, ACheckFindsEveryDisagreement) {
  const auto texts = shipped();
  struct Case {
    std::string name;
    std::size_t file;
    std::function<void(ordered_json&)> change;
    std::string expected;
  };
  // Builds a new object because ordered_json keeps the order of insertion: assigning to a key that
  // exists changes its value, not its place. The final loop steps past the second key before
  // copying the rest.
  auto swap_first_two = [](ordered_json& catalog) {
    ordered_json out = ordered_json::object();
    auto it = catalog.items().begin();
    auto first = it;
    ++it;
    out[it.key()] = it.value();
    out[first.key()] = first.value();
    for (++it; it != catalog.items().end(); ++it) out[it.key()] = it.value();
    catalog = out;
  };
  const std::vector<Case> cases = {
      {"a key left out", 1, [](ordered_json& c) { c.erase("Campaign paused safely."); },
       "ms-MY: lacks \"Campaign paused safely.\""},
      {"two keys swapped", 2, swap_first_two, "zh-CN: key 1 is \"Clear page search\" where English has \"Find a page\""},
      {"a placeholder renamed", 2, [](ordered_json& c) { c["Operation failed: {{detail}}"] = "操作失败：{{details}}"; },
       "zh-CN: placeholders of \"Operation failed: {{detail}}\" changed"},
      {"a marker dropped", 1, [](ordered_json& c) { c["{count} selected"] = "dipilih"; },
       "ms-MY: placeholders of \"{count} selected\" changed"},
      {"a placeholder doubled", 1, [](ordered_json& c) { c["Row {{row}}: {{error}}"] = "Baris {{row}}: {{error}} {{row}}"; },
       "ms-MY: placeholders of \"Row {{row}}: {{error}}\" changed"},
      {"an empty translation", 2, [](ordered_json& c) { c["Help"] = ""; }, "zh-CN: no text for \"Help\""},
      {"a key English lacks", 1, [](ordered_json& c) { c["Not a key"] = "Bukan kunci"; },
       "ms-MY: \"Not a key\" is not an English key"},
      {"an English text that is not its key", 0, [](ordered_json& c) { c["Help"] = "Assistance"; },
       "en: \"Help\" is not its own text"},
  };
  for (const auto& c : cases) {
    auto changed = texts;
    ordered_json catalog = parse(changed[c.file]);
    c.change(catalog);
    changed[c.file] = catalog.dump();
    const auto problems = catalog_problems(changed);
    // Looks for the expected line among all that were reported, since one change may cause
    // several; swapping two keys gives a line for each.
    EXPECT_NE(std::find(problems.begin(), problems.end(), c.expected), problems.end())
        << c.name << " gave:\n" << join(problems);
  }
  auto duplicated = texts;
  // Edits the raw text, because an object cannot hold the same key twice. The extra entry goes
  // right behind the opening brace, ahead of the file's own "Help".
  duplicated[1].insert(duplicated[1].find('{') + 1, "\"Help\": \"Bantuan\",");
  EXPECT_FALSE(catalog_problems(duplicated).empty()) << "a key given twice";
}

TEST(Catalogs, TellingRowsAndIds) {
  struct Row {
    std::string key, ms, zh;
  };
  const std::vector<Row> rows = {
      {"Dashboard", "Papan Pemuka", "仪表板"},
      {"Suppression Contact", "Hubungan Sekatan", "抑制联系人"},
      {"Spintax", "Spintax", "旋转文本"},
      {"Operation failed: {{detail}}", "Operasi gagal: {{detail}}", "操作失败：{{detail}}"},
      {"Row {{row}}: {{error}}", "Baris {{row}}: {{error}}", "第 {{row}} 行：{{error}}"},
      {"{{count}} new emails received for {{account}}. Open Inbox to read them.",
       "{{count}} e-mel baharu diterima untuk {{account}}. Buka Peti masuk untuk membacanya.",
       "{{account}} 收到 {{count}} 封新邮件。打开收件箱阅读。"},
      {"New email received for {{account}}. Open Inbox to read it.",
       "E-mel baharu diterima untuk {{account}}. Buka Peti masuk untuk membacanya.", "{{account}} 收到一封新邮件。打开收件箱阅读。"},
      {"Quillmarsh \u00B7 New email", "Quillmarsh \u00B7 E-mel baharu", "Quillmarsh \u00B7 新邮件"},
      {"Contact Sync completed. {published} local changes published; {count} incoming changes applied.",
       "Segerak Kenalan selesai. {published} perubahan setempat diterbitkan; {count} perubahan masuk digunakan.",
       "联系人同步已完成。已发布 {published} 项本地更改；已应用 {count} 项传入更改。"},
      {"qlmr.title", "Sambungan Lumbrook", "Lumbrook 连接"},
      {"sent_with_warning", "Dihantar dengan amaran", "已发送但有警告"},
      {"English", "Bahasa Inggeris", "英语"},
      {"Simplified Chinese", "Bahasa Cina Ringkas", "简体中文"},
      {"Malay (Malaysia)", "Bahasa Melayu (Malaysia)", "马来语（马来西亚）"},
      {"Quillmarsh is starting", "Quillmarsh sedang dimulakan", "Quillmarsh 正在启动"},
  };
  for (const auto& row : rows) {
    // Goes through the compiled-in copy, not the files read above, so a copy that was not rebuilt
    // after an edit would show here.
    EXPECT_EQ(catalog::text(row.key, "ms-MY"), row.ms) << row.key;
    EXPECT_EQ(catalog::text(row.key, "zh-CN"), row.zh) << row.key;
  }
  EXPECT_EQ(catalog::text("Save settings", "ms-MY"), "Simpan tetapan");
  EXPECT_EQ(catalog::text("qlmr.title", "en"), "Lumbrook connection");
  EXPECT_EQ(catalog::text("sent_with_warning", "en"), "Sent with warning");
  const auto english = parse(read_catalog("en"));
  // These links must be the same in all three languages; a translated or mistyped address in one
  // file would fail here.
  for (const auto& [id, path] : std::vector<std::pair<std::string, std::string>>{
           {"external.userGuideUrl", "/docs"},
           {"external.feedbackUrl", "/contact"},
           {"external.googleSmtpPasswordUrl", "/docs/gmail-smtp-app-password"},
           {"external.updateUrl", "/download"}}) {
    for (const auto& language : kLanguages) {
      EXPECT_EQ(catalog::text(id, language), "https://quillmarsh.example" + path) << id << " " << language;
    }
  }
  // The support link is the exception: Malay shares the English one, while Chinese has its own.
  EXPECT_EQ(catalog::text("external.whatsappSupportUrl", "ms-MY"), catalog::text("external.whatsappSupportUrl", "en"));
  EXPECT_NE(catalog::text("external.whatsappSupportUrl", "zh-CN"), catalog::text("external.whatsappSupportUrl", "en"));
  EXPECT_TRUE(english.contains("qlmr.noAccounts"));
}

TEST(Catalogs, LookupFallsBackToEnglishThenToTheKey) {
  EXPECT_EQ(catalog::text("Help", "zh-cn"), "Help") << "only the exact tag selects a catalog";
  EXPECT_EQ(catalog::text("Help", "fr"), "Help");
  // For "Help" the English text equals the key, so the two fallbacks look alike. This id has a
  // different English text, which shows that an unknown language reaches the English catalog
  // before the key is used.
  EXPECT_EQ(catalog::text("qlmr.busy", "de"), "Another operation is running. Try again shortly.");
  EXPECT_EQ(catalog::text("Not in any catalog", "zh-CN"), "Not in any catalog");
  EXPECT_EQ(catalog::translate("Operation failed: {{detail}}", "zh-CN", {{"detail", "x"}}), "操作失败：x");
}

TEST(Catalogs, FillingReplacesEachPlaceholderOnce) {
  struct Case {
    std::string text;
    catalog::Values values;
    std::string expected;
  };
  // Values are inserted in a single pass and not scanned again, so an account named "{{count}}
  // Team" keeps its braces. A placeholder without a value stays as written, as do single-brace
  // markers such as "{count}". In "{{{{name}}}}" just the inner pair is replaced, which leaves
  // "{{x}}".
  const std::vector<Case> cases = {
      {"{{account}} 收到 {{count}} 封新邮件。", {{"count", "3"}, {"account", "Sales"}}, "Sales 收到 3 封新邮件。"},
      {"{{count}} for {{account}}", {{"count", "2"}, {"account", "{{count}} Team"}}, "2 for {{count}} Team"},
      {"{{a}}{{a}}", {{"a", "x"}}, "xx"},
      {"Missing {{name}} stays", {}, "Missing {{name}} stays"},
      {"{{ name}} and {{}} are no placeholders", {{"name", "x"}}, "{{ name}} and {{}} are no placeholders"},
      {"{{{{name}}}}", {{"name", "x"}}, "{{x}}"},
      {"{count} selected", {{"count", "4"}}, "{count} selected"},
      {"trailing {{", {{"name", "x"}}, "trailing {{"},
      {"", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog::fill(c.text, c.values), c.expected) << c.text;
}

}  // namespace
