// zentho-mcp through the MCP Inspector's command line, configured as a user would: a config file
// naming the server, with its protocolEra set to legacy (initialize), auto (server/discover,
// falling back) or modern (2026-07-28 only). Each run of the Inspector starts zentho-mcp anew;
// the simulator keeps the application's state between them.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { EXAMPLES, scratch, Simulator, TOOLS, ZENTHO_MCP, ZENTHO_SIM_LIB } from './harness.mjs';
import { inspector as runInspector } from './wire.mjs';

const I3C_BASIC = path.join(EXAMPLES, 'i3c-basic.json');

// One run of the Inspector CLI against the server "zentho" of the config file in `home`.
const inspector = (home, ...args) =>
    runInspector(['--config', path.join(home, 'mcp.json'), '--server', 'zentho', ...args], home);

const call = (home, name, args = {}) =>
    inspector(home, '--method', 'tools/call', '--tool-name', name, '--tool-args-json', JSON.stringify(args));

describe('the Inspector CLI', () => {
    // A capture long enough that the wait below is not over at once.
    const sim = new Simulator('mcp-inspector', { captureMs: 9000 });
    before(() => sim.start());
    after(() => sim.stop());

    for (const era of ['legacy', 'auto', 'modern']) {
        describe(`with protocolEra ${era}`, () => {
            const home = scratch();
            writeFileSync(
                path.join(home, 'mcp.json'),
                JSON.stringify({
                    mcpServers: {
                        zentho: {
                            command: ZENTHO_MCP,
                            args: ['--library', ZENTHO_SIM_LIB],
                            env: { ZENTHO_SIM_ENDPOINT: sim.endpoint },
                            protocolEra: era,
                        },
                    },
                }),
            );

            test('lists the tools the server lists', async () => {
                const { code, json, err } = await inspector(home, '--method', 'tools/list');
                assert.equal(code, 0, err);
                assert.deepEqual(json.result.tools.map(t => t.name), TOOLS);
            });

            test('calls a tool, and reports a failed one with the server\'s message', async () => {
                const devices = await call(home, 'list_devices');
                assert.equal(devices.code, 0, devices.err);
                assert.match(devices.json.result.structuredContent.devices[0], /^Orlex,/);
                // Only a modern result names its server; auto finds the modern era here.
                const named = devices.json.result._meta?.['io.modelcontextprotocol/serverInfo'];
                if (era === 'legacy') assert.equal(named, undefined);
                else assert.equal(named?.name, 'zentho-mcp');

                assert.equal((await call(home, 'close_capture', { scope: 'all' })).code, 0);
                const noPage = await call(home, 'query_transactions');
                assert.notEqual(noPage.code, 0);
                assert.match(noPage.json.error.message, /page to be open/);
            });

            test('waits for a capture that takes several seconds', async () => {
                assert.equal((await call(home, 'open_capture', { path: I3C_BASIC })).code, 0);
                assert.equal((await call(home, 'start_capture')).code, 0);
                const wait = await call(home, 'wait_for_capture', { timeout_seconds: 60 });
                assert.equal(wait.code, 0, wait.err);
                assert.equal(wait.json.result.structuredContent.settled, true);
                assert.ok(wait.json.result.structuredContent.waited_seconds >= 3);
                // In the modern era the Inspector asks for tasks and follows the one it is given
                // to its result; in the legacy era it asks for none, and is answered without one.
                if (era === 'legacy') {
                    assert.equal(wait.json.result.task, undefined);
                    assert.equal(wait.json.result._meta?.['io.modelcontextprotocol/related-task'], undefined);
                }
                assert.equal((await call(home, 'close_capture', { scope: 'all' })).code, 0);
            });
        });
    }
});
