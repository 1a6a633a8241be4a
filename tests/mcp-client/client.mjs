// Drives `velmora mcp serve` with the official MCP TypeScript SDK: initialise,
// list the tools and call all eight of them, with good and bad arguments,
// local paths outside what an agent may reach, commands that elevate while
// sudo is not allowed, a command ended by a signal and a call the client
// cancels. Inputs come from the environment; prints one JSON summary and
// exits 0 when every step behaved, 1 otherwise. The caller checks what the
// steps left on disk and on the server.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`missing environment variable ${name}`);
  return v;
};

const HOST = env("VELMORA_SESSION"); // password session, no sudo rights used
const ROOT = env("VELMORA_SUDO_SESSION"); // an account with password-less sudo
const HOME = env("HOME");
const DATA = env("VELMORA_DATA_DIR");
const REMOTE = env("VELMORA_REMOTE_DIR");
const SLEEP = env("VELMORA_SLEEP_SECONDS");

const NO_SUDO = "MCP 未开启 sudo 或切换运行用户";
const OUTSIDE = "MCP 只能访问主目录或系统临时目录内的本地路径";
const HIDDEN = "MCP 不能访问主目录下的隐藏文件或目录";
const IN_DATA = "本地路径位于 Velmora 数据目录内，已拒绝访问";
const DATA_FILE = "本地路径指向 Velmora 数据目录中的文件，已拒绝访问";
const MISMATCH = "工具参数与 inputSchema 不匹配";

