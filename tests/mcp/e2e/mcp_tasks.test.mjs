// Long calls as MCP tasks over stdio, through the official task clients of both eras (see
// tasks.mjs): a 3-minute capture's wait started as a task and settled within the connection
// once the capture is ended early through the simulator, a cancelled task leaving the capture as
// it was, an export as a task, another connection's task id refused like an unknown one; and the
// clients that ask for no task, in every revision, answered as before.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
    connect, connectV2, failure, MODERN, openCapture, scratch, Simulator, sleep, startCapture, stopCapture,
} from './harness.mjs';
import { LEGACY, legacyTasks, modernTasks, RELATED_TASK, refusal, TASK_ID, TASKS_EXTENSION, UNKNOWN_ID } from './tasks.mjs';

const THREE_MINUTES = 180000;

// Each era's session and task client, the same shape for both (tasks.mjs).
const ERAS = [
    { era: LEGACY, open: sim => connect(sim), tasks: session => legacyTasks(session) },
    { era: MODERN, open: sim => connectV2(sim, { pin: MODERN }), tasks: session => modernTasks(session, 'stdio') },
];

async function captureStatus(client) {
    return (await client.callTool({ name: 'capture_status', arguments: {} })).structuredContent;
}

// The answer to the request that created `taskId`, from the wire record.
function creation(wire, taskId) {
    return wire.messages.find(({ out, message }) =>
        !out && (message.result?.task?.taskId === taskId || message.result?.taskId === taskId))?.message.result;
}

