import type { Transport } from "../src/bridge/transport";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

/**
 * A stand-in for the window shell: records every call, answers from scripted handlers (a handler
 * that throws makes the call fail the way the shell does, with an Error carrying the text) and
 * fires events at the page.
 */
export class FakeBridge implements Transport {
  readonly calls: Call[] = [];
  private readonly answers = new Map<string, Answer>();
  private sink: ((event: string, payload: unknown) => void) | null = null;

  on(cmd: string, answer: Answer): this {
    this.answers.set(cmd, answer);
    return this;
  }

  answerOf(cmd: string): Answer | undefined {
    return this.answers.get(cmd);
  }

  /** Makes every call of `cmd` fail with `text`. */
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw new Error(text);
    });
  }

  /** Holds the next calls of `cmd` until the test answers them, one by one, in order. */
  hold(cmd: string): Held {
    const held = new Held();
    const fallback = this.answers.get(cmd);
    this.on(cmd, (args) => held.take(args, fallback));
    return held;
  }

  call(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ cmd, args: structuredClone(args) });
    const answer = this.answers.get(cmd);
    if (!answer) return Promise.reject(new Error(`command ${cmd} not found`));
    try {
      return Promise.resolve(answer(args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  onEvent(sink: (event: string, payload: unknown) => void): void {
    this.sink = sink;
  }

  emit(event: string, payload: unknown): void {
    this.sink?.(event, payload);
  }

  /** The argument objects of every call of `cmd`, in order. */
  argsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  count(cmd: string): number {
    return this.argsOf(cmd).length;
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  clear(): void {
    this.calls.length = 0;
  }
}

interface Waiting {
  args: Record<string, unknown>;
  fallback: Answer | undefined;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

export class Held {
  private readonly waiting: Waiting[] = [];

  take(args: Record<string, unknown>, fallback: Answer | undefined): Promise<unknown> {
    return new Promise((resolve, reject) => this.waiting.push({ args, fallback, resolve, reject }));
  }

  get pending(): number {
    return this.waiting.length;
  }

  /** Answers the oldest held call, by default as the command would have without the hold. */
  release(value?: unknown): void {
    const w = this.waiting.shift();
    if (!w) throw new Error("no held call");
    try {
      w.resolve(value !== undefined ? value : w.fallback?.(w.args));
    } catch (e) {
      w.reject(e);
    }
  }

  /** Answers every held call, also those that the answers lead to, until none waits. */
  async drain(): Promise<void> {
    await settle();
    while (this.pending > 0) {
      this.release();
      await settle();
    }
  }

  failWith(text: string): void {
    const w = this.waiting.shift();
    if (!w) throw new Error("no held call");
    w.reject(new Error(text));
  }
}

/** Lets every answer and every step that follows from it run. */
export const settle = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
