# tools/list over one keep-alive connection, one request after another: the latency the server
# gives, with as little of the client's own as a small client has. Run by mcp_http_bench.mjs
# while a wait holds the engine; prints the samples in milliseconds as one JSON array.
#   python3 http_latency.py URL COUNT HEADERS_JSON BODY_JSON
import http.client
import json
import sys
import time
import urllib.parse

url = urllib.parse.urlsplit(sys.argv[1])
count = int(sys.argv[2])
headers = json.loads(sys.argv[3])
body = sys.argv[4].encode()
connection = http.client.HTTPConnection(url.hostname, url.port)
samples = []
for i in range(count + 1):
    start = time.perf_counter()
    connection.request("POST", url.path, body, headers)
    response = connection.getresponse()
    response.read()
    if response.status != 200:
        sys.exit(f"tools/list answered {response.status}")
    if i > 0:  # the first opens the connection
        samples.append((time.perf_counter() - start) * 1000)
print(json.dumps(samples))
