#!/usr/bin/python3
"""A one-shot scripted client: connects over TLS, logs in with an API key,
makes one call, prints the answer's result and exits.

    oneshot_client.py <url> <api-key> <ca-file> <method> <params-json>
"""

import asyncio
import itertools
import json
import ssl
import sys

import websockets


async def call(ws, ids, method, params):
    rid = next(ids)
    await ws.send(json.dumps({"id": rid, "jsonrpc": "2.0", "method": method, "params": params}))
    while True:
        answer = json.loads(await ws.recv())
        if answer.get("id") == rid:
            if answer.get("error") is not None:
                raise SystemExit(f"{method}: {answer['error']}")
            return answer["result"]


async def main(url, key, cafile, method, params):
    context = ssl.create_default_context(cafile=cafile)
    ids = itertools.count(1)
    async with websockets.connect(url, ssl=context, max_size=None) as ws:
        if await call(ws, ids, "auth.login_with_api_key", [key]) is not True:
            raise SystemExit("login refused")
        result = await call(ws, ids, method, json.loads(params))
    json.dump(result, sys.stdout)
    print()


if __name__ == "__main__":
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    asyncio.run(main(*sys.argv[1:]))
