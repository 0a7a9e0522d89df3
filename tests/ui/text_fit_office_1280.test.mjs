// Every page's texts fit in Chinese and in Malay, office layout, 1280x800 (one file per layout and size keeps each
// run short).
import { textFitTest } from "./harness/text_fit_walk.mjs";

textFitTest("office", { width: 1280, height: 800 });
