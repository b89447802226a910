import { beforeEach, describe, expect, it, vi } from "vitest";
import { bridgeMock } from "./fake_core";
import { cpuText, memoryMax, memText, trendPoints } from "../../src/status/status_texts";

vi.mock("../../src/bridge", () => bridgeMock());
const { showSnapshot } = await import("../../src/status/status_bar");

describe("status-bar texts and points", () => {
  it.each([
    [3.14, "3.1%"],
    [0, "0.0%"],
    [9.94, "9.9%"],
    [10, "10%"],
    [42.6, "43%"],
  ])("CPU %s", (value, text) => expect(cpuText(value)).toBe(text));

  it.each([
    [512, "512 MB"],
    [1023, "1023 MB"],
    [1024, "1.0 GB"],
    [1536, "1.5 GB"],
  ])("memory %s", (value, text) => expect(memText(value)).toBe(text));

  it.each([
    ["one sample", [50], 100, ""],
    ["two samples", [0, 100], 100, "0.00,13.00 60.00,1.00"],
    ["clamped to the box", [-5, 250, 50], 100, "0.00,13.00 30.00,1.00 60.00,7.00"],
    ["no maximum", [3, 4], 0, "0.00,13.00 60.00,13.00"],
  ])("%s", (_name, values, max, points) => expect(trendPoints(values, max)).toBe(points));

  it("draws a memory history peaking at 700 MB against 1024 MB", () => {
    const history = [{ cpu_pct: 1, mem_mb: 350 }, { cpu_pct: 1, mem_mb: 700 }];
    expect(memoryMax(history)).toBe(1024);
    expect(memoryMax([...history, { cpu_pct: 1, mem_mb: 2048 }])).toBe(2048);
    expect(trendPoints([350, 700], 1024)).toBe("0.00,8.90 60.00,4.80");
  });
});

describe("a shown snapshot", () => {
  const build = () => {
    const text = () => document.createElement("span");
    const svg = () => document.createElementNS("http://www.w3.org/2000/svg", "line") as unknown as SVGLineElement;
    const segment = () => ({
      svg: document.createElementNS("http://www.w3.org/2000/svg", "svg") as SVGSVGElement,
      title: document.createElementNS("http://www.w3.org/2000/svg", "title") as SVGTitleElement,
      placeholder: svg(),
      line: document.createElementNS("http://www.w3.org/2000/svg", "polyline") as SVGPolylineElement,
      label: text(),
      live: text(),
    });
    return {
      footer: document.createElement("footer"),
      cpu: segment(),
      mem: segment(),
      tooltip: document.createElement("div"),
      lastAnnounced: null as number | null,
      announcedCpu: "",
      announcedMem: "",
    };
  };
  let bar: ReturnType<typeof build>;
  beforeEach(() => {
    bar = build();
  });

  it("announces at most every 15 s and only changed texts", () => {
    const live = () => [bar.cpu.live.textContent, bar.mem.live.textContent];
    showSnapshot(bar, { cpu_pct: 1, mem_mb: 50 }, 0);
    expect(live()).toEqual(["CPU 1.0%", "Memory 50 MB"]);
    showSnapshot(bar, { cpu_pct: 30, mem_mb: 50 }, 3000);
    expect(live()).toEqual(["CPU 1.0%", "Memory 50 MB"]);
    expect(bar.cpu.label.textContent).toBe("CPU 30%");
    bar.cpu.live.textContent = "";
    showSnapshot(bar, { cpu_pct: 1, mem_mb: 50 }, 20000);
    expect(bar.cpu.live.textContent).toBe("");
    showSnapshot(bar, { cpu_pct: 2, mem_mb: 50 }, 21000);
    expect(live()).toEqual(["CPU 2.0%", "Memory 50 MB"]);
  });

  it("switches idle and active, hides placeholders from two samples on and leaves quiet processes out", () => {
    showSnapshot(bar, { cpu_pct: 4.9, mem_mb: 99, history: [{ cpu_pct: 1, mem_mb: 2 }] }, 0);
    expect(bar.footer.className).toBe("status-idle");
    expect(bar.cpu.placeholder.style.display).toBe("");
    expect(bar.cpu.line.getAttribute("points")).toBe("");
    showSnapshot(
      bar,
      {
        cpu_pct: 5,
        mem_mb: 99,
        history: [{ cpu_pct: 0, mem_mb: 0 }, { cpu_pct: 50, mem_mb: 512 }],
        processes: [
          { pid: 1, name: "kelvanto", cpu_pct: 5, mem_mb: 90 },
          { pid: 2, name: "idle", cpu_pct: 0.04, mem_mb: 0 },
          { pid: 3, name: "", cpu_pct: 0.05, mem_mb: 0 },
          { pid: 4, name: "<b>x</b>", cpu_pct: 0, mem_mb: 1 },
        ],
      },
      1,
    );
    expect(bar.footer.className).toBe("status-active");
    expect(bar.mem.placeholder.style.display).toBe("none");
    expect(bar.mem.line.getAttribute("points")).toBe("0.00,13.00 60.00,7.00");
    expect(bar.mem.title.textContent).toBe("Memory 99 MB");
    expect(bar.tooltip.querySelector("p")!.textContent).toBe("CPU 5.0%  ·  Mem 99 MB");
    expect([...bar.tooltip.querySelectorAll("tr")].map((row) => row.textContent)).toEqual([
      "kelvanto5.0%90 MB",
      "pid 30.1%0 MB",
      "<b>x</b>0.0%1 MB",
    ]);
  });
});
