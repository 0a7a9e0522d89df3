// The campaigns family: the queue page, the review dialog, the daily-limit warning and the delete and cancel
// confirmations.
import { registerPage } from "../../shell/pages.js";
import { registerDialog } from "../../shell/app_shell.js";
import { CampaignsPage, CancelCampaignDialog, DeleteCampaignDialog } from "./campaigns_page.js";
import { CampaignReviewDialog } from "./review_dialog.js";
import { SmtpLimitWarningDialog } from "./start_flow.js";

registerPage("Campaigns", CampaignsPage);
registerDialog("review", CampaignReviewDialog);
registerDialog("limitWarning", SmtpLimitWarningDialog);
registerDialog("deleteCampaign", DeleteCampaignDialog);
registerDialog("cancelCampaign", CancelCampaignDialog);
