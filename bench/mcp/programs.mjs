// What the MCP benchmarks run: the programs ctest names in the environment, else those of the
// build directory given (default build/linux-release), and the capture they open.
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

export function programs(buildDirectory) {
    const build = path.resolve(buildDirectory ?? path.join(root, 'build/linux-release'));
    return {
        MCP: process.env.ZENTHO_MCP ?? path.join(build, 'src/mcp/zentho-mcp'),
        SIM: process.env.ZENTHO_SIM ?? path.join(build, 'sim/zentho-sim'),
        SIM_LIB: process.env.ZENTHO_SIM_LIB ?? path.join(build, 'sim/libzentho-sim.so'),
        TEST_LIB: process.env.ZENTHO_TEST_LIB ?? path.join(build, 'tests/support/test-library-complete.so'),
        CAPTURE: path.join(root, 'examples/i3c-basic.json'),
    };
}
