// What the task tests share, with no ctest environment: each era's official task client behind
// one shape (the SDK 1.x experimental tasks for 2025-11-25, @modelcontextprotocol/ext-tasks over
// the v2 client for 2026-07-28), the refusal of a task id, and a client process of its own that
// follows a task by its id (task_follower.mjs).
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

import { createTaskSessionFromClient, resultFromTaskOutcome } from '@modelcontextprotocol/ext-tasks/client';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';

import { failure, MODERN } from './wire.mjs';

export const LEGACY = '2025-11-25';
export const RELATED_TASK = 'io.modelcontextprotocol/related-task';
export const TASKS_EXTENSION = 'io.modelcontextprotocol/tasks';
export const TASK_ID = /^[0-9a-f]{32}$/;
// The tools that may take long, which a 2025-11-25 client may call as tasks.
export const TASK_TOOLS = ['export_report', 'export_waveform_image', 'open_capture', 'query_transactions',
                           'summarize_transactions', 'wait_for_capture'];
// An id of the right shape that no server made.
export const UNKNOWN_ID = 'f'.repeat(32);

const FOLLOWER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'task_follower.mjs');

// The 2025-11-25 tasks of an SDK 1.x client's session:
//   start(name, args, { ttl, onprogress }) resolves with the task the call created at once (it
//     throws when the call was answered otherwise);
//   status(id), result(id) (the tool's result once the task has ended), cancel(id), list() (the
//     ids listed), close().
export function legacyTasks({ client }) {
    const tasks = client.experimental.tasks;
    return {
        era: LEGACY,
        async start(name, args, { ttl = 300000, onprogress } = {}) {
            const stream = tasks.callToolStream({ name, arguments: args }, CallToolResultSchema, { task: { ttl }, onprogress });
            const { value } = await stream.next();
            await stream.return();
            if (value?.type !== 'taskCreated') throw value?.error ?? new Error(`no task: ${JSON.stringify(value)}`);
            return value.task;
        },
        status: async id => (await tasks.getTask(id)).status,
        result: id => tasks.getTaskResult(id, CallToolResultSchema),
        cancel: id => tasks.cancelTask(id),
        list: async () => (await tasks.listTasks()).tasks.map(t => t.taskId),
        close: async () => {},
    };
}

// The 2026-07-28 tasks of a v2 client's session through ext-tasks, in the same shape, on the
// endpoint `endpointId` (the same string in every process that follows the same tasks). The
// extension's requests go through the client's own transport by hand (wire.mjs), as ext-tasks
// requires of a host; `start` requires a task, `call` leaves it to the server and resolves with
// the execution.
export function modernTasks({ client, wire }, endpointId) {
    const session = createTaskSessionFromClient(client, {
        endpointId,
        rawDispatch: async request => {
            const answer = await wire.send(request);
            return answer.error ? { kind: 'error', error: answer.error } : { kind: 'result', result: answer.result };
        },
        v2RequestFraming: { protocolVersion: MODERN, clientInfo: { name: 'zentho-e2e', version: '1.0.0' }, clientCapabilities: {} },
    });
    const executions = new Map();
    const call = async (name, args, preference = 'allow') => {
        const execution = await session.callTool(name, args, { task: { preference } });
        if (execution.kind === 'task') executions.set(execution.handle.taskId, execution);
        return execution;
    };
    const execution = id =>
        executions.get(id) ?? session.resumeTask({ endpointId, generation: 'v2', taskId: id, originalOperation: 'tools/call' });
    return {
        era: MODERN,
        session,
        call,
        async start(name, args) {
            return { taskId: (await call(name, args, 'require')).handle.taskId };
        },
        status: async id => (await session.task(id).snapshot()).status,
        result: async id => resultFromTaskOutcome((await (await execution(id)).settle()).outcome),
        cancel: id => session.cancelTask(id),
        close: () => session.close(),
    };
}

// How a task request for `id` was refused: its code, and its message with the id taken out, so
// that the refusal of one id can be compared with another's.
export async function refusal(promise, id) {
    const error = await failure(promise);
    return { code: error.code, message: String(error.message).replaceAll(id, '<id>') };
}

// A client process of its own (task_follower.mjs) that connects with `options` ({ era, url,
// token, sessionId, endpointId, taskId }), reports the task's status, and on `fetch()` its result.
// `next()` resolves with its next report: { status, listed } first, then { result } (or { error }).
export function follower(options) {
    const child = spawn(process.execPath, [FOLLOWER, JSON.stringify(options)], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', chunk => (stderr += chunk));
    const exited = new Promise(resolve => child.on('close', code => resolve(code)));
    const reports = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
    return {
        async next() {
            const { value, done } = await reports.next();
            if (done) throw new Error(`the follower ended with ${await exited} before reporting: ${stderr}`);
            return JSON.parse(value);
        },
        fetch: () => child.stdin.end('fetch\n'),
        exited,
        stderr: () => stderr,
    };
}
