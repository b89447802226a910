// The Agent access section: the switch, connecting outside tools, and what connected tools did.
import { invoke } from "../../bridge";
import { formatDateTime } from "../../frame/formats";
import { errorText, logFailure, openDialog, showToast, writeClipboard } from "../../frame/ui_helpers";
import { asList, esc, getSettings, readFailure, SettingsRecord, switchMarkup, wireSwitch } from "./controls";

interface Tool {
  id: string;
  name: string;
  detected: boolean;
  mechanism: string;
  supports_disconnect: boolean;
}

interface Preview {
  tool_name: string;
  message: string;
  target?: string;
  preview?: string;
  manual_instructions?: string;
  blocked?: boolean;
  action?: string;
}

export interface ActivityEntry {
  at: string;
  kind: string;
  client_name?: string;
  tool?: string;
  ok?: boolean;
  result_count?: number | null;
  error_class?: string;
  request_summary?: string;
}

type ClientConfig = Record<string, unknown>;

// The text of one activity row; the tool name comes as markup, escaped.
export function activityText(entry: ActivityEntry): string {
  const actor = esc(entry.client_name || "an unnamed tool");
  if (entry.kind === "connected") return `${actor} connected`;
  const tool = entry.tool ? `<code>${esc(entry.tool)}</code>` : "a query";
  let outcome: string;
  if (entry.ok) {
    outcome =
      typeof entry.result_count === "number"
        ? `found ${entry.result_count} ${entry.result_count === 1 ? "result" : "results"}`
        : "succeeded";
  } else {
    outcome = entry.error_class ? `failed (${esc(entry.error_class.replaceAll("_", " "))})` : "failed";
  }
  return `${actor} ran ${tool} — ${outcome}`;
}

async function readActivity(list: HTMLElement): Promise<void> {
  list.innerHTML = `<p class="muted">Loading…</p>`;
  let entries: ActivityEntry[];
  try {
    entries = asList<ActivityEntry>(await invoke("get_agent_access_activity"));
  } catch (error) {
    list.innerHTML = `<p class="muted">Could not load activity: ${esc(errorText(error))}</p>`;
    return;
  }
  if (entries.length === 0) {
    list.innerHTML = `<p class="muted">No activity yet — nothing has connected.</p>`;
    return;
  }
  list.innerHTML = `<ul class="activity">${entries
    .slice(0, 20)
    .map(
      (entry) =>
        `<li><span class="activity__text">${activityText(entry)}</span><time class="muted">${esc(
          formatDateTime(entry.at),
        )}</time>${entry.request_summary ? `<small class="muted activity__summary">${esc(entry.request_summary)}</small>` : ""}</li>`,
    )
    .join("")}</ul>`;
}

function codeCard(title: string, button: string, key: string, hint: string, config: ClientConfig): string {
  return `<div class="card agent-card"><div class="section-head"><h4>${title}</h4><button type="button" class="button button--small" data-copy="${key}">${button}</button></div><p class="muted">${hint}</p><pre><code>${esc(
    config[key],
  )}</code></pre></div>`;
}

function deepLinkCard(
  title: string,
  button: string,
  target: string,
  hint: string,
  key: string,
  config: ClientConfig,
): string {
  return `<div class="card agent-card"><div class="section-head"><h4>${title}</h4><button type="button" class="button button--primary button--small" data-deep-link="${target}">${button}</button></div><p class="muted">${hint}</p><div class="section-head"><h5>Manual setup</h5><button type="button" class="button button--small" data-copy="${key}">Copy</button></div><pre><code>${esc(
    config[key],
  )}</code></pre></div>`;
}

