"""The simulator's provider side: the GLM API as the relay sees it.

Behaviours are chosen by path, so that one relayed request picks its own:

  .../echo...                 JSON of what arrived: method, path, query, headers
                              (raw, in order), body (base64) and the protocol
  .../sim/sse?n=&gap_ms=      server-sent events in small, slow pieces; each
                              event carries the monotonic time it was written
  .../sim/large?size=&piece=  `size` bytes (byte i is i % 251) in writes of `piece`
  .../sim/redirect            302 to another path (never to be followed)
  .../sim/status/<code>       that status with a short body
  .../sim/headers?count=      `count` plain headers, plus one with two values,
                              values of 2048 and 2049 bytes, a 129-byte name
                              and framing headers
  .../sim/hang                never answers
  .../sim/broken?after=       the head and `after` bytes, then the connection drops
  .../sim/empty               200 with an empty body
  .../sim/chat?family=&stream=&n=&gap_ms=&prompt=&completion=
                              a chat answer with the provider's usage report:
                              family "openai" (usage.prompt_tokens/...) or
                              "anthropic" (input_tokens/output_tokens, streamed
                              as message_start + message_delta); stream=1 for
                              server-sent events of n pieces; the model is the
                              request body's "model"
  .../sim/quota               429 with the provider's quota error
  /api/paas/v4/models         the model list, shaped by /_sim/provider/models
                              (mode=hang: accepts and never answers)

Any other path answers like echo. Control routes live under /_sim/provider/
on the provider's own port:

  POST /_sim/provider/models?mode=&status=   the model list's shape (MODEL_MODES;
                              "echo_garbage" answers 200 with a body that is no
                              JSON and quotes the request's Authorization header)
  POST /_sim/provider/record  {"on": bool}: keep every API request from now on
                              (off by default: benches send many large bodies)
  GET  /_sim/provider/requests {"requests": [{"method", "path", "query",
                              "headers": [[name, value]...], "body_b64"}]}
  GET  /_sim/provider/model-requests, /_sim/provider/stats
"""
import asyncio
import base64
import json
import time

from aiohttp import web

MODEL_MODES = ("list", "dupes", "empty_ids", "empty", "null", "garbage", "wrong_type", "status", "hang", "echo_garbage")


def _pattern(start, n):
    """Bytes start..start+n of the large body: byte i is i % 251."""
    first = start % 251
    cycle = bytes(range(251))
    out = bytearray()
    out += cycle[first:first + n]
    while len(out) < n:
        out += cycle[: n - len(out)]
    return bytes(out[:n])


