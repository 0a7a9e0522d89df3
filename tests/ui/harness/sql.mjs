// Seeds the command host's database directly, for rows no command can make (received mail, history).
import { execFileSync } from "node:child_process";
import path from "node:path";

export function databasePath(host) {
  return path.join(host.home, ".local", "share", "com.quillmarsh.desktop", "quillmarsh.sqlite3");
}

// Runs `sql` with the sqlite3 shell against the host's database (waiting while the host writes).
export function runSql(host, sql) {
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", databasePath(host)], { input: sql, encoding: "utf8" });
}

export const sqlText = (value) => "'" + String(value).replaceAll("'", "''") + "'";
