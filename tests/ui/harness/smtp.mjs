// A real SMTP server for browser tests: the repository's aiosmtpd runner on a loopback port chosen at run
// time, spooling every message it accepts.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { SOURCE_DIR } from "./paths.mjs";

const RUNNER = path.join(SOURCE_DIR, "tests", "fixtures", "smtp", "aiosmtpd_runner.py");

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

// mode: "plain" | "starttls" | "tls" (the last two need cert and key files). Answers { port, user, password,
// messages(): [{ mail_from, rcpt_tos, auth_user, tls, data }] in arrival order, close() }; `data` is the
// message as received, one character per byte.
export async function startSmtpServer({ mode = "plain", user = "sender", password = "secret", cert, key } = {}) {
  const spool = fs.mkdtempSync(path.join(os.tmpdir(), "quillmarsh-smtp-"));
  const args = [RUNNER, "--mode", mode, "--spool", spool, "--user", user, "--password", password];
  if (cert) args.push("--cert", cert);
  if (key) args.push("--key", key);
  const child = spawn("/usr/bin/python3", args, { stdio: ["ignore", "pipe", "inherit"] });
  let port;
  try {
    port = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the SMTP server did not start")), 15000);
      readline.createInterface({ input: child.stdout }).on("line", (line) => {
        const found = /^PORT (\d+)$/.exec(line);
        if (!found) return;
        clearTimeout(timer);
        resolve(Number(found[1]));
      });
      child.once("exit", (code) => {
        clearTimeout(timer);
        reject(new Error("the SMTP server ended with " + code));
      });
    });
  } catch (error) {
    await stopChild(child);
    fs.rmSync(spool, { recursive: true, force: true });
    throw error;
  }
  return {
    port,
    user,
    password,
    // Only complete messages: the runner writes a message's .json last.
    messages() {
      return fs
        .readdirSync(spool)
        .filter((name) => name.endsWith(".json"))
        .map((name) => Number.parseInt(name, 10))
        .sort((a, b) => a - b)
        .map((n) => ({
          ...JSON.parse(fs.readFileSync(path.join(spool, n + ".json"), "utf8")),
          data: fs.readFileSync(path.join(spool, n + ".eml"), "latin1"),
        }));
    },
    async close() {
      await stopChild(child);
      fs.rmSync(spool, { recursive: true, force: true });
    },
  };
}

// The text of a message with its base64 and quoted-printable parts decoded, for reading codes out of it.
export function readableText(raw) {
  const decoded = [raw.replace(/=\r?\n/g, "").replace(/=([0-9A-F]{2})/g, (_, hex) => String.fromCharCode(parseInt(hex, 16)))];
  for (const block of raw.split(/\r?\n\r?\n/)) {
    const compact = block.replace(/\s+/g, "");
    if (compact.length >= 16 && /^[A-Za-z0-9+/]+=*$/.test(compact)) decoded.push(Buffer.from(compact, "base64").toString("utf8"));
  }
  return decoded.join("\n");
}
