#!/usr/bin/python3
"""A scripted JSON-RPC peer over stdio for the connection tests.

  peer.py reverse N     reads N requests, then answers them in reverse order (result = params)
  peer.py record FILE   writes every line it reads to FILE, answers nothing
  peer.py exit-after N  reads N lines, then exits without answering
  peer.py ask           sends the client a "ping" and an unknown request, echoes the answers
                        back as the result of the next request it gets
  peer.py noise         answers each request after unreadable lines and an unknown id
  peer.py init VERSION  answers "initialize" with VERSION, other requests with their method
  peer.py deep N        answers each request with a result nested N lists deep, "id" last
  peer.py long N        answers the first request with a line of N bytes, then stays
  peer.py mcp [OPTION…] a small MCP server: refuses "server/discover" (answers it with the option
                        discover, ignores it with silent-discover), pages its tools (tools=N,
                        100 a page; deep-tools=N nests its answer N lists deep), answers
                        "tools/call" on threads of its own; the tools echo,
                        slow (waits "seconds"), crash (exits mid-call), error (an error answer
                        with data), task, input, weird (a result that is not an object)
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
elif mode == "deep":
    n = int(sys.argv[2])
    for msg in lines():
        sys.stdout.write('{"result":' + "[" * n + "]" * n + ',"jsonrpc":"2.0","id":%d}\n' % msg["id"])
        sys.stdout.flush()
elif mode == "long":
    n = int(sys.argv[2])
    for msg in lines():
        head = '{"jsonrpc":"2.0","id":%d,"result":{"text":"' % msg["id"]
        sys.stdout.write(head + "x" * (n - len(head) - 3) + '"}}\n')
        sys.stdout.flush()
        break
    sys.stdin.read()
elif mode == "mcp":
    import os
    import threading
    import time

    opts = sys.argv[2:]
    ntools = 3
    deep = 0
    for o in opts:
        if o.startswith("tools="):
            ntools = int(o[6:])
        if o.startswith("deep-tools="):
            deep = int(o[11:])
    out_lock = threading.Lock()

    def reply(obj):
        with out_lock:
            send(obj)

    def call(msg):
        rid = msg["id"]
        name = msg["params"]["name"]
        args = msg["params"].get("arguments", {})
        if name == "echo":
            reply({"jsonrpc": "2.0", "id": rid,
                   "result": {"content": [{"type": "text", "text": "Echo: " + str(args.get("message"))}]}})
        elif name == "slow":
            time.sleep(float(args.get("seconds", 1)))
            reply({"jsonrpc": "2.0", "id": rid, "result": {"content": [], "isError": True}})
        elif name == "pid":
            reply({"jsonrpc": "2.0", "id": rid,
                   "result": {"content": [{"type": "text", "text": str(os.getpid())}]}})
        elif name == "crash":
            sys.stderr.write("crashing\n")
            sys.stderr.flush()
            os._exit(3)
        elif name == "error":
            reply({"jsonrpc": "2.0", "id": rid,
                   "error": {"code": -32602, "message": "Bad path", "data": {"path": "/x"}}})
        elif name == "task":
            reply({"jsonrpc": "2.0", "id": rid, "result": {"resultType": "task", "task": {"taskId": "t1"}}})
        elif name == "input":
            reply({"jsonrpc": "2.0", "id": rid,
                   "result": {"resultType": "input_required", "inputRequests": {}}})
        elif name == "weird":
            reply({"jsonrpc": "2.0", "id": rid, "result": "hello"})
        else:
            reply({"jsonrpc": "2.0", "id": rid, "result": {"content": [], "seen": args}})

    sys.stderr.write("ready\r\n")
    sys.stderr.flush()
    for msg in lines():
        method = msg.get("method")
        if "id" not in msg:
            continue
        if method == "server/discover":
            if "silent-discover" in opts:
                continue
            if "discover" in opts:
                reply({"jsonrpc": "2.0", "id": msg["id"],
                       "result": {"protocolVersion": "2026-07-28", "capabilities": {"tools": {}},
                                  "serverInfo": {"name": "fixture", "version": "1"}}})
            else:
                reply({"jsonrpc": "2.0", "id": msg["id"],
                       "error": {"code": -32601, "message": "Method not found"}})
        elif method == "initialize":
            if "never" in opts:
                continue
            reply({"jsonrpc": "2.0", "id": msg["id"],
                   "result": {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                              "serverInfo": {"name": "fixture", "version": "1"}}})
        elif method == "tools/list" and deep:
            with out_lock:
                sys.stdout.write('{"result":{"tools":' + "[" * deep + "]" * deep + '},"jsonrpc":"2.0","id":%d}\n'
                                 % msg["id"])
                sys.stdout.flush()
        elif method == "tools/list":
            start = int(msg.get("params", {}).get("cursor", "0"))
            page = [{"name": "tool%03d" % i, "inputSchema": {"type": "object"}}
                    for i in range(start, min(start + 100, ntools))]
            result = {"tools": page}
            if start + 100 < ntools:
                result["nextCursor"] = str(start + 100)
            reply({"jsonrpc": "2.0", "id": msg["id"], "result": result})
        elif method == "tools/call":
            threading.Thread(target=call, args=(msg,), daemon=True).start()
        else:
            reply({"jsonrpc": "2.0", "id": msg["id"], "result": {}})
