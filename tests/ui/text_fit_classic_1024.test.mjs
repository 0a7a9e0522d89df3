// Every page's texts fit in Chinese and in Malay, classic layout, 1024x680 (one file per layout and size keeps each
// run short).
import { textFitTest } from "./harness/text_fit_walk.mjs";

textFitTest("classic", { width: 1024, height: 680 });
