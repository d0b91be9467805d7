# A WSS server for the WebSocket client's tests, on python3-websockets: what it does depends on
# the request path. It prints its port on the first line of its output and runs until stdin
# closes. Arguments: certificate file, key file.
import asyncio
import http
import json
import os
import ssl
import urllib.parse
import sys

import websockets


async def handler(ws, path):
    if path.startswith("/echo"):
        async for message in ws:
            await ws.send(message)
    elif path == "/headers":
        ext = ws.request_headers.get("Sec-WebSocket-Extensions", "")
        auth = ws.request_headers.get("Authorization", "")
        await ws.send(f"auth={auth};extensions={ext}")
        await ws.wait_closed()
    elif path == "/fragments":
        await ws.send(["one ", "two ", "three"])
        await ws.send(iter([b"\x00\x01", b"\x02"]))
        await ws.wait_closed()
    elif path == "/ping":
        waiter = await ws.ping(b"are you there")
        await asyncio.wait_for(waiter, 5)
        await ws.send("pong seen")
        await ws.wait_closed()
    elif path.startswith("/close/"):
        code = int(path.split("/")[2])
        await ws.send("closing")
        await ws.close(code=code, reason="going away now")
    elif path == "/reset":
        await ws.send("about to drop")
        await asyncio.sleep(0.05)
        ws.transport.abort()
    elif path == "/big":
        await ws.send("x" * (16 * 1024 * 1024 + 1))
        await ws.wait_closed()
    elif path == "/silent":
        await ws.wait_closed()
    elif path == "/trickle":
        # Numbered messages at uneven short gaps, to meet a reader's deadlines as they lapse.
        for i in range(400):
            await ws.send(str(i))
            await asyncio.sleep((i % 5) * 0.0007)
        await ws.close(code=1000)
    elif path.startswith("/rawclose/"):
        # A closing frame with any code at all, written as it is; then the code the client
        # closed with.
        code = int(path.split("/")[2])
        ws.transport.write(bytes([0x88, 2, code >> 8, code & 0xFF]))
        await ws.wait_closed()
        print(f"client closed {ws.close_code}", flush=True)
    elif path == "/badutf8":
        ws.transport.write(b"\x81\x03ok\xff")
        await ws.wait_closed()
        print(f"client closed {ws.close_code}", flush=True)
    elif path.startswith("/pingflood/"):
        # Empty pings as fast as they can be written, then one message.
        count = int(path.split("/")[2])
        for _ in range(count // 1000):
            ws.transport.write(b"\x89\x00" * 1000)
            await asyncio.sleep(0)
        await ws.send("done")
        await ws.wait_closed()
    elif path.startswith("/socket/"):
        await socket_mode(ws, path.split("/")[2].split("?")[0], path)


# Socket Mode as Slack speaks it. Every acknowledgement is printed as "ack {id} {text}" when it
# arrives; the test reads them in order.
async def expect_ack(ws, envelope_id):
    text = await asyncio.wait_for(ws.recv(), 5)
    print(f"ack {envelope_id} {text}", flush=True)


def envelope(kind, envelope_id, payload):
    return json.dumps({"type": kind, "envelope_id": envelope_id, "payload": payload,
                       "accepts_response_payload": kind != "events_api"})


async def socket_mode(ws, script, path=""):
    await ws.send(json.dumps({"type": "hello", "num_connections": 1}))
    if script == "events":
        await ws.send("not json")
        await ws.send(json.dumps({"type": "events_api", "payload": {"event_id": "EvNoId"}}))
        event = {"event_id": "Ev1", "event": {"type": "message", "text": "hi", "ts": "1.000100"}}
        await ws.send(envelope("events_api", "e1", event))
        await expect_ack(ws, "e1")
        await ws.send(envelope("events_api", "e2", event))  # Slack's retry of the same event
        await expect_ack(ws, "e2")
        await ws.send(envelope("interactive", "e3", {"type": "block_actions"}))
        await expect_ack(ws, "e3")
        await ws.send(envelope("slash_commands", "e4", {"command": "/talvick", "text": "todo"}))
        await expect_ack(ws, "e4")
        print("done", flush=True)
        await ws.wait_closed()
    elif script == "link_disabled":
        await ws.send(json.dumps({"type": "disconnect", "reason": "link_disabled"}))
        await ws.wait_closed()
    elif script == "refresh":
        await ws.send(json.dumps({"type": "disconnect", "reason": "refresh_requested"}))
        await ws.wait_closed()
    elif script == "greet":
        # Greets, then stays silent.
        await ws.wait_closed()
    elif script == "idle":
        # Greets, stays silent, and tells the code the client closed with.
        await ws.wait_closed()
        print(f"client closed {ws.close_code}", flush=True)
    elif script == "cue":
        # Ends the session normally once the file named by "cue" in the address exists (the test
        # makes it after moving its clock), within 10 s.
        cue = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query).get("cue", [""])[0]
        for _ in range(1000):
            if cue and os.path.exists(cue):
                await ws.send(json.dumps({"type": "disconnect", "reason": "refresh_requested"}))
                break
            await asyncio.sleep(0.01)
        await ws.wait_closed()


async def process_request(path, headers):
    if path.startswith("/refuse"):
        return http.HTTPStatus.FORBIDDEN, [], b"no\n"
    return None


async def main():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, process_request=process_request,
                                compression=None, max_size=None, ping_interval=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(port, flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
