// zentho-mcp driven by the official MCP TypeScript client against the simulator. The client
// validates every structured result against the tool's output schema, so each successful call
// also checks the schema it was listed with.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { McpError } from '@modelcontextprotocol/sdk/types.js';

import {
    checkProgress, connect, EXAMPLES, INITIALIZE, INITIALIZED, launch, scratch, settle, Simulator, sleep,
    TOOLS, ZENTHO_SIM_LIB,
} from './harness.mjs';
import { TASK_TOOLS } from './tasks.mjs';

const I3C_BASIC = path.join(EXAMPLES, 'i3c-basic.json');
const EXERCISER = path.join(EXAMPLES, 'exerciser-small.json');

// The error a call was answered with.
async function failure(promise) {
    try {
        await promise;
    } catch (error) {
        assert.ok(error instanceof McpError, `expected an MCP error, got ${error}`);
        return error;
    }
    assert.fail('the call succeeded');
}

describe('zentho-mcp with the simulator', () => {
    const sim = new Simulator('mcp-e2e');
    let session;
    let client;

    before(async () => {
        sim.start();
        session = await connect(sim);
        client = session.client;
    });
    after(async () => {
        await session?.close();
        sim.stop();
    });

    test('handshake and self-description', () => {
        assert.deepEqual(client.getServerVersion(), { name: 'zentho-mcp', version: process.env.ZENTHO_VERSION });
        assert.deepEqual(client.getServerCapabilities(), {
            tools: {},
            tasks: { list: {}, cancel: {}, requests: { tools: { call: {} } } },
        });
        const instructions = client.getInstructions();
        assert.equal(instructions.length, 548);
        assert.match(instructions, /^Drives one running Orlex logic analyzer application over Zentho\./);
    });

    test('tools are listed by name with both schemas', async () => {
        const { tools, nextCursor } = await client.listTools();
        assert.equal(nextCursor, undefined);
        assert.deepEqual(tools.map(t => t.name), TOOLS);
        assert.deepEqual(TOOLS, [...TOOLS].sort(), 'sorted by name');
        for (const tool of tools) {
            // The tools that may take long may be called as tasks.
            const keys = ['description', 'inputSchema', 'name', 'outputSchema'];
            if (TASK_TOOLS.includes(tool.name)) {
                keys.push('execution');
                assert.deepEqual(tool.execution, { taskSupport: 'optional' });
            }
            assert.deepEqual(Object.keys(tool).sort(), keys.sort());
            assert.equal(tool.outputSchema.$schema, 'https://json-schema.org/draft/2020-12/schema');
        }
    });

    test('every tool succeeds on a capture', async () => {
        const dir = scratch();
        const call = async (name, args = {}) => {
            const result = await client.callTool({ name, arguments: args });
            assert.equal(result.isError, false);
            assert.equal(result.content.length, 1);
            assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
            return result.structuredContent;
        };

        const devices = await call('list_devices');
        assert.equal(devices.devices.length, 1);
        assert.match(devices.devices[0], /^Orlex,/);

        await call('close_capture', { scope: 'all' });
        assert.deepEqual(await call('open_capture', { path: I3C_BASIC }), { detail: `opened ${I3C_BASIC}`, ok: true });
        const idle = await call('capture_status');
        assert.equal(idle.ready, true);
        assert.ok('progress_percent' in idle);

        assert.deepEqual(await call('start_capture'), { detail: 'started a capture', ok: true });
        const running = await call('capture_status');
        assert.equal(running.ready, false);
        assert.deepEqual(await call('stop_capture'), { detail: 'stopped the capture', ok: true });
        const settled = await settle(client);
        assert.equal(settled.settled, true);
        assert.ok(settled.polls >= 1);

        const page = await call('query_transactions', {});
        assert.equal(page.max_rows_per_page, 500);
        assert.equal(page.filtered, false);
        assert.equal(page.source, 'la');
        assert.equal(page.offset, 0);
        assert.ok(page.rows.length > 0);
        assert.equal(page.total_matched, page.total_rows);
        assert.ok(page.headers[0].startsWith('Timestamp'));

        const writes = await call('query_transactions', {
            filters: [{ contains: 'wr' }, { column: 'Type', contains: 'private' }],
            transactions_only: true,
            limit: 2,
        });
        assert.equal(writes.filtered, true);
        assert.ok(writes.rows.length <= 2);
        const type = writes.headers.indexOf('Type');
        for (const row of writes.rows) assert.match(row[type], /private/i);

        // The summary's groups add up, largest first, and each first_row pages to its group.
        const summary = await call('summarize_transactions', { group_by: ['type', 'RW'], transactions_only: true, top: 3 });
        assert.deepEqual(summary.group_by, ['Type', 'RW']);
        assert.equal(summary.source, 'la');
        assert.ok(summary.groups.length > 0 && summary.groups.length <= 3);
        const counted = summary.groups.reduce((sum, group) => sum + group.count, 0);
        assert.equal(counted + summary.other_rows, summary.total_matched);
        for (let i = 1; i < summary.groups.length; i++) assert.ok(summary.groups[i - 1].count >= summary.groups[i].count);
        const rw = page.headers.indexOf('RW');
        for (const group of summary.groups) {
            assert.ok(group.first_timestamp <= group.last_timestamp);
            const first = await call('query_transactions', { transactions_only: true, offset: group.first_row, limit: 1 });
            assert.deepEqual([first.rows[0][type], first.rows[0][rw]], group.values);
        }

        const csv = path.join(dir, 'report.csv');
        const exported = await call('export_report', { path: csv });
        assert.deepEqual(exported, { path: csv, rows: page.total_rows, source: 'la' });
        await settle(client);
        assert.ok(existsSync(csv));

        const png = path.join(dir, 'wave.png');
        assert.deepEqual(await call('export_waveform_image', { path: png }), {
            detail: `wrote a waveform image to ${png}`,
            ok: true,
        });
        await settle(client);
        assert.ok(statSync(png).size > 0);

        assert.deepEqual(await call('close_capture', { scope: 'current' }), {
            detail: 'closed the current page',
            ok: true,
        });

        await call('open_capture', { path: EXERCISER });
        const exerciser = await call('query_transactions', { source: 'exerciser', limit: 10000 });
        assert.equal(exerciser.source, 'exerciser');
        assert.ok(exerciser.rows.length <= 500);
        assert.equal((await call('export_report', { path: path.join(dir, 'px.txt') })).source, 'exerciser');
        await call('close_capture', { scope: 'all' });
    });

    test('failures carry their kind and retry hint', async () => {
        await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });

        const noPage = await failure(client.callTool({ name: 'query_transactions', arguments: {} }));
        assert.equal(noPage.code, -32600);
        assert.equal(noPage.data.kind, 'precondition_failed');
        assert.equal(noPage.data.retryable, false);

        const path_ = await failure(client.callTool({ name: 'export_waveform_image', arguments: { path: 'shot' } }));
        assert.equal(path_.code, -32602);
        assert.equal(path_.data.kind, 'invalid_parameter');

        await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
        const column = await failure(
            client.callTool({ name: 'query_transactions', arguments: { filters: [{ column: 'Nope', contains: 'x' }] } }),
        );
        assert.equal(column.code, -32602);
        assert.equal(column.data.kind, 'unknown_column');
        assert.equal(column.data.column, 'Nope');
        assert.ok(column.data.available_columns.includes('Type'));

        const scope = await failure(client.callTool({ name: 'close_capture', arguments: { scope: 'every' } }));
        assert.equal(scope.code, -32602);
        assert.match(scope.message, /failed to deserialize parameters: unknown variant `every`, expected `current` or `all`/);
        assert.equal(scope.data, undefined);
        await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
    });

    test('a page from an export that ended early says so in a member its schema declares', async () => {
        // The client checks every result against the output schema it last listed.
        const { tools } = await client.listTools();
        const query = tools.find(t => t.name === 'query_transactions');
        assert.equal(query.outputSchema.properties.short_export.$ref, '#/$defs/ShortExport');
        await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
        sim.raw('SIM:FAULT export-dies rows=5');
        try {
            const result = await client.callTool({ name: 'query_transactions', arguments: { limit: 1 } });
            assert.equal(result.isError, false);
            const mark = result.structuredContent.short_export;
            assert.deepEqual(Object.keys(mark), ['next_offset', 'note', 'rows_announced', 'rows_held']);
            assert.equal(mark.next_offset, 1);
            assert.equal(mark.rows_held, 5);
            assert.ok(mark.rows_announced > 5);
            assert.match(mark.note, /read on from offset 1$/);
        } finally {
            sim.raw('SIM:CLEAR');
            await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
        }
    });

    test('a time-out is retryable unless the command changes state', async () => {
        const slow = await connect(sim, ['--library', ZENTHO_SIM_LIB, '--timeout', '1']);
        try {
            sim.raw('SIM:FAULT hang *LA:CAPTURE:STATUS?');
            const status = await failure(slow.client.callTool({ name: 'capture_status', arguments: {} }));
            assert.equal(status.code, -32603);
            assert.deepEqual(status.data, { kind: 'timeout', retryable: true, waited_ms: 1000 });

            sim.raw('SIM:FAULT hang *LA:CAPTURE:START');
            const start = await failure(slow.client.callTool({ name: 'start_capture', arguments: {} }));
            assert.equal(start.data.kind, 'timeout');
            assert.equal(start.data.retryable, false);
            assert.equal(start.data.waited_ms, 1000);
            assert.match(start.data.reason, /could apply it twice/);

            // The session was reset, not dropped: the next call works on it.
            assert.match((await slow.client.callTool({ name: 'list_devices', arguments: {} })).structuredContent.devices[0], /^Orlex/);
        } finally {
            sim.raw('SIM:CLEAR');
            await slow.close();
        }
    });

    test('tools/list is answered while wait_for_capture runs, and calls queue', async () => {
        await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
        await client.callTool({ name: 'start_capture', arguments: {} });
        const order = [];
        const sent = Date.now();
        const waiting = client
            .callTool({ name: 'wait_for_capture', arguments: { timeout_seconds: 2 } })
            .then(r => (order.push('wait'), r.structuredContent));
        await sleep(200);
        // Answers may be written in either order once both calls are done; what shows that the
        // status call queued is that it ended only after the wait had held the engine.
        const queued = client.callTool({ name: 'capture_status', arguments: {} }).then(() => Date.now() - sent);
        const started = Date.now();
        const { tools } = await client.listTools();
        order.push('list');
        await client.ping();
        assert.deepEqual(tools.map(t => t.name), TOOLS);
        assert.ok(Date.now() - started < 500, 'tools/list did not wait for the engine');
        const wait = await waiting;
        const statusAfter = await queued;
        assert.deepEqual(order, ['list', 'wait']);
        assert.ok(statusAfter >= 1900, `capture_status ended ${statusAfter} ms after the wait began`);
        assert.equal(wait.settled, false);
        assert.ok(wait.waited_seconds >= 2);
        await client.callTool({ name: 'stop_capture', arguments: {} });
        await settle(client);
        await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
    });

    test('a cancelled call is not answered', async () => {
        await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
        await client.callTool({ name: 'start_capture', arguments: {} });
        const controller = new AbortController();
        const cancelled = client.callTool(
            { name: 'wait_for_capture', arguments: { timeout_seconds: 1 } },
            undefined,
            { signal: controller.signal },
        );
        await sleep(200);
        controller.abort('no longer needed');
        await assert.rejects(cancelled);
        // The next call is answered, and nothing more comes for the cancelled one.
        const status = await client.callTool({ name: 'capture_status', arguments: {} });
        assert.equal(status.isError, false);
        await sleep(200);
        assert.deepEqual(session.errors, [], 'no answer came for the cancelled request');
        await client.callTool({ name: 'stop_capture', arguments: {} });
        await settle(client);
        await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
    });

    test('restarting the application costs no failed call', async () => {
        const listDevices = () => client.callTool({ name: 'list_devices', arguments: {} });
        assert.equal((await listDevices()).isError, false);
        sim.stop();
        const down = await failure(listDevices());
        assert.ok(['command_failed', 'application_not_started'].includes(down.data.kind), down.message);
        sim.start();
        assert.match((await listDevices()).structuredContent.devices[0], /^Orlex/);
        // Restarted between two calls: the next one is answered at once.
        sim.stop();
        sim.start();
        assert.match((await listDevices()).structuredContent.devices[0], /^Orlex/);
    });
});

