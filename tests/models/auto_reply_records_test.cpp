/*
 * Pins the JSON of automatic replies, AI requests and decisions, and analytics snapshots. Three
 * reading styles meet here and differ in strictness. Request inputs fail with an exact message,
 * texts kept in storage fall back to empty values, and the AI decision requires just its action.
 * Analytics numbers arrive as text and pass through metric_integer or metric_real before they are
 * written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "models/read_helpers.hpp"
#include "storage/models/ai.hpp"
#include "storage/models/auto_reply.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::text_error;
using testing::value_error;

// A complete rule without an id, with its condition in array form. Tests parse their own copy and
// change one key, so each error can be traced to that change.
constexpr std::string_view kRule =
    R"({"name":"R","priority":1,"matchMode":"all","conditions":[["subject","contains","price"]],)"
    R"("translations":{"en":{"subject":"s","body":"b"}},"defaultLanguage":"en","noteTemplate":"",)"
    R"("attachmentResourceIds":[],"enabled":true})";

TEST(AutoReplyRuleInputJson, Forms) {
  const auto rule = read_value<SaveAutoReplyRuleInput>(kRule);
  EXPECT_EQ(rule.id, std::nullopt);
  EXPECT_EQ(rule.conditions, (std::vector<AutoReplyRuleCondition>{{"subject", "contains", "price"}}));
  auto null_translations = nlohmann::json::parse(kRule);
  // Translations are held as raw JSON, so null is an acceptable value here. The same copy then
  // loses the key altogether, which is an error: the key must be present even when it has nothing
  // to say.
  null_translations["translations"] = nullptr;
  EXPECT_EQ(read_value<SaveAutoReplyRuleInput>(null_translations.dump()).translations, nullptr);
  null_translations.erase("translations");
  EXPECT_EQ(value_error<SaveAutoReplyRuleInput>(null_translations.dump()), "missing field `translations`");
  auto no_value = nlohmann::json::parse(kRule);
  // The nested braces build an array holding one object, because nlohmann turns a list of key and
  // value pairs into an object. The condition lacks only its value.
  no_value["conditions"] = {{{"field", "body"}, {"operator", "equals"}}};
  EXPECT_EQ(value_error<SaveAutoReplyRuleInput>(no_value.dump()), "missing field `value`");
  EXPECT_EQ(value_error<SaveAutoReplyRuleInput>(R"({"id":1})"), "missing field `name`");
  // The optional id still owns the first position in array form, so a rule that starts with its
  // name fails on the type of the id.
  EXPECT_EQ(value_error<SaveAutoReplyRuleInput>(R"(["R",1,"all",[],{},"en","",[],true])"),
            "invalid type: string \"R\", expected i64");
  EXPECT_EQ(value_error<SaveAutoReplyAgentInput>(R"({"name":"A","description":"","prompt":"p"})"),
            "missing field `allowedTopics`");
  EXPECT_EQ(value_error<SaveAutoReplyAssignmentInput>(R"([1,"ai",true,[2]])"),
            "invalid length 4, expected struct SaveAutoReplyAssignmentInput with 5 elements");
  EXPECT_EQ(read_value<PreviewAutoReplyAiInput>(R"([1,"a@b.c","s","b",""])"),
            (PreviewAutoReplyAiInput{1, "a@b.c", "s", "b", ""}));
}

TEST(AutoReplyStoredTextJson, FallsBackToEmptyValues) {
  EXPECT_EQ(read_rule_conditions(R"([{"field":"body","operator":"equals","value":"x"}])"),
            (std::vector<AutoReplyRuleCondition>{{"body", "equals", "x"}}));
  // Stored text that cannot be parsed yields an empty list instead of an error, so one damaged row
  // does not stop a rule from loading.
  EXPECT_TRUE(read_rule_conditions("not json").empty());
  // Valid JSON of the wrong kind is treated like broken text: an array gives an empty object.
  EXPECT_EQ(read_rule_translations("[1]"), nlohmann::json::object());
  EXPECT_EQ(read_rule_translations("{oops"), nlohmann::json::object());
  // nlohmann objects keep their keys sorted, so en comes before zh and body before subject
  // whatever the stored order was.
  EXPECT_EQ(read_rule_translations(R"({"zh":{"subject":"s","body":"b"},"en":{"subject":"t","body":"c"}})").dump(),
            R"({"en":{"body":"c","subject":"t"},"zh":{"body":"b","subject":"s"}})");
  // Ids keep their stored order. A fraction is not cut to 1; the list comes back empty.
  EXPECT_EQ(read_id_list("[3,1]"), (std::vector<std::int64_t>{3, 1}));
  EXPECT_TRUE(read_id_list("[1.5]").empty());
  EXPECT_EQ(read_text_list(R"(["a.pdf"])"), std::vector<std::string>{"a.pdf"});
  EXPECT_TRUE(read_text_list("{}").empty());
}

TEST(AutoReplyOutputsJson, Forms) {
  // Fields left unset show the defaults: empty texts, zero and false. The translations inside come
  // out with sorted keys, while the rule's own keys keep their fixed order.
  AutoReplyRule rule;
  rule.id = 1;
  rule.name = "R";
  rule.conditions = {{"sender", "ends_with", "@x.y"}};
  rule.translations = read_rule_translations(R"({"en":{"subject":"s","body":"b"}})");
  rule.resources = {{5, "rule", 1, "attachment", "a.pdf", 3, true}};
  EXPECT_EQ(to_json_text(rule),
            R"({"id":1,"name":"R","priority":0,"matchMode":"","conditions":[{"field":"sender","operator":"ends_with",)"
            R"("value":"@x.y"}],"translations":{"en":{"body":"b","subject":"s"}},"defaultLanguage":"","noteTemplate":"",)"
            R"("attachmentResourceIds":[],"enabled":false,"resources":[{"id":5,"ownerType":"rule","ownerId":1,)"
            R"("kind":"attachment","displayName":"a.pdf","sizeBytes":3,"enabled":true}],"createdAt":"","updatedAt":""})");
  // Here the default mode is "off", not an empty text, so an account without further settings is
  // explicitly inactive.
  EXPECT_EQ(to_json_text(AutoReplyAccountAssignment{2, "A", "a@x.y"}),
            R"({"smtpAccountId":2,"accountName":"A","accountEmail":"a@x.y","mode":"off","enabled":false,"agentIds":[],"ruleIds":[]})");
  AutoReplyHistoryItem item;
  item.attachment_names = read_text_list("bad");
  // Only the tail of the text is compared: unreadable attachment names become an empty array and
  // an unsent item has a null time.
  EXPECT_NE(to_json_text(item).find(R"("attachmentNames":[],"createdAt":"","sentAt":null})"), std::string::npos);
  // The key counts catch a field that is added or dropped without spelling out the whole record.
  EXPECT_EQ(to_json(AutoReplyAgent{}).size(), 13u);
  EXPECT_EQ(to_json(PreviewAutoReplyAiResult{}).size(), 11u);
}

TEST(AiDecisionJson, OnlyTheActionIsRequired) {
  auto decision = from_json_text<AiDecision>(R"({"action":"skip","reason":"spam"})");
  ASSERT_TRUE(decision) << decision.error();
  // Missing texts become "" and missing attachments an empty list.
  EXPECT_EQ(*decision, (AiDecision{"skip", "", "", "", {}, "spam"}));
  EXPECT_EQ(text_error<AiDecision>(R"({"reason":"x"})"), "missing field `action` at line 1 column 14");
  // A key that is present must still have the right type. Column 43 is the end of the string
  // "a.pdf".
  EXPECT_EQ(text_error<AiDecision>(R"({"action":"reply","attachmentNames":"a.pdf"})"),
            "invalid type: string \"a.pdf\", expected a sequence at line 1 column 43");
}

TEST(AiEmailJson, Forms) {
  // Leaving out an optional key equals writing null. In array form the place must be filled all
  // the same, so three elements out of four are refused below.
  EXPECT_EQ(read_value<AiEmailInput>(R"({"instruction":"i","mode":"generate"})"),
            read_value<AiEmailInput>(R"(["i",null,"generate",null])"));
  EXPECT_EQ(value_error<AiEmailInput>("{}"), "missing field `instruction`");
  EXPECT_EQ(value_error<AiEmailInput>(R"(["i",null,"generate"])"),
            "invalid length 3, expected struct AiEmailInput with 4 elements");
  EXPECT_EQ(to_json_text(AiEmailResult{"<p>", "html", "openai", "gpt-5-mini"}),
            R"({"htmlContent":"<p>","outputFormat":"html","provider":"openai","model":"gpt-5-mini"})");
}

TEST(AnalyticsJson, MetricsAreClampedAndRealsKeepFractions) {
  GoogleAnalyticsSnapshot s;
  s.property_id = "123";
  s.period = "week";
  s.range_label = "Last 12 weeks";
  // Fractions are cut toward zero, so 12.9 gives 12 and -3.7 gives -3, not -4. Values beyond 64
  // bits stop at the nearest limit, as 1e30 and -1e30 show. Absent text, "abc" and "NaN" all give
  // 0.
  s.sessions = metric_integer("12.9");
  s.active_users = metric_integer("-3.7");
  s.page_views = metric_integer("1e30");
  s.active_users_now = metric_integer(std::nullopt);
  s.key_events = metric_real("12.5");
  s.trend = {{"Week 01 · 2024", metric_integer("abc"), metric_integer("NaN")}};
  s.visitors = {metric_integer("-1e30"), 0};
  // JSON has no infinity, so this real number is written as null.
  s.campaigns = {{"spring", 1, 1, std::numeric_limits<double>::infinity()}};
  s.fetched_at = "2026-01-01T00:00:00Z";
  EXPECT_EQ(to_json_text(s),
            R"({"propertyId":"123","period":"week","rangeLabel":"Last 12 weeks","activeUsersNow":0,"activeUsers":-3,)"
            R"("sessions":12,"pageViews":9223372036854775807,"keyEvents":12.5,"trend":[{"label":"Week 01 · 2024",)"
            R"("sessions":0,"activeUsers":0}],"visitors":{"newVisitors":-9223372036854775808,"returningVisitors":0},)"
            R"("campaigns":[{"campaign":"spring","sessions":1,"activeUsers":1,"keyEvents":null}],)"
            R"("fetchedAt":"2026-01-01T00:00:00Z"})");
  // 1e400 exceeds even the range of a double and must still end at the upper limit, not at 0.
  EXPECT_EQ(metric_integer("1e400"), INT64_MAX);
  // A leading plus sign is accepted, but a trailing space makes the text unreadable as a number
  // and gives 0.
  EXPECT_EQ(metric_integer("+7"), 7);
  EXPECT_EQ(metric_integer("7 "), 0);
}

}  // namespace
}  // namespace quillmarsh::models
