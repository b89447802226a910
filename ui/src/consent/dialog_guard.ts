// Keeps a modal dialog open while `blocking()` holds. A refused "cancel" alone is not enough: Chromium lets a
// later Escape through regardless, so Escape is also refused where it is pressed.
export function refuseClosing(dialog: HTMLDialogElement, blocking: () => boolean): void {
  dialog.addEventListener("cancel", (event) => {
    if (blocking()) event.preventDefault();
  });
  const onKey = (event: KeyboardEvent): void => {
    if (!dialog.isConnected) {
      document.removeEventListener("keydown", onKey, true);
      return;
    }
    if (event.key === "Escape" && dialog.open && blocking()) {
      event.preventDefault();
      event.stopPropagation();
    }
  };
  document.addEventListener("keydown", onKey, true);
}
