#!/usr/bin/python3
"""A scripted JSON-RPC peer over stdio for the connection tests.

  peer.py reverse N     reads N requests, then answers them in reverse order (result = params)
  peer.py record FILE   writes every line it reads to FILE, answers nothing
  peer.py exit-after N  reads N lines, then exits without answering
  peer.py ask           sends the client a "ping" and an unknown request, echoes the answers
                        back as the result of the next request it gets
  peer.py noise         answers each request after unreadable lines and an unknown id
  peer.py init VERSION  answers "initialize" with VERSION, other requests with their method
"""
import json
import sys


def lines():
    for raw in sys.stdin:
        yield json.loads(raw)


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


mode = sys.argv[1]
if mode == "reverse":
    n = int(sys.argv[2])
    got = []
    for msg in lines():
        got.append(msg)
        if len(got) == n:
            break
    for msg in reversed(got):
        send({"jsonrpc": "2.0", "id": msg["id"], "result": msg.get("params")})
    sys.stdin.read()
elif mode == "record":
    with open(sys.argv[2], "a", buffering=1) as out:
        for raw in sys.stdin:
            out.write(raw)
elif mode == "exit-after":
    n = int(sys.argv[2])
    for i, _ in enumerate(lines(), 1):
        if i == n:
            sys.exit(0)
elif mode == "ask":
    send({"jsonrpc": "2.0", "id": "p1", "method": "ping"})
    send({"jsonrpc": "2.0", "id": 7, "method": "sampling/createMessage", "params": {}})
    answers = []
    for msg in lines():
        if "method" not in msg:
            answers.append(msg)
            continue
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"answers": answers}})
elif mode == "noise":
    for msg in lines():
        sys.stdout.write("not json\n{\"jsonrpc\":\"1.0\"}\n\n")
        send({"jsonrpc": "2.0", "id": 999999, "result": {}})
        send({"jsonrpc": "2.0", "id": msg["id"],
              "error": {"code": -32602, "message": "Bad name", "data": {"name": "x"}}})
elif mode == "init":
    for msg in lines():
        if msg.get("method") == "initialize":
            send({"jsonrpc": "2.0", "id": msg["id"],
                  "result": {"protocolVersion": sys.argv[2], "capabilities": {},
                             "serverInfo": {"name": "old", "version": "1"}}})
        elif "id" in msg:
            send({"jsonrpc": "2.0", "id": msg["id"], "result": {"seen": msg["method"]}})
