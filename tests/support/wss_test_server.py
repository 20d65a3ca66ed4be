#!/usr/bin/python3
"""A wss:// test server on 127.0.0.2 for the Windows WebSocket tests under wine.

The Windows build has no OpenSSL, so its TLS client is tested against this
Linux-side server (ctest starts it as a fixture):

  wss_test_server.py start DIR   makes a test CA and certificates in DIR, starts
                                 the server in the background and returns once
                                 DIR/server.json names its ports
  wss_test_server.py stop DIR    ends it

Two listeners: "trusted" presents a certificate for IP 127.0.0.2 issued by
DIR/ca.pem; "rogue" one for the same address from an authority nobody trusts.

On every connection the server first sends a text message with the request
({"target": ..., "headers": {lower-case name: value}}), then echoes each
message in its own type, except the text commands "big:N" (answers with a
binary message of N bytes) and "close" (closes with code 4001 "bye").
"""

import asyncio
import json
import os
import signal
import ssl
import subprocess
import sys
import time

from aiohttp import WSMsgType, web

HOST = "127.0.0.2"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_authority(d, name):
    key, cert = os.path.join(d, name + "-key.pem"), os.path.join(d, name + ".pem")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days", "2",
            "-subj", "/CN=Pelorin test " + name, "-keyout", key, "-out", cert,
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    return key, cert


def make_server_cert(d, name, ca_key, ca_cert):
    key, csr, cert = (os.path.join(d, name + s) for s in ("-key.pem", ".csr", ".pem"))
    ext = os.path.join(d, name + ".ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n" % HOST)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-sha256", "-subj", "/CN=" + HOST,
            "-keyout", key, "-out", csr)
    openssl("x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
            "-days", "2", "-sha256", "-extfile", ext, "-out", cert)
    return key, cert


async def handle(request):
    ws = web.WebSocketResponse(max_msg_size=64 << 20)
    await ws.prepare(request)
    tls = request.transport.get_extra_info("ssl_object")
    print("connection", tls.version(), tls.cipher()[0], request.path_qs, flush=True)
    await ws.send_str(json.dumps({
        "target": request.path_qs,
        "headers": {k.lower(): v for k, v in request.headers.items()},
    }))
    async for msg in ws:
        if msg.type == WSMsgType.TEXT:
            if msg.data == "close":
                await ws.close(code=4001, message=b"bye")
                break
            if msg.data.startswith("big:"):
                await ws.send_bytes(b"x" * int(msg.data[4:]))
                continue
            await ws.send_str(msg.data)
        elif msg.type == WSMsgType.BINARY:
            await ws.send_bytes(msg.data)
    return ws


async def serve(d):
    app = web.Application()
    app.router.add_get("/{tail:.*}", handle)
    runner = web.AppRunner(app)
    await runner.setup()
    ports = {}
    for name in ("trusted", "rogue"):
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(os.path.join(d, name + ".pem"), os.path.join(d, name + "-key.pem"))
        site = web.TCPSite(runner, HOST, 0, ssl_context=ctx)
        await site.start()
        ports[name] = site._server.sockets[0].getsockname()[1]
    info = {"trusted_port": ports["trusted"], "rogue_port": ports["rogue"],
            "ca_file": os.path.join(d, "ca.pem")}
    tmp = os.path.join(d, "server.json.tmp")
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.rename(tmp, os.path.join(d, "server.json"))
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    await stop.wait()
    await runner.cleanup()


def start(d):
    os.makedirs(d, exist_ok=True)
    stop(d)
    for f in ("server.json", "server.pid"):
        if os.path.exists(os.path.join(d, f)):
            os.remove(os.path.join(d, f))
    ca_key, ca_cert = make_authority(d, "ca")
    rogue_key, rogue_cert = make_authority(d, "rogue-ca")
    make_server_cert(d, "trusted", ca_key, ca_cert)
    make_server_cert(d, "rogue", rogue_key, rogue_cert)
    log = open(os.path.join(d, "server.log"), "w")
    p = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", d],
                         stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                         start_new_session=True)
    with open(os.path.join(d, "server.pid"), "w") as f:
        f.write(str(p.pid))
    deadline = time.monotonic() + 30
    while not os.path.exists(os.path.join(d, "server.json")):
        if p.poll() is not None or time.monotonic() > deadline:
            sys.exit("wss test server did not start; see " + os.path.join(d, "server.log"))
        time.sleep(0.05)


def stop(d):
    pid_file = os.path.join(d, "server.pid")
    if not os.path.exists(pid_file):
        return
    with open(pid_file) as f:
        pid = int(f.read())
    os.remove(pid_file)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass


if __name__ == "__main__":
    cmd, d = sys.argv[1], os.path.abspath(sys.argv[2])
    if cmd == "start":
        start(d)
    elif cmd == "stop":
        stop(d)
    elif cmd == "serve":
        asyncio.run(serve(d))
    else:
        sys.exit("usage: wss_test_server.py start|stop DIR")
