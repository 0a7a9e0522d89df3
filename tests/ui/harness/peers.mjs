// Real network peers for browser tests, on loopback ports chosen at run time: dnsmasq answering given MX,
// A and TXT records (the SMTP server is `smtp.mjs`).
import { spawn } from "node:child_process";
import dgram from "node:dgram";
import { readFileSync } from "node:fs";
import net from "node:net";

function bindUdp(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", () => resolve(null));
    socket.bind(port, "127.0.0.1", () => resolve(socket));
  });
}

function bindTcp(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(null));
    server.listen(port, "127.0.0.1", () => resolve(server));
  });
}

// The kernel's range for ports it hands out itself (to every socket bound to port 0 and every outgoing
// connection): a port chosen outside it stays free until dnsmasq takes it, for UDP and for TCP alike.
function ephemeralRange() {
  try {
    const [low, high] = readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/).map(Number);
    if (low > 0 && high >= low) return [low, high];
  } catch {}
  return [32768, 60999];
}

// A port free for both UDP and TCP (dnsmasq listens on both), outside the ephemeral range.
export async function freeUdpPort() {
  const [low, high] = ephemeralRange();
  const [from, to] = low > 12000 ? [10000, low - 1] : [high + 1, 65535];
  for (let attempt = 0; attempt < 200; attempt += 1) {
    const port = from + Math.floor(Math.random() * (to - from + 1));
    const udp = await bindUdp(port);
    if (!udp) continue;
    const tcp = await bindTcp(port);
    await new Promise((resolve) => udp.close(resolve));
    if (!tcp) continue;
    await new Promise((resolve) => tcp.close(resolve));
    return port;
  }
  throw new Error("no port is free for dnsmasq");
}

function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once("exit", resolve);
    child.kill("SIGTERM");
  });
}

// records: { mx: [{ domain, exchange, preference }], hosts: [{ name, address }], txt: [{ name, strings }],
// localDomains: ["test"], port (else any free one) }. Answers { address: "127.0.0.1:<port>", close() }.
export async function startDnsmasq({ mx = [], hosts = [], txt = [], localDomains = ["test"], port: fixed } = {}) {
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = fixed ?? (await freeUdpPort());
    const args = ["--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--no-poll",
      "--bind-interfaces", "--listen-address=127.0.0.1", `--port=${port}`, "--pid-file=", "--log-facility=/dev/null"];
    if (process.getuid?.() === 0) args.push("--user=root");
    for (const domain of localDomains) args.push(`--local=/${domain}/`);
    for (const record of mx) {
      args.push(`--mx-host=${record.domain},${record.exchange},${record.preference ?? 10}`);
      args.push(`--host-record=${record.exchange},127.0.0.1`);
    }
    for (const host of hosts) args.push(`--host-record=${host.name},${host.address}`);
    for (const record of txt) args.push(`--txt-record=${record.name},${record.strings.join(",")}`);
    const child = spawn("/usr/sbin/dnsmasq", args, { stdio: "ignore" });
    // Up once its port is taken.
    for (let i = 0; i < 250 && child.exitCode === null; i += 1) {
      const probe = await bindUdp(port);
      if (!probe) return { address: `127.0.0.1:${port}`, close: () => stopChild(child) };
      await new Promise((resolve) => probe.close(resolve));
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    await stopChild(child);
  }
  throw new Error("dnsmasq did not start");
}
