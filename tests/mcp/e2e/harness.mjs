// What the end-to-end tests share: a private simulator, zentho-mcp started by the official MCP
// client, and zentho-mcp started by hand for the exit statuses.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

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

// A simulator on an endpoint of its own, so the tests never meet a user's.
export class Simulator {
    constructor(name) {
        this.endpoint = `${name}-${process.pid}`;
        this.env = { ...process.env, ZENTHO_SIM_ENDPOINT: this.endpoint };
        delete this.env.ZENTHO_LIBRARY;
    }

    start(...options) {
        run(ZENTHO_SIM, ['--detach', '--quiet', '--capture-time', '3000', ...options], this.env);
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

// zentho-mcp started and initialized by the SDK's client; `errors` collects what the client
// reports outside of answers (such as a response to no request).
export async function connect(sim, args = ['--library', ZENTHO_SIM_LIB]) {
    const transport = new StdioClientTransport({
        command: ZENTHO_MCP,
        args,
        env: sim.env,
        stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', chunk => (stderr += chunk));
    const client = new Client({ name: 'zentho-e2e', version: '1.0.0' });
    const errors = [];
    client.onerror = error => errors.push(error);
    await client.connect(transport);
    return { client, errors, stderr: () => stderr, close: () => client.close() };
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

export function scratch() {
    return mkdtempSync(path.join(tmpdir(), 'zentho-mcp-e2e-'));
}

export const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));
