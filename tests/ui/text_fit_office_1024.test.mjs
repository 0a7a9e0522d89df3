// Every page's texts fit in Chinese and in Malay, office layout, 1024x680 (one file per layout and size keeps each
// run short).
import { textFitTest } from "./harness/text_fit_walk.mjs";

textFitTest("office", { width: 1024, height: 680 });
