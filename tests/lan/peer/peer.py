#!/usr/bin/env python3
"""A LocalSend v2 device for tests, in the Python standard library.

It follows the public LocalSend v2 protocol: multicast discovery on 224.0.0.167:53317, and an
HTTPS API under /api/localsend/v2/ (info, register, prepare-upload, upload, cancel). Its
certificate is its own (made with the openssl tool at start); its fingerprint is the SHA-256 of
that certificate's DER bytes.

It is driven by JSON lines: commands on stdin, events on stdout (one object per line, "event"
naming it). The first line it prints is {"event": "ready", ...}.

Commands ("cmd"):
  announce                      send one multicast announcement (announce: true)
  datagram {text, ip?}          send raw text as one datagram (to the group, or to ip:53317)
  script {...}                  how the server side answers from now on (keys below)
  info {ip, port, fingerprint?} GET info; pinned when a fingerprint is given
  register {ip, port, fingerprint?}
  send {ip, port, fingerprint?, files: [{id?, name, text}], pin?, chunk?}
                                prepare-upload, then every accepted file as one upload
  cancel {ip, port, fingerprint?, sessionId}
  quit

Script keys (server side): register: "answer" | "forbid" (403); prepare: "accept" | "decline" | "busy" | "pin" (401 until the right
"pin") | "subset" (accept only "subset": [fileId or fileName]) | "status" (answer "status" as it is); pin;
holdMs (wait that long before answering prepare-upload); failUpload: [fileName] (answer 500); answerBody: "long" (a
100 KiB body) | "endless" (a body without a length that goes on until the client closes) on prepare-upload's refusals
and on upload answers, which carry none otherwise; arrayForm (answer info and register as
a JSON array); slowReadMs (pause per piece read of an upload); dropAfter (close the connection
after that many body bytes of an upload); otherCert (serve a certificate other than the one
announced); answerAnnouncements: "register" | "multicast" | "none".
"""

import argparse
import hashlib
import http.client
import json
import os
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import uuid

GROUP = "224.0.0.167"
PORT = 53317
API = "/api/localsend/v2/"

out_lock = threading.Lock()


def emit(event, **fields):
    fields = {"event": event, **fields}
    with out_lock:
        sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
        sys.stdout.flush()


def make_cert(folder, name):
    cert = os.path.join(folder, name + ".pem")
    key = os.path.join(folder, name + ".key")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", cert, "-days", "3650", "-subj", "/CN=" + name],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(cert) as f:
        der = ssl.PEM_cert_to_DER_cert(f.read())
    return cert, key, hashlib.sha256(der).hexdigest()


