#!/usr/bin/python3
"""Fault-injecting loopback TCP proxy for tests and the soak bench.

Each --route NAME=HOST:PORT gets a listener on an ephemeral loopback port that
forwards every accepted connection to HOST:PORT. Once all listen, one line is
printed on stdout:

    READY control=<port> NAME=<port> ...

Faults are commanded over HTTP on the control port (JSON bodies and answers):

POST /fault   {"route": NAME, "kind": KIND, "scope": "open" | "next", ...}
    scope "open" (default): every connection of the route that is open now.
    scope "next": the next `count` (default 1) connections accepted, from
    their first byte (a fault while dialing).
    kinds:
      reset      both sockets closed with an RST at once
      blackhole  nothing is forwarded any more in either direction and
                 nothing is read; both sockets stay open
      cut        the next piece of data in either direction is forwarded
                 only in part (`after` bytes, default half of it, at least
                 one byte), then both sockets are closed: a cut in the
                 middle of a message
      drip       data in both directions goes one byte at a time, `gap_ms`
                 (default 2) apart, for `duration_ms` (default 2000; 0 means
                 for the life of the connection), then forwarding is normal
      garbage    `hex` (default ff00ff00 followed by 28 bytes of 0xfe) is
                 written towards the client (direction "down", default) or
                 the server ("up") between two forwarded pieces
    Answers {"hit": number of open connections the fault applied to}.
POST /clear   {"route": NAME}: drops faults armed for next connections.
GET  /state   {"routes": {NAME: {"port", "accepted", "open", "accepts",
               "closed_by_client", "dripping"}}}; "accepts" lists the
               monotonic clock (CLOCK_MONOTONIC, seconds) of every accept,
               "closed_by_client" counts connections whose client side ended
               first, with a FIN or a reset (a client that closes with bytes
               unread in its socket ends with a reset), "dripping" the open
               ones still in a slow patch.
"""
import argparse
import asyncio
import socket
import struct
import sys
import time

from aiohttp import web

DEFAULT_GARBAGE = bytes.fromhex("ff00ff00") + b"\xfe" * 28


def rst_close(writer):
    """Closes a stream's socket with an RST (SO_LINGER zero)."""
    sock = writer.get_extra_info("socket")
    try:
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    writer.transport.abort()


