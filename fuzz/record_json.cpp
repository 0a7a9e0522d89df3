// The record reader for JSON text, over a table of record types: the first byte picks the type.
// A text that reads is written again, and the written text reads back to the same text.
#include "common/json_input.hpp"
#include "fuzz_support.hpp"
#include "storage/models/auto_reply.hpp"
#include "storage/models/campaign.hpp"
#include "storage/models/contact.hpp"
#include "storage/models/import.hpp"
#include "storage/models/inbox.hpp"
#include "storage/models/json.hpp"
#include "storage/models/list.hpp"
#include "storage/models/settings.hpp"
#include "storage/models/suppression.hpp"

using namespace quillmarsh;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto read = models::from_json_text<T>(text);
  if (!read) return;
  const std::string written = models::to_json_text(*read);
  auto again = models::from_json_text<T>(written);
  fuzz::require(again.has_value(), "a written record does not read back");
  fuzz::require(models::to_json_text(*again) == written, "a written record reads back changed");
}

using Reader = void (*)(std::string_view);

constexpr Reader kReaders[] = {
    round_trip<models::SaveContactInput>,
    round_trip<models::ImportContactsInput>,
    round_trip<std::vector<models::ContactCustomField>>,
    round_trip<models::SaveAppSettingsInput>,
    round_trip<std::map<std::string, models::OffHoursReply>>,
    round_trip<std::vector<models::IncomingAttachment>>,
    round_trip<std::vector<models::AutoReplyRuleCondition>>,
    round_trip<models::SaveCampaignInput>,
    round_trip<models::SuppressionInput>,
    round_trip<std::vector<std::string>>,
    round_trip<std::map<std::string, std::string>>,
    round_trip<nlohmann::json>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  kReaders[data[0] % std::size(kReaders)](text);
  // The general reader for outside text: what it builds prints and copies within the limit.
  if (auto value = json_input::parse(text)) {
    nlohmann::json copy = *value;
    (void)models::dump(copy);
  }
  return 0;
}
