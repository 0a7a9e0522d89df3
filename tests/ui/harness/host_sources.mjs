// The desktop host's own texts, read from its sources so the harness can never drift from them:
// the page's content-security policy and the two bridge scripts.
import fs from "node:fs";
import path from "node:path";
import { SOURCE_DIR } from "./paths.mjs";

function read(relative) {
  return fs.readFileSync(path.join(SOURCE_DIR, relative), "utf8");
}

// The concatenated string literals that content_security_policy() returns.
export function contentSecurityPolicy() {
  const source = read("src/shell/gtk/assets.cpp");
  const body = source.match(/std::string_view content_security_policy\(\)\s*\{([\s\S]*?)\n\}/);
  if (!body) throw new Error("content_security_policy() not found in assets.cpp");
  const returned = body[1].match(/return([\s\S]*?);/);
  const literals = [...returned[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse('"' + m[1] + '"'));
  return literals.join("");
}

function rawString(source, name) {
  const found = source.match(new RegExp("constexpr const char\\* " + name + ' = R"JS\\(([\\s\\S]*?)\\)JS";'));
  if (!found) throw new Error(name + " not found in bridge.cpp");
  return found[1];
}

// The page script that defines window.__QUILLMARSH__, and the relay that forwards its calls to the host.
export function bridgeScripts() {
  const source = read("src/shell/gtk/bridge.cpp");
  return { page: rawString(source, "kPageScript"), relay: rawString(source, "kRelayScript") };
}
