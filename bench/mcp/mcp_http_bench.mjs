// zentho-mcp over Streamable HTTP on loopback, as a client sees it, beside the SDK 1.x baseline
// (sdk_server.mjs --http, stateless, trivial handlers):
//   1. tools/list latency while a long call holds the engine: against zentho-mcp a
//      wait_for_capture with a progressToken on a long simulated capture, against the baseline
//      its wait_for_capture that only waits; median and p99 (the aim: p99 under 2 ms);
//   2. a burst from N clients at once, each with a session and a connection of its own, calling
//      list_devices back to back (zentho-mcp with the test library, which answers inside the
//      process as the baseline's handlers do; the simulator when it is not built): calls per
//      second over all of them (the aim: zentho-mcp at least twice the baseline);
//   3. the server's resident memory once started and idle, and idle again after the burst.
// Each client is a bare keep-alive HTTP client, so the figures are the server's and the
// loopback's, not a client library's. zentho-mcp runs in the handshake era (initialize, its
// Mcp-Session-Id) and in the 2026-07-28 era (the headers, no session).
// Run it with `cmake --build --preset linux-release --target mcp_http_bench`, or as
// `node bench/mcp/mcp_http_bench.mjs [--short] [--target both|zentho|baseline] [BUILD_DIR]`
// (default both, build/linux-release). It prints a "skipped" line and exits 0 when zentho-mcp
// has no --http and the target includes it. --short runs a few rounds, as the test suite does;
// it fails only when an answer is missing or is an error, never on a figure.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { httpUnsupported, startServer } from '../../tests/mcp/e2e/http_server.mjs';
import { median, percentile, rssMiB, since } from './figures.mjs';
import { programs } from './programs.mjs';

const argv = process.argv.slice(2);
const short = argv.includes('--short');
const targetAt = argv.indexOf('--target');
const target = targetAt >= 0 ? argv[targetAt + 1] : 'both';
const positional = argv.filter((a, i) => !a.startsWith('--') && i !== targetAt + 1);
const { MCP, SIM, SIM_LIB, TEST_LIB, CAPTURE } = programs(positional[0]);

const rounds = short
    ? { list: 200, listMs: 1500, clients: 4, calls: 50, bursts: 2 }
    : { list: 2000, listMs: 5000, clients: 16, calls: 500, bursts: 5 };

const env = { ...process.env, ZENTHO_SIM_ENDPOINT: `mcp-http-bench-${process.pid}` };
delete env.ZENTHO_LIBRARY;

const LEAN_CLIENT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'http_latency.py');
const MODERN = '2026-07-28';
const MODERN_META = {
    'io.modelcontextprotocol/protocolVersion': MODERN,
    'io.modelcontextprotocol/clientCapabilities': {},
};
const INITIALIZE = { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } };

