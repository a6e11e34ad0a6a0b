// What the Streamable HTTP tests and benchmarks share: a server started on a free loopback port
// with a bearer token, its URL from the one line it prints once listening, its end by SIGTERM;
// the official clients connected to it with the token; a record of every HTTP exchange.
//
// Which server, from one place: ZENTHO_MCP_HTTP_TARGET, `zentho` (zentho-mcp --http with the
// simulator, as ctest runs it; the default when ZENTHO_MCP is set) or `baseline` (the SDK 1.x
// server of bench/mcp/sdk_server.mjs, trivial handlers, handshake revisions only; needs no ctest
// environment). Tests that need the simulator's behaviour, or the 2026-07-28 revision, are
// skipped against the baseline.
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Client as ClientV2, StreamableHTTPClientTransport as HttpTransportV2 } from '@modelcontextprotocol/client';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { scratch, Wire } from './wire.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SDK_SERVER = path.resolve(here, '../../../bench/mcp/sdk_server.mjs');
export const INSPECTOR = path.resolve(here, '../node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js');

export const TARGET = process.env.ZENTHO_MCP_HTTP_TARGET ?? (process.env.ZENTHO_MCP ? 'zentho' : 'baseline');
if (!['zentho', 'baseline'].includes(TARGET)) throw new Error(`ZENTHO_MCP_HTTP_TARGET is ${TARGET}: zentho or baseline`);
export const BASELINE = TARGET === 'baseline';

// Why the tests cannot run against this target, or undefined: a zentho-mcp without --http.
export const UNSUPPORTED = (() => {
    if (BASELINE) return undefined;
    const help = spawnSync(process.env.ZENTHO_MCP, ['--help'], { encoding: 'utf8', timeout: 30000 });
    return /--http\b/.test(help.stdout) ? undefined : `${path.basename(process.env.ZENTHO_MCP)} --help names no --http`;
})();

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

// The command that serves MCP over HTTP on a free port of 127.0.0.1, requiring the token in
// `tokenFile` when given one.
export function serverCommand(sim, tokenFile) {
    const token = tokenFile ? ['--token-file', tokenFile] : [];
    if (BASELINE) return { command: process.execPath, args: [SDK_SERVER, '--http', '0', ...token], env: sim.env };
    return {
        command: process.env.ZENTHO_MCP,
        args: ['--http', '127.0.0.1:0', ...token, '--library', process.env.ZENTHO_SIM_LIB],
        env: sim.env,
    };
}

const SERVING = /serving MCP at (http:\/\/\S+)\n/;

// Starts the server and resolves once it prints where it serves. `token: false` runs it without
// one. `stop()` sends SIGTERM and resolves with the exit status (a signal's name if it died of one).
export async function startServer(sim, { token = randomBytes(16).toString('hex') } = {}) {
    let tokenFile;
    if (token) {
        tokenFile = path.join(scratch(), 'token');
        writeFileSync(tokenFile, `${token}\n`);
    }
    const { command, args, env } = serverCommand(sim, tokenFile);
    const child = spawn(command, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    const exited = new Promise(resolve => child.on('close', (code, signal) => resolve(code ?? signal)));
    const url = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no "serving MCP at" line in 15 s: ${stderr}`)), 15000);
        child.stderr.on('data', chunk => {
            stderr += chunk;
            const serving = SERVING.exec(stderr);
            if (serving) {
                clearTimeout(timer);
                resolve(serving[1]);
            }
        });
        exited.then(code => (clearTimeout(timer), reject(new Error(`${command} exited with ${code}: ${stderr}`))));
    });
    return {
        url,
        token,
        child,
        stderr: () => stderr,
        authorization: token ? { Authorization: `Bearer ${token}` } : {},
        stop: () => (child.kill('SIGTERM'), exited),
    };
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

// One run of the Inspector CLI against the server's URL with its token, in a protocol era;
// resolves with its exit status and the JSON it printed (the result, or the error envelope).
export function inspector(server, era, ...args) {
    const auth = server.token ? ['--header', `Authorization: Bearer ${server.token}`] : [];
    const home = scratch();
    const child = spawn(
        process.execPath,
        [INSPECTOR, '--cli', '--transport', 'http', '--server-url', server.url, ...auth, '--protocol-era', era,
         '--stored-auth-only', '--format', 'json', ...args],
        { env: { ...process.env, HOME: home, MCP_INSPECTOR_SECRET_STORE: 'memory' }, stdio: ['ignore', 'pipe', 'pipe'] },
    );
    let out = '';
    let err = '';
    child.stdout.on('data', chunk => (out += chunk));
    child.stderr.on('data', chunk => (err += chunk));
    return new Promise(resolve =>
        child.on('close', code => {
            const line = (out.trim() || err.trim().split('\n').at(-1) || '').trim();
            let json;
            try {
                json = JSON.parse(line);
            } catch {
                json = undefined;
            }
            resolve({ code, json, out, err });
        }),
    );
}

export const INITIALIZE = {
    jsonrpc: '2.0',
    id: 0,
    method: 'initialize',
    params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
};
