// zentho-mcp's protocol figures, measured as a client sees them over its pipes:
//   1. time from starting the process to the initialize reply, and with --http to the answer of
//      the first request;
//   2. "tools/list" latency while a long operation (wait_for_capture) holds the engine, with and
//      without a progressToken on that wait (so with progress notifications going out beside);
//   3. sequential capture_status calls against the simulator, per second, with and without a
//      progressToken on each call, in alternating rounds so that drift hits both alike;
//   4. a burst of 1,000 pipelined calls written at once: calls per second until the last answer,
//      for zentho-mcp in both eras with the test library (which answers at once) and for an MCP
//      server built on the TypeScript SDK with the same eleven tool names and trivial handlers
//      (sdk_server.mjs), then zentho-mcp against the simulator; and the most threads zentho-mcp
//      had during it.
// Run it with `cmake --build --preset linux-release --target mcp_bench`, or as
// `node bench/mcp/mcp_bench.mjs [--short] [BUILD_DIR]` (default build/linux-release). --short
// runs a few rounds of each, as the test suite does, to show the figures can be taken; it fails
// only when an answer is missing or is an error, never on a figure.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { median, percentile, procStatus, since } from './figures.mjs';
import { programs } from './programs.mjs';
import { INITIALIZE, stdioServer } from './stdio_session.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const short = process.argv.includes('--short');
const positional = process.argv.slice(2).filter(a => a !== '--short');
const { MCP, SIM, SIM_LIB, TEST_LIB, CAPTURE } = programs(positional[0]);

const rounds = short
    ? { startup: 5, list: 200, status: 300, statusRounds: 2, burst: 1000, bursts: 3 }
    : { startup: 50, list: 1000, status: 3000, statusRounds: 6, burst: 1000, bursts: 12 };

const env = { ...process.env, ZENTHO_SIM_ENDPOINT: `mcp-bench-${process.pid}` };
delete env.ZENTHO_LIBRARY;

const server = (command = MCP, args = ['--library', SIM_LIB], options = {}) => stdioServer(command, args, { env, ...options });

function report(name, samplesMs) {
    const sorted = [...samplesMs].sort((a, b) => a - b);
    const f = x => x.toFixed(3);
    console.log(`${name}: median ${f(percentile(sorted, 50))} ms, p99 ${f(percentile(sorted, 99))} ms, ` +
                `max ${f(sorted[sorted.length - 1])} ms over ${sorted.length}`);
}

async function startup() {
    const samples = [];
    for (let i = 0; i < rounds.startup; ++i) {
        const started = process.hrtime.bigint();
        const s = server();
        await s.request('initialize', INITIALIZE);
        samples.push(since(started));
        await s.end();
    }
    report('start to initialize reply', samples);
}

// The same over Streamable HTTP: from the spawn to the answer of the first request, an
// initialize sent as soon as the server prints where it serves.
async function httpStartup() {
    const body = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: INITIALIZE });
    const samples = [];
    for (let i = 0; i < rounds.startup; ++i) {
        const started = process.hrtime.bigint();
        const child = spawn(MCP, ['--http', '127.0.0.1:0', '--quiet', '--library', SIM_LIB],
                            { env, stdio: ['ignore', 'ignore', 'pipe'] });
        const exited = new Promise(resolve => child.on('close', resolve));
        const url = await new Promise((resolve, reject) => {
            let text = '';
            child.stderr.setEncoding('utf8');
            child.stderr.on('data', chunk => {
                text += chunk;
                const serving = /serving MCP at (http:\/\/\S+)\n/.exec(text);
                if (serving) resolve(serving[1]);
            });
            exited.then(code => reject(new Error(`zentho-mcp --http exited with ${code}: ${text}`)));
        });
        const answer = await new Promise((resolve, reject) => {
            const request = http.request(url, {
                method: 'POST',
                headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
            }, response => {
                let text = '';
                response.setEncoding('utf8');
                response.on('data', chunk => (text += chunk));
                response.on('end', () => resolve(text));
            });
            request.on('error', reject);
            request.end(body);
        });
        samples.push(since(started));
        if (!answer.includes('"result"')) throw new Error(`initialize over HTTP failed: ${answer}`);
        child.kill('SIGTERM');
        await exited;
    }
    report('start to the first answer over HTTP', samples);
}

async function listWhileBusy(token) {
    const s = server();
    await s.open();
    await s.call('close_capture', { scope: 'all' });
    await s.call('open_capture', { path: CAPTURE });
    await s.call('start_capture');
    // The wait ends by itself after 10 s, so the stop below never queues behind it for long.
    const wait = s.call('wait_for_capture', { timeout_seconds: 10 }, token);
    const samples = [];
    const started = process.hrtime.bigint();
    for (let i = 0; i < rounds.list; ++i) {
        const one = process.hrtime.bigint();
        await s.request('tools/list');
        samples.push(since(one));
    }
    // Long enough for the wait to report progress a few times while lists go on.
    while (since(started) < 5000) {
        const one = process.hrtime.bigint();
        await s.request('tools/list');
        samples.push(since(one));
    }
    const notes = token === undefined ? '' : ` (${s.progress.get(token) ?? 0} progress notifications meanwhile)`;
    report(`tools/list while wait_for_capture holds the engine, ${token === undefined ? 'no' : 'with a'} progressToken${notes}`,
           samples);
    await wait;
    await s.call('stop_capture');
    await s.call('close_capture', { scope: 'all' });
    await s.end();
}

