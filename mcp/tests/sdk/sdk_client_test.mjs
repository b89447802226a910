// The official Model Context Protocol client talks to kelvanto-mcp-server over stdio.
// Usage: node sdk_client_test.mjs <path of kelvanto-mcp-server>
import assert from "node:assert/strict";
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = process.argv[2];
assert.ok(server, "the server's path is the first argument");

async function connect(vault, settings) {
  const transport = new StdioClientTransport({
    command: server,
    args: ["--vault", vault, "--settings-path", settings],
    stderr: "pipe",
  });
  const client = new Client({ name: "sdk-test", version: "1.0.0" });
  await client.connect(transport);
  return client;
}

test("initialize, list tools and call one through the SDK client", async (t) => {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-sdk-"));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const vault = join(home, "vault");
  const settings = join(home, "settings.json");
  writeFileSync(settings, JSON.stringify({ agent_access: { enabled: true, mode: "read_write" } }));

  const client = await connect(vault, settings);
  try {
    assert.deepEqual(client.getServerVersion(), { name: "kelvanto", version: "0.0.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });

    await client.ping();

    const { tools } = await client.listTools();
    assert.ok(Array.isArray(tools));
    for (const tool of tools) {
      assert.equal(typeof tool.name, "string");
      assert.equal(typeof tool.description, "string");
      assert.equal(tool.inputSchema.type, "object");
    }

    const result = await client.callTool({ name: "no_such_tool", arguments: { query: "anything" } });
    assert.equal(result.isError, true);
    assert.equal(result.content.length, 1);
    assert.equal(result.content[0].type, "text");
    assert.deepEqual(JSON.parse(result.content[0].text), { error: 'unknown tool "no_such_tool"', ok: false });
  } finally {
    await client.close();
  }

  const records = readFileSync(join(vault, ".kelvanto", "agent-access-audit.jsonl"), "utf8")
    .trim()
    .split("\n")
    .map((line) => JSON.parse(line));
  assert.deepEqual(
    records.map((r) => [r.kind, r.client_name, r.tool ?? null, r.error_class ?? null]),
    [
      ["connected", "local client", null, null],
      ["tool_call", "local client", "unknown_tool", "unknown_tool"],
    ],
  );
});

test("the SDK client lists all 17 tools and reads meetings of a fixture vault", async (t) => {
  const home = mkdtempSync(join(tmpdir(), "kelvanto-sdk-"));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const vault = join(home, "vault");
  cpSync(fileURLToPath(new URL("../fixtures/tools-vault", import.meta.url)), vault, { recursive: true });
  const settings = join(home, "settings.json");
  writeFileSync(settings, JSON.stringify({ agent_access: { enabled: true, mode: "read_write" } }));

  const client = await connect(vault, settings);
  try {
    const { tools } = await client.listTools();
    assert.equal(tools.length, 17);
    assert.equal(tools[0].name, "search_meetings");
    assert.deepEqual(
      tools.slice(14).map((tool) => tool.name),
      ["propose_action_item_update", "propose_person_update", "propose_meeting_metadata_update"],
    );

    const search = await client.callTool({ name: "search_meetings", arguments: { query: "tier" } });
    assert.equal(search.isError, false);
    assert.deepEqual(JSON.parse(search.content[0].text), {
      meetings: [
        {
          meeting_id: "kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9A",
          participants: ["Ana Souza", "Bruno Lima"],
          path: "meetings/2025-03-04T0930-weekly.md",
          started_at: "2025-03-04T09:30:00+00:00",
          tags: ["Pricing", "roadmap"],
          title: "Weekly sync",
        },
      ],
      ok: true,
    });

    const meeting = await client.callTool({
      name: "get_meeting",
      arguments: { id: "kelvanto:meeting/01JNKQ8Y9X2V3W4T5R6P7M8N9A", include_audio_path: true },
    });
    assert.equal(meeting.isError, false);
    const read = JSON.parse(meeting.content[0].text);
    assert.equal(read.title, "Weekly sync");
    assert.equal(read.audio_path, "meetings/2025-03-04T0930-weekly/audio.flac");
    assert.deepEqual(read.decisions, ["Tiers replace seats", ""]);
    assert.equal(read.my_notes, "  Ask about the discount.");
  } finally {
    await client.close();
  }
});
