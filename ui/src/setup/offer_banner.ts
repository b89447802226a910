// The banner both set-up offers of the meeting list are drawn in: title, text, buttons and a progress bar.
import { escapeHtml } from "../frame/formats";
import { DownloadProgressLabel } from "../frame/progress_label";

export interface OfferBanner {
  banner: HTMLElement;
  title: HTMLElement;
  text: HTMLElement;
  bar: HTMLElement;
  fill: HTMLElement;
  button: (name: string) => HTMLButtonElement;
  setBar: (fraction: number | null) => void;
  // Feeds a download report to a fresh progress label's text and the bar.
  follow: () => (report: { downloaded_bytes?: number; total_bytes?: number | null }) => void;
  hide: () => void;
}

export function offerBanner(slot: HTMLElement, id: string, title: string, buttons: [string, string, boolean][]): OfferBanner {
  slot.innerHTML = `<section class="banner offer" id="${escapeHtml(id)}" aria-live="polite">
  <strong class="offer__title">${escapeHtml(title)}</strong>
  <p class="offer__text"></p>
  <span class="bar offer__bar" hidden><span class="bar__fill" style="width:0%"></span></span>
  <div class="offer__buttons">${buttons
    .map(
      ([name, label, primary]) =>
        `<button type="button" class="button${primary ? " button--primary" : ""}" data-${name}${name === "cancel" ? " hidden" : ""}>${escapeHtml(label)}</button>`,
    )
    .join("")}</div>
</section>`;
  const banner = slot.firstElementChild as HTMLElement;
  const bar = banner.querySelector<HTMLElement>(".offer__bar")!;
  const fill = bar.querySelector<HTMLElement>(".bar__fill")!;
  const text = banner.querySelector<HTMLElement>(".offer__text")!;
  const setBar = (fraction: number | null): void => {
    bar.classList.toggle("bar--indeterminate", fraction === null);
    fill.style.width = fraction === null ? "0%" : `${fraction}%`;
  };
  return {
    banner,
    title: banner.querySelector<HTMLElement>(".offer__title")!,
    text,
    bar,
    fill,
    button: (name) => banner.querySelector<HTMLButtonElement>(`[data-${name}]`)!,
    setBar,
    follow: () => {
      const label = new DownloadProgressLabel();
      return (report) => {
        const line = label.update(Number(report?.downloaded_bytes) || 0, report?.total_bytes ?? null);
        text.textContent = line.text;
        setBar(line.fraction);
      };
    },
    hide: () => banner.remove(),
  };
}
