// zentho-mcp --http with --tls-cert/--tls-key: the SDK 1.x client over https with the bearer
// token (in a child that trusts the test's self-signed certificate), and the TLS files it
// refuses at start. Skipped where zentho-mcp was built without TLS or no openssl command runs.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { scratch, Simulator, TOOLS, ZENTHO_MCP, ZENTHO_SIM_LIB } from './harness.mjs';
import { startServer } from './http_server.mjs';

const CLIENT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'https_client.mjs');

function unsupported() {
    const help = spawnSync(ZENTHO_MCP, ['--help'], { encoding: 'utf8', timeout: 30000 });
    if (!/--tls-cert\b/.test(help.stdout)) return 'zentho-mcp --help names no --tls-cert: built without TLS';
    if (spawnSync('openssl', ['version']).status !== 0) return 'no openssl command to make a certificate';
    return undefined;
}
const UNSUPPORTED = unsupported();
if (UNSUPPORTED) console.log(`skipped: ${UNSUPPORTED}`);

// A self-signed certificate for 127.0.0.1 with its key, and a key of no certificate.
function certificate() {
    const dir = scratch();
    const files = { cert: path.join(dir, 'cert.pem'), key: path.join(dir, 'key.pem'), other: path.join(dir, 'other.pem') };
    const openssl = args => {
        const made = spawnSync('openssl', args, { encoding: 'utf8' });
        assert.equal(made.status, 0, made.stderr);
    };
    openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1', '-subj', '/CN=localhost',
             '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost', '-keyout', files.key, '-out', files.cert]);
    openssl(['genpkey', '-algorithm', 'RSA', '-out', files.other]);
    return files;
}

// Runs zentho-mcp with these arguments to its end; resolves with its exit status and stderr.
function run(args, env) {
    return new Promise(resolve => {
        const child = spawn(ZENTHO_MCP, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
        let err = '';
        child.stderr.on('data', chunk => (err += chunk));
        child.on('close', code => resolve({ code, err }));
    });
}

describe('MCP over https', { skip: UNSUPPORTED }, () => {
    const sim = new Simulator('mcp-https');
    let files;
    let server;

    before(async () => {
        sim.start();
        files = certificate();
        server = await startServer('zentho', { env: sim.env, args: ['--tls-cert', files.cert, '--tls-key', files.key] });
    });
    after(async () => {
        const code = await server?.stop();
        sim.stop();
        assert.equal(code, 0, `the server did not end with exit 0 on SIGTERM: ${server?.stderr()}`);
    });

    test('the server prints its https URL', () => {
        assert.match(server.url, /^https:\/\/127\.0\.0\.1:\d+\/mcp$/);
    });

    test('the SDK 1.x client lists the tools and calls one, with the token', () => {
        const client = spawnSync(process.execPath, [CLIENT, server.url, server.token], {
            encoding: 'utf8',
            timeout: 60000,
            env: { ...process.env, NODE_EXTRA_CA_CERTS: files.cert },
        });
        assert.equal(client.status, 0, client.stderr);
        const { tools, devices } = JSON.parse(client.stdout);
        assert.deepEqual(tools, TOOLS);
        assert.match(devices.devices[0], /^Orlex,/);
    });

    test('plain http to the https port gets no answer', async () => {
        await assert.rejects(fetch(server.url.replace('https:', 'http:'), { method: 'POST', body: '{}' }));
    });

    test('TLS files that cannot serve are refused at start with exit 2, saying why', async () => {
        const token = path.join(scratch(), 'token');
        writeFileSync(token, 'secret\n');
        const cases = [
            ['--tls-cert without --tls-key', ['--tls-cert', files.cert], /--tls-cert requires --tls-key/],
            ['--tls-key without --tls-cert', ['--tls-key', files.key], /--tls-key requires --tls-cert/],
            ['a key of another certificate', ['--tls-cert', files.cert, '--tls-key', files.other],
             /could not use the TLS key .*other\.pem: key values mismatch/],
            ['a certificate that is not there', ['--tls-cert', `${files.cert}.missing`, '--tls-key', files.key],
             /could not read the TLS certificate .*cert\.pem\.missing: No such file or directory/],
        ];
        for (const [name, tls, message] of cases) {
            const { code, err } = await run(['--http', '127.0.0.1:0', '--token-file', token, '--library', ZENTHO_SIM_LIB, ...tls],
                                            sim.env);
            assert.equal(code, 2, `${name}: ${err}`);
            assert.match(err, message, name);
            assert.doesNotMatch(err, /serving MCP/, name);
        }
    });
});