function panelMarkup(tools: Tool[], config: ClientConfig): string {
  const found = tools.filter((tool) => tool.detected);
  const foundGroup =
    found.length === 0
      ? ""
      : `<h4>Found on your computer</h4>${found
          .map(
            (tool) =>
              `<div class="card agent-card"><div class="section-head"><strong>${esc(
                tool.name,
              )}</strong> <span class="pill">Detected</span><span class="spacer"></span><button type="button" class="button button--primary button--small" data-auto-connect="${esc(
                tool.id,
              )}">Auto-connect</button>${
                tool.supports_disconnect
                  ? `<button type="button" class="button button--small" data-disconnect-tool="${esc(tool.id)}">Disconnect</button>`
                  : ""
              }</div><p class="muted">${esc(tool.mechanism)} You'll see the exact change and confirm before anything is written.</p></div>`,
          )
          .join("")}`;
  return `<h3>Connect a tool</h3><p class="muted">Pick the tool you want to grant access and connect it in one step. Every option points at this vault and nothing else.</p>${foundGroup}
<div class="card agent-card"><div class="section-head"><h4>Something else</h4><button type="button" class="button button--small" data-copy="json_config">Copy</button></div><p class="muted">Most other compatible tools read a config file like this.</p><pre><code>${esc(
    config.json_config,
  )}</code></pre><div class="section-head"><h5>Terminal / command-line tools</h5><button type="button" class="button button--small" data-copy="command_line">Copy</button></div><pre><code>${esc(
    config.command_line,
  )}</code></pre></div>
<details class="agent-named"><summary>Named tool integrations</summary>${codeCard(
    "Claude Code",
    "Copy command",
    "claude_code_command",
    "Run this once in your terminal.",
    config,
  )}${codeCard(
    "OpenAI Codex",
    "Copy",
    "codex_toml",
    "Add this to <code>~/.codex/config.toml</code>.",
    config,
  )}${deepLinkCard(
    "VS Code &amp; GitHub Copilot",
    "Add to VS Code",
    "vscode",
    "One click adds it. Or set it up by hand in <code>.vscode/mcp.json</code>:",
    "vscode_manual_json",
    config,
  )}${deepLinkCard(
    "Cursor",
    "Add to Cursor",
    "cursor",
    "One click adds it. Or set it up by hand in <code>~/.cursor/mcp.json</code>:",
    "cursor_manual_json",
    config,
  )}</details>
<h3>Activity</h3><div class="section-head"><p class="muted">Last connections and questions asked, most recent first.</p><button type="button" class="button button--small" id="agent-refresh">Refresh</button></div><div id="agent-activity"><p class="muted">Loading…</p></div>`;
}

// The confirmation dialog of a connect or disconnect; `done` runs after a successful apply.
export async function openConnectDialog(mode: "connect" | "disconnect", toolId: string, done: () => void): Promise<void> {
  let preview: Preview;
  try {
    preview = await invoke<Preview>(mode === "connect" ? "preview_agent_connect" : "preview_agent_disconnect", {
      toolId,
    });
  } catch (error) {
    showToast(`Couldn't check ${toolId}: ${errorText(error)}`);
    return;
  }
  const title = `${mode === "connect" ? "Connect" : "Disconnect"} ${preview.tool_name}`;
  const { body, footer, close } = openDialog("agent-connect-dialog", title);
  body.innerHTML = `<p>${esc(preview.message)}</p>${
    preview.target && !preview.blocked ? `<p class="muted">In <code>${esc(preview.target)}</code></p>` : ""
  }${preview.preview ? `<pre><code>${esc(preview.preview)}</code></pre>` : ""}${
    preview.manual_instructions ? `<p>${esc(preview.manual_instructions)}</p>` : ""
  }`;
  const button = (label: string, className: string): HTMLButtonElement => {
    const element = document.createElement("button");
    element.type = "button";
    element.className = className;
    element.textContent = label;
    footer.append(element);
    return element;
  };
  if (preview.blocked || preview.action === "noop") {
    button("Close", "button").addEventListener("click", close);
    return;
  }
  button("Cancel", "button").addEventListener("click", close);
  const act =
    mode === "connect" ? button("Write it", "button button--primary") : button("Disconnect", "button button--danger");
  act.addEventListener("click", async () => {
    act.disabled = true;
    try {
      const result = await invoke<{ blocked?: boolean; message?: string; tool_name?: string }>(
        mode === "connect" ? "apply_agent_connect" : "apply_agent_disconnect",
        { toolId },
      );
      close();
      const name = result?.tool_name ?? preview.tool_name;
      showToast(
        result?.blocked
          ? result.message || "Nothing was changed."
          : mode === "connect"
            ? `Connected ${name}.`
            : `Disconnected ${name}.`,
      );
      done();
    } catch (error) {
      act.disabled = false;
      showToast(`${mode === "connect" ? "Couldn't connect" : "Couldn't disconnect"}: ${errorText(error)}`);
    }
  });
}

