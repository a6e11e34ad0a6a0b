// What the Streamable HTTP tests share: the server they run against (http_server.mjs), the
// official clients connected to it with its bearer token, a record of every HTTP exchange.
//
// Which server, from one place: ZENTHO_MCP_HTTP_TARGET, `zentho` (zentho-mcp --http with the
// simulator, as ctest runs it; the default when ZENTHO_MCP is set) or `baseline` (the SDK 1.x
// server of bench/mcp/sdk_server.mjs, trivial handlers, handshake revisions only; needs no ctest
// environment). Tests that need the simulator's behaviour, or the 2026-07-28 revision, are
// skipped against the baseline.
import { Client as ClientV2, StreamableHTTPClientTransport as HttpTransportV2 } from '@modelcontextprotocol/client';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { httpUnsupported, startServer as startHttp } from './http_server.mjs';
import { inspector as runInspector, Wire } from './wire.mjs';

export const TARGET = process.env.ZENTHO_MCP_HTTP_TARGET ?? (process.env.ZENTHO_MCP ? 'zentho' : 'baseline');
if (!['zentho', 'baseline'].includes(TARGET)) throw new Error(`ZENTHO_MCP_HTTP_TARGET is ${TARGET}: zentho or baseline`);
export const BASELINE = TARGET === 'baseline';

// Why the tests cannot run against this target, or undefined: a zentho-mcp without --http.
export const UNSUPPORTED = BASELINE ? undefined : httpUnsupported(process.env.ZENTHO_MCP);

// The stdio harness (simulator, tool list, settle) when the target is zentho-mcp; it needs the
// ctest environment.
export const zentho = BASELINE || UNSUPPORTED ? undefined : await import('./harness.mjs');

// The tools both servers list, in zentho-mcp's order.
export const TOOLS = zentho?.TOOLS ?? [
    'capture_status', 'close_capture', 'export_report', 'export_waveform_image', 'list_devices',
    'open_capture', 'query_transactions', 'start_capture', 'stop_capture', 'summarize_transactions',
    'wait_for_capture',
];

// A simulator of the test's own for zentho-mcp; against the baseline, a stand-in that does nothing.
export function simulator(name, options) {
    if (zentho) return new zentho.Simulator(name, options);
    return { env: { ...process.env }, start() {}, stop() {}, commands: () => [] };
}

// Starts the target with the simulator's endpoint (see http_server.mjs).
export function startServer(sim, options = {}) {
    return startHttp(TARGET, { env: sim.env, ...options });
}

// A fetch that keeps every exchange as { method, url, headers, status, responseHeaders }, headers
// in lower case, for the tests that check what a client sends and is answered.
export function recordingFetch() {
    const exchanges = [];
    const fetcher = async (url, init = {}) => {
        const headers = Object.fromEntries([...new Headers(init.headers).entries()]);
        const exchange = { method: init.method ?? 'GET', url: String(url), headers, body: init.body };
        exchanges.push(exchange);
        const response = await fetch(url, init);
        exchange.status = response.status;
        exchange.responseHeaders = Object.fromEntries([...response.headers.entries()]);
        return response;
    };
    return { fetcher, exchanges };
}

// The SDK 1.x client over its Streamable HTTP transport, sending `headers` (the token by default).
export async function connectSdk(server, { headers = server.authorization } = {}) {
    const { fetcher, exchanges } = recordingFetch();
    const transport = new StreamableHTTPClientTransport(new URL(server.url), { requestInit: { headers }, fetch: fetcher });
    const client = new Client({ name: 'zentho-e2e', version: '1.0.0' });
    // Its callTool takes a result schema before the request options.
    return session(transport, client, exchanges, (params, options) => client.callTool(params, undefined, options));
}

// The v2 client over its Streamable HTTP transport in a negotiation `mode` ('legacy', 'auto' or
// { pin: '2026-07-28' }).
export async function connectV2(server, mode, { headers = server.authorization } = {}) {
    const { fetcher, exchanges } = recordingFetch();
    const transport = new HttpTransportV2(new URL(server.url), { requestInit: { headers }, fetch: fetcher });
    const client = new ClientV2({ name: 'zentho-e2e', version: '1.0.0' }, { versionNegotiation: { mode } });
    return session(transport, client, exchanges, (params, options) => client.callTool(params, options));
}

// `callTool(params, options)` calls a tool with request options (signal, onprogress, timeout)
// whichever the client.
async function session(transport, client, exchanges, callTool) {
    const errors = [];
    client.onerror = error => errors.push(error);
    const wire = new Wire(transport);
    await client.connect(transport);
    return { client, wire, exchanges, errors, callTool, close: () => client.close() };
}

// One POST of a JSON-RPC message by hand; resolves with the status, the headers and the body text.
export async function post(url, message, headers = {}) {
    const response = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream', ...headers },
        body: JSON.stringify(message),
    });
    return { status: response.status, headers: response.headers, body: await response.text() };
}

// One run of the Inspector CLI against the server's URL with its token, in a protocol era.
export function inspector(server, era, ...args) {
    const auth = server.token ? ['--header', `Authorization: Bearer ${server.token}`] : [];
    return runInspector(['--transport', 'http', '--server-url', server.url, ...auth, '--protocol-era', era,
                         '--stored-auth-only', ...args]);
}

export const INITIALIZE = {
    jsonrpc: '2.0',
    id: 0,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
};