describe('zentho-mcp with a capture longer than the request time-out', () => {
    const sim = new Simulator('mcp-e2e-long', { captureMs: 9000 });
    let session;
    before(async () => {
        sim.start();
        session = await connect(sim);
    });
    after(async () => {
        await session?.close();
        sim.stop();
    });

    test('the wait succeeds with a 5 s time-out reset by its progress, and no progress follows it', async () => {
        const { client, wire } = session;
        await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
        await client.callTool({ name: 'start_capture', arguments: {} });
        const from = wire.messages.length;
        const seen = [];
        const started = Date.now();
        const wait = await client.callTool(
            { name: 'wait_for_capture', arguments: { timeout_seconds: 60 } },
            undefined,
            { timeout: 5000, resetTimeoutOnProgress: true, onprogress: p => seen.push(p) },
        );
        assert.equal(wait.structuredContent.settled, true);
        assert.ok(Date.now() - started > 5000, 'the wait was not longer than the time-out');
        await sleep(300);
        const { progress, progressAfterAnswer } = wire.call(from, 'tools/call');
        checkProgress(progress);
        assert.equal(progressAfterAnswer, 0);
        assert.equal(seen.length, progress.length);
        assert.deepEqual(session.errors, []);
        await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
    });
});

describe('zentho-mcp under each handshake revision', () => {
    const sim = new Simulator('mcp-e2e-versions');
    before(() => sim.start());
    after(() => sim.stop());

    for (const version of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25']) {
        test(`${version} is echoed, and a wait's progress has messages only from 2025-03-26 on`, async () => {
            const session = await connect(sim, undefined, { protocolVersion: version });
            try {
                const { client, wire } = session;
                const initialize = wire.messages.find(m => !m.out && m.message.id === 0);
                assert.equal(initialize.message.result.protocolVersion, version);
                await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
                await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
                await client.callTool({ name: 'start_capture', arguments: {} });
                const from = wire.messages.length;
                const wait = await client.callTool(
                    { name: 'wait_for_capture', arguments: { timeout_seconds: 30 } },
                    undefined,
                    { onprogress: () => {} },
                );
                assert.equal(wait.structuredContent.settled, true);
                const { progress, progressAfterAnswer } = wire.call(from, 'tools/call');
                checkProgress(progress, { messages: version !== '2024-11-05' });
                assert.equal(progressAfterAnswer, 0);
                await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
                assert.deepEqual(session.errors, []);
            } finally {
                await session.close();
            }
        });
    }
});

