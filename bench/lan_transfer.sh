#!/usr/bin/env bash
# Throughput of LAN transfers between two headless nodes in two namespaces of the LAN rig, offers
# accepted at once by the receiving node.
#   (1) one 1 GiB file through lan_send until "done", against openssl s_server/s_client moving the
#       same bytes into a file between the same two namespaces: the ratio of the two rates;
#   (2) 5,000 files of 4 KiB with distinct names, in sends of 10: files per second of the last
#       thousand over the first thousand, and against a minimal client sending the same files to the
#       same receiver the way the protocol forces (10 files an offer, one TLS connection per request);
#   (3) an offer of 14,000 files from a bare client: from lan_respond(true) to the 200 answer.
# Needs root (network namespaces). Usage: bench/lan_transfer.sh [path/to/quillomer_lan_node]
# Environment: LAN_BENCH_BIG_MB (1024), LAN_BENCH_SMALL (5000), LAN_BENCH_OFFER (14000).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
node=${1:-$here/build/quillomer_lan_node}
[ -x "$node" ] || { echo "no node program at $node (build quillomer_lan_node)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "needs root for network namespaces" >&2; exit 2; }
rig="$here/scripts/lan-rig.sh"
id=$("$rig" up 2)
work=$(mktemp -d /tmp/lan-bench.XXXXXX)
trap '"$rig" down "$id" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

python3 -u - "$rig" "$id" "$node" "$work" <<'PY'
import json, os, subprocess, sys, threading, time

rig, rig_id, node, work = sys.argv[1:5]
BIG = int(os.environ.get("LAN_BENCH_BIG_MB", "1024")) * 1024 * 1024
SMALL = int(os.environ.get("LAN_BENCH_SMALL", "5000"))


WANTED = ('{"event":"lan://peers"', '{"event":"lan://incoming"')


class Node:
    def __init__(self, host):
        self.home = os.path.join(work, "n%d" % host)
        os.makedirs(self.home)
        env = ["env", "XDG_DATA_HOME=" + self.home, "HOME=" + self.home,
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + self.home + "/no-bus", node]
        self.p = subprocess.Popen([rig, "exec", rig_id, str(host), "--"] + env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True, bufsize=1)
        self.answers, self.cv, self.next_id = {}, threading.Condition(), 0
        self.on_event = None
        self.peers = set()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        trace = os.environ.get("LAN_BENCH_TRACE")
        for line in self.p.stdout:
            # Only answers and the events the benchmark acts on are parsed. Parsing every history
            # list (up to 200 records, several a file) made this reader the slowest part: the nodes'
            # output pipes filled and their writes waited for it.
            if not trace and line.startswith('{"event":') and not line.startswith(WANTED):
                continue
            msg = json.loads(line)
            if "event" in msg:
                if os.environ.get("LAN_BENCH_TRACE") and msg["event"] != "lan://progress":
                    print(self.home[-2:], line.strip()[:200], file=sys.stderr)
                if msg["event"] == "lan://peers":
                    with self.cv:
                        self.peers = {p["id"] for p in msg["payload"]["peers"]}
                        self.cv.notify_all()
                if self.on_event:
                    self.on_event(msg["event"], msg["payload"])
            elif "id" in msg:
                with self.cv:
                    self.answers[msg["id"]] = msg
                    self.cv.notify_all()

    def call(self, cmd, **args):
        with self.cv:
            self.next_id += 1
            n = self.next_id
        self.p.stdin.write(json.dumps({"id": n, "cmd": cmd, "args": args}) + "\n")
        self.p.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: n in self.answers, timeout=3600)
            return self.answers.pop(n)

    def wait_peer(self, fp):
        with self.cv:
            return self.cv.wait_for(lambda: fp in self.peers, timeout=30)


a, b = Node(1), Node(2)
fa = a.call("lan_start")["ok"]["fingerprint"]
fb = b.call("lan_start")["ok"]["fingerprint"]
print("nodes started", file=sys.stderr)
b.on_event = lambda name, payload: (name == "lan://incoming" and threading.Thread(
    target=b.call, args=("lan_respond",), kwargs={"sessionId": payload["sessionId"], "accept": True}).start())
if not a.wait_peer(fb):
    a.call("lan_refresh"); b.call("lan_refresh")
assert a.wait_peer(fb), "the nodes did not find each other"
print("peers found", file=sys.stderr)

