// Seeds the command host's database directly, for rows no command can create as a test needs them.
import { execFileSync } from "node:child_process";
import path from "node:path";

export function databasePath(host) {
  return path.join(host.home, ".local", "share", "com.quillmarsh.desktop", "quillmarsh.sqlite3");
}

// Runs `sql` on the host's database (the host must have answered a call, so the file exists).
export function runSql(host, sql) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", databasePath(host), sql], { encoding: "utf8" });
}
