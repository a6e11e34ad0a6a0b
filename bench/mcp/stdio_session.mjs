// zentho-mcp (or another MCP server) over its pipes as the benchmarks drive it: one JSON-RPC line
// per request, answers matched to their ids, progress notifications counted per token.
import { spawn } from 'node:child_process';
import path from 'node:path';

export const INITIALIZE = { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } };
const CAPABILITIES = 'io.modelcontextprotocol/clientCapabilities';
export const MODERN_META = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', [CAPABILITIES]: {} };

// A server over its pipes, with a request function that resolves with the answer to each id and
// a count of the progress notifications per token.
// With `modern`, every request carries the 2026-07-28 envelope and there is no initialize; the
// client's `capabilities` go into the initialize request or into each envelope.
export function stdioServer(command, args, { env = process.env, modern = false, capabilities = {} } = {}) {
    const child = spawn(command, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    const waiting = new Map();
    const progress = new Map();
    let buffer = '';
    let nextId = 1;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', chunk => {
        buffer += chunk;
        let start = 0;
        for (let end; (end = buffer.indexOf('\n', start)) >= 0; start = end + 1) {
            const message = JSON.parse(buffer.slice(start, end));
            if (message.method === 'notifications/progress') {
                const token = message.params.progressToken;
                progress.set(token, (progress.get(token) ?? 0) + 1);
            } else if (message.id !== undefined) {
                waiting.get(message.id)?.(message);
                waiting.delete(message.id);
            }
        }
        buffer = buffer.slice(start);
    });
    const line = (method, params, token) => {
        const id = nextId++;
        const meta = modern ? { ...MODERN_META, [CAPABILITIES]: capabilities } : {};
        if (token !== undefined) meta.progressToken = token;
        if (Object.keys(meta).length) params = { ...params, _meta: meta };
        const answered = new Promise(resolve => waiting.set(id, resolve)).then(answer => {
            if (!answer.result) throw new Error(`${method} failed: ${JSON.stringify(answer)}`);
            return answer;
        });
        return { text: JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n', answered };
    };
    const request = (method, params, token) => {
        const { text, answered } = line(method, params, token);
        child.stdin.write(text);
        return answered;
    };
    const call = (name, args = {}, token) => request('tools/call', { name, arguments: args }, token);
    // `count` calls written to the pipe at once; resolves when every one is answered.
    const burst = (name, count) => {
        const lines = Array.from({ length: count }, () => line('tools/call', { name, arguments: {} }));
        child.stdin.write(lines.map(l => l.text).join(''));
        return Promise.all(lines.map(l => l.answered));
    };
    const open = async () => {
        if (modern) return;
        await request('initialize', { ...INITIALIZE, capabilities });
        child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
    };
    // A server that ends early fails every call still waiting, by name, instead of a broken pipe.
    child.stdin.on('error', () => {});
    const exited = new Promise(resolve =>
        child.on('close', code => {
            for (const answer of waiting.values()) answer({ error: `${path.basename(command)} exited with ${code}` });
            waiting.clear();
            resolve(code);
        }),
    );
    return { child, progress, request, call, burst, open, end: () => (child.stdin.end(), exited) };
}
