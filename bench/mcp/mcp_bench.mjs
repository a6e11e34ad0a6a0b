// zentho-mcp's protocol figures, measured as a client sees them over its pipes:
//   1. time from starting the process to the initialize reply;
//   2. "tools/list" latency while a long operation (wait_for_capture) holds the engine;
//   3. sequential capture_status calls against the simulator, per second.
// Run it with `cmake --build --preset linux-release --target mcp_bench`, or as
// `node bench/mcp/mcp_bench.mjs [BUILD_DIR]` (default build/linux-release).
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] ?? path.join(root, 'build/linux-release'));
const MCP = process.env.ZENTHO_MCP ?? path.join(build, 'src/mcp/zentho-mcp');
const SIM = process.env.ZENTHO_SIM ?? path.join(build, 'sim/zentho-sim');
const SIM_LIB = process.env.ZENTHO_SIM_LIB ?? path.join(build, 'sim/libzentho-sim.so');
const CAPTURE = path.join(root, 'examples/i3c-basic.json');

const env = { ...process.env, ZENTHO_SIM_ENDPOINT: `mcp-bench-${process.pid}` };
delete env.ZENTHO_LIBRARY;

// zentho-mcp with a request function that resolves with the answer to each id.
function server() {
    const child = spawn(MCP, ['--library', SIM_LIB], { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const waiting = new Map();
    let buffer = '';
    let nextId = 1;
    child.stdout.on('data', chunk => {
        buffer += chunk;
        for (let end; (end = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(end + 1)) {
            const message = JSON.parse(buffer.slice(0, end));
            waiting.get(message.id)?.(message);
            waiting.delete(message.id);
        }
    });
    const request = (method, params) => {
        const id = nextId++;
        const answered = new Promise(resolve => waiting.set(id, resolve));
        child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
        return answered;
    };
    const call = (name, args = {}) => request('tools/call', { name, arguments: args });
    const exited = new Promise(resolve => child.on('close', resolve));
    return { child, request, call, end: () => (child.stdin.end(), exited) };
}

const initialize = { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } };

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function report(name, samplesMs) {
    const sorted = [...samplesMs].sort((a, b) => a - b);
    const f = x => x.toFixed(3);
    console.log(`${name}: median ${f(percentile(sorted, 50))} ms, p99 ${f(percentile(sorted, 99))} ms, ` +
                `max ${f(sorted[sorted.length - 1])} ms over ${sorted.length}`);
}

async function startup(rounds) {
    const samples = [];
    for (let i = 0; i < rounds; ++i) {
        const started = process.hrtime.bigint();
        const s = server();
        await s.request('initialize', initialize);
        samples.push(Number(process.hrtime.bigint() - started) / 1e6);
        await s.end();
    }
    report('start to initialize reply', samples);
}

async function listWhileBusy(rounds) {
    const s = server();
    await s.request('initialize', initialize);
    await s.call('close_capture', { scope: 'all' });
    await s.call('open_capture', { path: CAPTURE });
    await s.call('start_capture');
    const wait = s.call('wait_for_capture', { timeout_seconds: 60 });
    const samples = [];
    for (let i = 0; i < rounds; ++i) {
        const started = process.hrtime.bigint();
        await s.request('tools/list');
        samples.push(Number(process.hrtime.bigint() - started) / 1e6);
    }
    report('tools/list while wait_for_capture holds the engine', samples);
    await s.call('stop_capture');
    await wait;
    await s.call('close_capture', { scope: 'all' });
    await s.end();
}

async function statusRate(calls) {
    const s = server();
    await s.request('initialize', initialize);
    await s.call('open_capture', { path: CAPTURE });  // binds the library and connects
    const started = process.hrtime.bigint();
    for (let i = 0; i < calls; ++i) {
        const answer = await s.call('capture_status');
        if (!answer.result) throw new Error(JSON.stringify(answer));
    }
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    console.log(`sequential capture_status: ${(calls / seconds).toFixed(0)} calls/s over ${calls} calls`);
    await s.call('close_capture', { scope: 'all' });
    await s.end();
}

spawnSync(SIM, ['--detach', '--quiet', '--capture-time', '120000'], { env, stdio: 'inherit' });
try {
    await startup(50);
    await listWhileBusy(1000);
    await statusRate(3000);
} finally {
    spawnSync(SIM, ['--stop'], { env, stdio: 'inherit' });
}
