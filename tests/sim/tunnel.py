"""The simulator's tunnel side: plays the platform at /agent/ws.

The agent connects with "Authorization: Bearer <token>" (the token is
--token, or "token" in the tunnel config). Every connection is numbered from
1; the newest open one is the "current" connection.

Control routes (platform port, JSON bodies, JSON answers):

POST /_sim/tunnel/config   merge settings; answers the whole config.
    token              accepted agent token (default: --token)
    refuse_status      answer every handshake with this HTTP status (0: off)
    refuse_reason      the reason phrase of that answer (default: the usual one)
    handshake_delay_ms wait this long before answering the handshake
    welcome            true (default): send {"t":"welcome"} after "hello";
                       false: withhold it
    welcome_delay_ms   wait this long after "hello" before welcoming
    first_frames       list of frames (objects, or {"raw": text}) sent after
                       "hello" and before the welcome (e.g. a "req" first)
    close_on_hello     {"code": N, "reason": text}: close right after "hello"
    ping_after_welcome text: send a ping with this payload after the welcome
POST /_sim/tunnel/reset    clear the records and the config.
POST /_sim/tunnel/push     send to the current connection (409 when none):
                           {"frame": {...}} as JSON text, {"raw": text} as a
                           text message, {"binary": text} as a binary message.
POST /_sim/tunnel/request  {"frame": {...req...}, "timeout_ms": N}: push a
                           "req" and wait for its final frame ("end" or "err");
                           answers {"frames": [...]} with every frame of that
                           id in order (504 with the frames so far on time-out).
POST /_sim/tunnel/ping     {"data": text}: ping the current connection.
POST /_sim/tunnel/close    {"code": N, "reason": text} close handshake, or
                           {"abort": true}: drop the TCP connection.
GET  /_sim/tunnel/received?t=KIND&id=ID&conn=N
                           {"frames": [{"conn", "seq", "raw", "frame"}]}:
                           frames received, filters optional.
GET  /_sim/tunnel/state    {"connections", "open", "current", "handshakes",
                           "pings", "pongs", "closes", "relayed", "config"}:
    handshakes  [{"conn", "status", "headers"}] (status 101 when upgraded;
                the Authorization header is not recorded)
    pings       agent pings seen [{"conn", "data"}]
    pongs       agent pongs seen [{"conn", "data"}]
    closes      [{"conn", "code", "by"}] ("by": "sim" or "agent")
    relayed     one record per pushed "req": {"conn", "id", "method", "path",
                "pushed_at", "status", "bytes", "code", "done", "done_at"}

Data of pings and pongs is reported as text decoded from UTF-8 (with
replacement). Timestamps are Unix seconds (float).
"""
import asyncio
import base64
import json
import time

from aiohttp import WSMsgType, web

DEFAULT_CONFIG = {
    "token": None,
    "refuse_status": 0,
    "refuse_reason": None,
    "handshake_delay_ms": 0,
    "welcome": True,
    "welcome_delay_ms": 0,
    "first_frames": [],
    "close_on_hello": None,
    "ping_after_welcome": None,
}


