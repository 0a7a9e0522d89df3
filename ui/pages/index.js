// Every page family registers its page (and its dialogs) with the root when this module loads.
// Families that are not built yet register nothing; the root draws an empty area for them.
import "./campaigns/family.js"; import "./reports/family.js"; import "./analytics/family.js";
