#!/usr/bin/python3
"""Starts Debian's nginx as an HTTP/2 TLS front for a loopback upstream.

    front.py --upstream PORT

Makes a throw-away CA and a certificate for 127.0.0.1 and "localhost" in a
temporary folder, runs nginx in the foreground as the current user, prints
"READY port=<port> ca=<ca file> dir=<folder>" on stdout, and stops nginx and
removes the folder on SIGTERM or when stdin closes.
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(*args, cwd):
    subprocess.run(args, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs(d):
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
        "-subj", "/CN=Orvane Test CA", "-keyout", "ca.key", "-out", "ca.crt",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
        "-keyout", "server.key", "-out", "server.csr", cwd=d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
        "-CAcreateserial", "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt", cwd=d)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--upstream", type=int, required=True)
    ap.add_argument("--nginx", default="/usr/sbin/nginx")
    args = ap.parse_args()

    d = tempfile.mkdtemp(prefix="orvane-front-")
    proc = None

    def stop(*_):
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(d, ignore_errors=True)
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        make_certs(d)
        template = open(os.path.join(HERE, "nginx.conf.in")).read()
        for attempt in range(5):
            port = free_port()
            conf = template.replace("@PREFIX@", d).replace("@UPSTREAM@", str(args.upstream)).replace("@PORT@", str(port))
            with open(os.path.join(d, "nginx.conf"), "w") as f:
                f.write(conf)
            proc = subprocess.Popen([args.nginx, "-p", d, "-c", os.path.join(d, "nginx.conf"), "-e", os.path.join(d, "error.log")],
                                    stdin=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and proc.poll() is None and not listening(port):
                time.sleep(0.05)
            if proc.poll() is None and listening(port):
                break
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc = None
        if proc is None:
            sys.stderr.write(open(os.path.join(d, "error.log")).read())
            raise SystemExit("nginx did not start")
        print(f"READY port={port} ca={d}/ca.crt dir={d}", flush=True)
        # Stop when the parent goes away (stdin closes) or nginx dies.
        while proc.poll() is None:
            if not sys.stdin.read(1):
                break
    finally:
        stop()


if __name__ == "__main__":
    main()
