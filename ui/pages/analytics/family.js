// The analytics family: the read-only Google Analytics overview.
import { registerPage, GOOGLE_ANALYTICS_PAGE } from "../../shell/pages.js";
import { AnalyticsPage } from "./analytics_page.js";

registerPage(GOOGLE_ANALYTICS_PAGE, AnalyticsPage);
