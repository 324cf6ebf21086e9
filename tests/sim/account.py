"""The simulator's account side: the platform's HTTPS account interface.

Demo account (the demo and the page tests sign in with it):
"""
DEMO_USER = "demo"
DEMO_PASSWORD = "demo-pass"
"""
Routes (platform port):

POST /api/auth/login       {"username", "password"}: 200 with a "sid" session
                           cookie for the demo account, else 401.
POST /api/agent/token      needs "Cookie: sid=<session>" and
                           "X-Requested-With: fetch": {"agent_token": ...}.
                           The token is the one the tunnel accepts; with
                           "rotate_token" each call issues a fresh one and the
                           tunnel accepts only that from then on.
GET  /api/agent/stats      needs "Authorization: Bearer <token>": the account's
                           statistics, computed from the requests relayed
                           through the tunnel (state.relayed) on top of a
                           plausible baseline (switch "baseline").
POST /api/auth/device-url  needs the bearer token: {"url": <one-time link>}
                           into /console on this port.
GET  /console              the page such a link opens.

Refusals carry {"error": {"message": ...}} and a status other than 200.

Control routes (JSON bodies, JSON answers):

POST /_sim/account/config  merge settings; answers the whole config.
    login, token, stats, device_url
        an override for that route (null: normal behaviour), an object with
        any of:
          status       reply status (default 200)
          body         reply body as text (default: the normal body when the
                       status is 200, else none)
          json         reply body as JSON (instead of "body")
          pad_to       pad the body with spaces to this many bytes
          set_cookies  list of Set-Cookie header values (login)
          delay_ms     wait this long before answering
          redirect     answer 302 with this Location (a path on this port)
          close        true: drop the connection without a reply
    rotate_token  see above (default false)
    baseline      add the baseline history to the statistics (default true)
POST /_sim/account/reset   clear the records and the config.
GET  /_sim/account/stats   the statistics record as /api/agent/stats answers it now.
GET  /_sim/account/state   {"requests": [{"route", "method", "path", "headers",
                           "body"}], "sessions", "token", "config"}
                           (headers as [name, value] pairs, in order).
"""
import asyncio
import datetime
import json
import secrets

from aiohttp import web

DEFAULT_CONFIG = {
    "login": None,
    "token": None,
    "stats": None,
    "device_url": None,
    "rotate_token": False,
    "baseline": True,
}

BEIJING = datetime.timezone(datetime.timedelta(hours=8))
MODELS = ["glm-4.6", "glm-4.5", "glm-4.5-air", "glm-4-flash"]
# Yuan per 1000 tokens at the provider's pay-as-you-go prices (illustrative).
PROMPT_PRICE = 0.004
COMPLETION_PRICE = 0.016
# Requests per day for the six days before today, and today's so far.
BASELINE_DAYS = [412, 538, 377, 604, 566, 489]
BASELINE_TODAY = 137
BASELINE_TOTAL = 18342


def refusal(status, message):
    return web.json_response({"error": {"message": message}}, status=status)