describe('MCP tasks over stdio', () => {
    const sim = new Simulator('mcp-tasks', { captureMs: THREE_MINUTES });
    before(() => sim.start());
    after(() => sim.stop());

    for (const { era, open, tasks: tasksOf } of ERAS) {
        describe(era, () => {
            let session;
            let tasks;
            before(async () => {
                session = await open(sim);
                tasks = tasksOf(session);
            });
            after(async () => {
                await tasks?.close();
                await session?.close();
            });

            test('a 3-minute capture\'s wait as a task: working, then settled once the capture ends early', async () => {
                const { client, wire } = session;
                await startCapture(client);
                const progress = [];
                const task = await tasks.start('wait_for_capture', { timeout_seconds: 600 }, { onprogress: p => progress.push(p) });
                assert.match(task.taskId, TASK_ID);
                const created = creation(wire, task.taskId);
                if (era === MODERN) {
                    assert.equal(created.resultType, 'task');
                    for (const field of ['status', 'createdAt', 'lastUpdatedAt', 'ttlMs', 'pollIntervalMs'])
                        assert.ok(field in created, `the created task has no ${field}: ${JSON.stringify(created)}`);
                } else {
                    assert.equal(created.task.status, 'working');
                    assert.equal(created.task.ttl, 300000);
                }
                await sleep(1500);
                assert.equal(await tasks.status(task.taskId), 'working');
                if (tasks.list) assert.ok((await tasks.list()).includes(task.taskId));

                sim.raw('*LA:CAPTURE:STOP');
                const result = await tasks.result(task.taskId);
                assert.equal(result.isError, false);
                assert.equal(result.structuredContent.settled, true);
                assert.ok(result.structuredContent.waited_seconds >= 1.5);
                assert.equal(await tasks.status(task.taskId), 'completed');
                if (era === LEGACY) {
                    assert.equal(result._meta?.[RELATED_TASK]?.taskId, task.taskId);
                    // Progress came while the task ran, under the call's token and naming the task.
                    assert.ok(progress.length > 0, 'no progress reached the client');
                    const sent = wire.messages.filter(({ out, message }) => !out && message.method === 'notifications/progress');
                    assert.ok(sent.length > 0);
                    for (const { message } of sent) assert.equal(message.params._meta?.[RELATED_TASK]?.taskId, task.taskId);
                    // A finished task cannot be cancelled.
                    assert.equal((await failure(tasks.cancel(task.taskId))).code, -32602);
                }
                await client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
            });

            test('a cancelled task ends cancelled and leaves the capture running as it was', async () => {
                const { client } = session;
                await startCapture(client);
                await sleep(500);  // past the trigger wait, into the capture proper
                const before = await captureStatus(client);
                assert.equal(before.ready, false);
                const task = await tasks.start('wait_for_capture', { timeout_seconds: 600 });
                await sleep(500);
                await tasks.cancel(task.taskId);
                assert.equal(await tasks.status(task.taskId), 'cancelled');
                const afterwards = await captureStatus(client);
                assert.equal(afterwards.ready, false, 'the capture ended');
                assert.equal(afterwards.state, before.state);
                assert.equal(afterwards.triggered, before.triggered);
                await stopCapture(client);
            });

            test('export_report as a task writes the whole report', async () => {
                await openCapture(session.client);
                const file = path.join(scratch(), 'report.csv');
                const { taskId } = await tasks.start('export_report', { path: file });
                const { structuredContent } = await tasks.result(taskId);
                assert.equal(structuredContent.path, file);
                assert.equal(structuredContent.source, 'la');
                assert.ok(structuredContent.rows > 0);
                assert.ok(existsSync(file));
            });

            test('another connection\'s task id is refused like an unknown one', async () => {
                // A wait with no capture running ends at once.
                await openCapture(session.client);
                const mine = await tasks.start('wait_for_capture', { timeout_seconds: 5 });
                const other = await open(sim);
                const theirs = tasksOf(other);
                try {
                    const unknown = await refusal(theirs.status(UNKNOWN_ID), UNKNOWN_ID);
                    assert.equal(unknown.code, -32602);
                    assert.deepEqual(await refusal(theirs.status(mine.taskId), mine.taskId), unknown);
                    assert.deepEqual(await refusal(theirs.cancel(mine.taskId), mine.taskId),
                                     await refusal(theirs.cancel(UNKNOWN_ID), UNKNOWN_ID));
                    if (era === LEGACY) {
                        assert.deepEqual(await refusal(theirs.result(mine.taskId), mine.taskId),
                                         await refusal(theirs.result(UNKNOWN_ID), UNKNOWN_ID));
                        assert.ok(!(await theirs.list()).includes(mine.taskId));
                    }
                } finally {
                    await theirs.close();
                    await other.close();
                }
                assert.equal((await tasks.result(mine.taskId)).structuredContent.settled, true);
            });
        });
    }

    test(`${MODERN}: another call still running after a second becomes a task, only for a client that asks for tasks`, async () => {
        const session = await connectV2(sim, { pin: MODERN });
        const tasks = modernTasks(session, 'stdio-slow');
        sim.raw('SIM:FAULT delay *IDN? ms=2500');
        try {
            const asked = await tasks.call('list_devices', {});
            assert.equal(asked.kind, 'task');
            assert.match(asked.handle.taskId, TASK_ID);
            const settled = (await asked.settle()).outcome;
            assert.equal(settled.status, 'completed');
            assert.match(settled.result.structuredContent.devices[0], /^Orlex,/);

            const from = session.wire.messages.length;
            const plain = await session.client.callTool({ name: 'list_devices', arguments: {} });
            assert.match(plain.structuredContent.devices[0], /^Orlex,/);
            const { answer } = session.wire.call(from, 'tools/call');
            assert.equal(answer.result.resultType, 'complete');
        } finally {
            sim.raw('SIM:CLEAR');
            await tasks.close();
            await session.close();
        }
    });

    describe('clients that ask for no task are answered as before', () => {
        // wait_for_capture with a page open and no capture running answers at once, in any
        // revision.
        const WAIT = { name: 'wait_for_capture', arguments: { timeout_seconds: 5 } };
        const noTaskHandle = answer => {
            assert.ok(!('task' in answer.result) && answer.result.resultType !== 'task', JSON.stringify(answer));
            assert.equal(answer.result._meta?.[RELATED_TASK], undefined);
            assert.equal(answer.result.structuredContent.settled, true);
        };

        test(`the SDK 1.x client in ${LEGACY}: tasks offered, an ordinary call answered without one`, async () => {
            const { client, wire, close } = await connect(sim);
            try {
                assert.ok(client.getServerCapabilities().tasks?.requests?.tools?.call);
                const wait = (await client.listTools()).tools.find(t => t.name === 'wait_for_capture');
                assert.equal(wait.execution?.taskSupport, 'optional');
                await openCapture(client);
                const from = wire.messages.length;
                await client.callTool(WAIT);
                noTaskHandle(wire.call(from, 'tools/call').answer);
            } finally {
                await close();
            }
        });

        test('the SDK 1.x client in 2025-06-18: no tasks anywhere, a call with a task parameter answered as before', async () => {
            const { client, wire, close } = await connect(sim, undefined, { protocolVersion: '2025-06-18' });
            try {
                assert.equal(client.getServerCapabilities().tasks, undefined);
                for (const tool of (await client.listTools()).tools) assert.equal(tool.execution, undefined, tool.name);
                await openCapture(client);
                noTaskHandle(await wire.send({ method: 'tools/call', params: { ...WAIT, task: { ttl: 60000 } } }));
                assert.equal((await wire.send({ method: 'tasks/list', params: {} })).error?.code, -32601);
            } finally {
                await close();
            }
        });

        test(`the v2 client in ${MODERN} without the extension: no task, the extension offered`, async () => {
            const { client, wire, close } = await connectV2(sim, { pin: MODERN });
            try {
                assert.deepEqual(client.getServerCapabilities().extensions?.[TASKS_EXTENSION], {});
                await openCapture(client);
                const from = wire.messages.length;
                await client.callTool(WAIT);
                noTaskHandle(wire.call(from, 'tools/call').answer);
            } finally {
                await close();
            }
        });
    });
});
