// The content family: Email Template and Spintax pages, and the signatures section of the Settings page.
import { registerPage, registerSettingsSection } from "../../shell/pages.js";
import { TemplatesPage } from "./templates_page.js";
import { SpintaxPage } from "../spintax/spintax_page.js";
import { SignaturesSection } from "../signatures/signatures_section.js";

registerPage("Email Template", TemplatesPage);
registerPage("Spintax", SpintaxPage);
registerSettingsSection("signatures", SignaturesSection);
