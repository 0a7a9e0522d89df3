/*
 * Pins the JSON forms of lists, custom fields, suppressions, generated addresses, verification
 * results, the dashboard and imports. Outputs are compared as exact text, so a renamed or moved
 * key fails a test. Inputs are read from objects or from arrays whose positions follow the field
 * order, and refusals are matched word for word. Errors from value_error carry no position, while
 * those from text_error end with the line and column where reading stopped.
 */
#include <gtest/gtest.h>

#include "models/read_helpers.hpp"
#include "storage/models/import.hpp"
#include "storage/models/list.hpp"
#include "storage/models/suppression.hpp"

namespace quillmarsh::models {
namespace {

using testing::read_value;
using testing::text_error;
using testing::value_error;

TEST(ListRecordsJson, WrittenForms) {
  // The fourth and fifth values are contactCount 10 and activeCount 0; using different numbers
  // exposes a swap of the two.
  EXPECT_EQ(to_json_text(EmailListSummary{4, "Leads", "", 10, 0, "2025-01-02T03:04:05Z"}),
            R"({"id":4,"name":"Leads","purpose":"","contactCount":10,"activeCount":0,"createdAt":"2025-01-02T03:04:05Z"})");
  EXPECT_EQ(to_json_text(ContactCustomField{2, "Size", "size", "single_select", {"a", "b"}, true, "c", "u"}),
            R"({"id":2,"label":"Size","key":"size","fieldType":"single_select","options":["a","b"],"archived":true,)"
            R"("createdAt":"c","updatedAt":"u"})");
}

TEST(ListRecordsJson, Inputs) {
  // Purpose may be empty but not absent, in either form.
  EXPECT_EQ(value_error<CreateEmailListInput>(R"({"name":"n"})"), "missing field `purpose`");
  EXPECT_EQ(read_value<CreateEmailListInput>(R"({"name":"n","purpose":""})"), (CreateEmailListInput{"n", ""}));
  EXPECT_EQ(value_error<CreateEmailListInput>(R"(["n"])"),
            "invalid length 1, expected struct CreateEmailListInput with 2 elements");

  // A new field has no id, and missing options mean an empty list. In array form the trailing
  // options may be dropped too, so four elements are enough here, but the id must keep its leading
  // place.
  EXPECT_EQ(read_value<SaveContactCustomFieldInput>(R"({"label":"L","key":"k","fieldType":"text"})"),
            (SaveContactCustomFieldInput{std::nullopt, "L", "k", "text", {}}));
  EXPECT_EQ(read_value<SaveContactCustomFieldInput>(R"([7,"L","k","text"])"),
            (SaveContactCustomFieldInput{7, "L", "k", "text", {}}));
  // Absent and null differ for options: absent gives the empty list, null is a type error.
  EXPECT_EQ(value_error<SaveContactCustomFieldInput>(R"({"label":"L","key":"k","fieldType":"text","options":null})"),
            "invalid type: null, expected a sequence");
  // Both label and fieldType are missing, and the message names the label, the earlier of the two.
  EXPECT_EQ(value_error<SaveContactCustomFieldInput>(R"({"key":"k"})"), "missing field `label`");
}

TEST(ListRecordsJson, DefinitionsReadBackFromText) {
  // Definitions must survive a trip through text unchanged. One entry has options and is active,
  // the other has none and is archived, so both shapes are compared.
  const std::vector<ContactCustomField> fields{{1, "Size", "size", "multi_select", {"L", "M"}, false, "c", "u"},
                                               {2, "Note", "note", "text", {}, true, "c2", "u2"}};
  const std::string text = to_json_text(fields);
  auto back = from_json_text<std::vector<ContactCustomField>>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, fields);
  // Unlike the save input, a stored definition has to carry all its keys. Column 95 is the closing
  // brace of the object, the first point at which a key is known to be missing.
  EXPECT_EQ(text_error<std::vector<ContactCustomField>>(
                R"([{"id":1,"label":"a","key":"a","fieldType":"text","options":[],"createdAt":"c","updatedAt":"u"}])"),
            "missing field `archived` at line 1 column 95");
  // Column 32 is the inner closing bracket, where the seventh element turns out to be the last.
  EXPECT_EQ(text_error<std::vector<ContactCustomField>>(R"([[1,"a","a","text",[],false,"c"]])"),
            "invalid length 7, expected struct ContactCustomField with 8 elements at line 1 column 32");
}

TEST(SuppressionRecordsJson, Forms) {
  EXPECT_EQ(to_json_text(Suppression{1, "x@y.z", "list", 3, "bounced", "now"}),
            R"({"id":1,"email":"x@y.z","scope":"list","listId":3,"reason":"bounced","createdAt":"now"})");
  // Without a listId the suppression names no list, and the empty reason is kept as given. The
  // next check shows that the reason key itself is required.
  EXPECT_EQ(read_value<SuppressionInput>(R"({"email":"e","reason":""})"), (SuppressionInput{"e", std::nullopt, ""}));
  EXPECT_EQ(value_error<SuppressionInput>(R"({"email":"e"})"), "missing field `reason`");
  // The first address is fine, but one element of the wrong type fails the whole input.
  EXPECT_EQ(value_error<BulkSuppressionInput>(R"({"emails":["a",{}],"reason":""})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(read_value<ImportSuppressionsInput>(R"(["f.csv","a@b.c",null])"),
            (ImportSuppressionsInput{"f.csv", "a@b.c", std::nullopt}));
  // Moving takes plain address strings. The objects with verification details used by the export
  // input further down are not accepted here.
  EXPECT_EQ(value_error<MoveGeneratedEmailsInput>(R"({"emails":[{"email":"a"}],"listId":1,"consentSource":"s"})"),
            "invalid type: map, expected a string");
  EXPECT_EQ(value_error<MoveGeneratedEmailsInput>(R"({"emails":["a"],"consentSource":"s"})"),
            "missing field `listId`");
}

TEST(GeneratedAddressRecordsJson, Forms) {
  // Zero and 5001 are both read as they stand, so limits on the count are not enforced by reading.
  // A negative number is refused because the field is unsigned, and the message calls it an
  // invalid value, not an invalid type.
  EXPECT_EQ(read_value<GenerateRandomEmailsInput>(R"({"count":0,"domain":"d","verify":false})").count, 0u);
  EXPECT_EQ(read_value<GenerateRandomEmailsInput>(R"({"count":5001,"domain":"d","verify":false})").count, 5001u);
  EXPECT_EQ(value_error<GenerateRandomEmailsInput>(R"({"count":-1,"domain":"d","verify":false})"),
            "invalid value: integer `-1`, expected usize");
  // One list may mix the object and array forms of its elements. The output path is optional and
  // stays nullopt when left out.
  const auto exported = read_value<ExportGeneratedEmailsInput>(
      R"({"emails":[{"email":"a","verificationStatus":"risky","verificationDetail":"d"},["b","invalid","e"]],"format":"csv"})");
  EXPECT_EQ(exported.emails, (std::vector<GeneratedEmailInput>{{"a", "risky", "d"}, {"b", "invalid", "e"}}));
  EXPECT_EQ(exported.output_path, std::nullopt);
  EXPECT_EQ(value_error<ExportGeneratedEmailsInput>(R"({"emails":[["b","invalid"]],"format":"csv"})"),
            "invalid length 2, expected struct GeneratedEmailInput with 3 elements");
  EXPECT_EQ(to_json_text(GeneratedEmail{"a@b.c", "unverified", "Verification was not requested."}),
            R"({"email":"a@b.c","verificationStatus":"unverified","verificationDetail":"Verification was not requested."})");
}

TEST(VerificationAndDashboardJson, Forms) {
  // domainHasMx has three states: null means there is no answer, as for this malformed address,
  // while false in the next case is a definite no.
  EXPECT_EQ(to_json_text(EmailVerificationResult{"bad", "invalid", "The email address syntax is invalid.", false,
                                                 std::nullopt}),
            R"({"email":"bad","status":"invalid","detail":"The email address syntax is invalid.","syntaxValid":false,"domainHasMx":null})");
  EXPECT_EQ(to_json_text(EmailVerificationResult{"a@b.c", "invalid", "x", true, false}),
            R"({"email":"a@b.c","status":"invalid","detail":"x","syntaxValid":true,"domainHasMx":false})");
  // A default summary must write zeros, not null or leftover memory, for its counters.
  EXPECT_EQ(to_json_text(DashboardSummary{}),
            R"({"smtpAccounts":0,"verifiedSmtpAccounts":0,"emailLists":0,"activeContacts":0,"draftCampaigns":0,)"
            R"("runningCampaigns":0,"sentThisMonth":0})");
}

TEST(ImportRecordsJson, Forms) {
  ContactImportPreview preview{3, 2, 1, {{2, "email", "error", "Email format is invalid."}}, {"size"}};
  EXPECT_EQ(to_json_text(preview),
            R"({"totalRows":3,"readyRows":2,"duplicateRows":1,"issues":[{"row":2,"field":"email","severity":"error",)"
            R"("message":"Email format is invalid."}],"unknownFields":["size"]})");
  // The fourth number is the invalid count, so 2 must appear there while the other counters stay
  // 0.
  EXPECT_EQ(to_json_text(ImportResult{0, 0, 0, 2, 0, 0, {"Imported accounts remain unavailable."}}),
            R"({"imported":0,"updated":0,"duplicates":0,"invalid":2,"skipped":0,"risky":0,)"
            R"("messages":["Imported accounts remain unavailable."]})");
  // The action text keeps its capital U, since reading neither checks nor normalises it. The array
  // of numbers under fieldMappings does not make the read fail, and the later options may be
  // absent.
  EXPECT_EQ(read_value<ImportContactsInput>(
                R"({"listId":1,"filename":"f","content":"c","consentSource":"s","duplicateAction":"Update","fieldMappings":[1]})")
                .duplicate_action,
            "Update");
  EXPECT_EQ(value_error<ImportContactsInput>(R"({"filename":"f","content":"c","consentSource":"s"})"),
            "missing field `listId`");
  // Eight elements fill the struct and the ninth is refused. Too many elements produce a different
  // message from too few, which would name the struct and its size.
  EXPECT_EQ(value_error<ImportContactsInput>(R"([1,"f","c","s","update","create",null,false,1])"),
            "invalid length 9, expected fewer elements in array");
}

}  // namespace
}  // namespace quillmarsh::models
