// zentho-mcp driven by the v2 MCP client (@modelcontextprotocol/client) in the modern era: in
// its `auto` mode, which probes with server/discover in a throwaway process first, and pinned to
// 2026-07-28, which has no fallback. The wire record checks what the client hides: resultType
// and the cache hints on results, progress notifications, and that a cancelled call is never
// answered.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { ProtocolError, SdkError, SdkErrorCode } from '@modelcontextprotocol/client';

import {
    cancelWait, checkProgress, connectV2, EXAMPLES, failure, launch, MODERN, Simulator, sleep, startCapture, stopCapture, TOOLS,
} from './harness.mjs';

const I3C_BASIC = path.join(EXAMPLES, 'i3c-basic.json');
const VERSION = 'io.modelcontextprotocol/protocolVersion';
const CAPABILITIES = 'io.modelcontextprotocol/clientCapabilities';
// Long enough that a wait outlives the 5 s request time-out below, and that a wait freed by
// cancelling is told apart from one that ended by itself.
const CAPTURE_MS = 9000;

describe('the v2 client', () => {
    const sim = new Simulator('mcp-v2', { captureMs: CAPTURE_MS, log: true });
    let legacy;  // the same server through the same client in the legacy era, to compare with

    before(async () => {
        sim.start();
        const session = await connectV2(sim, 'legacy');
        legacy = {
            era: session.client.getProtocolEra(),
            instructions: session.client.getInstructions(),
            server: session.client.getServerVersion(),
            tools: (await session.client.listTools()).tools,
        };
        await session.close();
    });
    after(() => sim.stop());

    test('in legacy mode it uses initialize', () => {
        assert.equal(legacy.era, 'legacy');
        assert.deepEqual(legacy.tools.map(t => t.name), TOOLS);
    });

    test('its probe, by hand: server/discover is answered, and the end of input then exits 0', async () => {
        const server = launch(sim);
        server.send({
            jsonrpc: '2.0',
            id: 'probe',
            method: 'server/discover',
            params: { _meta: { [VERSION]: MODERN, [CAPABILITIES]: {} } },
        });
        server.close();
        const { code, out, err } = await server.exited;
        assert.equal(code, 0, err);
        assert.equal(err, '');
        const lines = out.trim().split('\n');
        assert.equal(lines.length, 1);
        const answer = JSON.parse(lines[0]);
        assert.equal(answer.id, 'probe');
        assert.equal(answer.result.resultType, 'complete');
        assert.ok(answer.result.supportedVersions.includes(MODERN));
        assert.deepEqual(answer.result.capabilities, { tools: {}, extensions: { 'io.modelcontextprotocol/tasks': {} } });
        assert.equal(answer.result.instructions, legacy.instructions);
        assert.deepEqual(answer.result._meta['io.modelcontextprotocol/serverInfo'], legacy.server);
    });

    for (const [label, mode] of [['auto', 'auto'], [`pinned to ${MODERN}`, { pin: MODERN }]]) {
        describe(`${label} mode`, () => {
            let session;
            let client;
            let commandsBefore;

            before(async () => {
                commandsBefore = sim.commands().length;
                session = await connectV2(sim, mode);
                client = session.client;
            });
            after(async () => {
                await session?.close();
            });

            test('negotiates the modern era from server/discover', async () => {
                assert.equal(client.getProtocolEra(), 'modern');
                assert.equal(client.getNegotiatedProtocolVersion(), MODERN);
                assert.deepEqual(client.getServerVersion(), legacy.server);
                assert.deepEqual(client.getServerCapabilities(), { tools: {}, extensions: { 'io.modelcontextprotocol/tasks': {} } });
                assert.equal(client.getInstructions(), legacy.instructions);
                const discover = client.getDiscoverResult();
                assert.ok(discover.supportedVersions.includes(MODERN));
                assert.ok(Number.isInteger(discover.ttlMs) && discover.ttlMs >= 0);
                assert.ok(['public', 'private'].includes(discover.cacheScope));
                // Neither the probe process nor the connection reached the application.
                await sleep(200);
                assert.equal(sim.commands().length, commandsBefore);
            });

            test('tools/list carries resultType and the cache hints, with the tools of the legacy era', async () => {
                const from = session.wire.messages.length;
                const { tools } = await client.listTools(undefined, { cacheMode: 'bypass' });
                const { request, answer } = session.wire.call(from, 'tools/list');
                assert.equal(request.params._meta[VERSION], MODERN);
                assert.equal(typeof request.params._meta[CAPABILITIES], 'object');
                assert.equal(answer.result.resultType, 'complete');
                assert.ok(Number.isInteger(answer.result.ttlMs) && answer.result.ttlMs >= 0, JSON.stringify(answer.result.ttlMs));
                assert.ok(['public', 'private'].includes(answer.result.cacheScope));
                assert.equal(answer.result.nextCursor, undefined);
                // Which tools may be called as tasks is a hint of the legacy era alone: in this
                // one the server decides.
                assert.deepEqual(tools, legacy.tools.map(({ execution, ...tool }) => tool));
            });

            test('tools/call reaches the simulator; failures are mapped as in the legacy era', async () => {
                const from = session.wire.messages.length;
                await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
                const opened = await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
                assert.deepEqual(opened.structuredContent, { detail: `opened ${I3C_BASIC}`, ok: true });
                const status = await client.callTool({ name: 'capture_status', arguments: {} });
                assert.equal(status.isError, false);
                assert.equal(status.structuredContent.ready, true);
                assert.deepEqual(JSON.parse(status.content[0].text), status.structuredContent);
                const answers = session.wire.messages.slice(from).filter(m => !m.out && m.message.result);
                assert.equal(answers.length, 3);
                for (const { message } of answers) assert.equal(message.result.resultType, 'complete');

                await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
                const noPage = await failure(client.callTool({ name: 'query_transactions', arguments: {} }));
                assert.ok(noPage instanceof ProtocolError, String(noPage));
                assert.equal(noPage.code, -32600);
                assert.equal(noPage.data.kind, 'precondition_failed');
                assert.equal(noPage.data.retryable, false);
                const scope = await failure(client.callTool({ name: 'close_capture', arguments: { scope: 'every' } }));
                assert.equal(scope.code, -32602);
            });

            test('a long wait succeeds with a 5 s time-out reset by its progress', async () => {
                await startCapture(client);
                const from = session.wire.messages.length;
                const seen = [];
                const started = Date.now();
                const wait = await client.callTool(
                    { name: 'wait_for_capture', arguments: { timeout_seconds: 60 } },
                    { timeout: 5000, resetTimeoutOnProgress: true, onprogress: p => seen.push(p) },
                );
                assert.equal(wait.structuredContent.settled, true);
                assert.ok(Date.now() - started > 5000, 'the wait was not longer than the time-out');
                await sleep(300);
                const { progress, progressAfterAnswer } = session.wire.call(from, 'tools/call');
                checkProgress(progress);
                assert.equal(progressAfterAnswer, 0, 'progress came after the answer');
                assert.equal(seen.length, progress.length);
                for (const p of progress) if (p.total !== undefined) assert.equal(p.total, 100);
                await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
            });

            test('without a token no progress is sent, and the 5 s time-out holds', async () => {
                await startCapture(client);
                const from = session.wire.messages.length;
                const timedOut = await failure(client.callTool(
                    { name: 'wait_for_capture', arguments: { timeout_seconds: 60 } },
                    { timeout: 5000 },
                ));
                assert.ok(timedOut instanceof SdkError && timedOut.code === SdkErrorCode.RequestTimeout, String(timedOut));
                const { request } = session.wire.call(from, 'tools/call');
                assert.equal(request.params._meta.progressToken, undefined);
                assert.ok(!session.wire.messages.slice(from).some(m => m.message.method === 'notifications/progress'));
                await stopCapture(client);
            });

            test('a cancelled wait frees the engine and is never answered', async () => {
                await startCapture(client);
                const { request, status, sent } = await cancelWait(session, CAPTURE_MS / 2);
                // The capture still runs: the engine was freed by the cancel, not by the capture's end.
                assert.equal(status.structuredContent.ready, false);
                const cancel = sent.find(m => m.method === 'notifications/cancelled');
                assert.equal(cancel.params.requestId, request.id);
                await stopCapture(client);
            });

            test('a call cancelled while it waits for the engine never reaches the application', async () => {
                await startCapture(client);
                const holder = new AbortController();
                const queued = new AbortController();
                const holding = client.callTool(
                    { name: 'wait_for_capture', arguments: { timeout_seconds: 60 } },
                    { signal: holder.signal },
                );
                await sleep(300);
                const stopsNow = () => sim.commands().filter(c => c === '*LA:CAPTURE:STOP').length;
                const stops = stopsNow();
                const stop = client.callTool({ name: 'stop_capture', arguments: {} }, { signal: queued.signal });
                await sleep(300);
                queued.abort('changed my mind');
                await assert.rejects(stop);
                holder.abort('done waiting');
                await assert.rejects(holding);
                const status = await client.callTool({ name: 'capture_status', arguments: {} });
                assert.equal(status.structuredContent.ready, false, 'the capture was stopped');
                assert.equal(stopsNow(), stops);
                await stopCapture(client);
                assert.equal(stopsNow(), stops + 1, 'the log shows the stop that did run');
            });

            if (typeof mode === 'object') {
                test('by hand: -32022 for a version not served, -32602 without clientCapabilities, -32601 for ping', async () => {
                    const unsupported = await session.wire.send({
                        method: 'tools/list',
                        params: { _meta: { [VERSION]: '2027-03-01', [CAPABILITIES]: {} } },
                    });
                    assert.equal(unsupported.error.code, -32022, JSON.stringify(unsupported));
                    assert.ok(unsupported.error.data.supported.includes(MODERN));
                    assert.equal(unsupported.error.data.requested, '2027-03-01');

                    const bare = await session.wire.send({ method: 'tools/list', params: { _meta: { [VERSION]: MODERN } } });
                    assert.equal(bare.error?.code, -32602, JSON.stringify(bare));

                    const ping = await session.wire.send({
                        method: 'ping',
                        params: { _meta: { [VERSION]: MODERN, [CAPABILITIES]: {} } },
                    });
                    assert.equal(ping.error?.code, -32601, JSON.stringify(ping));

                    // The session serves on after the errors.
                    const { tools } = await client.listTools(undefined, { cacheMode: 'bypass' });
                    assert.deepEqual(tools.map(t => t.name), TOOLS);
                    assert.deepEqual(session.errors, []);
                });
            }
        });
    }
});
