// The main window's page: start-up in a fixed order, then one view at a time in #app.
import { buildChatPanel } from "./chat/chat_panel";
import { startFrame, renderRoute, View } from "./frame/app_frame";
import { prepareFormats } from "./frame/formats";
import { followColourScheme, useLocalIcons } from "./frame/icons";
import { installSlots } from "./install_slots";
import { keepLiveState } from "./frame/live_state";
import { Route } from "./frame/routes";
import { watchSettingsSaves } from "./frame/settings_saves";
import { slots } from "./frame/slots";
import { renderLive } from "./views/live_view";
import { renderMeetings } from "./views/meetings";
import { renderNote } from "./views/note_view";
import { renderContact, renderPeopleList, renderVoiceReview } from "./views/people";
import { renderSettings } from "./views/settings/settings_view";
import { reRecordPanel } from "./views/settings/voice";
import { renderTodos } from "./views/todos";

function viewFor(route: Route): View {
  switch (route.name) {
    case "todos":
      return () => renderTodos();
    case "live":
      return () => renderLive();
    case "settings":
      return () => renderSettings();
    case "contacts-review":
      return () => renderVoiceReview();
    case "contact":
      return () => renderContact(route.slug ?? "");
    case "contacts":
      return () => renderPeopleList();
    case "detail":
      return () => renderNote(route.id ?? "");
    case "list":
      return () => renderMeetings();
  }
}

useLocalIcons();
followColourScheme();
window.addEventListener("unhandledrejection", (event) => {
  console.error("[kelvanto] unhandled promise rejection:", event.reason);
});
window.addEventListener("error", (event) => {
  console.error("[kelvanto] uncaught error:", event.error ?? event.message);
});
installSlots();
startFrame(viewFor);
slots.reRecordPanel = reRecordPanel;
keepLiveState();
watchSettingsSaves();
const firstRoute = renderRoute();
buildChatPanel();
void firstRoute.finally(() => slots.startupChecks());
// Once the first view is on screen: the view shown next formats its dates at once.
void firstRoute.finally(() => requestAnimationFrame(() => setTimeout(prepareFormats, 0)));
slots.statusBar();