export async function renderAgentAccess(container: HTMLElement, read?: Promise<SettingsRecord>): Promise<void> {
  let settings: SettingsRecord;
  let config: ClientConfig;
  let tools: Tool[];
  try {
    [settings, config, tools] = await Promise.all([
      (read ?? getSettings()),
      invoke<ClientConfig>("get_agent_access_client_config"),
      invoke("detect_agent_tools").then(
        (answer) => asList<Tool>(answer),
        (error) => {
          logFailure("detect_agent_tools", error);
          return [] as Tool[];
        },
      ),
    ]);
  } catch (error) {
    readFailure(container, "Could not read settings", error);
    return;
  }
  const on = (settings.agent_access as { enabled?: boolean } | undefined)?.enabled === true;
  const managed = settings.managed_policy?.force_agent_read_only === true;
  container.innerHTML = `<div class="agent-status">${switchMarkup({
    id: "agent-access-enabled",
    label: "Allow agent access",
    checked: on,
  })}<span class="pill" id="agent-access-pill">${on ? `On · read-only${managed ? " · managed" : ""}` : "Off"}</span></div>
<p class="muted" id="agent-access-hint">Read-only: tools can look up meetings, action items, decisions, and people — they can't change anything.${
    managed ? " This access level is managed by your organization." : ""
  }</p><div id="agent-panel"${on ? "" : " hidden"}>${on ? panelMarkup(tools, config) : ""}</div>`;
  wireSwitch(
    container.querySelector("#agent-access-enabled")!,
    "set_agent_access_enabled",
    (enabled) => ({ enabled }),
    () => renderAgentAccess(container),
  );
  if (!on) return;
  const again = (): void => void renderAgentAccess(container);
  for (const button of container.querySelectorAll<HTMLButtonElement>("[data-copy]")) {
    button.addEventListener("click", async () => {
      const text = config[button.dataset.copy!];
      if (typeof text !== "string") return;
      showToast((await writeClipboard(text)) ? "Copied" : "Couldn't copy — select and copy manually");
    });
  }
  for (const button of container.querySelectorAll<HTMLButtonElement>("[data-deep-link]")) {
    button.addEventListener("click", async () => {
      button.disabled = true;
      try {
        await invoke("open_agent_access_deep_link", { target: button.dataset.deepLink });
      } catch (error) {
        logFailure("open_agent_access_deep_link", error);
        showToast("Couldn't open — use the manual setup below");
      }
      button.disabled = false;
    });
  }
  for (const button of container.querySelectorAll<HTMLButtonElement>("[data-auto-connect]")) {
    button.addEventListener("click", () => void openConnectDialog("connect", button.dataset.autoConnect!, again));
  }
  for (const button of container.querySelectorAll<HTMLButtonElement>("[data-disconnect-tool]")) {
    button.addEventListener("click", () => void openConnectDialog("disconnect", button.dataset.disconnectTool!, again));
  }
  const list = container.querySelector<HTMLElement>("#agent-activity")!;
  container.querySelector("#agent-refresh")!.addEventListener("click", () => void readActivity(list));
  await readActivity(list);
}
