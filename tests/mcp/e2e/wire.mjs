// What the end-to-end tests share whatever starts the server, and with no ctest environment:
// the record of the messages a client's transport carried, the check of a call's progress, a
// run of the Inspector CLI, a scratch directory.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const INSPECTOR = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
                               '../node_modules/@modelcontextprotocol/inspector/clients/launcher/build/index.js');

// One run of `mcp-inspector --cli --format json` with `args`, its HOME a scratch directory of its
// own unless `home` is given; resolves with its exit status and the JSON it printed (the result,
// or the error envelope).
export function inspector(args, home = scratch()) {
    const child = spawn(process.execPath, [INSPECTOR, '--cli', '--format', 'json', ...args], {
        env: { ...process.env, HOME: home, MCP_INSPECTOR_SECRET_STORE: 'memory' },
        stdio: ['ignore', 'pipe', 'pipe'],
    });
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

// Every message through a client's transport (its pipes, or its HTTP requests and their streams)
// from its start, in order, each as { out, message } (`out` when the client sent it); `send`
// writes a request by hand beside the client's own and resolves with its answer, which the client
// never sees. A v2 client's probe over stdio runs in a process of its own and is not seen here.
export class Wire {
    constructor(transport, protocolVersion) {
        this.messages = [];
        this.transport = transport;
        this.pending = new Map();
        this.nextId = 1;
        // Whatever handler the client sets, and however often (the v2 client sets its own again
        // when it falls back from its probe), messages pass here first.
        let receive;
        Object.defineProperty(transport, 'onmessage', {
            configurable: true,
            get: () => receive && this.receive,
            set: handler => (receive = handler),
        });
        this.receive = (message, extra) => {
            this.messages.push({ out: false, message });
            const answered = this.pending.get(message.id);
            if (answered) {
                this.pending.delete(message.id);
                return answered(message);
            }
            return receive?.(message, extra);
        };
        const send = transport.send.bind(transport);
        transport.send = (message, opts) => {
            if (protocolVersion && message.method === 'initialize')
                message = { ...message, params: { ...message.params, protocolVersion } };
            this.messages.push({ out: true, message });
            return send(message, opts);
        };
    }

    // A request the transport could not send (one in flight as the client closes, say) rejects
    // with the transport's error.
    send(request) {
        const id = `by-hand-${this.nextId++}`;
        return new Promise((resolve, reject) => {
            this.pending.set(id, resolve);
            Promise.resolve(this.transport.send({ jsonrpc: '2.0', id, ...request })).catch(error => {
                this.pending.delete(id);
                reject(error);
            });
        });
    }

    // What went through the transport for one call, from the position `from` on: the request the client
    // sent for `method`, the progress notifications for its token, and the answer.
    call(from, method) {
        const later = this.messages.slice(from);
        const request = later.find(m => m.out && m.message.method === method)?.message;
        if (!request) throw new Error(`no ${method} request was sent`);
        const token = request.params?._meta?.progressToken;
        const answerAt = later.findIndex(m => !m.out && m.message.id === request.id && !m.message.method);
        const progress = later
            .map((m, at) => ({ at, m }))
            .filter(({ m }) => !m.out && m.message.method === 'notifications/progress' &&
                               token !== undefined && m.message.params.progressToken === token);
        return {
            request,
            answer: answerAt >= 0 ? later[answerAt].message : undefined,
            progress: progress.map(({ m }) => m.message.params),
            progressAfterAnswer: progress.filter(({ at }) => answerAt >= 0 && at > answerAt).length,
        };
    }
}

// A fresh folder in the temporary folder, removed when this test process ends, however its
// tests went (each test file runs in a process of its own).
const scratchFolders = [];
process.on('exit', () => {
    for (const folder of scratchFolders) rmSync(folder, { recursive: true, force: true });
});

export function scratch() {
    const folder = mkdtempSync(path.join(tmpdir(), 'zentho-mcp-e2e-'));
    scratchFolders.push(folder);
    return folder;
}

// A wait_for_capture cancelled by its AbortSignal half a second in: the call fails at once, the
// next capture_status is answered within `withinMs`, and the cancelled call is never answered.
// Resolves with the wait's request, that status, and the messages sent from the wait on.
// `callTool(params, options)` is the client's own call with request options.
export async function cancelWait({ client, wire, callTool = (p, o) => client.callTool(p, o) }, withinMs) {
    const controller = new AbortController();
    const from = wire.messages.length;
    const cancelled = callTool({ name: 'wait_for_capture', arguments: { timeout_seconds: 60 } }, { signal: controller.signal });
    await sleep(500);
    controller.abort('no longer needed');
    await failure(cancelled);
    const abandoned = Date.now();
    const status = await client.callTool({ name: 'capture_status', arguments: {} });
    const waited = Date.now() - abandoned;
    if (waited >= withinMs) throw new Error(`capture_status waited ${waited} ms`);
    await sleep(300);
    const { request, answer } = wire.call(from, 'tools/call');
    if (answer !== undefined) throw new Error(`the cancelled call was answered: ${JSON.stringify(answer)}`);
    return { request, status, sent: wire.messages.slice(from).filter(m => m.out).map(m => m.message) };
}

// The error a promise was rejected with; fails the test when it was fulfilled.
export async function failure(promise) {
    try {
        await promise;
    } catch (error) {
        return error;
    }
    throw new Error('the call succeeded');
}

export const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

export const MODERN = '2026-07-28';

// The notifications/progress of one call: at least one, `progress` strictly increasing, `total`
// (when given) not below it, and a short message saying what the call waits for.
export function checkProgress(progress, { messages = true } = {}) {
    if (progress.length === 0) throw new Error('no progress notification came');
    for (let i = 0; i < progress.length; ++i) {
        const p = progress[i];
        if (typeof p.progress !== 'number') throw new Error(`progress without a number: ${JSON.stringify(p)}`);
        if (i > 0 && !(p.progress > progress[i - 1].progress))
            throw new Error(`progress did not increase: ${JSON.stringify(progress)}`);
        if (p.total !== undefined && !(p.total >= p.progress)) throw new Error(`total below progress: ${JSON.stringify(p)}`);
        if (messages && !(typeof p.message === 'string' && p.message.length > 0))
            throw new Error(`progress without a message: ${JSON.stringify(p)}`);
        if (!messages && 'message' in p) throw new Error(`a message under a revision without them: ${JSON.stringify(p)}`);
    }
}

