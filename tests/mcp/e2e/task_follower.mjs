// A client process that follows a task another process started: it connects to the HTTP endpoint
// with the same token (and resumes the same session in the handshake era), prints the task's
// status as one JSON line, waits for a line on standard input, then prints the task's result
// (or the error that refused it) as another, and ends.
//   node task_follower.mjs '{"era", "url", "token", "sessionId", "endpointId", "taskId"}'
// Started by follower() in tasks.mjs.
import { createInterface } from 'node:readline';

import { Client as ClientV2, StreamableHTTPClientTransport as HttpTransportV2 } from '@modelcontextprotocol/client';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

import { LEGACY, legacyTasks, modernTasks } from './tasks.mjs';
import { MODERN, Wire } from './wire.mjs';

const { era, url, token, sessionId, endpointId, taskId } = JSON.parse(process.argv[2]);
const requestInit = { headers: { Authorization: `Bearer ${token}` } };
const report = value => process.stdout.write(JSON.stringify(value) + '\n');

async function connect() {
    if (era === LEGACY) {
        // With a session id, the client resumes that session rather than initializing anew.
        const transport = new StreamableHTTPClientTransport(new URL(url), { sessionId, requestInit });
        transport.setProtocolVersion(LEGACY);
        const client = new Client({ name: 'zentho-e2e-follower', version: '1.0.0' });
        await client.connect(transport);
        return { client, tasks: legacyTasks({ client }) };
    }
    const transport = new HttpTransportV2(new URL(url), { requestInit });
    const client = new ClientV2({ name: 'zentho-e2e-follower', version: '1.0.0' }, { versionNegotiation: { mode: { pin: MODERN } } });
    const wire = new Wire(transport);
    await client.connect(transport);
    return { client, tasks: modernTasks({ client, wire }, endpointId) };
}

const errorOf = error => ({ error: { code: error.code, message: String(error.message) } });
const { client, tasks } = await connect();
try {
    try {
        report({ status: await tasks.status(taskId), listed: tasks.list ? await tasks.list() : undefined });
    } catch (error) {
        report(errorOf(error));
    }
    for await (const line of createInterface({ input: process.stdin })) if (line === 'fetch') break;
    try {
        report({ result: await tasks.result(taskId) });
    } catch (error) {
        report(errorOf(error));
    }
} finally {
    await tasks.close();
    await client.close();
}
