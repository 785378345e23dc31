// The standard tool-server client against the desktop's tool server. argv: SDK_DIR [ACTION] TRANSPORT
// where TRANSPORT is `http ENDPOINT TOKEN` (its streamable HTTP transport) or `stdio COMMAND...`
// (standard input and output of a command). Prints one JSON line:
// - no ACTION: a summary (server, capabilities, tools, read-only hints, a text, an unknown tool);
// - `calls CALLS` (a JSON list of {name, arguments}): the results as the client accepted them;
// - `gone QUIT_URL ENDPOINT`: ends the desktop (POST QUIT_URL), waits until ENDPOINT refuses
//   connections, then the failure of one more call and how long it took.
import net from 'node:net';
import { pathToFileURL } from 'node:url';

const [sdk, ...argv] = process.argv.slice(2);
const takes = { calls: 1, gone: 2 }[argv[0]] ?? -1;
const action = takes < 0 ? 'summary' : argv[0];
const [mode, ...rest] = argv.slice(takes + 1);
const [calls, quitUrl, endpoint] = action === 'calls' ? [argv[1]] : action === 'gone' ? [null, argv[1], argv[2]] : [];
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
  // The whole environment, as vyxh gives its plugins: the wrapper finds the desktop's folder there.
  transport = new StdioClientTransport({ command: rest[0], args: rest.slice(1), stderr: 'inherit', env: process.env });
}
const client = new Client({ name: 'sdk-check', version: '1.0.0' });
await client.connect(transport);
if (action === 'gone') {
  await fetch(quitUrl, { method: 'POST' });
  const { hostname, port } = new URL(endpoint);
  const refused = () => new Promise((resolve) => {
    const sock = net.connect(Number(port), hostname);
    sock.on('connect', () => { sock.destroy(); resolve(false); });
    sock.on('error', () => resolve(true));
  });
  while (!(await refused())) await new Promise((r) => setTimeout(r, 20));
  const start = Date.now();
  let failure = null;
  try {
    await client.callTool({ name: 'tavlo_terminal_send', arguments: { id: 't1', text: 'ls\n' } });
  } catch (e) {
    failure = { code: e.code, message: e.message };
  }
  console.log(JSON.stringify({ failure, ms: Date.now() - start }));
  await client.close();
  process.exit(0);
}
if (action === 'calls') {
  const results = [];
  for (const call of JSON.parse(calls)) results.push(await client.callTool(call));
  console.log(JSON.stringify(results));
  await client.close();
  process.exit(0);
}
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
