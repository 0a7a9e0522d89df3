// After a change the page reloads its own list into the root's workspace data.
import { invokeCommand } from "../../channel/channel.js";

export async function reloadList(shell, command, key) {
  const list = await invokeCommand(command, {});
  shell.setData((previous) => ({ ...previous, [key]: list }));
}
