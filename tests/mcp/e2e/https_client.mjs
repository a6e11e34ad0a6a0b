// The SDK 1.x client over https, run as a child of mcp_https.test.mjs so that Node trusts the
// test's certificate through NODE_EXTRA_CA_CERTS, which it reads only at start. Connects to
// argv[2] with the bearer token argv[3], lists the tools and calls list_devices; prints both as
// one JSON line.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: 'zentho-e2e-https', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
const devices = await client.callTool({ name: 'list_devices', arguments: {} });
await client.close();
console.log(JSON.stringify({ tools: tools.map(t => t.name), devices: devices.structuredContent }));