// One client: a keep-alive connection pool of its own and, in the handshake era, a session.
// `request` resolves with the JSON-RPC answer to its id, read from a JSON body or an SSE stream.
function client(server, { modern = false } = {}) {
    const agent = new http.Agent({ keepAlive: true });
    const url = new URL(server.url);
    let sessionId;
    let version;
    let nextId = 1;
    const post = (message, extraHeaders = {}) =>
        new Promise((resolve, reject) => {
            const body = JSON.stringify(message);
            const headers = {
                'Content-Type': 'application/json',
                Accept: 'application/json, text/event-stream',
                'Content-Length': Buffer.byteLength(body),
                ...server.authorization,
                ...(sessionId ? { 'Mcp-Session-Id': sessionId } : {}),
                ...(version ? { 'MCP-Protocol-Version': version } : {}),
                ...extraHeaders,
            };
            const req = http.request(url, { method: 'POST', agent, headers }, res => {
                let text = '';
                res.setEncoding('utf8');
                res.on('data', chunk => (text += chunk));
                res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
            });
            req.on('error', reject);
            req.end(body);
        });
    const request = async (method, params = {}, token) => {
        const id = nextId++;
        const meta = { ...(modern ? MODERN_META : {}), ...(token !== undefined ? { progressToken: token } : {}) };
        if (Object.keys(meta).length) params = { ...params, _meta: meta };
        const headers = modern ? { 'MCP-Protocol-Version': MODERN, 'Mcp-Method': method } : {};
        if (modern && method === 'tools/call') headers['Mcp-Name'] = params.name;
        const { status, headers: answered, text } = await post({ jsonrpc: '2.0', id, method, params }, headers);
        const messages = answered['content-type']?.startsWith('text/event-stream')
            ? [...text.matchAll(/^data: (.*)$/gm)].map(m => JSON.parse(m[1]))
            : text ? [JSON.parse(text)] : [];
        const answer = messages.find(m => m.id === id && !m.method);
        if (!answer?.result) throw new Error(`${method} answered ${status}: ${text.slice(0, 300)}`);
        if (method === 'initialize') sessionId = answered['mcp-session-id'];
        return answer;
    };
    const call = (name, args = {}, token) => request('tools/call', { name, arguments: args }, token);
    const open = async () => {
        if (modern) return;
        const { result } = await request('initialize', INITIALIZE);
        version = result.protocolVersion;
        const { status } = await post({ jsonrpc: '2.0', method: 'notifications/initialized' });
        if (status !== 202) throw new Error(`notifications/initialized answered ${status}`);
    };
    return { request, call, open, modern, close: () => agent.destroy(), session: () => sessionId };
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

// The servers measured, each started when its turn comes.
function servers() {
    const zentho = target !== 'baseline';
    const withTestLib = existsSync(TEST_LIB);
    const list = [];
    if (zentho) {
        for (const modern of [false, true])
            list.push({
                name: `zentho-mcp, ${modern ? MODERN : '2025-11-25'}`,
                target: 'zentho',
                modern,
                library: SIM_LIB,
                burst: withTestLib
                    ? { library: TEST_LIB, tool: 'list_devices', label: 'list_devices with the test library' }
                    : { library: SIM_LIB, tool: 'capture_status', label: 'capture_status with the simulator' },
            });
        if (!withTestLib) console.log(`(no ${TEST_LIB}: zentho-mcp's burst runs against the simulator)`);
    }
    if (target !== 'zentho')
        list.push({ name: 'SDK 1.x baseline, 2025-11-25', target: 'baseline', modern: false, sdk: true,
                    burst: { tool: 'list_devices', label: 'list_devices, trivial handler' } });
    return list;
}

function report(label, samples, baseline) {
    const sorted = [...samples].sort((a, b) => a - b);
    const p99 = percentile(sorted, 99);
    console.log(`${label}: median ${percentile(sorted, 50).toFixed(3)} ms, ` +
                `p99 ${p99.toFixed(3)} ms, max ${sorted.at(-1).toFixed(3)} ms over ${sorted.length}` +
                (baseline ? '' : ` (aim: p99 under 2 ms, ${p99 < 2 ? 'met' : 'not met'})`));
}

// The Node client's own cost dominates its samples; a small client in Python shows the
// server's. Nothing when there is no python3. It runs beside this process, which goes on reading
// the server's standard error meanwhile (a full pipe would hold the server's log up).
async function leanLists(server, c, count) {
    const headers = {
        'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
        ...server.authorization,
        ...(c.session() ? { 'Mcp-Session-Id': c.session() } : {}),
        ...(c.modern ? { 'MCP-Protocol-Version': MODERN, 'Mcp-Method': 'tools/list' } : {}),
    };
    const body = JSON.stringify({ jsonrpc: '2.0', id: 'lean', method: 'tools/list',
                                  params: c.modern ? { _meta: MODERN_META } : {} });
    const child = spawn('python3', [LEAN_CLIENT, server.url, String(count), JSON.stringify(headers), body]);
    let out = '', err = '';
    child.stdout.on('data', chunk => (out += chunk));
    child.stderr.on('data', chunk => (err += chunk));
    const status = await new Promise(resolve => {
        child.on('error', e => resolve(e.code === 'ENOENT' ? 'missing' : e.message));
        child.on('close', code => resolve(code));
    });
    if (status === 'missing') return undefined;
    if (status !== 0) throw new Error(`the lean client failed (${status}): ${err}`);
    return JSON.parse(out);
}

async function listWhileBusy(spec) {
    const server = await startServer(spec.target, { env, mcp: MCP, library: spec.library });
    const c = client(server, { modern: spec.modern });
    try {
        await c.open();
        if (!spec.sdk) {
            await c.call('close_capture', { scope: 'all' });
            await c.call('open_capture', { path: CAPTURE });
            await c.call('start_capture');
        }
        // The wait outlasts the lists and then ends by itself, so the stop below never queues
        // behind it for long.
        const wait = c.call('wait_for_capture', { timeout_seconds: Math.ceil(rounds.listMs / 1000) + 2 }, 'bench-wait');
        await sleep(200);
        const samples = [];
        const started = process.hrtime.bigint();
        for (let i = 0; i < rounds.list || since(started) < rounds.listMs; ++i) {
            const one = process.hrtime.bigint();
            await c.request('tools/list');
            samples.push(since(one));
        }
        report(`tools/list while wait_for_capture runs, ${spec.name}`, samples, spec.sdk);
        const lean = await leanLists(server, c, rounds.list);
        if (lean) report(`the same with a lean client (python3 http.client), ${spec.name}`, lean, spec.sdk);
        await wait;
        if (!spec.sdk) {
            await c.call('stop_capture');
            await c.call('close_capture', { scope: 'all' });
        }
    } finally {
        c.close();
        await stopped(server);
    }
}

async function stopped(server) {
    const code = await server.stop();
    if (code !== 0) throw new Error(`the server ended with ${code} on SIGTERM: ${server.stderr()}`);
}

// Bursts in rounds, each round every server in turn, so that the machine's load touches all alike.
async function bursts(specs) {
    for (const spec of specs) {
        spec.server = await startServer(spec.target, { env, mcp: MCP, library: spec.burst.library });
        spec.clients = Array.from({ length: rounds.clients }, () => client(spec.server, { modern: spec.modern }));
        for (const c of spec.clients) await c.open();
        if (spec.burst.tool === 'capture_status') await spec.clients[0].call('open_capture', { path: CAPTURE });
        await sleep(500);
        spec.idle = rssMiB(spec.server.child.pid);
        spec.rates = [];
    }
    for (let round = 0; round < rounds.bursts; ++round) {
        for (const spec of specs) {
            const started = process.hrtime.bigint();
            await Promise.all(spec.clients.map(async c => {
                for (let i = 0; i < rounds.calls; ++i) await c.call(spec.burst.tool);
            }));
            spec.rates.push((rounds.clients * rounds.calls) / (since(started) / 1000));
        }
    }
    for (const spec of specs) {
        await sleep(500);
        const after = rssMiB(spec.server.child.pid);
        console.log(`burst of ${rounds.clients} clients x ${rounds.calls} calls, ${spec.name}, ${spec.burst.label}: ` +
                    `median ${median(spec.rates).toFixed(0)} calls/s (rounds ${spec.rates.map(r => r.toFixed(0)).join(', ')}); ` +
                    `resident ${spec.idle} MiB idle after start, ${after} MiB idle after the bursts`);
        for (const c of spec.clients) c.close();
        await stopped(spec.server);
    }
    const sdk = specs.find(spec => spec.sdk);
    for (const spec of specs.filter(s => !s.sdk && sdk))
        console.log(`burst rate, ${spec.name} / SDK baseline: ${(median(spec.rates) / median(sdk.rates)).toFixed(2)} (aim: at least 2)`);
}

if (!['both', 'zentho', 'baseline'].includes(target)) throw new Error(`--target ${target}: both, zentho or baseline`);
const unsupported = target !== 'baseline' && httpUnsupported(MCP);
if (unsupported) {
    console.log(`skipped: ${unsupported}`);
    process.exit(0);
}
const specs = servers();
const simulated = target !== 'baseline';
if (simulated) spawnSync(SIM, ['--detach', '--quiet', '--capture-time', '120000'], { env, stdio: 'inherit' });
try {
    console.log(`node ${process.version}${short ? ', short run' : ''}`);
    for (const spec of specs) await listWhileBusy(spec);
    await bursts(specs);
} finally {
    if (simulated) spawnSync(SIM, ['--stop'], { env, stdio: 'inherit' });
}
