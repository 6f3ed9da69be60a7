// The tests' side of the stand-in resident: its control paths as methods.
import type { LoggedCall, ScriptedReply } from './server';

export class MockResident {
  constructor(private readonly base: string) {}

  private async post(path: string, body: unknown = {}): Promise<void> {
    const response = await fetch(new URL(path, this.base), {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${path} answered ${response.status}`);
  }

  private async get<T>(path: string): Promise<T> {
    return (await (await fetch(new URL(path, this.base))).json()) as T;
  }

  reset(): Promise<void> {
    return this.post('/__mock/reset');
  }

  /** The status new event streams begin with; null for none. */
  setStatus(status: object | null): Promise<void> {
    return this.post('/__mock/status', { status });
  }

  /** Pushes an event to every open stream; a status becomes the current one. */
  push(event: object): Promise<void> {
    return this.post('/__mock/event', { event });
  }

  pushStatus(status: object): Promise<void> {
    return this.push({ ...status, event: 'status' });
  }

  /** The op's scripted replies, in order of preference. */
  replies(op: string, replies: ScriptedReply[]): Promise<void> {
    return this.post('/__mock/replies', { op, replies });
  }

  /** One reply for every call of the op. */
  reply(op: string, reply: unknown): Promise<void> {
    return this.replies(op, [{ reply }]);
  }

  release(hold: string): Promise<void> {
    return this.post('/__mock/release', { hold });
  }

  unreachable(on: boolean, message?: string): Promise<void> {
    return this.post('/__mock/unreachable', { on, message });
  }

  folder(folder: string | null): Promise<void> {
    return this.post('/__mock/folder', { folder });
  }

  log(): Promise<LoggedCall[]> {
    return this.get('/__mock/log');
  }

  /** The arguments of every call of the op, in order. */
  async calls(op: string): Promise<Record<string, unknown>[]> {
    return (await this.log()).filter((call) => call.op === op).map((call) => call.args ?? {});
  }

  async watchers(): Promise<number> {
    return (await this.get<{ count: number }>('/__mock/watchers')).count;
  }
}