async function main() {
  const transport = new StdioClientTransport({
    command: env("VELMORA_BIN"),
    args: ["--data-dir", DATA, "mcp", "serve"],
    stderr: "inherit",
    env: { ...process.env },
  });
  const client = new Client({ name: "velmora-test-client", version: "1.0.0" });
  await client.connect(transport);
  const problems = [];
  const text = (r) => r.content?.[0]?.text ?? "";
  const call = (name, args, options) => client.callTool({ name, arguments: args }, undefined, options);
  const parse = (s) => {
    try {
      return JSON.parse(s);
    } catch {
      return undefined;
    }
  };
  // A call that must succeed and whose parsed result passes `check`.
  const ok = async (label, name, args, check) => {
    const r = await call(name, args);
    const v = parse(text(r));
    if (r.isError || !check(v)) problems.push(`${label}: ${text(r)}`);
    return v;
  };
  // A call that must answer with an error result of exactly `message`.
  const refused = async (label, name, args, message) => {
    const r = await call(name, args);
    if (!r.isError || text(r) !== message) problems.push(`${label}: ${JSON.stringify(r)}`);
  };
  // A refusal that names its reason after the message.
  const refusedFor = async (label, name, args, message) => {
    const r = await call(name, args);
    if (!r.isError || !text(r).startsWith(`${message}：`)) problems.push(`${label}: ${JSON.stringify(r)}`);
  };

  const info = client.getServerVersion();
  if (info?.name !== "velmora" || info?.version !== "2.0.0") problems.push(`server info ${JSON.stringify(info)}`);
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name).join(",");
  if (names !== "list_sessions,get_session,run_command,list_remote_files,read_remote_text_file,upload_file,download_file,list_audit_log") {
    problems.push(`tools ${names}`);
  }

  // Sessions.
  await ok("list_sessions", "list_sessions", {}, (v) => [HOST, ROOT].every((n) => v?.some((s) => s.name === n)));
  await refused("list_sessions with a member", "list_sessions", { x: 1 }, MISMATCH);
  await ok("get_session", "get_session", { session: HOST }, (v) => v?.name === HOST && v?.allow_mcp === true);
  await refused("get_session without session", "get_session", {}, "请提供会话 ID 或名称");

  // Commands.
  await ok("run_command", "run_command", { session: HOST, command: "echo sdk-$((6*7))" }, (v) => v?.stdout === "sdk-42\n");
  await refused("run_command without command", "run_command", { session: HOST }, "请提供要执行的命令");
  await refused("run_command timeout", "run_command", { session: HOST, command: "ls", timeout: 5 }, MISMATCH);
  await refused("run_command negative", "run_command", { session: HOST, command: "ls", timeout_sec: -1 },
    "超时和字节上限须为非负整数");
  for (const command of ["sudo -n id -u", "s\\udo -n id -u", "'sudo' -n id -u", "echo id -u | sudo -n sh",
    "true; (sudo -n id -u)", "echo $(sudo -n id -u)", "sh -c 'sudo -n id -u'", "env A=1 sudo -n id -u",
    "doas id -u", "su -c 'id -u' root", "pkexec id -u", "run0 id -u"]) {
    await refusedFor(`elevating command ${command}`, "run_command", { session: ROOT, command }, NO_SUDO);
  }
  await refused("sudo argument", "run_command", { session: ROOT, command: "id -u", sudo: true }, NO_SUDO);
  // Ended by a signal: 128 + 15, with the output.
  {
    const r = await call("run_command", { session: HOST, command: "echo before; kill -TERM $$; echo after" });
    const v = parse(text(r));
    if (!r.isError || v?.exit_code !== 143 || v?.stdout !== "before\n") problems.push(`kill -TERM: ${text(r)}`);
  }
  // Cancelled by the client; the server ends the command at its deadline
  // and the next calls are answered after it.
  try {
    await call("run_command", { session: HOST, command: `sleep ${SLEEP}`, timeout_sec: 4 },
      { signal: AbortSignal.timeout(1000) });
    problems.push("cancelled run_command answered");
  } catch (e) {
    if (e?.name !== "AbortError" && !/abort/i.test(String(e))) problems.push(`cancel: ${e}`);
  }

  // Remote files.
  await ok("list_remote_files", "list_remote_files", { session: HOST, remote_path: REMOTE },
    (v) => v?.some((e) => e.Name === "hello.txt"));
  await refused("list_remote_files without path", "list_remote_files", { session: HOST }, "请提供远端目录");
  await ok("read_remote_text_file", "read_remote_text_file", { session: HOST, remote_path: `${REMOTE}/hello.txt` },
    (v) => v?.content === "hello from sshd\n");
  await refused("read_remote_text_file negative", "read_remote_text_file",
    { session: HOST, remote_path: `${REMOTE}/hello.txt`, max_lines: -1 }, "字节和行数上限须为非负整数");

  // Uploads: only non-hidden paths in the home and temporary folders, never
  // the data directory or one of its files under another name.
  await ok("upload_file", "upload_file", { session: HOST, local_path: `${HOME}/report.txt`, remote_dir: REMOTE },
    (v) => v?.remote_path === `${REMOTE}/report.txt` && v?.bytes === 7);
  const uploads = [
    [`${HOME}/db-link`, DATA_FILE],
    [`${DATA}/velmora.db`, IN_DATA],
    [`${HOME}/.secret`, HIDDEN],
    [`${HOME}/.ssh/id_ed25519`, HIDDEN],
    [`${HOME}/link-to-key`, HIDDEN],
    [`${HOME}/sub/../.ssh/id_ed25519`, HIDDEN],
    ["/etc/shadow", OUTSIDE],
    [`${HOME}/../../../etc/shadow`, OUTSIDE],
    [`${HOME}/link-to-shadow`, OUTSIDE],
    ["/etc/no-such-file", OUTSIDE],
  ];
  for (const [local_path, message] of uploads) {
    await refused(`upload ${local_path}`, "upload_file", { session: HOST, local_path, remote_dir: REMOTE }, message);
  }
  await refused("upload without remote_dir", "upload_file", { session: HOST, local_path: `${HOME}/report.txt` },
    "请提供远端目录");

  // Downloads: the same limits for the folder and the file written there.
  await ok("download_file", "download_file", { session: HOST, remote_path: `${REMOTE}/hello.txt`, local_dir: HOME },
    (v) => v?.local_path === `${HOME}/hello.txt`);
  const downloads = [
    [`${REMOTE}/.bashrc`, HOME, HIDDEN],
    [`${REMOTE}/authorized_keys`, `${HOME}/.ssh`, HIDDEN],
    [`${REMOTE}/authorized_keys`, `${HOME}/link-to-ssh`, HIDDEN],
    [`${REMOTE}/authorized_keys`, `${HOME}/sub/../.ssh`, HIDDEN],
    [`${REMOTE}/hello.txt`, DATA, IN_DATA],
    [`${REMOTE}/hello.txt`, "/etc", OUTSIDE],
    [`${REMOTE}/hello.txt`, `${HOME}/../../..`, OUTSIDE],
  ];
  for (const [remote_path, local_dir, message] of downloads) {
    await refused(`download ${remote_path} to ${local_dir}`, "download_file",
      { session: HOST, remote_path, local_dir, overwrite: true }, message);
  }
  await refused("download with a wrong type", "download_file",
    { session: HOST, remote_path: `${REMOTE}/hello.txt`, local_dir: HOME, overwrite: "yes" }, MISMATCH);

  // The audit log.
  await ok("list_audit_log", "list_audit_log", { limit: 100 },
    (v) => v?.some((e) => e.action === "exec" && e.error === "远端命令退出码 143（信号 TERM）"));
  await refused("list_audit_log negative", "list_audit_log", { limit: -3 }, "审计条数上限须为非负整数");

  await client.close();
  console.log(JSON.stringify({ ok: problems.length === 0, problems }));
  process.exit(problems.length === 0 ? 0 : 1);
}

main().catch((e) => {
  console.log(JSON.stringify({ ok: false, problems: [String(e?.stack ?? e)] }));
  process.exit(1);
});
