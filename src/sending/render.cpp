/*
 * Turns stored campaign texts into the subject and bodies for one contact. Each text passes
 * through the same fixed sequence: built-in placeholders, custom fields, removal of unfilled
 * placeholders, then spintax. The campaign function runs that sequence separately per text, joins
 * bodies with signatures and adds the footer last. Random choices come through a caller-supplied
 * chooser, so a deterministic one makes the output repeatable.
 */
#include "sending/render.hpp"

#include <random>
#include <utility>
#include <vector>

namespace quillmarsh::mailer {
namespace {

// Copies into a new string in one left-to-right pass, so a value that contains its own placeholder
// is not expanded again and cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  bool found = false;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    found = true;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (!found) return;
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// In "a{{x}}b", open is 1 and close is 4, so 5 characters go and "ab" remains. An opening "{{"
// with no later "}}" ends the work and stays in the text.
void remove_leftover_placeholders(std::string& text) {
  while (true) {
    const std::size_t open = text.find("{{");
    if (open == std::string::npos) return;
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string::npos) return;
    text.erase(open, close + 2 - open);
  }
}

}  // namespace

std::size_t thread_random_choice(std::size_t count) {
  // One generator per thread, seeded on first use, needs no lock. `count` must be at least 1,
  // because 0 - 1 wraps to the largest size_t.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

std::string resolve_spintax(std::string text, const Chooser& choose) {
  bool replaced = true;
  while (replaced) {
    replaced = false;
    // The stack makes the first closing brace pair with the nearest opening one, so "{a|{b|c}}"
    // becomes "{a|c}" first if the chooser returns 1.
    std::vector<std::size_t> opens;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        opens.push_back(i);
      } else if (text[i] == '}' && !opens.empty()) {
        const std::size_t open = opens.back();
        opens.pop_back();
        const std::string_view content(text.data() + open + 1, i - open - 1);
        if (content.find('|') == std::string_view::npos) continue;
        std::vector<std::string_view> alternatives;
        std::size_t start = 0;
        while (true) {
          const std::size_t bar = content.find('|', start);
          alternatives.push_back(content.substr(start, bar == std::string_view::npos ? bar : bar - start));
          if (bar == std::string_view::npos) break;
          start = bar + 1;
        }
        // The choice is copied because the alternatives are views into `text`, which the replace
        // modifies. The modulo keeps a chooser's out-of-range result inside the list.
        const std::string chosen(alternatives[choose(alternatives.size()) % alternatives.size()]);
        text.replace(open, i - open + 1, chosen);
        replaced = true;
        // Stored positions no longer fit the changed text, so scanning restarts. Each replacement
        // drops two braces and at least one bar, so the loop ends.
        break;
      }
    }
  }
  return text;
}

std::string render_for_contact(std::string_view text, const models::Contact& contact) {
  return render_for_contact(text, contact, thread_random_choice);
}

std::string render_for_contact(std::string_view source, const models::Contact& c, const Chooser& choose) {
  std::string text(source);
  const std::pair<std::string_view, const std::string*> fixed[] = {
      {"{{email}}", &c.email},         {"{{first_name}}", &c.first_name},     {"{{last_name}}", &c.last_name},
      {"{{display_name}}", &c.display_name}, {"{{phone}}", &c.phone},        {"{{address}}", &c.address},
      {"{{postcode}}", &c.postcode},   {"{{country}}", &c.country},           {"{{country_code}}", &c.country_code},
      {"{{company}}", &c.company},     {"{{job_title}}", &c.job_title},       {"{{birthday}}", &c.birthday},
      {"{{language}}", &c.language},   {"{{language_code}}", &c.language_code}, {"{{currency}}", &c.currency},
      {"{{tax_number}}", &c.tax_number}, {"{{lead_source}}", &c.lead_source}, {"{{consent}}", &c.consent},
      {"{{notes}}", &c.notes},         {"{{product}}", &c.product},           {"{{purpose}}", &c.purpose},
  };
  for (const auto& [placeholder, value] : fixed) replace_all(text, placeholder, *value);
  if (c.custom_fields.is_object()) {
    // nlohmann keeps object keys in ascending byte order.
    for (const auto& [key, value] : c.custom_fields.items()) {
      // Strings go in without JSON quotes; other values as compact JSON, such as 42 or null.
      // Invalid UTF-8 is replaced instead of throwing.
      replace_all(text, "{{" + key + "}}", value.is_string() ? value.get<std::string>()
                                                    : value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  // Must precede spintax, which would otherwise turn "{{x|y}}" into "{x}" or "{y}".
  remove_leftover_placeholders(text);
  return resolve_spintax(std::move(text), choose);
}

RenderedMessage render_campaign_message(const CampaignTexts& texts, const models::Contact& contact,
                                        const unsubscribe::FooterPreferences* footer, const Chooser& choose) {
  RenderedMessage message;
  if (texts.message_format == "html") {
    message.html_body = render_for_contact(texts.html_body, contact, choose) +
                        render_for_contact(texts.signature_html, contact, choose);
  }
  message.text_body = render_for_contact(texts.text_body, contact, choose) +
                      render_for_contact(texts.signature_text, contact, choose);
  // Added after rendering, so the footer text does not pass through placeholder filling or spintax
  // here.
  if (footer && footer->enabled) {
    auto [html, text] = unsubscribe::append_footer(message.html_body, message.text_body,
                                                   footer->message_for(contact.language_code));
    message.html_body = std::move(html);
    message.text_body = std::move(text);
  }
  message.subject = render_for_contact(texts.subject, contact, choose);
  return message;
}

}  // namespace quillmarsh::mailer
