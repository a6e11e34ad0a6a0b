// Long calls as MCP tasks over Streamable HTTP with the bearer token, through the official task
// clients of both eras (tasks.mjs): a 3-minute capture's wait started as a task by a client that
// then goes away, and a new client process with the same token (resuming the same session in the
// handshake era) that sees it working and, once the capture is ended early through the
// simulator, fetches the settled result; a cancelled task; another session's task id refused
// like an unknown one.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { BASELINE, connectSdk, connectV2, simulator, startServer, UNSUPPORTED, zentho } from './http_harness.mjs';
import { follower, LEGACY, legacyTasks, modernTasks, RELATED_TASK, refusal, TASK_ID, UNKNOWN_ID } from './tasks.mjs';
import { MODERN, sleep } from './wire.mjs';

const THREE_MINUTES = 180000;

if (UNSUPPORTED) console.log(`skipped: ${UNSUPPORTED}`);

describe('MCP tasks over Streamable HTTP', { skip: UNSUPPORTED || (BASELINE && 'needs zentho-mcp and the simulator') }, () => {
    const sim = simulator('mcp-tasks-http', { captureMs: THREE_MINUTES });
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

    // Each era's session and task client; the session id is what a later process resumes.
    const ERAS = [
        { era: LEGACY, open: () => connectSdk(server), tasks: session => legacyTasks(session),
          sessionId: session => session.client.transport.sessionId },
        { era: MODERN, open: () => connectV2(server, { pin: MODERN }), tasks: session => modernTasks(session, server.url),
          sessionId: () => undefined },
    ];

    for (const { era, open, tasks: tasksOf, sessionId } of ERAS) {
        describe(era, () => {
            test('a 3-minute capture\'s wait outlives its client: a new process with the token fetches the settled result', async () => {
                const first = await open();
                const tasks = tasksOf(first);
                await zentho.startCapture(first.client);
                const { taskId } = await tasks.start('wait_for_capture', { timeout_seconds: 600 });
                assert.match(taskId, TASK_ID);
                const resumed = sessionId(first);
                if (era === LEGACY) assert.ok(resumed, 'the handshake gave no session id');
                await tasks.close();
                await first.close();

                const next = follower({ era, url: server.url, token: server.token, sessionId: resumed, endpointId: server.url, taskId });
                const seen = await next.next();
                assert.equal(seen.status, 'working', JSON.stringify(seen));
                if (era === LEGACY) assert.ok(seen.listed.includes(taskId));
                sim.raw('*LA:CAPTURE:STOP');
                next.fetch();
                const { result, error } = await next.next();
                assert.equal(error, undefined, JSON.stringify(error));
                assert.equal(result.structuredContent.settled, true);
                if (era === LEGACY) assert.equal(result._meta?.[RELATED_TASK]?.taskId, taskId);
                assert.equal(await next.exited, 0, next.stderr());

                const last = await open();
                await last.client.callTool({ name: 'close_capture', arguments: { scope: 'all' } });
                await last.close();
            });

            test('a cancelled task ends cancelled and leaves the capture running', async () => {
                const session = await open();
                const tasks = tasksOf(session);
                try {
                    await zentho.startCapture(session.client);
                    const { taskId } = await tasks.start('wait_for_capture', { timeout_seconds: 600 });
                    await sleep(500);
                    await tasks.cancel(taskId);
                    assert.equal(await tasks.status(taskId), 'cancelled');
                    const status = await session.client.callTool({ name: 'capture_status', arguments: {} });
                    assert.equal(status.structuredContent.ready, false, 'the capture ended');
                    await zentho.stopCapture(session.client);
                } finally {
                    await tasks.close();
                    await session.close();
                }
            });

            test('an unknown task id is refused with -32602', async () => {
                const session = await open();
                const tasks = tasksOf(session);
                try {
                    assert.equal((await refusal(tasks.status(UNKNOWN_ID), UNKNOWN_ID)).code, -32602);
                    assert.equal((await refusal(tasks.cancel(UNKNOWN_ID), UNKNOWN_ID)).code, -32602);
                } finally {
                    await tasks.close();
                    await session.close();
                }
            });
        });
    }

    test(`${LEGACY}: another session's task id, with the same token, is refused like an unknown one`, async () => {
        const mine = await connectSdk(server);
        const other = await connectSdk(server);
        const [myTasks, theirs] = [legacyTasks(mine), legacyTasks(other)];
        try {
            // A wait with a page open and no capture running ends at once.
            await zentho.openCapture(mine.client);
            const { taskId } = await myTasks.start('wait_for_capture', { timeout_seconds: 5 });
            for (const ask of [theirs.status, theirs.result, theirs.cancel])
                assert.deepEqual(await refusal(ask(taskId), taskId), await refusal(ask(UNKNOWN_ID), UNKNOWN_ID));
            assert.ok(!(await theirs.list()).includes(taskId));
            assert.equal((await myTasks.result(taskId)).structuredContent.settled, true);
        } finally {
            await mine.close();
            await other.close();
        }
    });
});
