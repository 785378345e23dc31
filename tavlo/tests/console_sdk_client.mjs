// The standard tool-server client against the desktop's tool server: over its streamable HTTP
// transport (argv: SDK_DIR http ENDPOINT TOKEN) or over standard input and output through a
// command (argv: SDK_DIR stdio COMMAND...). Prints one JSON summary line. With argv SDK_DIR gone
// QUIT_URL ENDPOINT COMMAND... it connects over stdio, ends the desktop (POST QUIT_URL), waits until
// ENDPOINT refuses connections and prints the failure of one more call. With argv SDK_DIR calls
// ENDPOINT TOKEN CALLS (a JSON list of {name, arguments}) it prints the results of those calls over
// HTTP as the client accepted them.
import net from 'node:net';
import { pathToFileURL } from 'node:url';

const [sdk, mode, ...args] = process.argv.slice(2);
const [quitUrl, endpoint] = mode === 'gone' ? args : [];
const rest = mode === 'gone' ? args.slice(2) : args;
const load = (p) => import(pathToFileURL(`${sdk}/dist/esm/${p}`).href);
const { Client } = await load('client/index.js');
let transport;
if (mode === 'http' || mode === 'calls') {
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
if (mode === 'gone') {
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
if (mode === 'calls') {
  const results = [];
  for (const call of JSON.parse(rest[2])) results.push(await client.callTool(call));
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
