// Seeds and reads the command host's database directly, for rows no command can make (received mail,
// history) and for what a test must check in the store.
import { execFileSync } from "node:child_process";
import path from "node:path";

export function databasePath(host) {
  return path.join(host.home, ".local", "share", "com.quillmarsh.desktop", "quillmarsh.sqlite3");
}

// Runs `statements` with the sqlite3 shell (waiting while the host writes) against the database of `target`,
// a command host or the database's own path; answers the output, trimmed.
export function sql(target, statements) {
  const database = typeof target === "string" ? target : databasePath(target);
  return execFileSync("sqlite3", ["-cmd", ".timeout 5000", database], { input: statements, encoding: "utf8" }).trim();
}

// A value as an SQL literal: null/undefined as NULL, numbers as they are, booleans as 1/0, the rest as text.
export function quote(value) {
  if (value === null || value === undefined) return "NULL";
  if (typeof value === "number") return String(value);
  if (typeof value === "boolean") return value ? "1" : "0";
  return "'" + String(value).replaceAll("'", "''") + "'";
}
