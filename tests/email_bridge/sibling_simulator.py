#!/usr/bin/env python3
"""A sibling application pairing with the email bridge of a real command host.

Usage: sibling_simulator.py HOST_BINARY PORT LOCK_FILE SCENARIO

It reads the bootstrap record from the keyring with secret-tool, checks the capabilities proof,
connects with its own proof and reads the shared accounts over HTTP, while the user's side goes
through the host's email_bridge_command. Scenarios run one at a time across processes (the
bootstrap record has one fixed keyring name), under an exclusive lock on LOCK_FILE.
Exits 0 when every check held; prints the first broken one otherwise.
"""
import base64
import collections
import fcntl
import hashlib
import hmac
import http.client
import json
import os
import resource
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SERVICE = "com.quillmarsh.desktop.email-bridge"
BOOTSTRAP = "fcqetw-g3"
LABEL = "tandrel-email-bridge-v2/"


class Broken(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Broken(what)


def keyring(account):
    found = subprocess.run(["secret-tool", "lookup", "service", SERVICE, "account", account],
                           capture_output=True, text=True, timeout=20)
    return found.stdout if found.returncode == 0 and found.stdout else None


class Host:
    """The command host on its own data folder, one JSON command per line."""

    def __init__(self, binary, data_home, port, descriptors=None):
        env = dict(os.environ, XDG_DATA_HOME=data_home)
        if port is None:
            env.pop("QUILLMARSH_EMAIL_BRIDGE_PORT", None)
        else:
            env["QUILLMARSH_EMAIL_BRIDGE_PORT"] = str(port)
        # descriptors: (soft, hard) limits of open files the host starts with
        limit = None if descriptors is None else (lambda: resource.setrlimit(resource.RLIMIT_NOFILE, descriptors))
        self.process = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, text=True, preexec_fn=limit)
        self.next_id = 0
        self.database = os.path.join(data_home, "com.quillmarsh.desktop", "quillmarsh.sqlite3")

    def command(self, operation, confirmed=True, account_ids=None):
        args = {"operation": operation, "confirmed": confirmed}
        if account_ids is not None:
            args["accountIds"] = account_ids
        return self.call("email_bridge_command", args)

    def call(self, name, args):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"id": self.next_id, "cmd": name, "args": args}) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            check(line, "the host ended while a command ran")
            answer = json.loads(line)
            if answer.get("id") == self.next_id:
                return answer

    def ok(self, operation, **kwargs):
        answer = self.command(operation, **kwargs)
        check("ok" in answer, f"{operation} failed: {answer}")
        return answer["ok"]

    def end(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=30)
        stderr = self.process.stderr.read()
        check(code == 0, f"the host exited with {code}: {stderr}")
        return stderr


class Sibling:
    def __init__(self, port):
        self.port = port
        self.client = str(uuid.uuid4())
        self.record = None

    def read_bootstrap(self):
        text = keyring(BOOTSTRAP)
        check(text is not None, "no bootstrap record in the keyring")
        self.record = json.loads(text)
        check(list(self.record) == ["instanceId", "secret"], f"bootstrap members: {list(self.record)}")
        check(len(self.record["secret"]) == 64, "the secret is not 64 characters")
        return self.record

    def proof(self, role, request_id, instance_id):
        text = f"{LABEL}{role}/{request_id}/{self.client}/{instance_id}".encode()
        return base64.b64encode(hmac.new(self.record["secret"].encode(), text, hashlib.sha256).digest()).decode()

    def post(self, action, bearer=None, proof_for=None):
        request_id = str(uuid.uuid4())
        envelope = {"version": 2, "requestId": request_id, "clientInstanceId": self.client, "action": action,
                    "targetInstanceId": self.record["instanceId"]}
        if proof_for:
            envelope["proof"] = self.proof("client", request_id, self.record["instanceId"])
        headers = {"Host": f"127.0.0.1:{self.port}", "Content-Type": "application/json"}
        if bearer:
            headers["Authorization"] = "Bearer " + bearer
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        connection.request("POST", "/v2/email", body=json.dumps(envelope), headers=headers)
        response = connection.getresponse()
        body = response.read().decode()
        connection.close()
        check(response.status in (200, 400), f"status {response.status}")
        check(response.getheader("Content-Type") == "application/json", "answer without the JSON content type")
        return response.status, json.loads(body), request_id

    def capabilities(self):
        status, answer, request_id = self.post("capabilities")
        check(status == 200, f"capabilities refused: {answer}")
        check(answer["proof"] == self.proof("server", request_id, self.record["instanceId"]),
              "the server proof does not match the secret")
        check(answer["capabilities"] == ["accounts.read"] and answer["app"] == "quillmarsh", f"capabilities: {answer}")
        return answer

    def connect(self):
        status, answer, _ = self.post("connect", proof_for=True)
        check(status == 200, f"connect refused: {answer}")
        check(keyring(answer["grantId"]) == answer["token"], "the grant token is not in the keyring")
        return answer["grantId"] + ":" + answer["token"]

    def accounts(self, bearer):
        status, answer, _ = self.post("accounts", bearer=bearer)
        return answer["accounts"] if status == 200 else answer["error"]


