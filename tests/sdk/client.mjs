// Drives `velmor mcp <client>` with the official MCP TypeScript SDK client over stdio.
//   node client.mjs <scenario> <command> [args...]
// Scenarios:
//   list          connect, list the tools with their schemas, ping, close
//   status        as list, then robot_status must succeed with the status text
//   deny          as list, then a list_dir call refused on the robot comes back with isError true
//   cancel        as list, then a create_note call the robot never answers: a ping is answered
//                 while it waits, its AbortSignal withdraws it (no reply, journal "denied", no
//                 file), and robot_status then succeeds
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [scenario, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: "velmor-sdk-test", version: "1.0.0" });

await client.connect(transport);
const exited = new Promise((resolve) => transport._process.once("exit", (code, signal) => resolve({ code, signal })));
// The program's version is the project's, set in the top CMakeLists.txt.
const here = dirname(fileURLToPath(import.meta.url));
const project = readFileSync(join(here, "..", "..", "CMakeLists.txt"), "utf8");
const version = /^project\(velmor VERSION ([0-9.]+)/m.exec(project)?.[1];
assert.ok(version, "no project version in CMakeLists.txt");
assert.deepEqual(client.getServerVersion(), { name: "velmor", version });
assert.match(client.getInstructions() ?? "", /approve on the robot/);

// The tools, in their order, are the program's table: what the SDK lists is what the program
// itself writes in a tools/list reply, read here without the SDK.
const { tools } = await client.listTools();
const exchange = spawnSync(command, args, {
  env: process.env,
  encoding: "utf8",
  input:
    '{"jsonrpc":"2.0","id":1,"method":"initialize"}\n{"jsonrpc":"2.0","id":2,"method":"tools/list"}\n',
});
assert.equal(exchange.status, 0, exchange.stderr);
const listed = JSON.parse(exchange.stdout.split("\n")[1]).result.tools;
assert.ok(listed.length > 0);
assert.deepEqual(tools.map((t) => t.name), listed.map((t) => t.name));
assert.deepEqual(tools.map((t) => t.inputSchema), listed.map((t) => t.inputSchema));
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
assert.deepEqual(byName.robot_status.inputSchema, {
  additionalProperties: false, properties: {}, required: [], type: "object",
});
assert.deepEqual(byName.create_note.inputSchema.required, ["path", "text"]);
assert.equal(byName.create_note.inputSchema.properties.text.maxLength, 8192);
assert.deepEqual(byName.launch_app.inputSchema.properties.app.enum, ["calculator", "editor"]);
await client.ping();

if (scenario === "status") {
  const r = await client.callTool({ name: "robot_status", arguments: {} });
  assert.equal(r.isError, false, JSON.stringify(r));
  assert.match(r.content[0].text, /^velmor USB verified\. Host (windows|linux)\. Folder Velmor\. Touch confirmation required for each action\.$/);
} else if (scenario === "deny") {
  const r = await client.callTool({ name: "list_dir", arguments: { path: "." } });
  assert.equal(r.isError, true, JSON.stringify(r));
  assert.equal(r.content[0].text, "Действие отклонено на роботе или время ожидания вышло");
} else if (scenario === "cancel") {
  const abort = new AbortController();
  let settled = "pending";
  const call = client
    .callTool({ name: "create_note", arguments: { path: "new.txt", text: "hello" } }, undefined, { signal: abort.signal })
    .then(
      (r) => { settled = `answered ${JSON.stringify(r)}`; },
      (e) => { settled = `rejected ${e?.name ?? e}`; },
    );
  await client.ping();
  // The call still waits on the robot: the ping did not queue behind it.
  assert.equal(settled, "pending");
  abort.abort("the person changed their mind");
  await call;
  assert.match(settled, /^rejected /);
  const r = await client.callTool({ name: "robot_status", arguments: {} });
  assert.equal(r.isError, false, JSON.stringify(r));
} else if (scenario !== "list") {
  throw new Error(`unknown scenario ${scenario}`);
}

// Closing ends the server's input; it must exit by itself with status 0.
transport._process.stdin.end();
const { code, signal } = await exited;
await client.close();
assert.equal(signal, null, `server killed by ${signal}`);
assert.equal(code, 0, `server exit status ${code}`);
if (scenario === "cancel") {
  const journal = readFileSync(join(process.env.XDG_CONFIG_HOME, "Velmor", "audit.jsonl"), "utf8");
  assert.deepEqual(
    journal.trim().split("\n").map((line) => JSON.parse(line).result),
    ["requested", "denied", "requested", "verified"],
  );
  assert.equal(existsSync(join(process.env.HOME, "Velmor", "new.txt")), false);
}
console.log(`sdk ${scenario}: ok`);
