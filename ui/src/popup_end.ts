// The meeting-ended prompt's page; its content comes with the prompt windows themselves.
import { windowLabel } from "./bridge";
import "./window";

document.documentElement.dataset.window = windowLabel;
