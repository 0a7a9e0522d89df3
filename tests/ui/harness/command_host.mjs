// A quillmarsh-command-host child with its own data folder and HOME, spoken to line by line.
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { COMMAND_HOST } from "./paths.mjs";

const ANSWER_LINE = /^\{"id":(\d+),"ok":/;

export class CommandHost {
  constructor({ env = {} } = {}) {
    this.folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillmarsh-ui-"));
    this.home = path.join(this.folder, "home");
    this.bin = path.join(this.folder, "bin");
    this.openedFile = path.join(this.folder, "xdg-open.log");
    fs.mkdirSync(this.home);
    fs.mkdirSync(this.bin);
    // Links the host opens are recorded, never opened.
    fs.writeFileSync(
      path.join(this.bin, "xdg-open"),
      `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.openedFile}'\n`,
      { mode: 0o755 },
    );
    this.pending = new Map();
    this.nextId = 1;
    this.eventListeners = new Set();
    this.notifications = [];
    this.stderr = "";
    this.child = spawn(COMMAND_HOST, [], {
      env: {
        ...process.env,
        HOME: this.home,
        XDG_DATA_HOME: path.join(this.home, ".local", "share"),
        XDG_CONFIG_HOME: path.join(this.home, ".config"),
        PATH: this.bin + path.delimiter + process.env.PATH,
        // The update check asks a closed loopback port, never the maker's address.
        QUILLMARSH_WEBSITE_API_ORIGIN: "https://127.0.0.1:9",
        ...env,
      },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.child.stderr.on("data", (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.exited.then(() => {
      for (const { reject } of this.pending.values()) reject("The command host ended: " + this.stderr);
      this.pending.clear();
    });
    readline.createInterface({ input: this.child.stdout }).on("line", (line) => this.#onLine(line));
  }

  #onLine(line) {
    // An answer line is {"id":N,"ok":<value>}: the value's text is passed on as it came, like the window's
    // bridge does with the registry's answer, so a large answer is never parsed here unless asked for.
    const answer = ANSWER_LINE.exec(line);
    if (answer && this.pending.has(Number(answer[1]))) {
      const id = Number(answer[1]);
      const { resolve, reject, raw } = this.pending.get(id);
      this.pending.delete(id);
      const text = line.slice(answer[0].length, -1);
      if (raw) return resolve(text);
      try {
        return resolve(JSON.parse(text));
      } catch (error) {
        return reject(String(error));
      }
    }
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if ("event" in message) {
      for (const listener of this.eventListeners) listener(message.event, message.payload);
    } else if ("notification" in message) {
      this.notifications.push(message.notification);
    } else if (this.pending.has(message.id)) {
      const { resolve, reject } = this.pending.get(message.id);
      this.pending.delete(message.id);
      if ("error" in message) reject(message.error);
      else resolve(message.ok);
    }
  }

  // Answers the command's value, or rejects with its error text (a plain text, as in the window).
  call(cmd, args = {}) {
    return this.#send(cmd, args, false);
  }

  // Answers the command's value as the JSON text the host wrote, or rejects with its error text.
  callText(cmd, args = {}) {
    return this.#send(cmd, args, true);
  }

  #send(cmd, args, raw) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, raw });
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
    });
  }

  onEvent(listener) {
    this.eventListeners.add(listener);
    return () => this.eventListeners.delete(listener);
  }

  openedUrls() {
    return fs.existsSync(this.openedFile) ? fs.readFileSync(this.openedFile, "utf8").split("\n").filter(Boolean) : [];
  }

  async close() {
    if (this.child.exitCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill("SIGKILL"), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    fs.rmSync(this.folder, { recursive: true, force: true });
  }
}
