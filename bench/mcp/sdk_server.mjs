// The baseline of the burst benchmark: an MCP server built on the official TypeScript SDK 1.x
// (McpServer, registerTool, stdio) with zentho-mcp's ten tool names and trivial handlers. Each
// handler answers at once, with no backend, a constant object (list_devices the one device the
// test library names, the others an idle capture_status), as text and as structuredContent; the tools declare an empty input schema and no
// output schema, so the SDK validates nothing on the way out. It is a lower bound for what the
// protocol alone costs in Node. The SDK comes from tests/mcp's install (bash tests/mcp/setup.sh).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'tests/mcp/package.json'));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');

const TOOLS = [
    'capture_status', 'close_capture', 'export_report', 'export_waveform_image', 'list_devices',
    'open_capture', 'query_transactions', 'start_capture', 'stop_capture', 'wait_for_capture',
];
const STATUS = { phase: 'idle', ready: true, triggered: false, progress_percent: 0 };
const DEVICES = { devices: ['Orlex,Test Library,SN0001,2.0'] };

const server = new McpServer({ name: 'sdk-baseline', version: '1.0.0' });
for (const name of TOOLS) {
    const answer = name === 'list_devices' ? DEVICES : STATUS;
    server.registerTool(name, { description: `${name} (trivial)`, inputSchema: {} }, async () => ({
        content: [{ type: 'text', text: JSON.stringify(answer) }],
        structuredContent: answer,
    }));
}
// The SDK waits for 'drain' once per answer it writes; a burst adds many such waits at once.
process.stdout.setMaxListeners(0);
await server.connect(new StdioServerTransport());
