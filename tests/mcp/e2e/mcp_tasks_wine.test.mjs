// The Windows build under Wine serving a task session over stdio, in each era: a long capture's
// wait started as a task, seen working, and settled once the capture is ended early through the
// Windows zentho. Registered by the Windows build, with
//   ZENTHO_RUNNER    wine
//   ZENTHO_MCP, ZENTHO_SIM, ZENTHO_SIM_LIB, ZENTHO_CLI  the Windows programs and library
//   ZENTHO_EXAMPLES  the example captures
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { closeSync, openSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Client as ClientV2 } from '@modelcontextprotocol/client';
import { StdioClientTransport as StdioClientTransportV2 } from '@modelcontextprotocol/client/stdio';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { LEGACY, legacyTasks, modernTasks, TASK_ID } from './tasks.mjs';
import { MODERN, scratch, sleep, Wire } from './wire.mjs';

const { ZENTHO_RUNNER: RUNNER, ZENTHO_MCP, ZENTHO_SIM, ZENTHO_SIM_LIB, ZENTHO_CLI, ZENTHO_EXAMPLES } = process.env;
const MISSING = [RUNNER, ZENTHO_MCP, ZENTHO_SIM, ZENTHO_SIM_LIB, ZENTHO_CLI, ZENTHO_EXAMPLES].includes(undefined) &&
    'ZENTHO_RUNNER, ZENTHO_MCP, ZENTHO_SIM, ZENTHO_SIM_LIB, ZENTHO_CLI and ZENTHO_EXAMPLES are set by the Windows build\'s ctest';

// A path of this machine as the Windows programs name it: Wine maps Z: to /.
const windowsPath = file => `Z:${file.replaceAll('/', '\\')}`;

const env = { ...process.env, ZENTHO_SIM_ENDPOINT: `mcp-tasks-wine-${process.pid}` };
delete env.ZENTHO_LIBRARY;

function run(program, ...args) {
    const result = spawnSync(RUNNER, [program, ...args], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(result.status, 0, `${path.basename(program)} ${args.join(' ')}: ${result.stderr}`);
    return result.stdout;
}

const ERAS = [
    { era: LEGACY, Transport: StdioClientTransport, client: () => new Client({ name: 'zentho-e2e', version: '1.0.0' }),
      tasks: session => legacyTasks(session) },
    { era: MODERN, Transport: StdioClientTransportV2,
      client: () => new ClientV2({ name: 'zentho-e2e', version: '1.0.0' }, { versionNegotiation: { mode: { pin: MODERN } } }),
      tasks: session => modernTasks(session, 'wine') },
];

describe('a task session with the Windows build under Wine', { skip: MISSING }, () => {
    before(() => {
        // Its errors go to a file: the simulator left running (or Wine's server) would keep a
        // pipe open, and the start would wait for it to close.
        const errors = path.join(scratch(), 'sim-errors');
        const errorFile = openSync(errors, 'w');
        const result = spawnSync(RUNNER, [ZENTHO_SIM, '--detach', '--quiet', '--capture-time', '180000'],
                                 { env, stdio: ['ignore', 'ignore', errorFile], timeout: 60000 });
        closeSync(errorFile);
        assert.equal(result.status, 0, readFileSync(errors, 'utf8'));
    });
    after(() => spawnSync(RUNNER, [ZENTHO_SIM, '--stop'], { env, timeout: 60000 }));

    for (const { era, Transport, client: makeClient, tasks: tasksOf } of ERAS) {
        test(`${era}: a long capture's wait as a task, working, then settled once the capture is stopped`, async () => {
            const transport = new Transport({
                command: RUNNER, args: [ZENTHO_MCP, '--library', windowsPath(ZENTHO_SIM_LIB)], env, stderr: 'pipe',
            });
            const client = makeClient();
            const wire = new Wire(transport);
            await client.connect(transport);
            const tasks = tasksOf({ client, wire });
            const call = (name, args = {}) => client.callTool({ name, arguments: args });
            try {
                await call('close_capture', { scope: 'all' });
                await call('open_capture', { path: windowsPath(path.join(ZENTHO_EXAMPLES, 'i3c-basic.json')) });
                await call('start_capture');
                const { taskId } = await tasks.start('wait_for_capture', { timeout_seconds: 600 });
                assert.match(taskId, TASK_ID);
                await sleep(1000);
                assert.equal(await tasks.status(taskId), 'working');
                run(ZENTHO_CLI, '--library', windowsPath(ZENTHO_SIM_LIB), 'raw', '*LA:CAPTURE:STOP');
                const result = await tasks.result(taskId);
                assert.equal(result.structuredContent.settled, true);
                assert.equal(await tasks.status(taskId), 'completed');
                await call('close_capture', { scope: 'all' });
            } finally {
                await tasks.close();
                await client.close();
            }
        });
    }
});
