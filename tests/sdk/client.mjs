// Drives `velmor mcp <client>` with the official MCP TypeScript SDK client over stdio.
//   node client.mjs <scenario> <command> [args...]
// Scenarios:
//   list          connect, list the eight tools with their schemas, ping, close
//   status        as list, then robot_status must succeed with the status text
//   deny          as list, then a list_dir call refused on the robot comes back with isError true
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [scenario, command, ...args] = process.argv.slice(2);
const transport = new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" });
const client = new Client({ name: "velmor-sdk-test", version: "1.0.0" });

await client.connect(transport);
const exited = new Promise((resolve) => transport._process.once("exit", (code, signal) => resolve({ code, signal })));
assert.deepEqual(client.getServerVersion(), { name: "velmor", version: "1.0.0" });
assert.match(client.getInstructions() ?? "", /approve on the robot/);

const { tools } = await client.listTools();
assert.deepEqual(
  tools.map((t) => t.name),
  ["robot_status", "list_dir", "search_files", "read_text", "create_note", "open_text", "open_folder", "launch_app"],
);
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
} else if (scenario !== "list") {
  throw new Error(`unknown scenario ${scenario}`);
}

// Closing ends the server's input; it must exit by itself with status 0.
transport._process.stdin.end();
const { code, signal } = await exited;
await client.close();
assert.equal(signal, null, `server killed by ${signal}`);
assert.equal(code, 0, `server exit status ${code}`);
console.log(`sdk ${scenario}: ok`);
