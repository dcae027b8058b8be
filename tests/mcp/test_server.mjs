// A small MCP server over standard streams for kavo's MCP client tests and
// benchmark, built on the SDK's low-level Server. Each tool or flag provokes one
// behaviour of a real peer: slow replies, crashes, error replies, server-initiated
// requests, floods on either output, a peer that stops reading its input.
import { appendFileSync } from "node:fs";
import process from "node:process";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import {
  CallToolRequestSchema,
  EmptyResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const args = process.argv.slice(2);
const flag = (name) => args.includes(name);
const extraTools = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--extra-tool" && i + 1 < args.length) extraTools.push(args[++i]);
}

if (flag("--exit-at-start")) process.exit(3);

// A peer that reads its input but never answers.
if (flag("--no-answer")) {
  process.stdin.on("data", () => {});
  setInterval(() => {}, 1 << 30);
} else {
  await serve();
}

function text(value) {
  return { content: [{ type: "text", text: String(value) }] };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const object = (properties, required = []) => ({ type: "object", properties, required });

function toolList() {
  const tools = [
    { name: "echo", description: "Returns its text", inputSchema: object({ text: { type: "string" } }, ["text"]) },
    { name: "crash", description: "Exits without answering", inputSchema: object({}) },
    { name: "sleep", description: "Answers after ms milliseconds", inputSchema: object({ ms: { type: "number" } }) },
    { name: "fail", description: "Answers with isError", inputSchema: object({}) },
    { name: "rpc_error", description: "Answers with a JSON-RPC error", inputSchema: object({}) },
    {
      name: "touch",
      description: "Appends a line to path, then sleeps ms",
      inputSchema: object({ path: { type: "string" }, ms: { type: "number" } }, ["path"]),
    },
    { name: "spam_stderr", description: "Writes bytes to standard error", inputSchema: object({ bytes: { type: "number" } }) },
    { name: "flood_line", description: "Writes one line of bytes to standard output", inputSchema: object({ bytes: { type: "number" } }) },
    { name: "ping_client", description: "Pings the client", inputSchema: object({}) },
    { name: "ask_unknown", description: "Sends the client a request it does not know", inputSchema: object({}) },
    { name: "stop_reading", description: "Stops reading standard input", inputSchema: object({}) },
  ];
  for (const name of extraTools) tools.push({ name, description: "extra", inputSchema: object({}) });
  return tools;
}

async function callTool(server, name, a) {
  switch (name) {
    case "echo":
      return text(a.text ?? "");
    case "crash":
      process.exit(1);
    case "sleep":
      await sleep(Number(a.ms ?? 0));
      return text(`slept ${a.ms ?? 0}`);
    case "fail":
      return { content: [{ type: "text", text: "tool failed" }], isError: true };
    case "rpc_error": {
      const error = new Error("tool refused");
      error.code = -32000;
      throw error;
    }
    case "touch":
      appendFileSync(a.path, "touched\n");
      await sleep(Number(a.ms ?? 0));
      return text("touched");
    case "spam_stderr": {
      // Written synchronously: a client that does not drain standard error stalls here.
      const chunk = "x".repeat(65536);
      let left = Number(a.bytes ?? 0);
      while (left > 0) {
        const n = Math.min(left, chunk.length);
        process.stderr.write(chunk.slice(0, n));
        left -= n;
      }
      return text(`spammed ${a.bytes ?? 0}`);
    }
    case "flood_line":
      process.stdout.write("a".repeat(Number(a.bytes ?? 0)) + "\n");
      return text("flooded");
    case "ping_client":
      await server.request({ method: "ping" }, EmptyResultSchema, { timeout: 5000 });
      return text("pong");
    case "ask_unknown":
      try {
        await server.request({ method: "kavo_test/unknown" }, EmptyResultSchema, { timeout: 5000 });
        return text("answered");
      } catch (error) {
        return text(`refused ${error.code}`);
      }
    case "stop_reading":
      process.stdin.pause();
      process.stdin.removeAllListeners("data");
      return text("stopped");
    default:
      if (extraTools.includes(name)) return text(name);
      const error = new Error(`unknown tool ${name}`);
      error.code = -32602;
      throw error;
  }
}

async function serve() {
  const server = new Server({ name: "kavo-test-server", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => {
    if (flag("--tools-list-error")) {
      const error = new Error("listing refused");
      error.code = -32000;
      throw error;
    }
    return { tools: toolList() };
  });
  server.setRequestHandler(CallToolRequestSchema, async (request) =>
    callTool(server, request.params.name, request.params.arguments ?? {}),
  );
  await server.connect(new StdioServerTransport());
  // Keeps the process alive after its input ends.
  if (flag("--ignore-stdin-close")) setInterval(() => {}, 1 << 30);
}
