// The official MCP conformance suite's server scenarios that apply to a server of tools alone,
// in both pinned versions, run against a Streamable HTTP endpoint; exits 1 on any failed check,
// prints each scenario's checks and the scenarios left out with why. The suite sends no Authorization, so the server
// runs without a token.
//   node tests/mcp/e2e/conformance.mjs [URL]
// With no URL it starts the server http_harness.mjs names (ZENTHO_MCP_HTTP_TARGET: zentho-mcp
// with the simulator under ctest, or the SDK baseline) and checks that it ends with exit 0.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { simulator, startServer, TARGET, UNSUPPORTED } from './http_harness.mjs';
import { scratch } from './wire.mjs';

const MODULES = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../node_modules/@modelcontextprotocol');

// The suite's fixture tools, which a server of its own tools does not have.
const FIXTURE = 'calls a fixture tool of the suite\'s reference server';
const NO_RESOURCES = 'no resources';
const NO_PROMPTS = 'no prompts';
// The suite's task scenarios drive tasks through fixture tools of their own; the client task
// tests (mcp_tasks*.test.mjs) drive this server's.
const TASK_FIXTURE = 'calls a fixture tool of the suite (test_tool_with_task, failing_job, protocol_error_job)';

// Two versions, pinned side by side: 0.1.16 (the handshake revisions) and 0.2.0-alpha.12, which
// adds 2026-07-28 over HTTP. For each: what each applicable scenario checks, with the checks of
// it that cannot run here (the suite reports them failed as "Not testable"), and the scenarios
// left out with why.
const SUITES = [
    {
        module: 'conformance',
        applicable: {
            'server-initialize': 'initialize is answered with a valid result',
            ping: 'ping is answered with an empty result',
            'tools-list': 'tools/list lists tools with a name and an object inputSchema each',
            'server-sse-multiple-streams': 'three concurrent POSTs in one session each get their answer (needs Mcp-Session-Id)',
            'dns-rebinding-protection': 'a foreign Host and Origin get a 4xx, a localhost one is served',
        },
        leftOut: {
            'logging-set-level': 'logging/setLevel: no logging capability',
            'completion-complete': 'completion/complete: no prompts or resource templates to complete',
            'tools-call-simple-text': `${FIXTURE} (test_simple_text)`,
            'tools-call-image': `${FIXTURE} (test_image_content)`,
            'tools-call-audio': `${FIXTURE} (test_audio_content)`,
            'tools-call-embedded-resource': `${FIXTURE} (test_embedded_resource)`,
            'tools-call-mixed-content': `${FIXTURE} (test_multiple_content_types)`,
            'tools-call-with-logging': `${FIXTURE} (test_tool_with_logging); no logging capability`,
            'tools-call-error': `${FIXTURE} (test_error_handling)`,
            'tools-call-with-progress': `${FIXTURE} (test_tool_with_progress)`,
            'tools-call-sampling': `${FIXTURE} (test_sampling); the server asks no sampling`,
            'tools-call-elicitation': `${FIXTURE} (test_elicitation); the server asks no elicitation`,
            'json-schema-2020-12': `${FIXTURE} (json_schema_2020_12_tool)`,
            'elicitation-sep1034-defaults': `${FIXTURE}; no elicitation`,
            'elicitation-sep1330-enums': `${FIXTURE}; no elicitation`,
            'server-sse-polling': `${FIXTURE} (test_reconnection, which closes its stream mid-call)`,
            ...Object.fromEntries(['resources-list', 'resources-read-text', 'resources-read-binary',
                'resources-templates-read', 'resources-subscribe', 'resources-unsubscribe'].map(n => [n, NO_RESOURCES])),
            ...Object.fromEntries(['prompts-list', 'prompts-get-simple', 'prompts-get-with-args',
                'prompts-get-embedded-resource', 'prompts-get-with-image'].map(n => [n, NO_PROMPTS])),
        },
    },
];
SUITES.push({
    module: 'conformance-next',
    applicable: {
        ...SUITES[0].applicable,
        'server-session-lifecycle': 'a handshake session: its id on every answer, DELETE ends it, then 404',
        'server-stateless': {
            what: '2026-07-28 alone: discover, the envelope (missing: -32602 with HTTP 400), versions, removed methods (404)',
            untestable: {
                'sep-2575-server-rejects-undeclared-capability': `${FIXTURE} (test_missing_capability)`,
                'sep-2575-missing-capability-http-400': `${FIXTURE} (test_missing_capability)`,
                'sep-2575-http-server-no-independent-requests-on-stream': `${FIXTURE} (test_streaming_elicitation)`,
                'sep-2575-server-no-log-without-loglevel': `${FIXTURE} (test_logging_tool)`,
            },
        },
        'http-header-validation': 'MCP-Protocol-Version, Mcp-Method and Mcp-Name against the body, white space around them allowed',
        'input-required-result-unsupported-methods': 'methods the server lacks get -32601',
        'input-required-result-validate-input': 'input responses the server did not ask for are refused',
        'tasks-capability-negotiation': {
            what: 'the tasks extension advertised in server/discover; task methods answered to a client that declares none',
            untestable: Object.fromEntries(['sep-2663-server-rejects-undeclared-client', 'tasks-per-request-meta-opt-in']
                .map(id => [id, TASK_FIXTURE])),
        },
        'tasks-request-headers': {
            what: 'an Mcp-Method header that does not match the body is refused',
            untestable: Object.fromEntries(['tasks-headers-tolerate-mcp-method-on-tools-call',
                'sep-2663-routing-headers-accepted-on-tasks-get', 'sep-2663-server-rejects-mismatched-mcp-name-on-tasks-get']
                .map(id => [id, TASK_FIXTURE])),
        },
        'tasks-dispatch-and-envelope': {
            what: 'tasks/result and tasks/list are gone in this revision (-32601); an invalid task id gets -32602',
            untestable: Object.fromEntries(['tasks-server-directed-creation-no-hint', 'sep-2663-legacy-task-param-ignored',
                'tasks-immediate-result-shortcut', 'tasks-result-type-complete-on-non-task-responses',
                'sep-2663-durable-create-strong-consistency'].map(id => [id, TASK_FIXTURE])),
        },
    },
    leftOut: {
        ...SUITES[0].leftOut,
        'http-custom-header-server-validation': 'no tool declares x-mcp-header parameters, so none of its checks can run (the suite says "Not testable")',
        caching: 'its checks of prompts/list and resources/list need prompts and resources (tools/list carries its hints and passes)',
        'sep-2164-resource-not-found': NO_RESOURCES,
        ...Object.fromEntries(['sep-2640-skills-directory', 'sep-2640-skills-enumeration', 'sep-2640-skills-manifest']
            .map(n => [n, 'the skills extension: not offered'])),
        ...Object.fromEntries(['tasks-lifecycle', 'tasks-wire-fields', 'tasks-request-state-removal',
            'tasks-required-task-error'].map(n => [n, `every check but the schema's ${TASK_FIXTURE}`])),
        ...Object.fromEntries(['tasks-mrtr-input', 'tasks-mrtr-composition']
            .map(n => [n, `${TASK_FIXTURE}; the server asks its client for nothing (no input_required)`])),
        'tasks-status-notifications': 'skipped by the suite itself (notifications/tasks need subscriptions/listen)',
        ...Object.fromEntries(['input-required-result-basic-elicitation', 'input-required-result-basic-sampling',
            'input-required-result-basic-list-roots', 'input-required-result-request-state',
            'input-required-result-multiple-input-requests', 'input-required-result-multi-round',
            'input-required-result-missing-input-response', 'input-required-result-non-tool-request',
            'input-required-result-result-type', 'input-required-result-tampered-state',
            'input-required-result-capability-check', 'input-required-result-ignore-extra-params']
            .map(n => [n, `${FIXTURE}, or prompts: the server asks its client for nothing (no input_required)`])),
    },
});