describe('zentho-mcp without an application', () => {
    const sim = new Simulator('mcp-e2e-absent');

    test('no client library', async () => {
        const session = await connect(sim, ['--library', path.join(scratch(), 'missing.so')]);
        try {
            const error = await failure(session.client.callTool({ name: 'capture_status', arguments: {} }));
            assert.equal(error.code, -32603);
            assert.deepEqual(error.data, { kind: 'library_unavailable', retryable: false });
        } finally {
            await session.close();
        }
    });

    test('the application is not running', async () => {
        const session = await connect(sim);
        try {
            const error = await failure(session.client.callTool({ name: 'start_capture', arguments: {} }));
            assert.equal(error.code, -32603);
            assert.equal(error.message, 'MCP error -32603: the application is not running (no Orlex_RQ5K server)');
            assert.deepEqual(error.data, { kind: 'application_not_started', retryable: false, server_name: 'Orlex_RQ5K' });
        } finally {
            await session.close();
        }
    });
});

describe('zentho-mcp at the end of its input', () => {
    const sim = new Simulator('mcp-e2e-exit');
    before(() => sim.start());
    after(() => sim.stop());

    test('after the handshake it exits 0 and writes nothing to standard error', async () => {
        const server = launch(sim);
        server.send(INITIALIZE);
        server.send(INITIALIZED);
        server.close();
        const { code, err, out } = await server.exited;
        assert.equal(code, 0);
        assert.equal(err, '');
        assert.equal(JSON.parse(out).result.protocolVersion, '2025-06-18');
    });

    test('before the handshake it exits 1 with an error report', async () => {
        const server = launch(sim);
        server.close();
        const { code, err, out } = await server.exited;
        assert.equal(code, 1);
        assert.equal(out, '');
        assert.equal(err, 'Error: the input ended before the initialize request\n');
    });

    test('a call in flight is answered when it ends in time', async () => {
        sim.raw('SIM:FAULT delay *IDN? ms=1000');
        const server = launch(sim);
        server.send(INITIALIZE);
        server.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'list_devices', arguments: {} } });
        server.close();
        const { code, out } = await server.exited;
        assert.equal(code, 0);
        const answers = out.trim().split('\n').map(line => JSON.parse(line));
        assert.equal(answers.length, 2);
        assert.match(answers[1].result.structuredContent.devices[0], /^Orlex/);
    });

    test('a call still running 5 seconds after the end is given up', async () => {
        sim.raw('SIM:FAULT hang *IDN?');
        try {
            const server = launch(sim);
            server.send(INITIALIZE);
            server.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'list_devices', arguments: {} } });
            await sleep(300);
            const closed = Date.now();
            server.close();
            const { code, out, at } = await server.exited;
            assert.equal(code, 0);
            assert.equal(out.trim().split('\n').length, 1, 'only the initialize reply');
            assert.ok(at - closed >= 4900 && at - closed < 7000, `ended ${at - closed} ms after the input`);
        } finally {
            sim.raw('SIM:CLEAR');
        }
    });
});

