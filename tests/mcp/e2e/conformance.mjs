// The official MCP conformance suite's server scenarios that apply to a server of tools alone,
// run against a Streamable HTTP endpoint; exits 1 on any failed check, prints each scenario's
// checks and the scenarios left out with why. The suite sends no Authorization, so the server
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

const SUITE = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
                           '../node_modules/@modelcontextprotocol/conformance/dist/index.js');

// What each applicable scenario checks.
const APPLICABLE = {
    'server-initialize': 'initialize is answered with a valid result',
    ping: 'ping is answered with an empty result',
    'tools-list': 'tools/list lists tools with a name and an object inputSchema each',
    'server-sse-multiple-streams': 'three concurrent POSTs in one session each get their answer (needs Mcp-Session-Id)',
    'dns-rebinding-protection': 'a foreign Host and Origin get a 4xx, a localhost one is served',
};

// The others, each needing a fixture tool of the suite's reference server or a feature the
// server does not offer.
const LEFT_OUT = {
    'logging-set-level': 'logging/setLevel: no logging capability',
    'completion-complete': 'completion/complete: no prompts or resource templates to complete',
    'tools-call-simple-text': 'calls the fixture tool test_simple_text (passes on any unknown-tool answer with text)',
    'tools-call-image': 'calls the fixture tool test_image_content',
    'tools-call-audio': 'calls the fixture tool test_audio_content',
    'tools-call-embedded-resource': 'calls the fixture tool test_embedded_resource',
    'tools-call-mixed-content': 'calls the fixture tool test_multiple_content_types',
    'tools-call-with-logging': 'calls the fixture tool test_tool_with_logging; no logging capability',
    'tools-call-error': 'calls the fixture tool test_error_handling (passes on any unknown-tool answer with isError)',
    'tools-call-with-progress': 'calls the fixture tool test_tool_with_progress',
    'tools-call-sampling': 'calls the fixture tool test_sampling; the server asks no sampling',
    'tools-call-elicitation': 'calls the fixture tool test_elicitation; the server asks no elicitation',
    'json-schema-2020-12': 'looks for the fixture tool json_schema_2020_12_tool',
    'elicitation-sep1034-defaults': 'calls the fixture tool test_elicitation_sep1034_defaults; no elicitation',
    'elicitation-sep1330-enums': 'calls the fixture tool test_elicitation_sep1330_enums; no elicitation',
    'server-sse-polling': 'calls the fixture tool test_reconnection, which closes its stream mid-call',
    'resources-list': 'no resources',
    'resources-read-text': 'no resources',
    'resources-read-binary': 'no resources',
    'resources-templates-read': 'no resources',
    'resources-subscribe': 'no resources',
    'resources-unsubscribe': 'no resources',
    'prompts-list': 'no prompts',
    'prompts-get-simple': 'no prompts',
    'prompts-get-with-args': 'no prompts',
    'prompts-get-embedded-resource': 'no prompts',
    'prompts-get-with-image': 'no prompts',
};

function suite(...args) {
    return spawnSync(process.execPath, [SUITE, ...args], { encoding: 'utf8', timeout: 120000 });
}

// Every scenario the suite has must be placed, so that a new one is not passed over unseen.
function checkPlaced() {
    const listed = [...suite('list', '--server').stdout.matchAll(/^\s+- (\S+)/gm)].map(m => m[1]);
    const unplaced = listed.filter(name => !(name in APPLICABLE) && !(name in LEFT_OUT));
    if (unplaced.length) throw new Error(`scenarios neither run nor left out: ${unplaced.join(', ')}`);
}

function run(url) {
    let failed = 0;
    for (const [scenario, what] of Object.entries(APPLICABLE)) {
        const output = scratch();
        const result = suite('server', '--url', url, '--scenario', scenario, '--output-dir', output);
        const runs = readdirSync(output);
        const checks = runs.length ? JSON.parse(readFileSync(path.join(output, runs[0], 'checks.json'), 'utf8')) : [];
        const bad = checks.filter(c => c.status === 'FAILURE');
        const ok = result.status === 0 && checks.length > 0 && bad.length === 0;
        if (!ok) ++failed;
        console.log(`${ok ? 'pass' : 'FAIL'} ${scenario}: ${what}`);
        for (const c of checks) console.log(`     ${c.status} ${c.id}${c.errorMessage ? `: ${c.errorMessage}` : ''}`);
        if (!checks.length) console.log(`     no checks: ${result.stdout}${result.stderr}`);
    }
    console.log('left out:');
    for (const [scenario, why] of Object.entries(LEFT_OUT)) console.log(`     ${scenario}: ${why}`);
    return failed;
}

if (UNSUPPORTED && !process.argv[2]) {
    console.log(`skipped: ${UNSUPPORTED}`);
    process.exit(0);
}
checkPlaced();
let failed;
if (process.argv[2]) {
    failed = run(process.argv[2]);
} else {
    const sim = simulator('mcp-conformance');
    sim.start();
    const server = await startServer(sim, { token: false });
    try {
        console.log(`conformance against ${TARGET} at ${server.url}`);
        failed = run(server.url);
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
