#!/usr/bin/python3
"""Loopback simulator: the platform (tunnel and account interface) and the
provider, for tests, benchmarks and the demo.

Prints one line "READY platform=<port> provider=<port>" on stdout once both
servers listen. Each side adds its routes from its own module; tests steer the
simulator through the control routes under "/_sim/" on the platform port.
"""
import argparse
import asyncio
import ssl
import sys

from aiohttp import web

import account
import provider
import state
import tunnel


def parse_args(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--platform-port", type=int, default=0)
    p.add_argument("--provider-port", type=int, default=0)
    p.add_argument("--token", default="agent-token-demo", help="agent token the tunnel accepts")
    p.add_argument("--demo", action="store_true", help="push simulated buyer requests")
    p.add_argument("--tls-cert", help="serve the platform over TLS with this certificate chain (PEM)")
    p.add_argument("--tls-key", help="private key for --tls-cert (PEM)")
    return p.parse_args(argv)


async def main(argv):
    args = parse_args(argv)
    st = state.State(args)

    platform_app = web.Application(client_max_size=64 * 1024 * 1024)
    tunnel.setup(platform_app, st)
    account.setup(platform_app, st)
    provider_app = web.Application(client_max_size=256 * 1024 * 1024)
    provider.setup(provider_app, st)

    runners = []
    ports = []
    platform_tls = None
    if args.tls_cert:
        platform_tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        platform_tls.load_cert_chain(args.tls_cert, args.tls_key)
    for app, port, tls in ((platform_app, args.platform_port, platform_tls),
                           (provider_app, args.provider_port, None)):
        runner = web.AppRunner(app, access_log=None)
        await runner.setup()
        site = web.TCPSite(runner, args.host, port, ssl_context=tls)
        await site.start()
        runners.append(runner)
        ports.append(site._server.sockets[0].getsockname()[1])
    st.platform_port, st.provider_port = ports
    print(f"READY platform={ports[0]} provider={ports[1]}", flush=True)
    try:
        await asyncio.Event().wait()
    finally:
        for r in runners:
            await r.cleanup()


if __name__ == "__main__":
    try:
        asyncio.run(main(sys.argv[1:]))
    except KeyboardInterrupt:
        pass