describe('zentho-mcp --inline-images with the simulator', () => {
    const sim = new Simulator('mcp-e2e-images');
    let session;
    let client;

    before(async () => {
        sim.start();
        session = await connect(sim, ['--library', ZENTHO_SIM_LIB, '--inline-images']);
        client = session.client;
    });
    after(async () => {
        await session?.close();
        sim.stop();
    });

    test('the screenshot comes back as an image the assistant can look at', async () => {
        const dir = scratch();
        await client.callTool({ name: 'open_capture', arguments: { path: I3C_BASIC } });
        const wanted = [['wave.png', 'image/png'], ['wave.bmp', 'image/bmp'], ['wave.jpg', 'image/jpeg']];
        for (const [name, mimeType] of wanted) {
            const file = path.join(dir, name);
            const result = await client.callTool({ name: 'export_waveform_image', arguments: { path: file } });
            assert.equal(result.isError, false);
            assert.equal(result.content.length, 2);
            assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent);
            const bytes = readFileSync(file);
            assert.deepEqual(result.structuredContent, {
                detail: `wrote a waveform image to ${file}`,
                image: { attached: true, mime_type: mimeType, size_bytes: bytes.length },
                ok: true,
            });
            assert.equal(result.content[1].type, 'image');
            assert.equal(result.content[1].mimeType, mimeType);
            assert.ok(Buffer.from(result.content[1].data, 'base64').equals(bytes), name);
        }
    });
});

describe('zentho-mcp --read-only with the simulator', () => {
    const sim = new Simulator('mcp-e2e-read-only');
    let session;
    let client;

    before(async () => {
        sim.start();
        session = await connect(sim, ['--library', ZENTHO_SIM_LIB, '--read-only']);
        client = session.client;
    });
    after(async () => {
        await session?.close();
        sim.stop();
    });

    test('only the tools that change nothing are offered, and the others are refused by name', async () => {
        const { tools } = await client.listTools();
        assert.deepEqual(tools.map(t => t.name),
            ['capture_status', 'list_devices', 'query_transactions', 'summarize_transactions', 'wait_for_capture']);
        const refused = await failure(client.callTool({ name: 'start_capture', arguments: {} }));
        assert.equal(refused.code, -32602);
        assert.match(refused.message, /the tool "start_capture" is not offered: zentho-mcp runs with --read-only/);
        assert.equal(refused.data, undefined);
        const devices = await client.callTool({ name: 'list_devices', arguments: {} });
        assert.equal(devices.isError, false);
        assert.match(devices.structuredContent.devices[0], /^Orlex,/);
    });
});
