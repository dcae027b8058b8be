// An MCP client session through the SDK's own Client, against a server command
// started over standard streams. Prints one JSON object with what it saw.
//
// usage: node sdk_session.mjs PEERS_DIR session|parallel TOOL COUNT -- COMMAND [ARGS...]
//   session:  initialize, tools/list, ping, one tools/call of TOOL with {msg: "hi"}
//   parallel: initialize, then COUNT tools/call of TOOL at once
import { join } from "node:path";
import process from "node:process";
import { pathToFileURL } from "node:url";

const argv = process.argv.slice(2);
const [peers, mode, tool, countText] = argv;
const command = argv.slice(argv.indexOf("--") + 1);
const sdk = (path) =>
  import(pathToFileURL(join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", path)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const client = new Client({ name: "kavo-tests", version: "1.0.0" });
const transport = new StdioClientTransport({
  command: command[0],
  args: command.slice(1),
  stderr: "inherit",
});
await client.connect(transport);
const out = { server: client.getServerVersion(), capabilities: client.getServerCapabilities() };
if (mode === "session") {
  out.tools = (await client.listTools()).tools;
  out.ping = await client.ping();
  out.call = await client.callTool({ name: tool, arguments: { msg: "hi" } });
} else {
  const count = Number(countText);
  out.calls = await Promise.all(
    Array.from({ length: count }, (_, i) => client.callTool({ name: tool, arguments: { n: i } })),
  );
}
await client.close();
console.log(JSON.stringify(out));