class Pipe:
    """One accepted client connection and its connection to the target."""

    def __init__(self, route, creader, cwriter):
        self.route = route
        self.creader, self.cwriter = creader, cwriter
        self.sreader = self.swriter = None
        self.mode = "pass"
        self.drip_gap = 0.002
        self.drip_until = 0.0  # monotonic; 0 with mode "drip": for ever
        self.cut_after = None  # bytes of the next piece to forward, None: half
        self.closed = False
        self.tasks = []

    # Faults on an open connection.

    def apply(self, fault):
        kind = fault["kind"]
        if kind == "reset":
            self.close(rst=True)
        elif kind == "blackhole":
            self.mode = "blackhole"
        elif kind == "cut":
            self.mode = "cut"
            self.cut_after = fault.get("after")
        elif kind == "drip":
            self.mode = "drip"
            self.drip_gap = fault.get("gap_ms", 2) / 1000
            d = fault.get("duration_ms", 2000)
            self.drip_until = time.monotonic() + d / 1000 if d else 0.0
        elif kind == "garbage":
            data = bytes.fromhex(fault["hex"]) if fault.get("hex") else DEFAULT_GARBAGE
            w = self.swriter if fault.get("direction") == "up" else self.cwriter
            if w is not None and not self.closed:
                w.write(data)

    def dripping(self):
        return self.mode == "drip" and (not self.drip_until or time.monotonic() <= self.drip_until)

    def close(self, rst=False):
        if self.closed:
            return
        self.closed = True
        self.route.open.discard(self)
        for w in (self.cwriter, self.swriter):
            if w is None:
                continue
            if rst:
                rst_close(w)
            else:
                w.close()
        for t in self.tasks:
            if t is not asyncio.current_task():
                t.cancel()

    async def run(self, fault):
        try:
            self.sreader, self.swriter = await asyncio.open_connection(self.route.host, self.route.port)
        except OSError:
            self.close(rst=True)
            return
        if fault is not None:
            self.apply(fault)
            if self.closed:
                return
        self.tasks = [
            asyncio.ensure_future(self.pump(self.creader, self.swriter, up=True)),
            asyncio.ensure_future(self.pump(self.sreader, self.cwriter, up=False)),
        ]
        await asyncio.gather(*self.tasks, return_exceptions=True)
        self.close()

    async def pump(self, reader, writer, up):
        # Whether the step under way touches the client's socket: reading
        # going up, writing coming down.
        at_client = up
        try:
            while not self.closed:
                if self.mode == "blackhole":
                    # Nothing is taken from the reader: the peers' buffers
                    # fill up as they would behind a silent path. Only a
                    # side that ends its connection is noticed.
                    if reader.exception() is not None or getattr(reader, "_eof", False):
                        if up:
                            self.route.closed_by_client += 1
                        self.close()
                        return
                    await asyncio.sleep(0.05)
                    continue
                at_client = up
                data = await reader.read(65536)
                if self.closed:
                    return
                at_client = not up
                if self.mode == "blackhole":
                    continue  # the fault came while this read waited: drop it
                if not data:
                    if up:
                        self.route.closed_by_client += 1
                    self.close()
                    return
                if self.mode == "cut":
                    n = self.cut_after if self.cut_after is not None else max(1, len(data) // 2)
                    writer.write(data[:min(n, len(data))])
                    try:
                        await writer.drain()
                    except ConnectionError:
                        pass
                    self.close()
                    return
                if self.mode == "drip":
                    await self.drip(writer, data)
                    continue
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            if at_client and not self.closed:
                self.route.closed_by_client += 1
            self.close(rst=True)

    async def drip(self, writer, data):
        for i in range(len(data)):
            if self.closed:
                return
            if self.mode != "drip" or (self.drip_until and time.monotonic() > self.drip_until):
                self.mode = "pass" if self.mode == "drip" else self.mode
                if self.mode == "pass":
                    writer.write(data[i:])
                    await writer.drain()
                return
            writer.write(data[i:i + 1])
            await writer.drain()
            await asyncio.sleep(self.drip_gap)


class Route:
    def __init__(self, name, host, port):
        self.name, self.host, self.port = name, host, port
        self.listen_port = 0
        self.open = set()
        self.accepted = 0
        self.accepts = []
        self.closed_by_client = 0
        self.armed = []  # faults for the next connections, in order

    async def start(self, bind):
        server = await asyncio.start_server(self.accept, bind, 0)
        self.listen_port = server.sockets[0].getsockname()[1]
        return server

    async def accept(self, reader, writer):
        self.accepted += 1
        self.accepts.append(time.monotonic())
        sock = writer.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pipe = Pipe(self, reader, writer)
        self.open.add(pipe)
        fault = self.armed.pop(0) if self.armed else None
        await pipe.run(fault)


class Control:
    def __init__(self, routes):
        self.routes = routes

    def route(self, body):
        name = body.get("route")
        if name not in self.routes:
            raise web.HTTPBadRequest(text="unknown route %r" % name)
        return self.routes[name]

    async def fault(self, request):
        body = await request.json()
        r = self.route(body)
        if body.get("kind") not in ("reset", "blackhole", "cut", "drip", "garbage"):
            raise web.HTTPBadRequest(text="unknown kind")
        if body.get("scope", "open") == "next":
            r.armed.extend([body] * int(body.get("count", 1)))
            return web.json_response({"hit": 0})
        hit = 0
        for p in list(r.open):
            if p.swriter is None:
                continue  # still dialing the target: not a connection yet
            p.apply(body)
            hit += 1
        return web.json_response({"hit": hit})

    async def clear(self, request):
        self.route(await request.json()).armed.clear()
        return web.json_response({})

    async def state(self, request):
        return web.json_response({"routes": {
            n: {"port": r.listen_port, "accepted": r.accepted, "open": len(r.open), "accepts": r.accepts,
                "closed_by_client": r.closed_by_client, "dripping": sum(p.dripping() for p in r.open)}
            for n, r in self.routes.items()}})


async def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--control-port", type=int, default=0)
    p.add_argument("--route", action="append", default=[], help="NAME=HOST:PORT")
    args = p.parse_args(argv)
    routes = {}
    for spec in args.route:
        name, _, target = spec.partition("=")
        host, _, port = target.rpartition(":")
        routes[name] = Route(name, host, int(port))
    servers = [await r.start(args.bind) for r in routes.values()]

    ctl = Control(routes)
    app = web.Application()
    app.router.add_post("/fault", ctl.fault)
    app.router.add_post("/clear", ctl.clear)
    app.router.add_get("/state", ctl.state)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, args.bind, args.control_port)
    await site.start()
    control_port = site._server.sockets[0].getsockname()[1]
    ports = " ".join("%s=%d" % (n, r.listen_port) for n, r in routes.items())
    print("READY control=%d %s" % (control_port, ports), flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        for s in servers:
            s.close()
        await runner.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
