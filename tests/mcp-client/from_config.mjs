// Starts the MCP server the way an MCP client does from the configuration
// the settings page copies: VELMORA_CLIENT_CONFIG holds that JSON text, and
// the server named "velmora" in it is started with its command and
// arguments. Calls the tools of VELMORA_CALLS (a JSON array of
// {"name", "arguments"}) in order and prints one JSON array of
// {"isError", "text"}, one per call.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

async function main() {
  const config = JSON.parse(process.env.VELMORA_CLIENT_CONFIG ?? "");
  const server = config.mcpServers.velmora;
  const calls = JSON.parse(process.env.VELMORA_CALLS ?? "[]");
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args,
    stderr: "inherit",
    env: { ...process.env },
  });
  const client = new Client({ name: "velmora-config-client", version: "1.0.0" });
  await client.connect(transport);
  const out = [];
  for (const c of calls) {
    const r = await client.callTool({ name: c.name, arguments: c.arguments ?? {} });
    out.push({ isError: !!r.isError, text: r.content?.[0]?.text ?? "" });
  }
  await client.close();
  console.log(JSON.stringify(out));
}

main().catch((e) => {
  console.log(JSON.stringify({ failed: String(e?.stack ?? e) }));
  process.exit(1);
});
