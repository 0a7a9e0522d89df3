// The audience tools: the suppressions and verification pages, the Variables dialog, and the
// Contact Sync and Lumbrook connection sections of Settings.
import { registerPage, registerSettingsSection } from "../../shell/pages.js";
import { registerDialog } from "../../shell/app_shell.js";
import { SuppressionsPage } from "./suppressions.js";
import { ToolsPage } from "../tools/tools.js";
import { CustomFieldDialog } from "../custom-fields/custom_fields.js";
import { ContactSyncSection } from "../contact-sync/contact_sync.js";
import { EmailBridgeSection } from "../contact-sync/email_bridge.js";

registerPage("Suppression Contact", SuppressionsPage);
registerPage("Verification tools", ToolsPage);
registerDialog("custom-fields", CustomFieldDialog);
registerSettingsSection("contact-sync", ContactSyncSection);
registerSettingsSection("lumbrook", EmailBridgeSection);
