// Dashboard, Help and Settings (with its off-hours and unsubscribe sections) register with the root.
import { registerPage, registerSettingsSection } from "../../shell/pages.js";
import { DashboardPage } from "../dashboard/dashboard.js";
import { HelpPage } from "../help/help.js";
import { SettingsPage } from "./settings.js";
import { OffHoursSection, UnsubscribeMonitoringSection } from "./off_hours.js";

registerPage("Dashboard", DashboardPage);
registerPage("Help", HelpPage);
registerPage("Settings", SettingsPage);
registerSettingsSection("unsubscribe", UnsubscribeMonitoringSection);
registerSettingsSection("off-hours", OffHoursSection);
