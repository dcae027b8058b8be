// An MCP server for `kavo mcp probe` tests, on the SDK's low-level Server. It
// lists tools whose descriptions test the probe's first-line rule, and writes
// its own environment to the file named by --dump-env. --fail-list answers
// tools/list with an error; --silent never answers anything.
import { writeFileSync } from "node:fs";
import process from "node:process";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const value = (name) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : undefined;
};

const dumpFile = value("--dump-env");
if (dumpFile) writeFileSync(dumpFile, JSON.stringify(process.env));

if (flag("--silent")) {
  process.stdin.on("data", () => {});
  setInterval(() => {}, 1 << 30);
} else {
  const schema = { type: "object", properties: {} };
  const tools = flag("--no-tools")
    ? []
    : [
        { name: "plain", description: "  Says hello  ", inputSchema: schema },
        { name: "leading_lf", description: "\nhidden second line", inputSchema: schema },
        { name: "crlf", description: "first\r\nsecond", inputSchema: schema },
        { name: "blank", description: " \t ", inputSchema: schema },
        { name: "nodesc", inputSchema: schema },
        { name: "ctrl", description: "bell\u0007 and \u001b[31mred", inputSchema: schema },
      ];
  const server = new Server({ name: "probe-peer", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => {
    if (flag("--fail-list")) throw new Error("listing refused");
    return { tools };
  });
  await server.connect(new StdioServerTransport());
}