class Tunnel:
    def __init__(self, st):
        self.st = st
        self.config = dict(DEFAULT_CONFIG)
        self.conns = {}  # number -> WebSocketResponse (open ones)
        self.count = 0
        self.current = 0
        self.seq = 0
        self.handshakes = []
        self.pings = []
        self.pongs = []
        self.closes = []
        self.pending = {}  # (conn, id) -> relayed record still waiting
        self.closing = {}  # conn -> Event set once a close from a control route is done
        self.changed = asyncio.Condition()

    def reset(self):
        self.config = dict(DEFAULT_CONFIG)
        self.st.received.clear()
        self.st.relayed.clear()
        self.handshakes.clear()
        self.pings.clear()
        self.pongs.clear()
        self.closes.clear()
        self.pending.clear()

    def token(self):
        return self.config.get("token") or self.st.args.token

    async def notify(self):
        async with self.changed:
            self.changed.notify_all()

    async def send_frame(self, ws, item):
        if isinstance(item, dict) and "raw" in item and len(item) == 1:
            await ws.send_str(item["raw"])
            return
        if isinstance(item, dict) and item.get("t") == "req":
            self.track_req(self.conn_of(ws), item)
        await ws.send_str(json.dumps(item, ensure_ascii=False))

    def conn_of(self, ws):
        for n, w in self.conns.items():
            if w is ws:
                return n
        return 0

    def track_req(self, conn, frame):
        rec = {
            "conn": conn,
            "id": frame.get("id", ""),
            "method": frame.get("method", "") or "GET",
            "path": frame.get("path", ""),
            "pushed_at": time.time(),
            "status": 0,
            "bytes": 0,
            "code": "",
            "done": False,
            "done_at": 0,
        }
        self.st.relayed.append(rec)
        self.pending[(conn, rec["id"])] = rec

    def record(self, conn, raw):
        self.seq += 1
        try:
            frame = json.loads(raw)
        except ValueError:
            frame = None
        self.st.received.append({"conn": conn, "seq": self.seq, "raw": raw, "frame": frame})
        if not isinstance(frame, dict):
            return
        rec = self.pending.get((conn, frame.get("id", "")))
        if rec is None:
            return
        t = frame.get("t")
        if t == "head":
            rec["status"] = frame.get("status", 0)
        elif t == "chunk":
            try:
                rec["bytes"] += len(base64.b64decode(frame.get("data_b64", "")))
            except ValueError:
                pass
        elif t in ("end", "err"):
            rec["code"] = frame.get("code", "") if t == "err" else ""
            rec["done"] = True
            rec["done_at"] = time.time()
            del self.pending[(conn, rec["id"])]

    async def handle_ws(self, request):
        cfg = self.config
        if cfg.get("handshake_delay_ms"):
            await asyncio.sleep(cfg["handshake_delay_ms"] / 1000)
        self.count += 1
        conn = self.count
        headers = {k: v for k, v in request.headers.items() if k.lower() != "authorization"}
        auth_ok = request.headers.get("Authorization") == "Bearer " + self.token()
        refuse = cfg.get("refuse_status") or (0 if auth_ok else 401)
        if refuse:
            self.handshakes.append({"conn": conn, "status": refuse, "headers": headers})
            await self.notify()
            return web.json_response({"error": {"message": "handshake refused"}}, status=refuse,
                                     reason=cfg.get("refuse_reason") or None)

        ws = web.WebSocketResponse(autoping=False, heartbeat=None, max_msg_size=0)
        await ws.prepare(request)
        self.handshakes.append({"conn": conn, "status": 101, "headers": headers})
        self.conns[conn] = ws
        self.current = conn
        await self.notify()
        welcomed = False
        try:
            while True:
                msg = await ws.receive()
                if msg.type in (WSMsgType.TEXT, WSMsgType.BINARY):
                    raw = msg.data if msg.type == WSMsgType.TEXT else msg.data.decode("utf-8", "replace")
                    self.record(conn, raw)
                    await self.notify()
                    if not welcomed:
                        welcomed = True
                        await self.greet(ws, conn)
                elif msg.type == WSMsgType.PING:
                    self.pings.append({"conn": conn, "data": msg.data.decode("utf-8", "replace")})
                    await ws.pong(msg.data)
                    await self.notify()
                elif msg.type == WSMsgType.PONG:
                    self.pongs.append({"conn": conn, "data": msg.data.decode("utf-8", "replace")})
                    await self.notify()
                elif msg.type == WSMsgType.CLOSE:
                    self.closes.append({"conn": conn, "code": msg.data, "by": "agent"})
                    break
                elif msg.type == WSMsgType.CLOSING:
                    # A control route is closing this connection: returning now
                    # would let aiohttp close it first with code 1000.
                    if conn in self.closing:
                        await self.closing[conn].wait()
                    break
                else:
                    break
        except (ConnectionError, asyncio.CancelledError):
            pass
        finally:
            self.conns.pop(conn, None)
            if self.current == conn:
                self.current = max(self.conns) if self.conns else 0
            await self.notify()
        return ws

    async def greet(self, ws, conn):
        cfg = self.config
        if cfg.get("close_on_hello"):
            c = cfg["close_on_hello"]
            self.closes.append({"conn": conn, "code": c.get("code", 1000), "by": "sim"})
            await ws.close(code=c.get("code", 1000), message=c.get("reason", "").encode())
            return
        for item in cfg.get("first_frames") or []:
            await self.send_frame(ws, item)
        if not cfg.get("welcome", True):
            return
        if cfg.get("welcome_delay_ms"):
            await asyncio.sleep(cfg["welcome_delay_ms"] / 1000)
        if ws.closed:
            return
        await ws.send_str('{"t":"welcome"}')
        if cfg.get("ping_after_welcome") is not None:
            await ws.ping(cfg["ping_after_welcome"].encode())

    def current_ws(self):
        return self.conns.get(self.current)

    # Control routes.

    async def r_config(self, request):
        body = await request.json()
        self.config.update(body)
        return web.json_response(self.config)

    async def r_reset(self, request):
        self.reset()
        return web.json_response({})

    async def r_push(self, request):
        body = await request.json()
        ws = self.current_ws()
        if ws is None:
            return web.json_response({"error": "no connection"}, status=409)
        if "binary" in body:
            await ws.send_bytes(body["binary"].encode())
        elif "raw" in body:
            await ws.send_str(body["raw"])
        else:
            await self.send_frame(ws, body["frame"])
        return web.json_response({"conn": self.current})

    async def r_request(self, request):
        body = await request.json()
        frame = body["frame"]
        timeout = body.get("timeout_ms", 30000) / 1000
        ws = self.current_ws()
        if ws is None:
            return web.json_response({"error": "no connection"}, status=409)
        conn = self.current
        start = self.seq
        await self.send_frame(ws, frame)
        rid = frame.get("id", "")

        def mine():
            return [r for r in self.st.received
                    if r["conn"] == conn and r["seq"] > start and isinstance(r["frame"], dict)
                    and r["frame"].get("id", "") == rid]

        def finished():
            return any(r["frame"].get("t") in ("end", "err") for r in mine())

        try:
            async with self.changed:
                await asyncio.wait_for(self.changed.wait_for(finished), timeout)
        except asyncio.TimeoutError:
            return web.json_response({"frames": mine()}, status=504)
        return web.json_response({"frames": mine()})

    async def r_ping(self, request):
        body = await request.json()
        ws = self.current_ws()
        if ws is None:
            return web.json_response({"error": "no connection"}, status=409)
        await ws.ping(body.get("data", "").encode())
        return web.json_response({"conn": self.current})

    async def r_close(self, request):
        body = await request.json()
        ws = self.current_ws()
        if ws is None:
            return web.json_response({"error": "no connection"}, status=409)
        conn = self.current
        if body.get("abort"):
            ws._req.transport.abort()
            self.closes.append({"conn": conn, "code": 1006, "by": "sim"})
        else:
            code = body.get("code", 1000)
            self.closes.append({"conn": conn, "code": code, "by": "sim"})
            self.closing[conn] = asyncio.Event()
            try:
                await ws.close(code=code, message=body.get("reason", "").encode())
            finally:
                self.closing[conn].set()
        return web.json_response({"conn": conn})

    async def r_received(self, request):
        q = request.query
        out = []
        for r in self.st.received:
            f = r["frame"] if isinstance(r["frame"], dict) else {}
            if "t" in q and f.get("t") != q["t"]:
                continue
            if "id" in q and f.get("id", "") != q["id"]:
                continue
            if "conn" in q and str(r["conn"]) != q["conn"]:
                continue
            out.append(r)
        return web.json_response({"frames": out})

    async def r_state(self, request):
        return web.json_response({
            "connections": self.count,
            "open": bool(self.conns),
            "current": self.current,
            "handshakes": self.handshakes,
            "pings": self.pings,
            "pongs": self.pongs,
            "closes": self.closes,
            "relayed": self.st.relayed,
            "config": self.config,
        })


def setup(app, st):
    t = Tunnel(st)
    st.tunnel = t
    app.router.add_get("/agent/ws", t.handle_ws)
    app.router.add_get("/{prefix:.+}/agent/ws", t.handle_ws)
    app.router.add_post("/_sim/tunnel/config", t.r_config)
    app.router.add_post("/_sim/tunnel/reset", t.r_reset)
    app.router.add_post("/_sim/tunnel/push", t.r_push)
    app.router.add_post("/_sim/tunnel/request", t.r_request)
    app.router.add_post("/_sim/tunnel/ping", t.r_ping)
    app.router.add_post("/_sim/tunnel/close", t.r_close)
    app.router.add_get("/_sim/tunnel/received", t.r_received)
    app.router.add_get("/_sim/tunnel/state", t.r_state)