def setup(app, st):
    st.models_mode = "list"
    st.models_status = 200
    st.models_requests = []  # the Authorization header of every model-list request
    st.hanging = 0  # requests waiting in .../sim/hang
    st.provider_requests = 0  # every API request that arrived
    st.recording = False
    st.recorded = []  # with recording on: every API request in full

    async def record(request):
        if not st.recording:
            return
        body = await request.read()
        st.recorded.append({
            "method": request.method,
            "path": request.raw_path.split("?", 1)[0],
            "query": request.raw_path.split("?", 1)[1] if "?" in request.raw_path else "",
            "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers],
            "body_b64": base64.b64encode(body).decode(),
        })

    async def echo(request):
        body = await request.read()
        headers = [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.raw_headers]
        out = {
            "method": request.method,
            "path": request.raw_path.split("?", 1)[0],
            "query": request.raw_path.split("?", 1)[1] if "?" in request.raw_path else "",
            "headers": headers,
            "body_b64": base64.b64encode(body).decode(),
            "body_len": len(body),
            "protocol": request.headers.get("X-Front-Protocol", "HTTP/%d.%d" % request.version),
        }
        return web.json_response(out)

    async def sse(request):
        n = int(request.query.get("n", "5"))
        gap = int(request.query.get("gap_ms", "20")) / 1000.0
        resp = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)
        try:
            for i in range(n):
                if i:
                    await asyncio.sleep(gap)
                await resp.write(b'data: {"i":%d,"t":%d}\n\n' % (i, time.monotonic_ns()))
            await resp.write(b"data: [DONE]\n\n")
            await resp.write_eof()
        except ConnectionResetError:
            pass  # the client went away
        return resp

    async def large(request):
        size = int(request.query.get("size", "100000"))
        piece = max(1, int(request.query.get("piece", "7000")))
        resp = web.StreamResponse(status=200, headers={"Content-Type": "application/octet-stream"})
        resp.content_length = size
        await resp.prepare(request)
        sent = 0
        cycle = bytes(range(251)) * ((piece // 251) + 2)
        try:
            while sent < size:
                n = min(piece, size - sent)
                off = sent % 251
                await resp.write(cycle[off:off + n])
                sent += n
            await resp.write_eof()
        except ConnectionResetError:
            pass  # the client went away
        return resp

    async def redirect(request):
        await request.read()
        return web.Response(status=302, headers={"Location": "/api/paas/v4/echo/redirected"}, text="moved")

    async def status(request, code):
        await request.read()
        return web.Response(status=code, text='{"error":"status %d"}' % code, content_type="application/json")

    async def many_headers(request):
        await request.read()
        resp = web.StreamResponse(status=200)
        for i in range(int(request.query.get("count", "40"))):
            resp.headers["X-Sim-%02d" % i] = "v%d" % i
        resp.headers.add("X-Two", "first")
        resp.headers.add("X-Two", "second")
        resp.headers["X-Long-2048"] = "a" * 2048
        resp.headers["X-Long-2049"] = "b" * 2049
        resp.headers["X-" + "n" * 127] = "name of 129 bytes"
        resp.headers["Content-Encoding"] = "identity"
        resp.headers["Keep-Alive"] = "timeout=5"
        resp.content_length = 2
        await resp.prepare(request)
        await resp.write(b"ok")
        await resp.write_eof()
        return resp

    async def hang(request):
        # Waits until the client goes away; this aiohttp does not cancel a
        # handler when its connection drops, so watch the transport.
        st.hanging += 1
        try:
            while request.transport is not None and not request.transport.is_closing():
                await asyncio.sleep(0.02)
        finally:
            st.hanging -= 1
        return web.Response(status=499)

    st.models_hanging = 0  # model-list requests waiting in mode=hang

    async def broken(request):
        await request.read()
        after = int(request.query.get("after", "5"))
        resp = web.StreamResponse(status=200)
        resp.content_length = after + 1000
        await resp.prepare(request)
        await resp.write(b"x" * after)
        await asyncio.sleep(0.05)
        request.transport.close()
        return resp

    async def empty(request):
        await request.read()
        return web.Response(status=200, body=b"")

    async def chat(request):
        body = await request.read()
        try:
            model = json.loads(body).get("model", "glm-4.6")
        except (ValueError, AttributeError):
            model = "glm-4.6"
        q = request.query
        family = q.get("family", "openai")
        prompt, completion = int(q.get("prompt", "11")), int(q.get("completion", "22"))
        n = int(q.get("n", "3"))
        gap = int(q.get("gap_ms", "0")) / 1000.0
        if q.get("stream") != "1":
            if family == "anthropic":
                out = {"id": "msg_sim", "type": "message", "role": "assistant", "model": model,
                       "content": [{"type": "text", "text": "ok"}], "stop_reason": "end_turn",
                       "usage": {"input_tokens": prompt, "output_tokens": completion}}
            else:
                out = {"id": "chatcmpl-sim", "object": "chat.completion", "model": model,
                       "choices": [{"index": 0, "message": {"role": "assistant", "content": "ok"}, "finish_reason": "stop"}],
                       "usage": {"prompt_tokens": prompt, "completion_tokens": completion,
                                 "total_tokens": prompt + completion}}
            return web.json_response(out)
        resp = web.StreamResponse(status=200, headers={"Content-Type": "text/event-stream", "Cache-Control": "no-cache"})
        await resp.prepare(request)

        def event(obj, name=None):
            head = b"event: %s\n" % name.encode() if name else b""
            return head + b"data: " + json.dumps(obj).encode() + b"\n\n"

        try:
            if family == "anthropic":
                await resp.write(event({"type": "message_start", "message": {
                    "id": "msg_sim", "model": model, "usage": {"input_tokens": prompt, "output_tokens": 1}}},
                    "message_start"))
            for i in range(n):
                if gap:
                    await asyncio.sleep(gap)
                if family == "anthropic":
                    await resp.write(event({"type": "content_block_delta", "index": 0,
                                            "delta": {"type": "text_delta", "text": "w%d " % i}}, "content_block_delta"))
                else:
                    await resp.write(event({"id": "c", "model": model, "usage": None,
                                            "choices": [{"index": 0, "delta": {"content": "w%d " % i}}]}))
            if family == "anthropic":
                await resp.write(event({"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                        "usage": {"output_tokens": completion}}, "message_delta"))
                await resp.write(event({"type": "message_stop"}, "message_stop"))
            else:
                await resp.write(event({"id": "c", "model": model, "choices": [],
                                        "usage": {"prompt_tokens": prompt, "completion_tokens": completion,
                                                  "total_tokens": prompt + completion}}))
                await resp.write(b"data: [DONE]\n\n")
            await resp.write_eof()
        except ConnectionResetError:
            pass  # the client went away
        return resp

    async def quota(request):
        await request.read()
        return web.json_response({"error": {"code": "1113", "message": "余额不足或无可用资源包,请充值。"}}, status=429)

    async def models(request):
        st.provider_requests += 1
        await record(request)
        st.models_requests.append(request.headers.get("Authorization"))
        if st.models_mode == "hang":
            st.models_hanging += 1
            try:
                while request.transport is not None and not request.transport.is_closing():
                    await asyncio.sleep(0.02)
            finally:
                st.models_hanging -= 1
            return web.Response(status=499)
        if st.models_mode == "echo_garbage":
            return web.Response(status=200, text='{"error": "denied for ' + request.headers.get("Authorization", ""),
                                content_type="application/json")
        if st.models_mode == "status":
            return web.Response(status=st.models_status, text='{"error":"denied"}')
        body = {
            "list": '{"object":"list","data":[{"id":"glm-4.6","object":"model"},{"id":"glm-4.5-air"},{"id":"glm-4-long"}]}',
            "dupes": '{"data":[{"id":"glm-b"},{"id":""},{"id":"glm-a"},{"id":"glm-b"}],"extra":1}',
            "empty_ids": '{"data":[{"id":""},{"id":""}]}',
            "empty": '{"data":[]}',
            "null": '{"data":null}',
            "garbage": '{"data":[{"id":"glm',
            "wrong_type": '{"data":[{"id":7}]}',
        }[st.models_mode]
        return web.Response(status=200, text=body, content_type="application/json")

    async def set_models(request):
        q = request.query
        mode = q.get("mode", "list")
        if mode not in MODEL_MODES:
            return web.Response(status=400, text="unknown mode")
        st.models_mode = mode
        st.models_status = int(q.get("status", "401"))
        return web.json_response({"mode": mode})

    async def model_requests(request):
        return web.json_response({"authorization": st.models_requests})

    async def stats(request):
        return web.json_response(
            {"hanging": st.hanging, "models_hanging": st.models_hanging, "requests": st.provider_requests}
        )

    async def set_record(request):
        st.recording = bool((await request.json()).get("on"))
        return web.json_response({"on": st.recording})

    async def recorded(request):
        return web.json_response({"requests": st.recorded})

    async def dispatch(request):
        st.provider_requests += 1
        await record(request)
        tail = request.match_info["tail"]
        if "/sim/" in "/" + tail:
            kind = tail.split("sim/", 1)[1]
            if kind == "sse":
                return await sse(request)
            if kind == "large":
                return await large(request)
            if kind == "redirect":
                return await redirect(request)
            if kind.startswith("status/"):
                return await status(request, int(kind.split("/", 1)[1]))
            if kind == "headers":
                return await many_headers(request)
            if kind == "hang":
                return await hang(request)
            if kind == "broken":
                return await broken(request)
            if kind == "empty":
                return await empty(request)
            if kind == "chat":
                return await chat(request)
            if kind == "quota":
                return await quota(request)
        return await echo(request)

    app.router.add_route("POST", "/_sim/provider/models", set_models)
    app.router.add_route("GET", "/_sim/provider/model-requests", model_requests)
    app.router.add_route("GET", "/_sim/provider/stats", stats)
    app.router.add_route("POST", "/_sim/provider/record", set_record)
    app.router.add_route("GET", "/_sim/provider/requests", recorded)
    app.router.add_route("GET", "/api/paas/v4/models", models)
    app.router.add_route("*", "/{tail:.*}", dispatch)