class Peer:
    def __init__(self, args):
        self.alias = args.alias
        self.port = args.port
        self.bind_ip = args.ip
        self.source = args.source
        self.model = args.model
        self.folder = tempfile.mkdtemp(prefix="lan-peer-")
        self.cert, self.key, self.fingerprint = make_cert(self.folder, "peer")
        self.other_cert, self.other_key, self.other_fingerprint = make_cert(self.folder, "other")
        self.script = {"prepare": "accept", "answerAnnouncements": "register"}
        self.sessions = {}  # sessionId -> {fileId: token}
        self.names = {}  # fileId -> offered name
        self.lock = threading.Lock()

    # -- device info -------------------------------------------------------------------------

    def info(self, announce=None):
        d = {"alias": self.alias, "version": "2.0", "deviceModel": self.model, "deviceType": "headless",
             "fingerprint": self.fingerprint, "port": self.port, "protocol": "https", "download": False}
        if announce is not None:
            d["announce"] = announce
        return d

    def info_body(self):
        d = self.info()
        if self.script.get("arrayForm"):
            return [d["alias"], d["version"], d["deviceModel"], d["deviceType"], d["fingerprint"], d["port"],
                    d["protocol"], d["download"]]
        return d

    # -- multicast ---------------------------------------------------------------------------

    def open_multicast(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("0.0.0.0", PORT))
        mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton(self.bind_ip))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        self.mcast = s
        threading.Thread(target=self.listen_multicast, daemon=True).start()

    def send_datagram(self, info):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(self.bind_ip))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
        s.bind((self.bind_ip, 0))
        s.sendto(json.dumps(info).encode(), (GROUP, PORT))
        s.close()

    def listen_multicast(self):
        while True:
            data, (ip, port) = self.mcast.recvfrom(65536)
            try:
                info = json.loads(data)
            except ValueError:
                emit("datagram", ip=ip, text=data.decode("utf-8", "replace"))
                continue
            if not isinstance(info, dict) or info.get("fingerprint") == self.fingerprint:
                continue
            emit("multicast", ip=ip, port=port, info=info)
            if info.get("announce") or info.get("announcement"):
                how = self.script.get("answerAnnouncements", "register")
                if how == "register":
                    r = self.request("POST", ip, info.get("port") or PORT, "register", body=self.info(),
                                     fingerprint=info.get("fingerprint"))
                    emit("answered", ip=ip, how="register", result=r)
                    if r.get("status") != 200:
                        self.send_datagram(self.info(announce=False))
                elif how == "multicast":
                    self.send_datagram(self.info(announce=False))
                    emit("answered", ip=ip, how="multicast")

    # -- HTTPS client ------------------------------------------------------------------------

    def connect(self, ip, port, fingerprint, timeout=10):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        source = (self.source, 0) if self.source else None
        conn = http.client.HTTPSConnection(ip, port, context=ctx, timeout=timeout, source_address=source)
        conn.connect()
        if fingerprint:
            der = conn.sock.getpeercert(binary_form=True)
            if hashlib.sha256(der).hexdigest() != fingerprint:
                conn.close()
                raise ConnectionError("fingerprint mismatch")
        return conn

    def request(self, method, ip, port, path, body=None, query=None, fingerprint=None, raw=None):
        url = API + path + ("?" + urllib.parse.urlencode(query) if query else "")
        try:
            conn = self.connect(ip, port, fingerprint)
            headers = {}
            data = raw
            if body is not None:
                data = json.dumps(body).encode()
                headers["Content-Type"] = "application/json"
            if isinstance(data, list):  # pieces: sent with chunked framing, one chunk each
                conn.request(method, url, body=iter(data), headers=headers, encode_chunked=True)
            else:
                conn.request(method, url, body=data, headers=headers)
            r = conn.getresponse()
            text = r.read().decode("utf-8", "replace")
            conn.close()
            try:
                parsed = json.loads(text) if text else None
            except ValueError:
                parsed = None
            return {"status": r.status, "body": parsed, "text": text}
        except Exception as e:  # reported, never raised: the test reads the event
            return {"error": str(e)}

    def send(self, cmd):
        ip, port, fp = cmd["ip"], cmd.get("port", PORT), cmd.get("fingerprint")
        files = {}
        contents = {}
        for i, f in enumerate(cmd["files"]):
            fid = f.get("id") or "f%d" % i
            data = f.get("text", "").encode()
            contents[fid] = data
            files[fid] = {"id": fid, "fileName": f["name"], "size": f.get("size", len(data)),
                          "fileType": f.get("type", "text/plain")}
        query = {"pin": cmd["pin"]} if cmd.get("pin") else None
        prep = self.request("POST", ip, port, "prepare-upload", body={"info": self.info(), "files": files},
                            query=query, fingerprint=fp)
        emit("prepared", result=prep)
        if prep.get("status") != 200 or not isinstance(prep.get("body"), dict):
            return
        session = prep["body"].get("sessionId")
        for fid, token in (prep["body"].get("files") or {}).items():
            data = contents.get(fid, b"")
            if cmd.get("chunk"):
                n = cmd["chunk"]
                data = [data[i:i + n] for i in range(0, len(data), n)]
            r = self.request("POST", ip, port, "upload", raw=data,
                             query={"sessionId": session, "fileId": fid, "token": token}, fingerprint=fp)
            emit("uploaded", fileId=fid, result=r)
        emit("sent", sessionId=session)

    # -- HTTPS server ------------------------------------------------------------------------

    def serve(self):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("0.0.0.0", self.port))
        ls.listen(16)
        self.listener = ls
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            sock, (ip, _) = self.listener.accept()
            threading.Thread(target=self.connection, args=(sock, ip), daemon=True).start()

    def tls_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        if self.script.get("otherCert"):
            ctx.load_cert_chain(self.other_cert, self.other_key)
        else:
            ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def connection(self, raw, ip):
        try:
            sock = self.tls_context().wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError):
            raw.close()
            return
        reader = sock.makefile("rb")
        try:
            while self.one_request(sock, reader, ip):
                pass
        except (OSError, ValueError):
            pass
        finally:
            try:
                sock.close()
            except OSError:
                pass

    def respond(self, sock, status, body=None, close=False, padded=False):
        extra = self.script.get("answerBody") if padded else None
        if extra == "endless":
            sock.sendall(b"HTTP/1.1 %d X\r\nContent-Type: text/plain\r\n\r\n" % status + b"x" * 4096)
            # Nothing more comes and the connection stays open: the body ends only when the client goes.
            while sock.recv(4096):
                pass
            return False
        if extra == "long":
            data = b"x" * (100 * 1024)
            sock.sendall(b"HTTP/1.1 %d X\r\nContent-Length: %d\r\n\r\n" % (status, len(data)) + data)
            return not close
        data = b"" if body is None else json.dumps(body).encode()
        head = "HTTP/1.1 %d X\r\nContent-Length: %d\r\n" % (status, len(data))
        if body is not None:
            head += "Content-Type: application/json\r\n"
        if close:
            head += "Connection: close\r\n"
        sock.sendall(head.encode() + b"\r\n" + data)
        return not close

    def read_body(self, reader, headers, on_piece=None):
        """The whole body; pieces are the chunk sizes of a chunked body (or one read size)."""
        pieces = []
        body = bytearray()
        slow = self.script.get("slowReadMs", 0) / 1000.0
        drop = self.script.get("dropAfter")
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                line = reader.readline(1024)
                if not line:
                    raise ValueError("end of stream inside a chunked body")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while reader.readline(1024) not in (b"\r\n", b""):
                        pass
                    break
                piece = reader.read(size)
                reader.readline(1024)
                pieces.append(size)
                body += piece
                if on_piece:
                    on_piece(len(body))
                if drop is not None and len(body) >= drop:
                    raise ValueError("dropped")
                if slow:
                    time.sleep(slow)
        else:
            left = int(headers.get("content-length", "0"))
            while left > 0:
                piece = reader.read1(min(left, 65536)) if hasattr(reader, "read1") else reader.read(min(left, 65536))
                if not piece:
                    raise ValueError("end of stream inside a body")
                left -= len(piece)
                pieces.append(len(piece))
                body += piece
                if drop is not None and len(body) >= drop:
                    raise ValueError("dropped")
                if slow:
                    time.sleep(slow)
        return bytes(body), pieces

    def one_request(self, sock, reader, ip):
        line = reader.readline(8192)
        if not line:
            return False
        method, target, _ = line.decode("latin-1").split(" ", 2)
        headers = {}
        while True:
            h = reader.readline(8192)
            if h in (b"\r\n", b"\n", b""):
                break
            k, _, v = h.decode("latin-1").partition(":")
            headers[k.strip().lower()] = v.strip()
        url = urllib.parse.urlsplit(target)
        query = dict(urllib.parse.parse_qsl(url.query))
        route = url.path[len(API):] if url.path.startswith(API) else None
        close = headers.get("connection", "").lower() == "close"

        if route == "upload" and method == "POST":
            return self.upload(sock, reader, headers, query, ip, close)
        body, _ = self.read_body(reader, headers)
        if route == "info" and method == "GET":
            emit("info-request", ip=ip, query=query)
            return self.respond(sock, 200, self.info_body(), close)
        if route == "register" and method == "POST":
            try:
                info = json.loads(body)
            except ValueError:
                return self.respond(sock, 400, None, close)
            emit("register", ip=ip, info=info)
            if self.script.get("register") == "forbid":
                return self.respond(sock, 403, None, close)
            return self.respond(sock, 200, self.info_body(), close)
        if route == "prepare-upload" and method == "POST":
            return self.prepare(sock, body, query, ip, close)
        if route == "cancel" and method == "POST":
            emit("cancel", ip=ip, sessionId=query.get("sessionId"))
            with self.lock:
                self.sessions.pop(query.get("sessionId"), None)
            return self.respond(sock, 200, None, close)
        return self.respond(sock, 404, None, close)

    def prepare(self, sock, body, query, ip, close):
        try:
            req = json.loads(body)
        except ValueError:
            return self.respond(sock, 400, None, close)
        emit("prepare-upload", ip=ip, query=query, request=req, raw=body.decode("utf-8", "replace"))
        if self.script.get("holdMs"):
            time.sleep(self.script["holdMs"] / 1000.0)
        how = self.script.get("prepare", "accept")
        if how == "status":
            return self.respond(sock, self.script.get("status", 500), None, close, padded=True)
        if how == "decline":
            return self.respond(sock, 403, None, close, padded=True)
        if how == "busy":
            return self.respond(sock, 409, None, close, padded=True)
        if how == "pin" and query.get("pin") != self.script.get("pin"):
            return self.respond(sock, 401, None, close, padded=True)
        files = list((req.get("files") or {}).keys())
        if how == "subset":
            keep = self.script.get("subset", [])
            files = [f for f in files if f in keep or (req["files"][f] or {}).get("fileName") in keep]
        if not files:
            return self.respond(sock, 204, None, close)
        session = str(uuid.uuid4())
        tokens = {f: uuid.uuid4().hex for f in files}
        with self.lock:
            self.sessions[session] = tokens
            for f in files:
                self.names[f] = (req["files"][f] or {}).get("fileName")
        return self.respond(sock, 200, {"sessionId": session, "files": tokens}, close)

    def upload(self, sock, reader, headers, query, ip, close):
        session, fid, token = query.get("sessionId"), query.get("fileId"), query.get("token")
        with self.lock:
            ok = self.sessions.get(session, {}).get(fid) == token and token is not None
        if not ok:
            self.read_body(reader, headers)
            return self.respond(sock, 403, None, close)
        try:
            body, pieces = self.read_body(reader, headers)
        except ValueError as e:
            emit("upload-cut", fileId=fid, reason=str(e))
            raise
        if self.names.get(fid) in self.script.get("failUpload", []):
            return self.respond(sock, 500, None, close, padded=True)
        emit("upload", ip=ip, sessionId=session, fileId=fid, size=len(body), pieces=pieces,
             sha256=hashlib.sha256(body).hexdigest(), chunked="chunked" in headers.get("transfer-encoding", ""),
             text=body.decode("utf-8", "replace") if len(body) <= 4096 else None)
        return self.respond(sock, 200, None, close, padded=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--alias", default="Python peer")
    ap.add_argument("--model", default="LocalSend test peer")
    ap.add_argument("--ip", required=True, help="this device's IPv4 address (multicast interface)")
    ap.add_argument("--port", type=int, default=PORT)
    ap.add_argument("--no-multicast", action="store_true")
    ap.add_argument("--source", help="source address of this peer's requests")
    args = ap.parse_args()
    peer = Peer(args)
    peer.serve()
    if not args.no_multicast:
        peer.open_multicast()
    emit("ready", fingerprint=peer.fingerprint, otherFingerprint=peer.other_fingerprint, port=peer.port,
         info=peer.info())
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        cmd = json.loads(line)
        name = cmd.get("cmd")
        if name == "quit":
            break
        if name == "announce":
            peer.send_datagram(peer.info(announce=True))
            emit("announced")
        elif name == "datagram":
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
            s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(args.ip))
            s.bind((args.ip, 0))
            s.sendto(cmd["text"].encode(), (cmd.get("ip", GROUP), PORT))
            s.close()
            emit("sent-datagram")
        elif name == "script":
            peer.script.update({k: v for k, v in cmd.items() if k != "cmd"})
            emit("scripted")
        elif name in ("info", "register"):
            method = "GET" if name == "info" else "POST"
            body = peer.info() if name == "register" else None
            r = peer.request(method, cmd["ip"], cmd.get("port", PORT), name, body=body,
                             query={"fingerprint": peer.fingerprint} if name == "info" else None,
                             fingerprint=cmd.get("fingerprint"))
            emit(name + "-result", **r)
        elif name == "send":
            threading.Thread(target=peer.send, args=(cmd,), daemon=True).start()
        elif name == "cancel":
            r = peer.request("POST", cmd["ip"], cmd.get("port", PORT), "cancel",
                             query={"sessionId": cmd["sessionId"]}, fingerprint=cmd.get("fingerprint"))
            emit("cancel-result", **r)
        else:
            emit("error", message="unknown command %r" % name)


if __name__ == "__main__":
    main()