def seed_accounts(host, names):
    # A first answer means start-up has created and migrated the store.
    host.ok("status", confirmed=False)
    with sqlite3.connect(host.database, timeout=10) as db:
        for name in names:
            db.execute("INSERT INTO smtp_accounts (name, host, port, security, username, from_email, is_verified, "
                       "verification_recipient) VALUES (?, '127.0.0.1', 25, 'none', 'u', ?, 1, 'me@example.com')",
                       (name, name + "@example.com"))


def port_free(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


def pair(binary, port, data_home):
    host = Host(binary, data_home, port)
    seed_accounts(host, ["alpha", "beta"])
    check(host.command("enable", confirmed=False).get("error") == "qlmr.consent", "enable without consent")
    status = host.ok("status", confirmed=False)
    ids = [account["id"] for account in status["accounts"]]
    host.ok("select", account_ids=ids)
    status = host.ok("enable")
    check(status["running"] and status["enabled"], f"not serving: {status}")

    sibling = Sibling(port)
    record = sibling.read_bootstrap()
    check(record["instanceId"] == status["instanceId"], "the bootstrap names another instance")
    sibling.capabilities()
    bearer = sibling.connect()
    check(sibling.connect() == bearer, "a second connect made another grant")
    listed = sibling.accounts(bearer)
    check([a["name"] for a in listed] == ["alpha", "beta"], f"accounts: {listed}")
    check(listed[0] == {"active": True, "email": "alpha@example.com", "id": ids[0], "incoming": False,
                        "name": "alpha", "verified": True}, f"account: {listed[0]}")

    host.ok("select", account_ids=[ids[1]])
    check([a["name"] for a in sibling.accounts(bearer)] == ["beta"], "a deselected account is still shared")

    status, answer, _ = sibling.post("revoke", bearer=bearer)
    check(status == 200 and answer == {"revoked": True}, f"revoke: {answer}")
    check(sibling.accounts(bearer) == "qlmr.authorization", "a revoked grant still reads")
    check(keyring(bearer[:36]) is None, "a revoked token stayed in the keyring")
    bearer = sibling.connect()

    host.ok("disable")
    check(keyring(BOOTSTRAP) is None, "the bootstrap record stayed after disable")
    check(keyring(bearer[:36]) is None, "a grant token stayed after disable")
    check(port_free(port), "the port still answers after disable")
    host.end()


def restart(binary, port, data_home):
    host = Host(binary, data_home, port)
    seed_accounts(host, ["alpha"])
    stable = host.ok("status", confirmed=False)["accounts"][0]["id"]
    host.ok("select", account_ids=[stable])
    host.ok("enable")
    sibling = Sibling(port)
    first = dict(sibling.read_bootstrap())
    bearer = sibling.connect()
    host.end()
    check(port_free(port), "the port answers after the host ended")

    # The next launch starts the bridge again with a new secret; the grant survives.
    host = Host(binary, data_home, port)
    status = host.ok("status", confirmed=False)
    check(status["running"] and status["grants"] == 1, f"after restart: {status}")
    second = sibling.read_bootstrap()
    check(second["instanceId"] == first["instanceId"] and second["secret"] != first["secret"],
          "a restart must keep the instance and change the secret")
    check([a["id"] for a in sibling.accounts(bearer)] == [stable], "the grant did not survive the restart")
    sibling.capabilities()
    host.ok("disable")
    host.end()


def port_taken(binary, port, data_home):
    host = Host(binary, data_home, port)
    host.ok("enable")
    host.end()
    with socket.socket() as other:
        other.bind(("127.0.0.1", port))
        other.listen(1)
        host = Host(binary, data_home, port)
        status = host.ok("status", confirmed=False)
        check(status["enabled"] and not status["running"], f"with the port taken: {status}")
        check(host.command("enable").get("error") == "qlmr.port", "enable with the port taken")
        stderr = host.end()
        check(stderr == "qlmr.unavailable\n", f"standard error: {stderr!r}")
    host = Host(binary, data_home, port)
    check(host.ok("status", confirmed=False)["running"], "not serving once the port is free")
    host.ok("disable")
    host.end()


def default_port(binary, _port, data_home):
    port = 41873
    check(port_free(port), "port 41873 is taken by another program")
    host = Host(binary, data_home, None)
    host.ok("enable")
    sibling = Sibling(port)
    sibling.read_bootstrap()
    sibling.capabilities()
    # curl as a client that knows nothing of the bridge: refused as a browser would be.
    curl = subprocess.run(["curl", "-s", "-o", "-", "-w", " %{http_code}", "-X", "POST", "-H", "Origin: null",
                           "-H", "Content-Type: application/json", "--data", "{}", f"http://127.0.0.1:{port}/v2/email"],
                          capture_output=True, text=True, timeout=20)
    check(curl.stdout == '{"error":"qlmr.authorization"} 400', f"curl: {curl.stdout!r}")
    curl = subprocess.run(["curl", "-s", "-o", "-", "-X", "POST", "-H", "Content-Type: application/json",
                           "--data", "{}", f"http://127.0.0.1:{port}/v2/email"], capture_output=True, text=True, timeout=20)
    check(curl.stdout == '{"error":"qlmr.invalid"}', f"curl: {curl.stdout!r}")
    host.ok("disable")
    check(port_free(port), "port 41873 answers after disable")
    host.end()


def bad_port(binary, _port, data_home):
    host = Host(binary, data_home, "41873x")
    check(host.command("enable").get("error") == "qlmr.port", "enable with a port override that is no port")
    check(keyring(BOOTSTRAP) is None, "a bootstrap record without a service")
    host.end()


def flood(binary, port, data_home):
    # A desktop session's soft limit below a hard limit that 2,000 connections would still exhaust:
    # only refusing connections beyond the bridge's own small limit keeps the database reachable.
    host = Host(binary, data_home, port, descriptors=(512, 1024))
    seed_accounts(host, ["alpha"])
    with open(f"/proc/{host.process.pid}/limits") as limits:
        line = next(text for text in limits if text.startswith("Max open files"))
    check(line.split()[3:5] == ["1024", "1024"], f"the soft limit was not raised: {line.strip()}")
    host.ok("enable")
    sibling = Sibling(port)
    sibling.read_bootstrap()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    # The bridge drops a silent connection after 3 seconds, so the flood keeps 2,000 open by replacing
    # the oldest with a new one while the commands run.
    idle = collections.deque()
    flooding = threading.Event()
    flooding.set()

    def flood_connections():
        while flooding.is_set():
            try:
                idle.append(socket.create_connection(("127.0.0.1", port), timeout=10))
            except OSError:
                time.sleep(0.01)
            if len(idle) > 2000:
                idle.popleft().close()

    flooder = threading.Thread(target=flood_connections)
    flooder.start()
    try:
        time.sleep(2)
        for _ in range(3):
            answer = host.call("list_contacts", {"query": {}})
            check("ok" in answer, f"list_contacts with 2,000 idle bridge connections: {answer}")
            time.sleep(0.5)
    finally:
        flooding.clear()
        flooder.join()
        for connection in idle:
            connection.close()
    # Once the idle callers are gone the bridge serves again.
    deadline = time.monotonic() + 5
    while True:
        try:
            sibling.capabilities()
            break
        except (Broken, OSError, ValueError, http.client.HTTPException):
            check(time.monotonic() < deadline, "the bridge does not serve after the flood")
            time.sleep(0.2)
    host.ok("disable")
    host.end()


SCENARIOS = {"pair": pair, "restart": restart, "port-taken": port_taken, "default-port": default_port,
             "bad-port": bad_port, "flood": flood}


def main():
    binary, port, lock_file, scenario = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    with open(lock_file, "a") as lock, tempfile.TemporaryDirectory(prefix="quillmarsh-sibling-") as data_home:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            SCENARIOS[scenario](binary, port, data_home)
        except Broken as broken:
            print(f"{scenario}: {broken}")
            return 1
    print(f"{scenario}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
