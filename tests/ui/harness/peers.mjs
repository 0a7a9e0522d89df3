// Real network peers for browser tests, on loopback ports chosen at run time: dnsmasq answering given MX,
// A and TXT records (the SMTP server is `smtp.mjs`).
import { spawn } from "node:child_process";
import dgram from "node:dgram";

function bindUdp(port) {
  return new Promise((resolve) => {
    const socket = dgram.createSocket("udp4");
    socket.once("error", () => resolve(null));
    socket.bind(port, "127.0.0.1", () => resolve(socket));
  });
}

export async function freeUdpPort() {
  const socket = await bindUdp(0);
  const { port } = socket.address();
  await new Promise((resolve) => socket.close(resolve));
  return port;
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