class Account:
    def __init__(self, st):
        self.st = st
        self.config = json.loads(json.dumps(DEFAULT_CONFIG))
        self.sessions = set()
        self.issued = None
        self.requests = []

    def reset(self):
        self.config = json.loads(json.dumps(DEFAULT_CONFIG))
        self.sessions.clear()
        self.issued = None
        self.requests.clear()

    def token(self):
        tunnel = getattr(self.st, "tunnel", None)
        if tunnel is not None:
            return tunnel.token()
        return self.issued or self.st.args.token

    def issue_token(self):
        if not self.config.get("rotate_token"):
            return self.token()
        tok = "agent-" + secrets.token_hex(12)
        self.issued = tok
        tunnel = getattr(self.st, "tunnel", None)
        if tunnel is not None:
            tunnel.config["token"] = tok
        return tok

    async def record(self, route, request):
        body = await request.read()
        self.requests.append({
            "route": route,
            "method": request.method,
            "path": request.path_qs,
            "headers": [[k, v] for k, v in request.headers.items()],
            "body": body.decode("utf-8", "replace"),
        })
        return body

    async def override(self, route, request, normal):
        """Answers as the route's override says, or with normal()."""
        ov = self.config.get(route)
        if not ov:
            return await normal()
        if ov.get("delay_ms"):
            await asyncio.sleep(ov["delay_ms"] / 1000)
        if ov.get("close"):
            request.transport.close()
            raise asyncio.CancelledError()
        if ov.get("redirect"):
            raise web.HTTPFound(ov["redirect"])
        status = ov.get("status", 200)
        if "json" in ov:
            text = json.dumps(ov["json"])
        elif "body" in ov:
            text = ov["body"]
        elif status == 200:
            resp = await normal()
            text = resp.text
        else:
            text = ""
        if ov.get("pad_to"):
            text = text + " " * max(0, ov["pad_to"] - len(text.encode()))
        resp = web.Response(status=status, text=text, content_type="application/json")
        for c in ov.get("set_cookies") or []:
            resp.headers.add("Set-Cookie", c)
        return resp

    def bearer_ok(self, request):
        return request.headers.get("Authorization") == "Bearer " + self.token()

    # --- routes -----------------------------------------------------------

    async def login(self, request):
        body = await self.record("login", request)

        async def normal():
            try:
                creds = json.loads(body)
                user, password = creds.get("username"), creds.get("password")
            except (ValueError, AttributeError):
                return refusal(400, "请求格式错误")
            if user != DEMO_USER or password != DEMO_PASSWORD:
                return refusal(401, "用户名或密码错误")
            sid = secrets.token_hex(16)
            self.sessions.add(sid)
            resp = web.json_response({"ok": True})
            resp.headers.add("Set-Cookie", f"sid={sid}; Path=/; HttpOnly; SameSite=Lax")
            return resp

        ov = self.config.get("login")
        if ov and ov.get("set_cookies") is not None and "status" not in ov and "body" not in ov and "json" not in ov:
            # Only the cookies are replaced; sessions named in them are valid.
            for c in ov["set_cookies"]:
                name, _, rest = c.partition("=")
                if name.strip() == "sid":
                    self.sessions.add(rest.split(";")[0].strip().strip('"'))
            resp = web.json_response({"ok": True})
            for c in ov["set_cookies"]:
                resp.headers.add("Set-Cookie", c)
            return resp
        return await self.override("login", request, normal)

    async def agent_token(self, request):
        await self.record("token", request)

        async def normal():
            sid = request.cookies.get("sid")
            if not sid or sid not in self.sessions:
                return refusal(401, "请先登录")
            if request.headers.get("X-Requested-With") != "fetch":
                return refusal(403, "缺少请求来源")
            return web.json_response({"agent_token": self.issue_token()})

        return await self.override("token", request, normal)

    async def stats(self, request):
        await self.record("stats", request)

        async def normal():
            if not self.bearer_ok(request):
                return refusal(401, "invalid_agent_token")
            return web.json_response(self.compute_stats())

        return await self.override("stats", request, normal)

    async def device_url(self, request):
        await self.record("device_url", request)

        async def normal():
            if not self.bearer_ok(request):
                return refusal(401, "invalid_agent_token")
            ticket = secrets.token_hex(8)
            return web.json_response({"url": f"http://127.0.0.1:{self.st.platform_port}/console?ticket={ticket}"})

        return await self.override("device_url", request, normal)

    async def console(self, request):
        return web.Response(text="<!doctype html><title>控制台</title><p>模拟平台控制台</p>",
                            content_type="text/html")

    # --- statistics -------------------------------------------------------

    def compute_stats(self):
        now = datetime.datetime.now(BEIJING)
        days = [(now.date() - datetime.timedelta(days=i)).isoformat() for i in range(6, -1, -1)]
        per_day = {d: {"requests": 0, "prompt": 0, "completion": 0, "errors": 0} for d in days}
        models = {}
        baseline = self.config.get("baseline", True)
        if baseline:
            for i, d in enumerate(days):
                n = BASELINE_DAYS[i] if i < 6 else BASELINE_TODAY
                per_day[d]["requests"] += n
                per_day[d]["prompt"] += n * 1450
                per_day[d]["completion"] += n * 380
                per_day[d]["errors"] += n // 97
            for j, m in enumerate(MODELS[:3]):
                n = sum(BASELINE_DAYS) // (2 + j * 2)
                models[m] = {"requests": n, "tokens": n * 1830}
        relayed = list(getattr(self.st, "relayed", []))
        total_relayed = 0
        for rec in relayed:
            at = rec.get("pushed_at") or now.timestamp()
            day = datetime.datetime.fromtimestamp(at, BEIJING).date().isoformat()
            if day not in per_day:
                continue
            total_relayed += 1
            prompt = 120
            completion = max(1, int(rec.get("bytes") or 0) // 4)
            failed = bool(rec.get("code")) or int(rec.get("status") or 0) >= 400
            p = per_day[day]
            p["requests"] += 1
            p["prompt"] += prompt
            p["completion"] += completion
            p["errors"] += 1 if failed else 0
            m = rec.get("model") or MODELS[0]
            mm = models.setdefault(m, {"requests": 0, "tokens": 0})
            mm["requests"] += 1
            mm["tokens"] += prompt + completion

        def cost(prompt, completion):
            return round(prompt / 1000 * PROMPT_PRICE + completion / 1000 * COMPLETION_PRICE, 4)

        def period(ds, with_errors=True):
            r = {"requests": sum(per_day[d]["requests"] for d in ds),
                 "prompt_tokens": sum(per_day[d]["prompt"] for d in ds),
                 "completion_tokens": sum(per_day[d]["completion"] for d in ds)}
            r["cost_cny"] = cost(r["prompt_tokens"], r["completion_tokens"])
            if with_errors:
                r["errors"] = sum(per_day[d]["errors"] for d in ds)
            return r

        week = period(days)
        today = period(days[-1:])
        yesterday = period(days[-2:-1], with_errors=False)
        total_base = BASELINE_TOTAL if baseline else 0
        total = {"requests": total_base + week["requests"],
                 "prompt_tokens": total_base * 1450 + week["prompt_tokens"],
                 "completion_tokens": total_base * 380 + week["completion_tokens"]}
        models_top = sorted(({"model": m, "requests": v["requests"], "tokens": v["tokens"]}
                             for m, v in models.items()), key=lambda x: -x["requests"])
        week_reqs = week["requests"]
        top_keys = []
        if week_reqs:
            top_keys = [
                {"tail": "a1b2", "label": "闲鱼-小林", "requests": week_reqs * 5 // 10,
                 "tokens": week_reqs * 5 // 10 * 1800},
                {"tail": "9f3c", "label": "", "requests": week_reqs * 3 // 10,
                 "tokens": week_reqs * 3 // 10 * 1700},
                {"tail": "7d0e", "label": "长期 <团队> & 合作", "requests": week_reqs - week_reqs * 8 // 10,
                 "tokens": (week_reqs - week_reqs * 8 // 10) * 1600},
            ]
        return {
            "today": today,
            "yesterday": yesterday,
            "week": week,
            "total": total,
            "by_day": [{"day": d, "requests": per_day[d]["requests"],
                        "tokens": per_day[d]["prompt"] + per_day[d]["completion"]} for d in days],
            "keys": {"active": 3, "total": 5, "used_today": 2 if today["requests"] else 0},
            "codes": {"active": 4, "sold": 27},
            "models_top": models_top,
            "top_keys": top_keys,
            "keys_active": 3,
            "codes_active": 4,
            "models": MODELS,
            "relayed": total_relayed,
        }

    # --- control ----------------------------------------------------------

    async def ctl_config(self, request):
        body = await request.json()
        self.config.update(body)
        return web.json_response(self.config)

    async def ctl_reset(self, request):
        self.reset()
        return web.json_response({"ok": True})

    async def ctl_stats(self, request):
        return web.json_response(self.compute_stats())

    async def ctl_state(self, request):
        return web.json_response({"requests": self.requests, "sessions": len(self.sessions),
                                  "token": self.token(), "config": self.config})


def setup(app, st):
    a = Account(st)
    st.account = a
    app.router.add_post("/api/auth/login", a.login)
    app.router.add_post("/api/agent/token", a.agent_token)
    app.router.add_get("/api/agent/stats", a.stats)
    app.router.add_post("/api/auth/device-url", a.device_url)
    app.router.add_get("/console", a.console)
    app.router.add_post("/_sim/account/config", a.ctl_config)
    app.router.add_post("/_sim/account/reset", a.ctl_reset)
    app.router.add_get("/_sim/account/stats", a.ctl_stats)
    app.router.add_get("/_sim/account/state", a.ctl_state)
