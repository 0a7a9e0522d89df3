#include "auto_reply/delivery.hpp"

namespace quillmarsh::auto_reply {

shell::Task<ReplySendResult> send_reply(Database, models::SendIndividualEmailInput, AutoReplyHeaders) {
  co_return std::unexpected(mailer::SendError{"Individual sending is not available in this build.", false});
}

}  // namespace quillmarsh::auto_reply
