// The people pages: the contact list, the voices to review and one contact's page.
import { invoke } from "../bridge";
import { pageHeader, registerRouteLabel } from "../frame/app_frame";
import { escapeHtml, formatDateTime } from "../frame/formats";
import { slots } from "../frame/slots";
import { currentGeneration, onCleanup, startView } from "../frame/state";
import { errorText, icon, logFailure, quietly } from "../frame/ui_helpers";
import { mountEraseVoiceData } from "./settings/voice";
import {
  isPlaying,
  mergeRows,
  MergeProposal,
  playButton,
  playClip,
  QUALITY_ADVICE,
  qualityBadge,
  qualityExplanation,
  qualityPairs,
  QualityReport,
  stopClip,
  twoStep,
  wireMergeRows,
  wirePlayButtons,
} from "./voice_pieces";

interface ContactRow {
  slug: string;
  name: string;
  company?: string;
  role?: string;
  aliases?: string[];
  voice_id: number | null;
  has_voice_sample?: boolean;
}

interface Contact extends ContactRow {
  email?: string;
  phone?: string;
  notes?: string;
}

interface Voice {
  id: number;
  display_name?: string;
  is_self?: boolean;
}

const asList = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);
const root = (): HTMLElement => document.getElementById("app")!;
const contactLink = (slug: string): string => `#/contacts/${encodeURIComponent(slug)}`;

function searchText(contact: ContactRow): string {
  return [contact.name, contact.company ?? "", contact.role ?? "", ...(contact.aliases ?? [])].join(" ").toLowerCase();
}

export async function renderPeopleList(): Promise<void> {
  const generation = startView();
  const live = (): boolean => currentGeneration() === generation;
  root().innerHTML = `${pageHeader("Contacts")}<section class="page">
<h2>Contacts</h2>
<p class="muted">Everyone identified across your meetings — names, details, and the meetings you shared. All on this device.</p>
<div id="review-slot"></div>
<input type="search" id="contact-search" placeholder="Search contacts…" aria-label="Search contacts">
<ul id="contact-list" class="contact-list"><li>Loading contacts…</li></ul>
<p id="contacts-empty" class="muted" hidden>No contacts yet. Open a recording, identify its speakers, and name an unfamiliar voice — they'll show up here.</p>
<div id="erase-voice-slot"></div>
</section>`;
  mountEraseVoiceData(document.getElementById("erase-voice-slot")!);
  const list = document.getElementById("contact-list")!;
  const search = document.getElementById("contact-search") as HTMLInputElement;
  let contacts: ContactRow[] = [];
  let ownVoice: number | null = null;
  const reports = new Map<string, QualityReport>();

  const filter = (): void => {
    const query = search.value.trim().toLowerCase();
    for (const row of list.querySelectorAll<HTMLElement>("[data-search]")) {
      row.hidden = query !== "" && !row.dataset.search!.includes(query);
    }
  };
  const draw = (): void => {
    list.innerHTML = contacts
      .map((contact) => {
        const you = contact.voice_id !== null && contact.voice_id === ownVoice ? ` <span class="badge" title="This is you">You</span>` : "";
        const line = [contact.role, contact.company].filter((part) => part && part.trim() !== "").join(" · ");
        const report = contact.voice_id !== null ? reports.get(String(contact.voice_id)) : undefined;
        const play =
          contact.voice_id !== null && contact.has_voice_sample ? playButton(contact.name, contact.voice_id, false) : "";
        return `<li data-search="${escapeHtml(searchText(contact))}"><a class="contact-row" href="${escapeHtml(contactLink(contact.slug))}"><span class="contact-row__name">${escapeHtml(
          contact.name,
        )}${you}</span>${line ? `<span class="muted">${escapeHtml(line)}</span>` : ""}${report ? qualityBadge(report) : ""}${play}</a></li>`;
      })
      .join("");
    document.getElementById("contacts-empty")!.hidden = contacts.length > 0;
    wirePlayButtons(list);
    filter();
  };
  search.addEventListener("input", filter);

  try {
    contacts = asList<ContactRow>(await invoke("list_contacts"));
  } catch (error) {
    if (live()) list.innerHTML = `<li class="error">Contacts unavailable: ${escapeHtml(errorText(error))}</li>`;
    return;
  }
  if (!live()) return;
  draw();

  void Promise.all([
    quietly<Voice[]>("list_voices", []),
    quietly<unknown>("list_low_confidence_voices", []),
    quietly<MergeProposal[]>("find_voice_consolidations", []),
  ]).then(([voices, pairs, proposals]) => {
    if (!live()) return;
    ownVoice = asList<Voice>(voices).find((voice) => voice.is_self)?.id ?? null;
    for (const pair of qualityPairs(pairs)) reports.set(String(pair.voice?.id), pair.report);
    if (ownVoice !== null || reports.size > 0) draw();
    const count = asList(proposals).length + qualityPairs(pairs).length;
    if (count > 0) {
      document.getElementById("review-slot")!.innerHTML = `<a class="review-link" href="#/contacts/review">${count} ${
        count === 1 ? "voice to review" : "voices to review"
      } →</a>`;
    }
  });
  void (async () => {
    let created: number;
    try {
      created = Number(await invoke("backfill_contacts")) || 0;
    } catch (error) {
      logFailure("backfill_contacts", error);
      return;
    }
    if (created <= 0 || !live()) return;
    try {
      const again = asList<ContactRow>(await invoke("list_contacts"));
      if (!live()) return;
      contacts = again;
      draw();
    } catch (error) {
      logFailure("list_contacts", error);
    }
  })();
}

