// Where the harness finds the built pieces: the build folder names them (ctest passes it), else build/test.
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD_DIR = process.env.QUILLMARSH_BUILD_DIR || path.join(SOURCE_DIR, "build", "test");
export const UI_DIST = process.env.QUILLMARSH_UI_DIST || path.join(BUILD_DIR, "ui-dist");
export const COMMAND_HOST = process.env.QUILLMARSH_COMMAND_HOST || path.join(BUILD_DIR, "quillmarsh-command-host");
export const CHROMIUM = process.env.QUILLMARSH_CHROMIUM || "/usr/lib/chromium/chromium";
