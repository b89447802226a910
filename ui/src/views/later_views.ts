// Pages whose views come with later work: the frame draws their header so navigation holds together.
import { pageHeader } from "../frame/app_frame";
import { startView } from "../frame/state";

export function renderPageShell(title: string, slotId: string): void {
  startView();
  document.getElementById("app")!.innerHTML = `${pageHeader(title)}<section class="page" id="${slotId}"></section>`;
}
