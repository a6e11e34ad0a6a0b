// MCP over Streamable HTTP through the official clients: the SDK 1.x client, the v2 client in
// auto mode and pinned to 2026-07-28, the Inspector CLI in each protocol era; all with the bearer
// token, and the token refused. The server is the one http_harness.mjs starts (zentho-mcp with
// the simulator, or the SDK baseline); it must end with exit 0 on SIGTERM.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    BASELINE, connectSdk, connectV2, INITIALIZE, inspector, post, simulator, startServer, TARGET, TOOLS, UNSUPPORTED,
    zentho,
} from './http_harness.mjs';
import { cancelWait, checkProgress, failure, MODERN } from './wire.mjs';

// Long enough that a wait outlives the 5 s request time-out, and that a wait freed by
// cancelling is told apart from one that ended by itself.
const CAPTURE_MS = 9000;
const SIMULATED = { skip: BASELINE && 'needs the simulator behind zentho-mcp' };
const MODERN_ONLY = { skip: BASELINE && 'the SDK 1.x baseline serves handshake revisions only' };
const ZENTHO_ONLY = { skip: BASELINE && 'the baseline has no --allow-origin' };

if (UNSUPPORTED) console.log(`skipped: ${UNSUPPORTED}`);

// A realistic session's calls up to a long capture running.
async function startCapture(client) {
    const devices = await client.callTool({ name: 'list_devices', arguments: {} });
    assert.match(devices.structuredContent.devices[0], /^Orlex,/);
    await zentho.startCapture(client);
    const status = await client.callTool({ name: 'capture_status', arguments: {} });
    assert.equal(status.structuredContent.ready, false);
}

// A wait with a progressToken that outlives a 5 s time-out reset by its progress (against the
// baseline, one that waits 2 s); checks the progress that came, then pages the capture.
async function waitWithProgress(session) {
    const { client, wire } = session;
    if (!BASELINE) await startCapture(client);
    const from = wire.messages.length;
    const seen = [];
    const started = Date.now();
    const wait = await session.callTool(
        { name: 'wait_for_capture', arguments: { timeout_seconds: BASELINE ? 2 : 60 } },
        { timeout: 5000, resetTimeoutOnProgress: true, onprogress: p => seen.push(p) },
    );
    assert.equal(wait.structuredContent.settled, true);
    const { progress, progressAfterAnswer } = wire.call(from, 'tools/call');
    checkProgress(progress);
    assert.equal(progressAfterAnswer, 0, 'progress came after the answer');
    assert.equal(seen.length, progress.length);
    if (BASELINE) return;
    assert.ok(Date.now() - started > 5000, 'the wait was not longer than the time-out');
    const page = await client.callTool({ name: 'query_transactions', arguments: { limit: 5 } });
    assert.ok(page.structuredContent.rows.length > 0);
    assert.equal(page.structuredContent.source, 'la');
    await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
}

// A wait cancelled by its AbortSignal (see cancelWait); zentho-mcp answers the next call while
// the capture runs on, its engine freed by the cancel rather than by the capture's end.
async function cancelledWait(session) {
    if (!BASELINE) await startCapture(session.client);
    const cancelled = await cancelWait(session, CAPTURE_MS / 2);
    if (BASELINE) return cancelled;
    assert.equal(cancelled.status.structuredContent.ready, false, 'the capture ended rather than the wait');
    await zentho.stopCapture(session.client);
    return cancelled;
}

