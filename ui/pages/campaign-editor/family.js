// The campaign editor dialog, opened by kind: shell.openEditor("campaign", campaignOrNull).
import { html } from "../../shell/toolkit.js";
import { registerDialog } from "../../shell/app_shell.js";
import { CampaignEditor } from "./campaign_editor.js";

registerDialog("campaign", ({ shell }) => {
  const campaign = shell.editor?.item ?? null;
  return html`<${CampaignEditor} key=${campaign?.id ?? "new"} shell=${shell} campaign=${campaign} />`;
});