export async function renderVoiceReview(): Promise<void> {
  const generation = startView();
  root().innerHTML = `${pageHeader("Voice review")}<section class="page">
<h2>Voices to review</h2>
<p class="muted">Kelvanto found voices that need attention — similar-sounding pairs to merge and suspect voiceprints to strengthen or remove. Voice data is stored only on this device.</p>
<div id="review-body">Checking for suggestions…</div></section>`;
  const [proposals, pairs] = await Promise.all([
    quietly<MergeProposal[]>("find_voice_consolidations", []),
    quietly<unknown>("list_low_confidence_voices", []),
  ]);
  if (currentGeneration() !== generation) return;
  const body = document.getElementById("review-body")!;
  const merges = asList<MergeProposal>(proposals);
  const suspects = qualityPairs(pairs);
  if (merges.length === 0 && suspects.length === 0) {
    body.textContent = "Nothing to review right now. New suggestions show up here as you record more meetings.";
    return;
  }
  let markup = "";
  if (suspects.length > 0) {
    markup += `<section><h3>Suspect voiceprints</h3><p class="muted">These voices may not be recognised reliably. Play a sample, then strengthen them by naming the voice again in future meetings, or forget the voice to start fresh.</p>${suspects
      .map((pair, index) => {
        const name = pair.voice.display_name?.trim() || `Unnamed voice ${pair.voice.id}`;
        const label = `Play a sample of ${escapeHtml(name)}`;
        return `<div class="card" data-suspect="${index}">${qualityBadge(pair.report)} <strong>${escapeHtml(name)}</strong><p class="muted">${escapeHtml(
          `${qualityExplanation(pair.report)} ${QUALITY_ADVICE}`.trim(),
        )}</p><button type="button" class="button" data-play-voice="${escapeHtml(String(pair.voice?.id))}" aria-label="${label}" title="${label}">${icon(
          "play",
        )}Play</button><button type="button" class="button" data-view-contact title="Open this contact to manage voice samples">View contact</button><button type="button" class="button button--danger" data-forget title="Delete this voiceprint entirely">Forget voice</button></div>`;
      })
      .join("")}</section>`;
  }
  if (merges.length > 0) {
    markup += `<section id="merge-part"><h3>Similar voices</h3><p class="muted">These pairs might belong to the same person. Listen to each, then merge or mark as different.</p>${mergeRows(
      merges,
    )}</section>`;
  }
  body.innerHTML = markup;
  const mergePart = document.getElementById("merge-part");
  if (mergePart) wireMergeRows(mergePart, merges, () => void renderVoiceReview());
  for (const card of body.querySelectorAll<HTMLElement>("[data-suspect]")) {
    const pair = suspects[Number(card.dataset.suspect)];
    wirePlayButtons(card);
    card.querySelector("[data-view-contact]")!.addEventListener("click", async () => {
      const contacts = asList<ContactRow>(await quietly("list_contacts", []));
      const owner = contacts.find((contact) => String(contact.voice_id) === String(pair.voice?.id));
      if (owner) window.location.hash = contactLink(owner.slug);
    });
    const forget = card.querySelector<HTMLButtonElement>("[data-forget]")!;
    twoStep(forget, "Forget voice?", async () => {
      forget.disabled = true;
      try {
        await invoke("forget_voice", { speakerId: pair.voice.id });
        void renderVoiceReview();
      } catch (error) {
        forget.disabled = false;
        logFailure("forget_voice", error);
      }
    });
  }
}

