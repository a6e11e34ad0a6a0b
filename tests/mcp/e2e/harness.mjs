// What the end-to-end tests share: a private simulator, zentho-mcp started by the official MCP
// clients (the SDK 1.x client, and the v2 client in either era), a record of what went over the
// pipes (wire.mjs), and zentho-mcp started by hand for the exit statuses.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { scratch, Wire } from './wire.mjs';

export { cancelWait, checkProgress, failure, MODERN, scratch, sleep, Wire } from './wire.mjs';

function required(name) {
    const value = process.env[name];
    if (!value) throw new Error(`${name} is not set; run these tests through ctest`);
    return value;
}

export const ZENTHO_MCP = required('ZENTHO_MCP');
export const ZENTHO_SIM = required('ZENTHO_SIM');
export const ZENTHO_SIM_LIB = required('ZENTHO_SIM_LIB');
export const ZENTHO_CLI = required('ZENTHO_CLI');
export const EXAMPLES = required('ZENTHO_EXAMPLES');

// A simulator on an endpoint of its own, so the tests never meet a user's. With `log`, it
// writes every command it receives to a file, for tests that check what reached it.
export class Simulator {
    constructor(name, { captureMs = 3000, log = false } = {}) {
        this.endpoint = `${name}-${process.pid}`;
        this.env = { ...process.env, ZENTHO_SIM_ENDPOINT: this.endpoint };
        delete this.env.ZENTHO_LIBRARY;
        this.captureMs = captureMs;
        this.log = log ? path.join(scratch(), 'sim.log') : undefined;
    }

    start(...options) {
        const logging = this.log ? ['--log', this.log] : ['--quiet'];
        run(ZENTHO_SIM, ['--detach', ...logging, '--capture-time', String(this.captureMs), ...options], this.env);
    }

    // The commands the simulator has received so far, as logged ("*IDN?", "*LA:CAPTURE:STOP").
    commands() {
        if (!this.log || !existsSync(this.log)) return [];
        return [...readFileSync(this.log, 'utf8').matchAll(/client \d+: (.*?) -> /g)].map(m => m[1]);
    }

    stop() {
        spawnSync(ZENTHO_SIM, ['--stop'], { env: this.env, encoding: 'utf8' });
    }

    // Sends one command straight to the simulator, as a person would with zentho raw.
    raw(command) {
        return run(ZENTHO_CLI, ['--library', ZENTHO_SIM_LIB, 'raw', command], this.env).trim();
    }
}

function run(program, args, env) {
    const result = spawnSync(program, args, { env, encoding: 'utf8', timeout: 30000 });
    if (result.status !== 0)
        throw new Error(`${path.basename(program)} ${args.join(' ')} failed: ${result.stderr}`);
    return result.stdout;
}

// zentho-mcp started and initialized by the SDK 1.x client; `errors` collects what the client
// reports outside of answers (such as a response to no request). The client always offers its
// latest revision; `protocolVersion` makes its initialize request offer another.
export async function connect(sim, args = ['--library', ZENTHO_SIM_LIB], { protocolVersion } = {}) {
    return session(StdioClientTransport, Client, {}, sim, args, protocolVersion);
}

// zentho-mcp started by the v2 client. `mode` is its negotiation mode: 'legacy' (initialize),
// 'auto' (server/discover first, falling back to initialize) or { pin: '2026-07-28' }.
export async function connectV2(sim, mode, args = ['--library', ZENTHO_SIM_LIB]) {
    return session(StdioClientTransportV2, ClientV2, { versionNegotiation: { mode } }, sim, args);
}

async function session(Transport, ClientClass, options, sim, args, protocolVersion) {
    const transport = new Transport({ command: ZENTHO_MCP, args, env: sim.env, stderr: 'pipe' });
    let stderr = '';
    transport.stderr.on('data', chunk => (stderr += chunk));
    const client = new ClientClass({ name: 'zentho-e2e', version: '1.0.0' }, options);
    const errors = [];
    client.onerror = error => errors.push(error);
    const wire = new Wire(transport, protocolVersion);
    await client.connect(transport);
    return { client, wire, errors, stderr: () => stderr, close: () => client.close() };
}

// zentho-mcp with its standard streams in the test's hands.
export function launch(sim, args = ['--library', ZENTHO_SIM_LIB]) {
    const child = spawn(ZENTHO_MCP, args, { env: sim.env, stdio: ['pipe', 'pipe', 'pipe'] });
    const output = { out: '', err: '' };
    child.stdout.on('data', chunk => (output.out += chunk));
    child.stderr.on('data', chunk => (output.err += chunk));
    const exited = new Promise(resolve =>
        child.on('close', code => resolve({ code, ...output, at: Date.now() })),
    );
    return {
        child,
        exited,
        output,
        send: message => child.stdin.write(JSON.stringify(message) + '\n'),
        close: () => child.stdin.end(),
    };
}

export const INITIALIZE = {
    jsonrpc: '2.0',
    id: 0,
    method: 'initialize',
    params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
};
export const INITIALIZED = { jsonrpc: '2.0', method: 'notifications/initialized' };

// The names of the tools zentho-mcp lists, asked once over a raw pipe before any client runs;
// the tests check that every client and era is given the same list. No library is needed for it.
function listedTools() {
    const input = [INITIALIZE, INITIALIZED, { jsonrpc: '2.0', id: 1, method: 'tools/list' }]
        .map(message => JSON.stringify(message) + '\n').join('');
    const env = { ...process.env };
    delete env.ZENTHO_LIBRARY;
    const result = spawnSync(ZENTHO_MCP, [], { env, input, encoding: 'utf8', timeout: 30000 });
    if (result.status !== 0) throw new Error(`zentho-mcp exited with ${result.status}: ${result.stderr}`);
    const listed = result.stdout.trim().split('\n').map(line => JSON.parse(line)).find(m => m.id === 1);
    return listed.result.tools.map(tool => tool.name);
}

export const TOOLS = listedTools();

// Waits until the application is idle again (a capture ended or stopped).
export async function settle(client) {
    for (let i = 0; i < 20; ++i) {
        const wait = await client.callTool({ name: 'wait_for_capture', arguments: { timeout_seconds: 5 } });
        if (wait.structuredContent.settled) return wait.structuredContent;
    }
    throw new Error('the application never went idle');
}

// The I3C example open alone, idle; a capture of it started; and its end: stopped, settled and
// closed.
export async function openCapture(client) {
    await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
    await client.callTool({ name: 'open_capture', arguments: { path: path.join(EXAMPLES, 'i3c-basic.json') } });
}

export async function startCapture(client) {
    await openCapture(client);
    await client.callTool({ name: 'start_capture', arguments: {} });
}

export async function stopCapture(client) {
    await client.callTool({ name: 'stop_capture', arguments: {} });
    await settle(client);
    await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
}
