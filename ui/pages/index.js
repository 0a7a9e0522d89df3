// Every page family registers its page (and its dialogs) with the root when this module loads.
// Families that are not built yet register nothing; the root draws an empty area for them.
import "./settings/family.js";
import "./auto-reply/family.js";
import "./templates/family.js";
import "./suppressions/family.js";
import "./accounts/family.js";
import "./campaign-editor/family.js";
import "./inbox/family.js";
import "./contacts/family.js";
import "./campaigns/family.js";
import "./reports/family.js";
import "./analytics/family.js";
