// MCP tasks through the SDK's own client and its task API, against a server
// command over standard streams. Prints one JSON object with what it saw.
//
// usage: node sdk_tasks.mjs PEERS_DIR MODE ARG -- COMMAND [ARGS...]
//   tasks SECONDS: `echo` as a task (callToolStream), getTaskResult, listTasks;
//                  then a task of `nap` (sleep SECONDS), cancelled once its sleep runs
//   gated -:       the `gate` tool approved as a task and declined as a plain
//                  call, both through the client's elicitation handler
//   asks COUNT:    COUNT `think` tasks at once, each until input_required; then
//                  every one resumed with its own answer and its result fetched
//   held SECONDS:  a task of `nap` and a plain call of `nap` (sleep SECONDS);
//                  once both sleeps run, prints {"server": PID} and waits to be
//                  killed, as a client that dies with its calls under way
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import process from "node:process";
import { setTimeout as delay } from "node:timers/promises";
import { pathToFileURL } from "node:url";

const argv = process.argv.slice(2);
const [peers, mode, arg] = argv;
const command = argv.slice(argv.indexOf("--") + 1);
const sdk = (path) =>
  import(pathToFileURL(join(peers, "node_modules/@modelcontextprotocol/sdk/dist/esm", path)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { CallToolResultSchema, ElicitRequestSchema, ResultSchema } = await sdk("types.js");

// How many live processes run "sleep SECONDS".
function sleepsRunning(seconds) {
  const wanted = `sleep\0${seconds}\0`;
  let count = 0;
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/cmdline`, "latin1") === wanted) count += 1;
    } catch {
      // Ended while listed.
    }
  }
  return count;
}

const sleepRunning = (seconds) => sleepsRunning(seconds) > 0;

// Polls `predicate`; false when it still fails after `limitMs`.
async function until(predicate, limitMs) {
  const end = Date.now() + limitMs;
  while (!predicate()) {
    if (Date.now() > end) return false;
    await delay(20);
  }
  return true;
}

async function errorOf(promise) {
  try {
    await promise;
    return null;
  } catch (error) {
    return error.message;
  }
}

const client = new Client(
  { name: "kavo-tests", version: "1.0.0" },
  { capabilities: mode === "gated" ? { elicitation: {} } : {} },
);
const asked = [];
if (mode === "gated") {
  const answers = [{ action: "accept", content: { decision: "approve" } }, { action: "decline" }];
  client.setRequestHandler(ElicitRequestSchema, async (request) => {
    asked.push(request.params);
    return answers.shift();
  });
}
const transport = new StdioClientTransport({
  command: command[0],
  args: command.slice(1),
  stderr: "inherit",
});
await client.connect(transport);
const tasks = client.experimental.tasks;
const out = {};

// The stream's messages in a comparable form, and the task id it made.
async function drain(stream) {
  const seen = [];
  let taskId = null;
  for await (const m of stream) {
    if (m.type === "taskCreated") {
      taskId = m.task.taskId;
      seen.push({ type: m.type, status: m.task.status, ttl: m.task.ttl });
    } else if (m.type === "taskStatus") {
      seen.push({ type: m.type, status: m.task.status });
    } else if (m.type === "result") {
      seen.push({ type: m.type, result: m.result });
    } else {
      seen.push({ type: m.type, error: m.error.message });
    }
  }
  return { seen, taskId };
}

if (mode === "tasks") {
  const echo = await drain(
    tasks.callToolStream({ name: "echo", arguments: { msg: "hi" } }, CallToolResultSchema, {
      task: { ttl: 60000 },
    }),
  );
  out.echo = echo.seen;
  out.echoIdLength = echo.taskId.length;
  out.echoResult = await tasks.getTaskResult(echo.taskId, CallToolResultSchema);

  const nap = tasks.callToolStream(
    { name: "nap", arguments: { secs: arg } },
    CallToolResultSchema,
    { task: {} },
  );
  const created = (await nap.next()).value;
  await nap.return();
  const napId = created.task.taskId;
  out.napRunning = await until(() => sleepRunning(arg), 20000);
  const cancelled = await tasks.cancelTask(napId);
  out.cancelStatus = [cancelled.status, cancelled.statusMessage];
  out.napGone = await until(() => !sleepRunning(arg), 20000);
  out.napResultError = await errorOf(tasks.getTaskResult(napId, CallToolResultSchema));
  const names = { [echo.taskId]: "echo", [napId]: "nap" };
  out.list = (await tasks.listTasks()).tasks.map((t) => [names[t.taskId], t.status]);
} else if (mode === "gated") {
  const approved = await drain(
    tasks.callToolStream({ name: "gate", arguments: { name: "yes.txt" } }, CallToolResultSchema, {
      task: {},
    }),
  );
  out.approved = approved.seen.at(-1);
  out.declined = await client.callTool({ name: "gate", arguments: { name: "no.txt" } });
  out.asked = asked;
} else if (mode === "held") {
  const nap = tasks.callToolStream({ name: "nap", arguments: { secs: arg } }, CallToolResultSchema, {
    task: {},
  });
  await nap.next();
  client.callTool({ name: "nap", arguments: { secs: arg } }).catch(() => {});
  if (!(await until(() => sleepsRunning(arg) === 2, 60000))) throw new Error("the naps never ran");
  console.log(JSON.stringify({ server: transport.pid }));
  await new Promise(() => {});
} else {
  const count = Number(arg);
  const ask = async (i) => {
    const stream = tasks.callToolStream(
      { name: "think", arguments: { n: String(i) } },
      CallToolResultSchema,
      { task: { ttl: 60000 } },
    );
    let id = null;
    for await (const m of stream) {
      if (m.type === "taskCreated") id = m.task.taskId;
      else if (m.type === "taskStatus" && m.task.status === "input_required") return id;
      else if (m.type !== "taskStatus") throw new Error(JSON.stringify(m));
    }
    throw new Error(`task ${id} ended without asking`);
  };
  const ids = await Promise.all(Array.from({ length: count }, (_, i) => ask(i)));
  const raw = (taskId) =>
    client.request({ method: "tasks/get", params: { taskId } }, ResultSchema);
  const waiting = await Promise.all(ids.map(raw));
  out.waiting = waiting.map((t) => [t.status, t.statusMessage, t.inputRequest?.status]);
  out.resumed = await Promise.all(
    waiting.map((t, i) =>
      client.request(
        {
          method: "kavo/reasoning/resume",
          params: { resume_token: t.inputRequest.resume_token, answer: `a${i}` },
        },
        ResultSchema,
      ),
    ),
  );
  const results = await Promise.all(ids.map((id) => tasks.getTaskResult(id, CallToolResultSchema)));
  out.answers = results.map((r) => r.content[0].text);
  out.requestIds = new Set(out.resumed.map((r) => r.requestId)).size;
  out.resumed = out.resumed.map((r) => r.ok);
}
await client.close();
console.log(JSON.stringify(out));
