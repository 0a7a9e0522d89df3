#pragma once
// Personalises message texts for one contact: placeholders, custom fields, spintax.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "sending/unsubscribe.hpp"
#include "storage/models/contact.hpp"

namespace quillmarsh::mailer {

// Picks one of `count` alternatives (0 .. count-1), uniformly. The default draws from a
// generator of the calling thread.
using Chooser = std::function<std::size_t(std::size_t count)>;
std::size_t thread_random_choice(std::size_t count);

// Fills "{{email}}" .. "{{purpose}}" and "{{key}}" of each custom field, removes any other
// "{{...}}", then resolves spintax groups ("{a|b}") from the inside out. Never fails.
std::string render_for_contact(std::string_view text, const models::Contact& contact);
std::string render_for_contact(std::string_view text, const models::Contact& contact, const Chooser& choose);

// Resolves every "{...|...}" group, inner groups first; blocks without "|" stay.
std::string resolve_spintax(std::string text, const Chooser& choose);

// The texts of a campaign, as stored.
struct CampaignTexts {
  std::string subject;
  std::string message_format;  // "html" for HTML messages; anything else sends text only
  std::string html_body;
  std::string text_body;
  std::string signature_html;
  std::string signature_text;
};

struct RenderedMessage {
  std::string subject;
  std::string html_body;  // empty for text-only messages
  std::string text_body;
};

// Each text rendered on its own; body and signature joined directly; the footer (when `footer`
// is given and enabled) chosen for the contact's language code and appended to both bodies.
RenderedMessage render_campaign_message(const CampaignTexts& texts, const models::Contact& contact,
                                        const unsubscribe::FooterPreferences* footer,
                                        const Chooser& choose = thread_random_choice);

}  // namespace quillmarsh::mailer
