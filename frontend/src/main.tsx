import { firstAnswer } from "./warmup";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import "./styles.css";

// How long the first render waits for the load's first answer: one that
// comes in time is drawn by it (the list rather than a frame of the start
// gate); a slower one is drawn when it comes.
const kFirstAnswerWaitMs = 150;

// Where a first load goes: read by the first-load benchmark.
performance.mark("zx-script");

void Promise.race([firstAnswer, new Promise((resolve) => setTimeout(resolve, kFirstAnswerWaitMs))]).then(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
