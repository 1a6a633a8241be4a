// Drives `velmora mcp serve` with the official MCP TypeScript SDK: initialise,
// list the tools, call list_sessions, run_command and read_remote_text_file.
// Inputs come from the environment; prints one JSON summary and exits 0 when
// every step behaved, 1 otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing environment variable ${name}`);
  return v;
};

async function main() {
  const transport = new StdioClientTransport({
    command: env("VELMORA_BIN"),
    args: ["--data-dir", env("VELMORA_DATA_DIR"), "mcp", "serve"],
    stderr: "inherit",
  });
  const client = new Client({ name: "velmora-test-client", version: "1.0.0" });
  await client.connect(transport);
  const problems = [];
  const info = client.getServerVersion();
  if (info?.name !== "velmora" || info?.version !== "2.0.0") problems.push(`server info ${JSON.stringify(info)}`);
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name).join(",");
  if (names !== "list_sessions,get_session,run_command,list_remote_files,read_remote_text_file,upload_file,download_file,list_audit_log") {
    problems.push(`tools ${names}`);
  }
  const text = (r) => r.content?.[0]?.text ?? "";
  const sessions = await client.callTool({ name: "list_sessions", arguments: {} });
  if (sessions.isError || !JSON.parse(text(sessions)).some((s) => s.name === env("VELMORA_SESSION"))) {
    problems.push(`list_sessions ${text(sessions)}`);
  }
  const run = await client.callTool({
    name: "run_command",
    arguments: { session: env("VELMORA_SESSION"), command: "echo sdk-$((6*7))" },
  });
  if (run.isError || JSON.parse(text(run)).stdout !== "sdk-42\n") problems.push(`run_command ${text(run)}`);
  const read = await client.callTool({
    name: "read_remote_text_file",
    arguments: { session: env("VELMORA_SESSION"), remote_path: env("VELMORA_REMOTE_FILE") },
  });
  if (read.isError || JSON.parse(text(read)).content !== env("VELMORA_REMOTE_TEXT")) {
    problems.push(`read_remote_text_file ${text(read)}`);
  }
  await client.close();
  console.log(JSON.stringify({ ok: problems.length === 0, problems }));
  process.exit(problems.length === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, problems: [String(e?.stack ?? e)] }));
  process.exit(1);
});
