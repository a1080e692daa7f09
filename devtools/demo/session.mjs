// The demo's MCP client: the official TypeScript SDK driving `velmor mcp Codex`.
import path from "node:path";
import { fileURLToPath } from "node:url";

const sdk = path.join(path.dirname(fileURLToPath(import.meta.url)), "../../tests/sdk/node_modules/@modelcontextprotocol/sdk/dist/esm");
const { Client } = await import(path.join(sdk, "client/index.js"));
const { StdioClientTransport } = await import(path.join(sdk, "client/stdio.js"));

const [command, ...args] = process.argv.slice(2);
const client = new Client({ name: "velmor-demo", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command, args, env: process.env, stderr: "inherit" }));
const { tools } = await client.listTools();
console.log(`connected to ${client.getServerVersion().name}; tools: ${tools.map((t) => t.name).join(", ")}`);

async function call(name, args) {
  const r = await client.callTool({ name, arguments: args });
  const text = r.content.map((c) => c.text).join("");
  console.log(`\n> ${name} ${JSON.stringify(args)}${r.isError ? "  [error]" : ""}`);
  console.log(text.replace(/^/gm, "  "));
}

await call("robot_status", {});
await call("list_dir", { path: "." });
await call("create_note", { path: "план.txt", text: "Купить молоко <и> хлеб & сыр\n" });
await call("read_text", { path: "план.txt" });
await call("search_files", { query: "план" });
await call("list_dir", { path: "." });
await call("read_text", { path: "../.ssh/id_rsa" });
await client.close();