// Sequential capture_status calls, alternating rounds without and with a progressToken.
async function statusRate() {
    const s = server();
    await s.open();
    await s.call('open_capture', { path: CAPTURE });  // binds the library and connects
    const rates = { plain: [], token: [] };
    let token = 0;
    for (let round = 0; round < rounds.statusRounds * 2; ++round) {
        const withToken = round % 2 === 1;
        const started = process.hrtime.bigint();
        for (let i = 0; i < rounds.status; ++i) await s.call('capture_status', {}, withToken ? `t${++token}` : undefined);
        (withToken ? rates.token : rates.plain).push(rounds.status / (since(started) / 1000));
    }
    const sent = [...s.progress.values()].reduce((a, b) => a + b, 0);
    const f = list => `${median(list).toFixed(0)} calls/s (rounds ${list.map(r => r.toFixed(0)).join(', ')})`;
    console.log(`sequential capture_status, no progressToken: ${f(rates.plain)}`);
    console.log(`sequential capture_status, with a progressToken: ${f(rates.token)}; ` +
                `ratio ${(median(rates.token) / median(rates.plain)).toFixed(3)}, ${sent} progress notifications`);
    await s.call('close_capture', { scope: 'all' });
    await s.end();
}

// Bursts in rounds that take each server in turn, so that a change in the machine's load
// touches all of them alike. Like for like, zentho-mcp answers list_devices from the test
// library, which replies at once inside the process, as the SDK server's handlers do; with the
// simulator, each capture_status is also a round trip to another process.
async function bursts() {
    const servers = [
        { name: 'list_devices, zentho-mcp with the test library, 2025-11-25', tool: 'list_devices',
          s: server(MCP, ['--library', TEST_LIB]) },
        { name: 'list_devices, zentho-mcp with the test library, 2026-07-28', tool: 'list_devices',
          s: server(MCP, ['--library', TEST_LIB], { modern: true }) },
        { name: 'list_devices, TypeScript SDK 1.x server with trivial handlers, 2025-11-25', tool: 'list_devices',
          s: server(process.execPath, [path.join(here, 'sdk_server.mjs')]), sdk: true },
        { name: 'capture_status, zentho-mcp with the simulator, 2025-11-25', tool: 'capture_status', simulator: true,
          s: server() },
    ].filter(({ simulator }) => simulator || existsSync(TEST_LIB));
    if (!existsSync(TEST_LIB)) console.log(`(no ${TEST_LIB}: build with the tests for the like-for-like bursts)`);
    for (const { s, simulator } of servers) {
        await s.open();
        if (simulator) await s.call('open_capture', { path: CAPTURE });
        s.rates = [];
        s.threads = 0;
    }
    for (let round = 0; round < rounds.bursts; ++round) {
        for (const { s, sdk, tool } of servers) {
            // Threads are counted in the last round only: sampling them costs the client time.
            const sampler = !sdk && round === rounds.bursts - 1 &&
                            setInterval(() => (s.threads = Math.max(s.threads, procStatus(s.child.pid, 'Threads'))), 1);
            const started = process.hrtime.bigint();
            await s.burst(tool, rounds.burst);
            if (sampler) clearInterval(sampler);
            else s.rates.push(rounds.burst / (since(started) / 1000));
        }
    }
    for (const { name, s, sdk, simulator } of servers) {
        const spread = s.rates.map(r => r.toFixed(0)).join(', ');
        console.log(`burst of ${rounds.burst} pipelined calls, ${name}: median ${median(s.rates).toFixed(0)} ` +
                    `calls/s (rounds ${spread})${sdk ? '' : `, at most ${s.threads} threads`}`);
        if (simulator) await s.call('close_capture', { scope: 'all' });
        await s.end();
    }
    const sdk = servers.find(({ sdk }) => sdk);
    if (sdk) {
        const ratio = median(servers[0].s.rates) / median(sdk.s.rates);
        console.log(`burst rate in the same era, zentho-mcp / SDK server: ${ratio.toFixed(2)}`);
    }
}

spawnSync(SIM, ['--detach', '--quiet', '--capture-time', '120000'], { env, stdio: 'inherit' });
try {
    console.log(`node ${process.version}${short ? ', short run' : ''}`);
    await startup();
    await httpStartup();
    await listWhileBusy(undefined);
    await listWhileBusy('bench-wait');
    await statusRate();
    await bursts();
} finally {
    spawnSync(SIM, ['--stop'], { env, stdio: 'inherit' });
}
