/*
 * Adapts the inbox's individual send to automatic replies: it fills the options, awaits the send
 * on the given runtime and folds its two success shapes into one SentReply. An error of the send
 * goes back to the caller unchanged.
 */
#include "auto_reply/delivery.hpp"
#include "inbox/individual_send.hpp"

namespace quillmarsh::auto_reply {

runtime::Task<ReplySendResult> send_reply(runtime::Runtime& runtime, Database database,
                                        models::SendIndividualEmailInput input, AutoReplyHeaders headers) {
  imap_client::IndividualSendOptions options;
  // Outside text (the incoming subject in "Re: ...") must never be filled in as a template.
  options.verbatim = true;
  options.in_reply_to = std::move(headers.in_reply_to);
  options.references = std::move(headers.references);
  options.auto_submitted = true;
  options.message_id = std::move(headers.message_id);
  auto task = imap_client::send_individual_email_for_database(runtime, std::move(database), std::move(input),
                                                              std::move(options));
  auto result = co_await std::move(task);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // A send with a warning is still a success: the warning travels beside the reply, so the caller
  // can tell it from an error. After a plain send that field is empty.
  if (auto* warned = std::get_if<imap_client::SentWithWarning>(&*result)) {
    co_return SentReply{std::move(warned->reply), std::move(warned->warning)};
  }
  co_return SentReply{std::move(std::get<imap_client::Sent>(*result).reply), std::nullopt};
}

}  // namespace quillmarsh::auto_reply