export async function renderContact(slug: string): Promise<void> {
  const generation = startView();
  const fragment = contactLink(slug);
  root().innerHTML = `${pageHeader("Person")}<section class="page" id="contact-body">Loading…</section>`;
  const body = document.getElementById("contact-body")!;
  const meetingsAsked = quietly<Array<{ id: string; title: string; started_at: string }>>("contact_meetings", [], { slug });
  const voicesAsked = quietly<Voice[]>("list_voices", []);
  const pairsAsked = quietly<unknown>("list_low_confidence_voices", []);
  let contact: Contact | null;
  try {
    contact = await invoke<Contact | null>("get_contact", { slug });
  } catch (error) {
    if (currentGeneration() === generation) body.textContent = `Contact unavailable: ${errorText(error)}`;
    return;
  }
  if (currentGeneration() !== generation) return;
  if (!contact || typeof contact !== "object" || !contact.slug) {
    body.textContent = "This person no longer exists.";
    return;
  }
  const person = contact;
  registerRouteLabel(fragment, person.name);
  const voiceId = person.voice_id ?? null;
  const samplesAsked =
    voiceId === null
      ? Promise.resolve([])
      : quietly<Array<{ id: number | string; has_clip?: boolean }>>("list_voice_samples", [], { speakerId: voiceId });
  const [samples, meetings, voices, pairs] = await Promise.all([samplesAsked, meetingsAsked, voicesAsked, pairsAsked]);
  if (currentGeneration() !== generation) return;
  const isSelf = asList<Voice>(voices).some((voice) => voice.id === voiceId && voice.is_self);
  const report = qualityPairs(pairs).find((pair) => voiceId !== null && String(pair.voice?.id) === String(voiceId))?.report;
  let clips = asList<{ id: number | string; has_clip?: boolean }>(samples).filter((sample) => sample.has_clip);

  const field = (label: string, name: string, value: string, type = "text"): string =>
    `<label class="field"><span>${label}</span><input type="${type}" name="${name}" value="${escapeHtml(value)}"></label>`;
  const sampleList = (): string => {
    if (clips.length === 0) return `<p class="muted">No voice samples yet.</p>`;
    const rows = clips
      .map(
        (sample) =>
          `<li data-sample="${escapeHtml(String(sample.id))}"><button type="button" class="button button--small" data-play-sample aria-label="Play voice sample" title="Play this voice sample">${icon(
            "play",
          )}Play</button><span class="muted">voice sample</span><button type="button" class="button button--small" data-discard aria-label="Discard this voice sample" title="Discard this voice sample">Discard</button></li>`,
      )
      .join("");
    const listMarkup = `<ul class="samples">${rows}</ul>`;
    return clips.length === 1 ? listMarkup : `<details><summary>${clips.length} voice samples</summary>${listMarkup}</details>`;
  };
  const voicePart =
    voiceId === null
      ? `<p class="muted">No voice linked to this person yet.</p>`
      : `<div id="sample-list">${sampleList()}</div>${
          isSelf
            ? `<span class="badge">${icon("check")}This is you</span>`
            : `<button type="button" class="button" id="this-is-me">This is me</button>`
        }<button type="button" class="button button--danger" id="forget-voice">Forget this voice</button>`;
  const meetingRows = asList<{ id: string; title: string; started_at: string }>(meetings);
  body.innerHTML = `<h2>${escapeHtml(person.name)}</h2>
<form id="contact-form" class="contact-form">
${field("Name", "name", person.name ?? "")}${field("Company", "company", person.company ?? "")}${field("Role", "role", person.role ?? "")}
${field("Email", "email", person.email ?? "", "email")}${field("Phone", "phone", person.phone ?? "", "tel")}
${field("Aliases (comma-separated)", "aliases", (person.aliases ?? []).join(", "))}
<label class="field"><span>Notes</span><textarea name="notes" rows="5">${escapeHtml(person.notes ?? "")}</textarea></label>
<div class="form-actions"><button type="submit" class="button button--primary">Save</button><span id="contact-saved" hidden>${icon("check")}Saved</span><button type="button" class="button button--danger" id="delete-contact">Delete contact</button></div>
</form>
<section class="part"><h3>Voice</h3>${
    report ? `${qualityBadge(report)}<p class="muted">${escapeHtml(`${qualityExplanation(report)} ${QUALITY_ADVICE}`.trim())}</p>` : ""
  }${
    voiceId !== null ? `<button type="button" class="button" id="re-record">Re-record this voice</button><div id="re-record-panel" hidden></div>` : ""
  }${voicePart}</section>
<section class="part"><h3>Meetings</h3>${
    meetingRows.length === 0
      ? `<p class="muted">No meetings found for this person yet.</p>`
      : `<ul class="contact-meetings">${meetingRows
          .map(
            (meeting) =>
              `<li><a href="#/notes/${escapeHtml(encodeURIComponent(meeting.id))}">${escapeHtml(meeting.title)}</a> <span class="muted">${escapeHtml(
                formatDateTime(meeting.started_at),
              )}</span></li>`,
          )
          .join("")}</ul>`
  }</section>`;

  const reopen = (): void => void renderContact(slug);
  const wireSamples = (): void => {
    const container = document.getElementById("sample-list");
    if (!container) return;
    for (const row of container.querySelectorAll<HTMLElement>("[data-sample]")) {
      const sampleKey = row.dataset.sample!;
      const sampleId = clips.find((sample) => String(sample.id) === sampleKey)?.id;
      const play = row.querySelector<HTMLButtonElement>("[data-play-sample]")!;
      play.addEventListener("click", async () => {
        if (isPlaying(play)) {
          stopClip();
          return;
        }
        const url = await quietly<string | null>("voice_sample_clip", null, { sampleId });
        if (url) playClip(play, url);
      });
      const discard = row.querySelector<HTMLButtonElement>("[data-discard]")!;
      twoStep(discard, "Discard?", async () => {
        try {
          await invoke("delete_voice_sample", { sampleId });
        } catch (error) {
          logFailure("delete_voice_sample", error);
          return;
        }
        if (isPlaying(play)) stopClip();
        clips = clips.filter((sample) => String(sample.id) !== sampleKey);
        container.innerHTML = sampleList();
        wireSamples();
      });
    }
  };
  wireSamples();

  const form = document.getElementById("contact-form") as HTMLFormElement;
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const value = (name: string): string => String(new FormData(form).get(name) ?? "");
    const name = value("name").trim();
    if (name === "") return;
    const input = {
      slug: person.slug,
      name,
      company: value("company").trim(),
      role: value("role").trim(),
      email: value("email").trim(),
      phone: value("phone").trim(),
      aliases: value("aliases")
        .split(",")
        .map((alias) => alias.trim())
        .filter(Boolean),
      voice_id: voiceId,
      notes: value("notes"),
    };
    try {
      await invoke("save_contact", { input });
      const saved = document.getElementById("contact-saved");
      if (!saved) return;
      saved.hidden = false;
      setTimeout(() => (saved.hidden = true), 1500);
    } catch (error) {
      logFailure("save_contact", error);
    }
  });
  const remove = document.getElementById("delete-contact") as HTMLButtonElement;
  twoStep(remove, "Delete this contact?", async () => {
    try {
      await invoke("delete_contact", { slug: person.slug });
      window.location.hash = "#/contacts";
    } catch (error) {
      logFailure("delete_contact", error);
    }
  });
  document.getElementById("this-is-me")?.addEventListener("click", async () => {
    try {
      await invoke("mark_voice_self", { speakerId: voiceId });
      reopen();
    } catch (error) {
      logFailure("mark_voice_self", error);
    }
  });
  const forget = document.getElementById("forget-voice") as HTMLButtonElement | null;
  if (forget) {
    twoStep(forget, "Forget this voice?", async () => {
      try {
        await invoke("forget_voice", { speakerId: voiceId });
        reopen();
      } catch (error) {
        logFailure("forget_voice", error);
      }
    });
  }
  const reRecord = document.getElementById("re-record");
  const panel = document.getElementById("re-record-panel");
  let cancelEnrollment: (() => void) | null = null;
  const closePanel = (): void => {
    if (!panel) return;
    panel.hidden = true;
    panel.innerHTML = "";
    cancelEnrollment?.();
    cancelEnrollment = null;
  };
  reRecord?.addEventListener("click", () => {
    if (!panel || voiceId === null) return;
    if (!panel.hidden) {
      closePanel();
      return;
    }
    panel.hidden = false;
    cancelEnrollment = slots.reRecordPanel(panel, voiceId, reopen);
  });
  onCleanup(closePanel);
}