function suite(module, ...args) {
    return spawnSync(process.execPath, [path.join(MODULES, module, 'dist/index.js'), ...args],
                     { encoding: 'utf8', timeout: 120000 });
}

// Every scenario a suite has must be placed, so that a new one is not passed over unseen.
function checkPlaced({ module, applicable, leftOut }) {
    const listed = [...suite(module, 'list', '--server').stdout.matchAll(/^\s+- (\S+)/gm)].map(m => m[1]);
    const unplaced = listed.filter(name => !(name in applicable) && !(name in leftOut));
    if (unplaced.length) throw new Error(`${module}: scenarios neither run nor left out: ${unplaced.join(', ')}`);
}

function run(url, { module, applicable, leftOut }) {
    const version = JSON.parse(readFileSync(path.join(MODULES, module, 'package.json'), 'utf8')).version;
    console.log(`== the conformance suite ${version}`);
    let failed = 0;
    for (const [scenario, entry] of Object.entries(applicable)) {
        const { what, untestable = {} } = typeof entry === 'string' ? { what: entry } : entry;
        const output = scratch();
        const result = suite(module, 'server', '--url', url, '--scenario', scenario, '--output-dir', output);
        const runs = readdirSync(output);
        const checks = runs.length ? JSON.parse(readFileSync(path.join(output, runs[0], 'checks.json'), 'utf8')) : [];
        const bad = checks.filter(c => c.status === 'FAILURE' && !(c.id in untestable));
        const ok = checks.length > 0 && bad.length === 0 && (result.status === 0 || Object.keys(untestable).length > 0);
        if (!ok) ++failed;
        console.log(`${ok ? 'pass' : 'FAIL'} ${scenario}: ${what}`);
        for (const c of checks) {
            const why = c.id in untestable && c.status === 'FAILURE' ? ` (cannot run here: ${untestable[c.id]})` : '';
            console.log(`     ${c.status} ${c.id}${why}${c.errorMessage && !why ? `: ${c.errorMessage}` : ''}`);
        }
        if (!checks.length) console.log(`     no checks: ${result.stdout}${result.stderr}`);
    }
    console.log('left out:');
    for (const [scenario, why] of Object.entries(leftOut)) console.log(`     ${scenario}: ${why}`);
    return failed;
}

