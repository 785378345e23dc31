// The standard tool-server client against the desktop's tool server: over its streamable HTTP
// transport (argv: SDK_DIR http ENDPOINT TOKEN) or over standard input and output through a
// command (argv: SDK_DIR stdio COMMAND...). Prints one JSON summary line.
import { pathToFileURL } from 'node:url';

const [sdk, mode, ...rest] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(`${sdk}/dist/esm/${p}`).href);
const { Client } = await load('client/index.js');
let transport;
if (mode === 'http') {
  const { StreamableHTTPClientTransport } = await load('client/streamableHttp.js');
  transport = new StreamableHTTPClientTransport(new URL(rest[0]), {
    requestInit: { headers: { Authorization: `Bearer ${rest[1]}` } },
  });
} else {
  const { StdioClientTransport } = await load('client/stdio.js');
  transport = new StdioClientTransport({ command: rest[0], args: rest.slice(1), stderr: 'inherit' });
}
const client = new Client({ name: 'sdk-check', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
const state = await client.callTool({ name: 'tavlo_ui_state', arguments: {} });
const unknown = await client.callTool({ name: 'nope', arguments: {} });
console.log(JSON.stringify({
  server: client.getServerVersion()?.name,
  capabilities: client.getServerCapabilities(),
  tools: tools.length,
  readOnly: tools.filter((t) => t.annotations?.readOnlyHint).length,
  state: state.content[0].text,
  unknownIsError: unknown.isError,
}));
await client.close();
