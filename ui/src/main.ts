import { invoke, listen } from "./bridge";

const reply = document.getElementById("reply")!;
const event = document.getElementById("event")!;

listen("metrics:tick", (payload) => {
  event.textContent = JSON.stringify(payload);
});

invoke<string>("enrollment_phrase").then(
  (phrase) => {
    reply.textContent = phrase;
  },
  (error: unknown) => {
    reply.textContent = `failed: ${String(error)}`;
  },
);
