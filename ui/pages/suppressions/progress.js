// A save of many suppressions at once runs as one transaction in the backend, which reports how far
// it has come; meanwhile the notice shows it, on whichever page started the save.
import { invokeCommand, listenHostEvent } from "../../channel/channel.js";
import { translateText } from "../../shell/translation.js";

export const SUPPRESSION_PROGRESS_EVENT = "quillmarsh-suppressions-progress";

export function progressText(payload, language) {
  const saved = Number(payload?.saved ?? 0);
  const total = Number(payload?.total ?? 0);
  return translateText("Saving suppressions… {{saved}} of {{total}}", language)
    .replace("{{saved}}", saved.toLocaleString())
    .replace("{{total}}", total.toLocaleString());
}

// Runs `command` with `args` and answers its answer, the notice following the save's progress.
export async function saveWithProgress(shell, command, args) {
  let release = null;
  try {
    release = await listenHostEvent(SUPPRESSION_PROGRESS_EVENT, (event) => {
      const payload = event?.payload;
      if (Number(payload?.total ?? 0) > 0 && payload.saved < payload.total) {
        shell.showNotice(progressText(payload, shell.language));
      }
    });
  } catch {
    // Outside the desktop host there is no progress to hear; the save runs all the same.
  }
  try {
    return await invokeCommand(command, args);
  } finally {
    if (release) release();
  }
}
