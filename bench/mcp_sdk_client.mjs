// The SDK's own Client against the same test server, for bench_mcp_client to
// compare with: connects once, then runs ROUNDS rounds of COUNT tools/call of
// echo, all at once (concurrent) or one after the other (sequential), and prints
// the nanoseconds of each round on a line of its own.
//
// usage: node mcp_sdk_client.mjs PEERS_DIR concurrent|sequential COUNT ROUNDS
import { join } from "node:path";
import process from "node:process";
import { pathToFileURL } from "node:url";

const [peers, mode, countText, roundsText] = process.argv.slice(2);
const sdk = (path) => import(pathToFileURL(join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", path)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");

const client = new Client({ name: "bench", version: "1.0.0" });
await client.connect(
  new StdioClientTransport({
    command: process.execPath,
    args: [join(peers, "test_server.mjs")],
    stderr: "ignore",
  }),
);
const count = Number(countText);
const call = (i) => client.callTool({ name: "echo", arguments: { text: `hi ${i}` } });
for (let round = 0; round < Number(roundsText); round++) {
  const start = process.hrtime.bigint();
  if (mode === "concurrent") {
    const results = await Promise.all(Array.from({ length: count }, (_, i) => call(i)));
    results.forEach((result, i) => {
      if (result.content[0].text !== `hi ${i}`) throw new Error(`reply ${i} does not match`);
    });
  } else {
    for (let i = 0; i < count; i++) {
      const result = await call(i);
      if (result.content[0].text !== `hi ${i}`) throw new Error(`reply ${i} does not match`);
    }
  }
  console.log(String(process.hrtime.bigint() - start));
}
await client.close();
