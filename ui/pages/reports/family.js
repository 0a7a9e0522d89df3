// The reports family: delivery results of one campaign at a time, refreshed live.
import { registerPage } from "../../shell/pages.js";
import { ReportsPage } from "./reports_page.js";

registerPage("Reports", ReportsPage);