describe(`MCP over Streamable HTTP against ${TARGET}`, { skip: UNSUPPORTED }, () => {
    const sim = simulator('mcp-http', { captureMs: CAPTURE_MS });
    let server;

    before(async () => {
        sim.start();
        server = await startServer(sim);
    });
    after(async () => {
        const code = await server?.stop();
        sim.stop();
        assert.equal(code, 0, `the server did not end with exit 0 on SIGTERM: ${server?.stderr()}`);
    });

    test('the server prints one line, the URL of its endpoint on 127.0.0.1', () => {
        assert.match(server.url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
        assert.notEqual(server.url, 'http://127.0.0.1:0/mcp');
        assert.match(server.stderr(), /^[\w-]+: serving MCP at http:\/\/127\.0\.0\.1:\d+\/mcp\n$/);
    });

    test('SIGINT ends it with exit 0 too', async () => {
        const other = await startServer(sim);
        assert.equal(await other.stop('SIGINT'), 0, other.stderr());
    });

    test('a foreign Origin is refused with 403, one given to --allow-origin is served', ZENTHO_ONLY, async () => {
        const allowing = await startServer(sim, { args: ['--allow-origin', 'http://app.example'] });
        try {
            for (const [origin, status] of [['http://app.example', 200], ['http://evil.example', 403], [undefined, 200]]) {
                const headers = { ...allowing.authorization, ...(origin ? { Origin: origin } : {}) };
                const answer = await post(allowing.url, INITIALIZE, headers);
                assert.equal(answer.status, status, `Origin ${origin}: ${answer.body}`);
            }
            const { status } = await post(server.url, INITIALIZE, { ...server.authorization, Origin: 'http://app.example' });
            assert.equal(status, 403, 'an Origin allowed to another server was served');
        } finally {
            assert.equal(await allowing.stop(), 0);
        }
    });

    describe('the token', () => {
        const refused = [
            ['no Authorization', {}],
            ['a wrong token', { Authorization: 'Bearer not-the-token' }],
            ['the token under another scheme', () => ({ Authorization: `Basic ${server.token}` })],
            ['the token with its prefix only', () => ({ Authorization: `Bearer ${server.token.slice(0, 8)}` })],
        ];
        for (const [label, headers] of refused) {
            test(`${label}: 401 with WWW-Authenticate: Bearer`, async () => {
                const sent = typeof headers === 'function' ? headers() : headers;
                for (const message of [INITIALIZE, { jsonrpc: '2.0', id: 1, method: 'tools/list' }]) {
                    const { status, headers: answered } = await post(server.url, message, sent);
                    assert.equal(status, 401);
                    assert.match(answered.get('www-authenticate') ?? '', /^Bearer\b/);
                }
            });
        }

        test('the right token is served', async () => {
            const { status, body } = await post(server.url, INITIALIZE, server.authorization);
            assert.equal(status, 200, body);
        });

        test('a client with a wrong token fails to connect, and says 401', async () => {
            const error = await failure(connectSdk(server, { headers: { Authorization: 'Bearer not-the-token' } }));
            assert.match(String(error), /401|Unauthorized/i);
        });
    });

    describe('the SDK 1.x client', () => {
        let session;
        before(async () => (session = await connectSdk(server)));
        after(async () => await session?.close());

        test('lists the tools, with the token on every request', async () => {
            const { tools } = await session.client.listTools();
            assert.deepEqual(tools.map(t => t.name), TOOLS);
            for (const { headers } of session.exchanges) assert.equal(headers.authorization, server.authorization.Authorization);
            // After initialize it names the revision the server answered on every request.
            const answered = session.wire.messages.find(m => !m.out && m.message.id === 0)?.message.result.protocolVersion;
            const later = session.exchanges.slice(1);
            assert.ok(later.length > 0);
            for (const { headers } of later) assert.equal(headers['mcp-protocol-version'], answered);
        });

        test('calls a tool', async () => {
            const devices = await session.client.callTool({ name: 'list_devices', arguments: {} });
            assert.match(devices.structuredContent.devices[0], /^Orlex,/);
            assert.deepEqual(JSON.parse(devices.content[0].text), devices.structuredContent);
        });

        test('a long wait succeeds with a 5 s time-out reset by its progress', () => waitWithProgress(session));

        test('a wait cancelled by its signal sends notifications/cancelled and is never answered', async () => {
            const { request, sent } = await cancelledWait(session);
            const cancel = sent.find(m => m.method === 'notifications/cancelled');
            assert.equal(cancel?.params.requestId, request.id, 'no notifications/cancelled for the call');
            assert.deepEqual(session.errors, []);
        });
    });

    describe('the v2 client', () => {
        for (const [label, mode] of [['auto', 'auto'], [`pinned to ${MODERN}`, { pin: MODERN }]]) {
            describe(`${label} mode`, typeof mode === 'object' ? MODERN_ONLY : {}, () => {
                let session;
                before(async () => (session = await connectV2(server, mode)));
                after(async () => await session?.close());

                test(BASELINE ? 'falls back to initialize' : 'negotiates the modern era', () => {
                    assert.equal(session.client.getProtocolEra(), BASELINE ? 'legacy' : 'modern');
                    if (BASELINE) return;
                    assert.equal(session.client.getNegotiatedProtocolVersion(), MODERN);
                    assert.deepEqual(session.client.getServerCapabilities(),
                                     { tools: {}, extensions: { 'io.modelcontextprotocol/tasks': {} } });
                });

                test('lists the tools and calls one, with the token on every request', async () => {
                    const { tools } = await session.client.listTools(undefined, { cacheMode: 'bypass' });
                    assert.deepEqual(tools.map(t => t.name), TOOLS);
                    const devices = await session.client.callTool({ name: 'list_devices', arguments: {} });
                    assert.match(devices.structuredContent.devices[0], /^Orlex,/);
                    for (const { headers } of session.exchanges) assert.equal(headers.authorization, server.authorization.Authorization);
                });

                test('modern requests carry the headers that mirror their body', MODERN_ONLY, () => {
                    const posts = session.exchanges.filter(e => e.method === 'POST' && e.body);
                    const calls = posts.map(e => ({ ...e, message: JSON.parse(e.body) })).filter(e => e.message.id !== undefined);
                    assert.ok(calls.some(e => e.message.method === 'tools/call'));
                    for (const { headers, message } of calls) {
                        assert.equal(headers['mcp-protocol-version'], MODERN);
                        assert.equal(headers['mcp-method'], message.method);
                        if (message.method === 'tools/call') assert.equal(headers['mcp-name'], message.params.name);
                        assert.equal(headers['mcp-session-id'], undefined);
                    }
                });

                test('a long wait succeeds with a 5 s time-out reset by its progress', () => waitWithProgress(session));

                test('an aborted wait is never answered and frees the server', async () => {
                    const { sent } = await cancelledWait(session);
                    // Over HTTP a modern client cancels by closing the call's stream.
                    if (session.client.getProtocolEra() === 'modern')
                        assert.ok(!sent.some(m => m.method === 'notifications/cancelled'), 'a modern client sent notifications/cancelled');
                });
            });
        }
    });

    describe('the Inspector CLI', () => {
        for (const era of ['legacy', 'auto', 'modern']) {
            describe(`with --protocol-era ${era}`, era === 'modern' ? MODERN_ONLY : {}, () => {
                const call = (name, args = {}) =>
                    inspector(server, era, '--method', 'tools/call', '--tool-name', name, '--tool-args-json', JSON.stringify(args));

                test('lists the tools the server lists', async () => {
                    const { code, json, err } = await inspector(server, era, '--method', 'tools/list');
                    assert.equal(code, 0, err);
                    assert.deepEqual(json.result.tools.map(t => t.name), TOOLS);
                });

                test('calls a tool', async () => {
                    const devices = await call('list_devices');
                    assert.equal(devices.code, 0, devices.err);
                    assert.match(devices.json.result.structuredContent.devices[0], /^Orlex,/);
                    const named = devices.json.result._meta?.['io.modelcontextprotocol/serverInfo'];
                    if (era === 'legacy' || BASELINE) assert.equal(named, undefined);
                    else assert.equal(named?.name, 'zentho-mcp');
                });

                test('waits for a capture that takes several seconds, then pages it', SIMULATED, async () => {
                    assert.equal((await call('close_capture', { scope: 'all' })).code, 0);
                    assert.equal((await call('open_capture', { path: path.join(zentho.EXAMPLES, 'i3c-basic.json') })).code, 0);
                    assert.equal((await call('start_capture')).code, 0);
                    const wait = await call('wait_for_capture', { timeout_seconds: 60 });
                    assert.equal(wait.code, 0, wait.err);
                    assert.equal(wait.json.result.structuredContent.settled, true);
                    assert.ok(wait.json.result.structuredContent.waited_seconds >= 3);
                    const page = await call('query_transactions', { limit: 5 });
                    assert.equal(page.code, 0, page.err);
                    assert.ok(page.json.result.structuredContent.rows.length > 0);
                    assert.equal((await call('close_capture', { scope: 'all' })).code, 0);
                });

                test('without the token it fails and names the refusal', async () => {
                    const { code, out, err } = await inspector({ ...server, token: undefined }, era, '--method', 'tools/list');
                    assert.notEqual(code, 0);
                    assert.match(out + err, /401|auth/i);
                });
            });
        }
    });
});
