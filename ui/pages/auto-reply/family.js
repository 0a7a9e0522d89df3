// The auto-reply family: the Auto Reply page with its four tabs.
import { registerPage } from "../../shell/pages.js";
import { AutoReplyPage } from "./auto_reply_page.js";

registerPage("Auto Reply", AutoReplyPage);
