// Draws the meeting list's rows a screenful first and the rest in later tasks, so that thousands of notes
// show at once and the page stays responsive while the rest is added.
import { NoteSummary } from "./meeting_rows";

// Enough rows for the tallest screen.
export const FIRST_ROWS = 60;
// The first screen's rows are drawn this many at a time until they fill the window.
export const SCREEN_ROWS = 8;
// Rows per later task: few at first, while the user starts reading, then more, since each frame between two
// tasks costs time in a long page.
const CHUNK_ROWS = 300;
const LARGEST_CHUNK = 1200;

type Markup = (note: NoteSummary) => string;

interface Job {
  rows: HTMLElement;
  notes: NoteSummary[];
  markup: Markup;
  next: number;
}

export class MeetingFill {
  private jobs: Job[] = [];
  private round = 0;
  private scheduled = false;
  private held = false;

  constructor(private readonly list: HTMLElement) {}

  // Forgets every row not drawn yet: the list's content is being replaced, or the page left.
  reset(): void {
    this.jobs = [];
    this.round++;
    this.scheduled = false;
    this.held = false;
    this.list.removeAttribute("aria-busy");
  }

  // Adds no rows later until `release`: the rest of the list is still to be drawn before them. The list is
  // busy meanwhile.
  hold(): void {
    this.held = true;
    this.markBusy();
  }

  release(): void {
    this.held = false;
    if (this.jobs.length > 0) this.schedule();
    else this.markBusy();
  }

  // Empties `rows` and draws `notes` into it, the first `now` at once and the rest later; answers how many it drew.
  add(rows: HTMLElement, notes: NoteSummary[], markup: Markup, now: number = FIRST_ROWS): number {
    this.stop(rows);
    rows.innerHTML = "";
    const job = { rows, notes, markup, next: 0 };
    const drawn = this.draw(job, now);
    if (job.next < notes.length) {
      this.jobs.push(job);
      this.schedule();
    }
    return drawn;
  }

  // Stops adding rows to `rows` (a month being collapsed).
  stop(rows: HTMLElement): void {
    this.jobs = this.jobs.filter((job) => job.rows !== rows);
    this.markBusy();
  }

  // Whether the note's row is still to be drawn: it will show the state of that moment.
  pending(id: string): boolean {
    return this.jobs.some((job) => job.notes.slice(job.next).some((note) => note.id === id));
  }

  // Draws at once until the drawn rows reach `bottom` (from the page's top), `step` rows at a time and `most`
  // rows at most: a scroll offset to restore must find the rows that were there, and a first screen is laid
  // out no further than it shows.
  drawTo(bottom: number, most = Infinity, step = CHUNK_ROWS): void {
    while (this.jobs.length > 0 && most > 0) {
      const job = this.jobs[0];
      const last = job.rows.lastElementChild ?? job.rows;
      if (last.getBoundingClientRect().bottom + window.scrollY >= bottom) break;
      most -= this.drawSome(Math.min(step, most));
    }
  }

  private draw(job: Job, count: number): number {
    const end = Math.min(job.notes.length, job.next + count);
    if (end === job.next) return 0;
    job.rows.insertAdjacentHTML("beforeend", job.notes.slice(job.next, end).map(job.markup).join(""));
    const drawn = end - job.next;
    job.next = end;
    return drawn;
  }

  // Answers how many it drew.
  private drawSome(count: number): number {
    let drawn = 0;
    while (drawn < count && this.jobs.length > 0) {
      const job = this.jobs[0];
      drawn += this.draw(job, count - drawn);
      if (job.next >= job.notes.length) this.jobs.shift();
    }
    this.markBusy();
    return drawn;
  }

  private markBusy(): void {
    if (this.held || this.jobs.length > 0) this.list.setAttribute("aria-busy", "true");
    else this.list.removeAttribute("aria-busy");
  }

  // After the frame that paints what is drawn (a task queued from it runs once that frame is shown), then one
  // chunk per task.
  private schedule(): void {
    this.markBusy();
    if (this.scheduled || this.held) return;
    this.scheduled = true;
    const round = this.round;
    let chunk = CHUNK_ROWS;
    const step = (): void => {
      if (round !== this.round) return;
      this.drawSome(chunk);
      chunk = Math.min(LARGEST_CHUNK, chunk * 2);
      if (this.jobs.length > 0) setTimeout(step, 0);
      else this.scheduled = false;
    };
    requestAnimationFrame(() => setTimeout(step, 0));
  }
}
