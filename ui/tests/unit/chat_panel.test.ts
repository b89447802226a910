import { beforeEach, describe, expect, it, vi } from "vitest";
import { answers, bridgeMock, calls, resetCore, settle } from "./fake_core";

vi.mock("../../src/bridge", () => bridgeMock());
const { buildChatPanel, contextLine, entityHref, errorEntryText } = await import("../../src/chat/chat_panel");

describe("chat texts", () => {
  it.each([
    ["#/contacts/J%C3%BCrgen", "The user is currently viewing the contact page for kelvanto:person/Jürgen."],
    ["#/contacts/review", null],
    ["#/contacts/review?x=1", null],
    ["#/notes/01AB", "The user is currently viewing the meeting note kelvanto:meeting/01AB."],
    ["#/todos", null],
  ])("context of %s", (hash, line) => {
    expect(contextLine(hash)).toBe(line);
  });

  it.each([
    ["kelvanto:person/ana souza", "#/contacts/ana%20souza"],
    ["kelvanto:meeting/01AB", "#/notes/01AB"],
    ["kelvanto:meeting/", null],
    ["kelvanto:topic/x", null],
  ])("%s leads to %s", (id, href) => {
    expect(entityHref(id)).toBe(href);
  });

  it.each([
    ["Model not downloaded yet", "Ask needs the summary model. Download it in Settings → Meeting summaries, then try again."],
    ["engine not installed", "Ask needs the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include."],
    ["companion could not start", "Chat isn't available in this build."],
    ["CPU-UNSUPPORTED", "Ask needs a newer processor (roughly 2013 or later). This computer's processor isn't supported."],
    ["chat-busy", "Ask is finishing another request (such as a note summary). Try again in a moment."],
    ["Command chat_send not found", "Sorry — something went wrong answering that. Please try again."],
  ])("error %j", (error, text) => {
    expect(errorEntryText(error)).toBe(text);
  });

  it("names the absent companion program, not the model, when both are missing", () => {
    expect(errorEntryText("chat model not downloaded", true)).toBe(
      "Ask needs the summarizer companion program (kelvanto-summarize-sidecar), which this build doesn't include.",
    );
  });
});

describe("the chat panel", () => {
  const panel = buildChatPanel();
  const entries = (): string[] => [...panel.log.children].map((entry) => entry.textContent ?? "");
  const ask = async (text: string): Promise<void> => {
    panel.input.value = text;
    panel.send.click();
    await settle();
  };

  beforeEach(() => {
    resetCore();
    panel.log.replaceChildren();
  });

  it("is built once", () => {
    expect(buildChatPanel()).toBe(panel);
    expect(document.querySelectorAll(".chat").length).toBe(1);
  });

  it("sends the message with the page's context and shows related links once, as text", async () => {
    window.location.hash = "#/notes/01AB";
    answers.set("chat_send", {
      reply: "  <b>Ana</b> leads pricing. ",
      entities: [
        { id: "kelvanto:person/ana", kind: "person", label: "Ana <i>S</i>" },
        { id: "kelvanto:person/ana", kind: "person", label: "again" },
        { id: "kelvanto:topic/pricing", kind: "topic", label: "Pricing" },
        { id: "kelvanto:meeting/01AB", kind: "meeting", label: "  " },
      ],
      proposals: [],
    });
    await ask("  who leads pricing?  ");
    expect(calls).toEqual([
      {
        command: "chat_send",
        args: { message: "who leads pricing?", context: "The user is currently viewing the meeting note kelvanto:meeting/01AB.", reset: false },
      },
    ]);
    expect(panel.log.querySelector("b")).toBeNull();
    const links = [...panel.log.querySelectorAll("nav a")].map((link) => [link.getAttribute("href"), link.textContent]);
    expect(links).toEqual([
      ["#/contacts/ana", "Ana <i>S</i>"],
      ["#/notes/01AB", "kelvanto:meeting/01AB"],
    ]);
    expect(entries()[1]).toBe("<b>Ana</b> leads pricing.");
    expect(panel.input.disabled).toBe(false);
  });

  it("shows (no answer) for an empty reply and keeps the last 100 entries", async () => {
    answers.set("chat_send", { reply: "", entities: [], proposals: [] });
    await ask("hello");
    expect(entries()).toEqual(["hello", "(no answer)"]);
    for (let i = 0; i < 50; i++) await ask(`question ${i}`);
    expect(panel.log.children.length).toBe(100);
    expect(entries()[0]).toBe("question 0");
  });

  it("confirms a proposal, then undoes it; a failed apply re-enables the card", async () => {
    answers.set("chat_send", {
      reply: null,
      proposals: [{ slug: "ana", field: "role", name: "Ana", current_value: " ", new_value: "CTO" }],
    });
    await ask("make Ana CTO");
    const card = panel.log.querySelector(".chat__proposal")!;
    expect(card.textContent).toContain("Set Ana's role?");
    expect(card.textContent).toContain("(unset) → CTO");
    const [confirm] = card.querySelectorAll("button");
    confirm.click();
    await settle();
    expect(card.textContent).toContain("Couldn't apply: Command chat_apply_contact_update not found");
    expect(confirm.disabled).toBe(false);

    answers.set("chat_apply_contact_update", { slug: "ana", field: "role", new_value: "CTO" });
    answers.set("chat_undo_contact_update", null);
    confirm.click();
    await settle();
    expect(card.textContent).toBe("Updated Ana's role to CTO.Undo");
    card.querySelector("button")!.click();
    await settle();
    expect(calls.at(-1)).toEqual({
      command: "chat_undo_contact_update",
      args: { undo: { slug: "ana", field: "role", previous_value: null } },
    });
    expect(card.textContent).toBe("Reverted Ana's role.");
  });

  it("sends on Enter but not on Shift+Enter, and marks a busy assistant as a notice", async () => {
    answers.set("chat_send", () => Promise.reject("CHAT-BUSY: summary running"));
    panel.input.value = "first line";
    panel.input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey: true }));
    await settle();
    expect(calls).toEqual([]);
    panel.input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await settle();
    expect(panel.log.querySelector(".chat__entry--notice")?.textContent).toBe(
      "Ask is finishing another request (such as a note summary). Try again in a moment.",
    );
  });
});
