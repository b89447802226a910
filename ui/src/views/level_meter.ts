// The recording level as eight bars; the history is shared by every meter of the window.
const heights: number[] = new Array(8).fill(0);
const prepared = new WeakSet<HTMLCanvasElement>();

function prepare(canvas: HTMLCanvasElement): CanvasRenderingContext2D | null {
  const context = canvas.getContext("2d");
  if (context && !prepared.has(canvas)) {
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.width;
    const height = canvas.height;
    canvas.style.width = `${width}px`;
    canvas.style.height = `${height}px`;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    context.scale(ratio, ratio);
    canvas.dataset.width = String(width);
    canvas.dataset.height = String(height);
    prepared.add(canvas);
  }
  return context;
}

export function barHeight(rms: number): number {
  return Math.min(1, Math.max(0.08, Math.sqrt(Math.max(0, rms)) * 2.2));
}

export function drawLevel(canvas: HTMLCanvasElement, rms: number): void {
  const context = prepare(canvas);
  heights.shift();
  heights.push(barHeight(rms));
  if (!context) return;
  const width = Number(canvas.dataset.width);
  const height = Number(canvas.dataset.height);
  context.clearRect(0, 0, width, height);
  const bar = Math.max(1, Math.floor((width - 14) / 8));
  context.fillStyle = "#dc2626";
  heights.forEach((value, i) => {
    const tall = Math.max(2, Math.round(Math.max(0.08, value) * height));
    context.fillRect(i * (bar + 2), Math.round((height - tall) / 2), bar, tall);
  });
}

export function clearLevel(canvas: HTMLCanvasElement | null): void {
  heights.fill(0);
  if (!canvas) return;
  const context = prepare(canvas);
  context?.clearRect(0, 0, Number(canvas.dataset.width), Number(canvas.dataset.height));
}
