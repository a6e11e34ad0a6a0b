// zentho-mcp's task figures, measured over its pipes against the simulator:
//   1. tasks/get latency while a long wait_for_capture, itself a task, holds the engine: in
//      2025-11-25 (a task asked for with params.task) and in 2026-07-28 (the tasks extension
//      declared, so the wait becomes a task at once); the aim is p99 under 2 ms;
//   2. the server's resident memory (VmRSS) before and after 10,000 finished tasks, kept for the
//      default ttl, so the store holds as many as its bounds let it.
// Run it with `cmake --build --preset linux-release --target task_bench`, or as
// `node bench/mcp/task_bench.mjs [--short] [BUILD_DIR]` (default build/linux-release). --short
// runs a few rounds of each, as the test suite does, to show the figures can be taken; it fails
// only when an answer is missing or is an error, never on a figure.
import { spawnSync } from 'node:child_process';

import { percentile, procStatus, since } from './figures.mjs';
import { programs } from './programs.mjs';
import { stdioServer } from './stdio_session.mjs';

const short = process.argv.includes('--short');
const positional = process.argv.slice(2).filter(a => a !== '--short');
const { MCP, SIM, SIM_LIB, CAPTURE } = programs(positional[0]);

const rounds = short ? { gets: 300, tasks: 1000, batch: 100 } : { gets: 5000, tasks: 10000, batch: 100 };

const env = { ...process.env, ZENTHO_SIM_ENDPOINT: `task-bench-${process.pid}` };
delete env.ZENTHO_LIBRARY;

const TASKS = { extensions: { 'io.modelcontextprotocol/tasks': {} } };
const ERAS = [
    { name: '2025-11-25', options: {}, task: { ttl: 300000 } },
    { name: '2026-07-28', options: { modern: true, capabilities: TASKS } },
];

// A task-augmented call in the era: resolves with the new task's id.
async function startTask(s, era, name, args) {
    const params = { name, arguments: args, ...(era.task ? { task: era.task } : {}) };
    const { result } = await s.request('tools/call', params);
    const taskId = result.task?.taskId ?? (result.resultType === 'task' ? result.taskId : undefined);
    if (!taskId) throw new Error(`${name} did not become a task: ${JSON.stringify(result)}`);
    return taskId;
}

function report(label, samples) {
    const sorted = [...samples].sort((a, b) => a - b);
    const p99 = percentile(sorted, 99);
    console.log(`${label}: median ${percentile(sorted, 50).toFixed(3)} ms, p99 ${p99.toFixed(3)} ms, ` +
                `max ${sorted.at(-1).toFixed(3)} ms over ${sorted.length} (aim: p99 under 2 ms, ${p99 < 2 ? 'met' : 'not met'})`);
}

async function getWhileHeld(era) {
    const s = stdioServer(MCP, ['--library', SIM_LIB], { env, ...era.options });
    await s.open();
    await s.call('close_capture', { scope: 'all' });
    await s.call('open_capture', { path: CAPTURE });
    await s.call('start_capture');
    const wait = await startTask(s, era, 'wait_for_capture', { timeout_seconds: 600 });
    const samples = [];
    for (let i = 0; i < rounds.gets; ++i) {
        const one = process.hrtime.bigint();
        const { result } = await s.request('tasks/get', { taskId: wait });
        samples.push(since(one));
        if (result.status !== 'working') throw new Error(`the wait is no longer working: ${JSON.stringify(result)}`);
    }
    report(`tasks/get while a wait_for_capture task holds the engine, ${era.name}`, samples);
    await s.request('tasks/cancel', { taskId: wait });
    await s.call('stop_capture');
    await s.call('close_capture', { scope: 'all' });
    await s.end();
}

// Tasks in pipelined batches: wait_for_capture with nothing capturing settles at once, so each
// task's result is a real one. The store keeps what its bounds allow; tasks/list pages say how
// many that is.
async function finishedTasks() {
    const era = ERAS[0];
    const s = stdioServer(MCP, ['--library', SIM_LIB], { env });
    await s.open();
    await s.call('open_capture', { path: CAPTURE });
    const before = procStatus(s.child.pid, 'VmRSS');
    const started = process.hrtime.bigint();
    for (let done = 0; done < rounds.tasks; done += rounds.batch) {
        const ids = await Promise.all(Array.from({ length: rounds.batch },
                                                 () => startTask(s, era, 'wait_for_capture', { timeout_seconds: 5 })));
        await Promise.all(ids.map(taskId => s.request('tasks/result', { taskId })));
    }
    const elapsed = since(started);
    const afterwards = procStatus(s.child.pid, 'VmRSS');
    let kept = 0;
    for (let cursor; ;) {
        const { result } = await s.request('tasks/list', cursor ? { cursor } : {});
        kept += result.tasks.length;
        if (!(cursor = result.nextCursor)) break;
    }
    const mib = kib => (kib / 1024).toFixed(1);
    console.log(`resident memory after ${rounds.tasks} finished tasks (${kept} kept): ${mib(before)} MiB before, ` +
                `${mib(afterwards)} MiB after (+${mib(afterwards - before)} MiB); ` +
                `${(rounds.tasks / (elapsed / 1000)).toFixed(0)} tasks/s`);
    await s.call('close_capture', { scope: 'all' });
    await s.end();
}

spawnSync(SIM, ['--detach', '--quiet', '--capture-time', '120000'], { env, stdio: 'inherit' });
try {
    console.log(`node ${process.version}${short ? ', short run' : ''}`);
    for (const era of ERAS) await getWhileHeld(era);
    await finishedTasks();
} finally {
    spawnSync(SIM, ['--stop'], { env, stdio: 'inherit' });
}
