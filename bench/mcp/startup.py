# zentho-mcp's start as a lean client sees it, without a Node client's own cost: from the spawn to
# the initialize reply over standard input and output, and with --http to the answer of the
# first request (an initialize, sent once the server prints where it serves). Each server in
# turn, ROUNDS times; prints the medians.
#   python3 startup.py ROUNDS -- ZENTHO_MCP ARGS... [-- ZENTHO_MCP ARGS...]
import http.client
import json
import re
import statistics
import subprocess
import sys
import time

rounds = int(sys.argv[1])
commands = [[]]
for arg in sys.argv[3:]:
    if arg == "--":
        commands.append([])
    else:
        commands[-1].append(arg)

INITIALIZE = json.dumps({"jsonrpc": "2.0", "id": 0, "method": "initialize",
                         "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}}})
SERVING = re.compile(rb"serving MCP at http://([^/:]+):(\d+)")


def stdio(command):
    started = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    child.stdin.write(INITIALIZE.encode() + b"\n")
    child.stdin.flush()
    answer = child.stdout.readline()
    elapsed = time.perf_counter() - started
    child.stdin.close()
    child.wait()
    if b'"result"' not in answer:
        sys.exit(f"{command[0]}: initialize failed: {answer[:200]!r}")
    return elapsed


def over_http(command):
    started = time.perf_counter()
    child = subprocess.Popen(command + ["--http", "127.0.0.1:0", "--quiet"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    text = b""
    while not (serving := SERVING.search(text)):
        line = child.stderr.readline()
        if not line:
            sys.exit(f"{command[0]} --http ended: {text[-200:]!r}")
        text += line
    connection = http.client.HTTPConnection(serving[1].decode(), int(serving[2]))
    connection.request("POST", "/mcp", INITIALIZE, {"Content-Type": "application/json",
                                                    "Accept": "application/json, text/event-stream"})
    answer = connection.getresponse().read()
    elapsed = time.perf_counter() - started
    child.terminate()
    child.wait()
    if b'"result"' not in answer:
        sys.exit(f"{command[0]} --http: initialize failed: {answer[:200]!r}")
    return elapsed


times = {i: ([], []) for i in range(len(commands))}
for _ in range(rounds):
    for i, command in enumerate(commands):
        times[i][0].append(stdio(command))
        times[i][1].append(over_http(command))
for i, command in enumerate(commands):
    stdio_ms, http_ms = (statistics.median(t) * 1000 for t in times[i])
    print(f"{' '.join(command)}: start to the initialize reply, median {stdio_ms:.2f} ms; "
          f"over HTTP to the first answer {http_ms:.2f} ms")
