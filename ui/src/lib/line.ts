// At most one request of a kind in flight. A wish made meanwhile waits, replacing any older
// waiting wish, and goes when the answer arrives. Every request gets the next number, so the
// page can tell an answer (or a progress event) of the current request from a stale one.
export type Job = (req: number) => Promise<void>;

export class RequestLine {
  private busy = false;
  private next: Job | null = null;
  private counter = 0;

  // The number of the newest request sent.
  get current(): number {
    return this.counter;
  }
  // A newer wish waits behind the request in flight.
  get waiting(): boolean {
    return this.next !== null;
  }
  get inFlight(): boolean {
    return this.busy;
  }

  ask(job: Job): void {
    if (this.busy) {
      this.next = job;
      return;
    }
    void this.go(job);
  }

  private async go(job: Job): Promise<void> {
    this.busy = true;
    const req = ++this.counter;
    try {
      await job(req);
    } catch {
      // The job shows its own failures; the line only keeps going.
    } finally {
      this.busy = false;
      const next = this.next;
      this.next = null;
      if (next) void this.go(next);
    }
  }
}