# (1) one big file
big = os.path.join(work, "big.bin")
with open(big, "wb") as f:
    chunk = os.urandom(1 << 20)
    for _ in range(BIG >> 20):
        f.write(chunk)
t0 = time.monotonic()
r = a.call("lan_send", peerId=fb, files=[{"path": big, "name": "big.bin"}])
lan_s = time.monotonic() - t0
assert r.get("ok", "x") is None, r
got = os.path.getsize(os.path.join(b.home, "com.quillomer.desktop", "lan-inbox", "big.bin"))
assert got == BIG, got

key, cert, out = os.path.join(work, "k.pem"), os.path.join(work, "c.pem"), os.path.join(work, "tls-out.bin")
subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=bench"], check=True,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
with open(out, "wb") as sink:
    server = subprocess.Popen([rig, "exec", rig_id, "2", "--", "openssl", "s_server", "-accept", "4433", "-cert", cert,
                               "-key", key, "-quiet", "-naccept", "1"], stdout=sink, stderr=subprocess.DEVNULL,
                              stdin=subprocess.PIPE)  # s_server closes the connection at the end of its stdin
    time.sleep(0.5)
    t0 = time.monotonic()
    with open(big, "rb") as src:
        client = subprocess.Popen([rig, "exec", rig_id, "1", "--", "openssl", "s_client", "-connect",
                                   "192.168.77.2:4433", "-quiet", "-verify_quiet"], stdin=src, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        while os.path.getsize(out) < BIG and time.monotonic() - t0 < 120:
            time.sleep(0.002)
    tls_s = time.monotonic() - t0
    client.kill(); server.kill()
    moved = os.path.getsize(out)
lan_rate = BIG / lan_s / 1e6
if moved >= BIG:
    tls_rate = BIG / tls_s / 1e6
    print("big file: lan_send %.2f s (%.0f MB/s), openssl %.2f s (%.0f MB/s), ratio %.3f (goal >= 0.8)"
          % (lan_s, lan_rate, tls_s, tls_rate, lan_rate / tls_rate))
else:
    print("big file: lan_send %.2f s (%.0f MB/s); the openssl baseline moved only %d bytes, no ratio"
          % (lan_s, lan_rate, moved))

# (2) many small files
a.call("lan_refresh"); b.call("lan_refresh")
assert a.wait_peer(fb), "the nodes lost each other"
src_dir = os.path.join(work, "small")
os.makedirs(src_dir)
payload = os.urandom(4096)
paths = []
for i in range(SMALL):
    p = os.path.join(src_dir, "f%05d.bin" % i)
    with open(p, "wb") as f:
        f.write(payload)
    paths.append(p)
stamps = []
t0 = time.monotonic()
for i in range(0, SMALL, 10):
    files = [{"path": p, "name": os.path.basename(p)} for p in paths[i:i + 10]]
    r = a.call("lan_send", peerId=fb, files=files)
    if r.get("error") == "对方已经离开":  # the peer table expired it between announcements
        a.call("lan_refresh"); b.call("lan_refresh"); a.wait_peer(fb)
        r = a.call("lan_send", peerId=fb, files=files)
    assert r.get("ok", "x") is None, r
    stamps.append((i + 10, time.monotonic() - t0))
def rate(lo, hi):
    t_lo = dict(stamps).get(lo, 0.0) if lo else 0.0
    return (hi - lo) / (dict(stamps)[hi] - t_lo)
first, last = rate(0, 1000), rate(SMALL - 1000, SMALL)
print("small files: %d files in %.1f s; first thousand %.0f files/s, last thousand %.0f files/s, ratio %.3f (goal >= 0.9)"
      % (SMALL, stamps[-1][1], first, last, last / first))
# (2b) the floor for (2): a minimal client in host 1 sending the same files to the same receiver the
# way the protocol forces, ten files an offer and one TLS connection per request, nothing else.
minimal_client = r"""
import http.client, json, os, ssl, sys, time
src, n = sys.argv[1], int(sys.argv[2])
names = sorted(os.listdir(src))[:n]
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
info = {"alias": "floor", "version": "2.0", "deviceModel": "bench", "fingerprint": "floor", "port": 53317}
def post(target, body, content_type):
    c = http.client.HTTPSConnection("192.168.77.2", 53317, context=ctx, timeout=60)
    c.request("POST", target, body, {"Content-Type": content_type})
    r = c.getresponse(); answer = r.read(); c.close()
    if r.status != 200: raise SystemExit("%s: %d %s" % (target, r.status, answer[:200]))
    return answer
t0 = time.monotonic()
for i in range(0, len(names), 10):
    group = names[i:i + 10]
    files = {"m%05d" % (i + k): {"id": "m%05d" % (i + k), "fileName": "m" + name, "size": os.path.getsize(os.path.join(src, name)),
                                 "fileType": "application/octet-stream"} for k, name in enumerate(group)}
    answer = json.loads(post("/api/localsend/v2/prepare-upload", json.dumps({"info": info, "files": files}).encode(), "application/json"))
    for k, name in enumerate(group):
        fid = "m%05d" % (i + k)
        with open(os.path.join(src, name), "rb") as f:
            data = f.read()
        post("/api/localsend/v2/upload?sessionId=%s&fileId=%s&token=%s" % (answer["sessionId"], fid, answer["files"][fid]),
             data, "application/octet-stream")
print(json.dumps({"seconds": time.monotonic() - t0, "files": len(names)}), flush=True)
"""
res = subprocess.run([rig, "exec", rig_id, "1", "--", "python3", "-c", minimal_client, src_dir, str(SMALL)],
                     capture_output=True, text=True, timeout=3600)
if res.returncode == 0:
    floor = json.loads(res.stdout.strip().splitlines()[-1])
    floor_rate = floor["files"] / floor["seconds"]
    lan_rate_small = SMALL / stamps[-1][1]
    print("small files, floor: a minimal client (10 files an offer, one TLS connection per request) %.1f s, %.0f files/s; "
          "lan_send %.0f files/s, ratio %.3f (goal >= 0.8)" % (floor["seconds"], floor_rate, lan_rate_small, lan_rate_small / floor_rate))
else:
    print("small files, floor: the minimal client failed: %s" % (res.stdout + res.stderr).strip()[-300:])

# (3) an offer of 14,000 files from a bare client in host 1: from lan_respond(true) on the receiving
# node to the 200 answer at the client (one monotonic clock for both namespaces).
OFFER = int(os.environ.get("LAN_BENCH_OFFER", "14000"))
responded = {}
def respond(name, payload):
    if name == "lan://incoming":
        responded["t"] = time.monotonic()
        threading.Thread(target=b.call, args=("lan_respond",),
                         kwargs={"sessionId": payload["sessionId"], "accept": True}).start()
b.on_event = respond
offer_client = r"""
import http.client, json, ssl, sys, time
n = int(sys.argv[1])
files = {"k%05d" % i: {"id": "k%05d" % i, "fileName": "f%05d.txt" % i, "size": 1, "fileType": "text/plain"} for i in range(n)}
body = json.dumps({"info": {"alias": "bench", "version": "2.0", "deviceModel": "bench", "fingerprint": "bench",
                            "port": 53317}, "files": files}).encode()
ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
c = http.client.HTTPSConnection("192.168.77.2", 53317, context=ctx, timeout=120)
c.request("POST", "/api/localsend/v2/prepare-upload", body, {"Content-Type": "application/json"})
r = c.getresponse(); answer = r.read(); t = time.monotonic()
session = json.loads(answer)["sessionId"] if r.status == 200 else ""
print(json.dumps({"status": r.status, "t": t, "bytes": len(body)}), flush=True)
if session:
    c = http.client.HTTPSConnection("192.168.77.2", 53317, context=ctx, timeout=30)
    c.request("POST", "/api/localsend/v2/cancel?sessionId=" + session); c.getresponse().read()
"""
res = subprocess.run([rig, "exec", rig_id, "1", "--", "python3", "-c", offer_client, str(OFFER)],
                     capture_output=True, text=True, timeout=300)
got = json.loads(res.stdout.strip().splitlines()[0])
if got["status"] == 200 and "t" in responded:
    print("offer of %d files (%.1f MB): lan_respond(true) to the 200 answer %.3f s (goal <= 0.3 s)"
          % (OFFER, got["bytes"] / 1e6, got["t"] - responded["t"]))
else:
    print("offer of %d files: answer %s" % (OFFER, got["status"]))

a.p.stdin.close(); b.p.stdin.close()
a.p.wait(timeout=30); b.p.wait(timeout=30)
PY
