// The baseline of the benchmarks and of the HTTP end-to-end tests: an MCP server built on the
// official TypeScript SDK 1.x (McpServer, registerTool) with zentho-mcp's eleven tool names and
// trivial handlers, over stdio, or with `--http PORT` over Streamable HTTP at
// http://127.0.0.1:PORT/mcp (PORT 0 takes a free one). Each handler answers at once, with no
// backend, a constant object (list_devices the one device the test library names, the others an
// idle capture_status), as text and as structuredContent; the tools declare no output schema, so
// the SDK validates nothing on the way out. It is a lower bound for what the protocol alone costs
// in Node. Only wait_for_capture can take time: given timeout_seconds it waits that long, with a
// progress notification every 250 ms when the call has a progressToken, and ends early when the
// call is cancelled, so that the HTTP tests' progress and cancel paths run against it too.
//
// Over HTTP it runs as the SDK's stateless example does: a fresh server and transport per POST
// (sessionIdGenerator undefined, no Mcp-Session-Id); GET and DELETE get 405. Like zentho-mcp it
// prints `sdk-baseline: serving MCP at http://127.0.0.1:PORT/mcp` on standard error once
// listening, checks `Authorization: Bearer TOKEN` when given `--token-file FILE` (401 with
// `WWW-Authenticate: Bearer` otherwise), refuses a Host other than its own (403), and ends with
// exit 0 on SIGINT or SIGTERM. The SDK comes from tests/mcp's install (bash tests/mcp/setup.sh).
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'tests/mcp/package.json'));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { z } = require('zod');

const TOOLS = [
    'capture_status', 'close_capture', 'export_report', 'export_waveform_image', 'list_devices',
    'open_capture', 'query_transactions', 'start_capture', 'stop_capture', 'summarize_transactions',
    'wait_for_capture',
];
const STATUS = { phase: 'idle', ready: true, triggered: false, progress_percent: 0 };
const DEVICES = { devices: ['Orlex,Test Library,SN0001,2.0'] };
const answer = value => ({ content: [{ type: 'text', text: JSON.stringify(value) }], structuredContent: value });

async function wait({ timeout_seconds: seconds = 0 }, { signal, sendNotification, _meta }) {
    const started = Date.now();
    const token = _meta?.progressToken;
    let step = 0;
    while (Date.now() - started < seconds * 1000 && !signal.aborted) {
        await new Promise(resolve => {
            const timer = setTimeout(resolve, 250);
            signal.addEventListener('abort', () => (clearTimeout(timer), resolve()), { once: true });
        });
        if (token !== undefined && !signal.aborted)
            await sendNotification({
                method: 'notifications/progress',
                params: { progressToken: token, progress: ++step, message: 'waiting' },
            });
    }
    return answer({ settled: true, polls: step, waited_seconds: (Date.now() - started) / 1000 });
}

function mcpServer() {
    const server = new McpServer({ name: 'sdk-baseline', version: '1.0.0' });
    for (const name of TOOLS) {
        if (name === 'wait_for_capture') {
            const inputSchema = { timeout_seconds: z.number().optional() };
            server.registerTool(name, { description: `${name} (trivial)`, inputSchema }, wait);
            continue;
        }
        const value = name === 'list_devices' ? DEVICES : STATUS;
        server.registerTool(name, { description: `${name} (trivial)`, inputSchema: {} }, async () => answer(value));
    }
    return server;
}

function option(name) {
    const at = process.argv.indexOf(name);
    return at >= 0 ? process.argv[at + 1] : undefined;
}

function refuse(res, status, message, headers = {}) {
    res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
    res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32000, message } }));
}

function serveHttp(port, tokenFile) {
    const token = tokenFile && readFileSync(tokenFile, 'utf8').split(/\r?\n/)[0];
    const http = createServer(async (req, res) => {
        if (new URL(req.url, 'http://localhost').pathname !== '/mcp') return refuse(res, 404, 'Not Found');
        if (req.headers.host !== `127.0.0.1:${http.address().port}` && req.headers.host !== `localhost:${http.address().port}`)
            return refuse(res, 403, 'Forbidden: unexpected Host');
        if (token && req.headers.authorization !== `Bearer ${token}`)
            return refuse(res, 401, 'Unauthorized', { 'WWW-Authenticate': 'Bearer' });
        if (req.method !== 'POST') return refuse(res, 405, 'Method Not Allowed', { Allow: 'POST' });
        const server = mcpServer();
        const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined });
        // A closed stream ends the call: closing the server aborts its handlers' signals.
        res.on('close', () => {
            transport.close();
            server.close();
        });
        await server.connect(transport);
        await transport.handleRequest(req, res);
    });
    http.listen(Number(port), '127.0.0.1', () =>
        process.stderr.write(`sdk-baseline: serving MCP at http://127.0.0.1:${http.address().port}/mcp\n`),
    );
    const stop = () => {
        http.close();
        http.closeAllConnections();
        process.exit(0);
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
}

const port = option('--http');
if (port !== undefined) {
    serveHttp(port, option('--token-file'));
} else {
    // The SDK waits for 'drain' once per answer it writes; a burst adds many such waits at once.
    process.stdout.setMaxListeners(0);
    await mcpServer().connect(new StdioServerTransport());
}