// Some checks call a tool by the name the suite finds first; with a capture open, it answers.
async function openCapture(url) {
    if (!process.env.ZENTHO_EXAMPLES) return;
    const meta = { 'io.modelcontextprotocol/protocolVersion': '2026-07-28', 'io.modelcontextprotocol/clientCapabilities': {} };
    const response = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream',
            'MCP-Protocol-Version': '2026-07-28', 'Mcp-Method': 'tools/call', 'Mcp-Name': 'open_capture' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call',
            params: { name: 'open_capture', arguments: { path: path.join(process.env.ZENTHO_EXAMPLES, 'i3c-basic.json') }, _meta: meta } }),
    });
    const answer = await response.text();
    if (!response.ok || !/"isError":false/.test(answer)) throw new Error(`open_capture failed: ${answer}`);
}

const runAll = url => SUITES.reduce((failed, s) => failed + run(url, s), 0);

if (UNSUPPORTED && !process.argv[2]) {
    console.log(`skipped: ${UNSUPPORTED}`);
    process.exit(0);
}
for (const s of SUITES) checkPlaced(s);
let failed;
if (process.argv[2]) {
    failed = runAll(process.argv[2]);
} else {
    const sim = simulator('mcp-conformance');
    sim.start();
    const server = await startServer(sim, { token: false });
    try {
        console.log(`conformance against ${TARGET} at ${server.url}`);
        if (TARGET === 'zentho') await openCapture(server.url);
        failed = runAll(server.url);
    } finally {
        const code = await server.stop();
        sim.stop();
        if (code !== 0) {
            console.log(`the server ended with ${code}, not 0: ${server.stderr()}`);
            failed = (failed ?? 0) + 1;
        }
    }
}
process.exit(failed ? 1 : 0);
