// The one way the page talks to the program. Views never touch window.webkit.
//
// Calls go through the script message handler "tallowick", whose promise the
// program settles with the command's JSON answer or an error text. Host events
// arrive through window.__tw_event, which the program calls in every window.
// The events and their payloads are named in events.ts.
import type { HostEventName, HostEvents } from './events';

export type { HostEventName, HostEvents } from './events';

export type Args = Record<string, unknown>;

export interface HostEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventCallback<T = unknown> = (event: HostEvent<T>) => void;
export type Unlisten = () => Promise<void>;

interface HostChannel {
  postMessage(message: { cmd: string; args: Args; text?: boolean; fetch?: boolean }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tallowick?: HostChannel } };
    __tw_event?: (name: string, payload: unknown) => void;
    __TW_WINDOW_LABEL__?: string;
  }
}

const NO_HOST = 'Keine Verbindung zum Programm (Seite läuft außerhalb von Tallowick)';

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

/**
 * Calls a host command; rejects with the plain error text (a string). The
 * answer comes as JSON text and is parsed here: handing a built value across
 * costs the program and the web process far more for a large answer. A large
 * answer (megabytes: a long session's page, a big file's diff) comes as "@"
 * and the address to fetch its text from, once.
 */
export async function invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  if (ahead.size) {
    const key = aheadKey(cmd, args);
    const asked = ahead.get(key);
    if (asked) {
      ahead.delete(key);
      return asked as Promise<T>;
    }
  }
  const channel = window.webkit?.messageHandlers?.tallowick;
  if (!channel) throw NO_HOST;
  let answer: unknown;
  try {
    answer = await channel.postMessage({ cmd, args, text: true, fetch: true });
    if (typeof answer === 'string' && answer.startsWith('@')) answer = await fetchAnswer(answer.slice(1));
  } catch (e) {
    throw errorText(e);
  }
  return JSON.parse(answer as string) as T;
}

async function fetchAnswer(address: string): Promise<string> {
  const response = await fetch(address);
  if (!response.ok) throw `Antwort des Programms nicht abrufbar: ${await response.text()}`;
  return response.text();
}

// Questions asked ahead while the first page still loads, each answer taken by
// the first identical call; what start-up did not take is dropped with endAhead.
const ahead = new Map<string, Promise<unknown>>();

function aheadKey(cmd: string, args: Args): string {
  return `${cmd}\u0000${JSON.stringify(args)}`;
}

/**
 * Asks a question now that start-up code will ask soon (it must only read):
 * the first `invoke` with the same command and arguments (in the same key
 * order) gets this answer instead of asking again. Answers the same promise.
 */
export function askAhead<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
  const key = aheadKey(cmd, args);
  let asked = ahead.get(key);
  if (!asked) {
    asked = invoke<T>(cmd, args);
    asked.catch(() => {});
    ahead.set(key, asked);
  }
  return asked as Promise<T>;
}

/** Drops the answers asked ahead that nobody took: later calls ask the program again. */
export function endAhead(): void {
  ahead.clear();
}

type Entry = { id: number; callback: EventCallback<unknown> };
const listeners = new Map<string, Entry[]>();

function deliver(name: string, payload: unknown): void {
  const entries = listeners.get(name);
  if (!entries) return;
  // A callback may unlisten while we deliver: walk a copy.
  for (const entry of [...entries]) {
    try {
      entry.callback({ event: name, payload });
    } catch (e) {
      console.error(`Fehler im Listener für ${name}:`, e);
    }
  }
}

if (typeof window !== 'undefined') window.__tw_event = deliver;

/**
 * Registers a listener for a host or page event. Rejects (and registers
 * nothing) when the program refuses the registration.
 */
export async function listen<K extends HostEventName>(
  event: K,
  callback: EventCallback<HostEvents[K]>
): Promise<Unlisten> {
  const id = await invoke<number>('plugin:event|listen', { event });
  // Payloads are delivered by name, so each callback hears its event's type.
  const entry: Entry = { id, callback: callback as EventCallback<unknown> };
  const entries = listeners.get(event) ?? [];
  entries.push(entry);
  listeners.set(event, entries);
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    const rest = (listeners.get(event) ?? []).filter((e) => e !== entry);
    if (rest.length) listeners.set(event, rest);
    else listeners.delete(event);
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

/** An event with its handler, the handler taking that event's payload. */
export type Subscription = { [K in HostEventName]: readonly [K, (payload: HostEvents[K]) => void] }[HostEventName];

/** One entry for `eventListeners().add`: the event with its handler, typed by the event. */
export function on<K extends HostEventName>(event: K, handler: (payload: HostEvents[K]) => void): Subscription {
  return [event, handler] as Subscription;
}

/**
 * A component's host-event listeners: `add` sends all registrations at once,
 * in order (a failed registration goes to the console, the others go on);
 * `close` undoes them, and a registration that answers after `close` is
 * undone at once.
 */
export function eventListeners() {
  let closed = false;
  let offs: Unlisten[] = [];
  return {
    async add(subscriptions: readonly Subscription[]): Promise<void> {
      await Promise.all(
        subscriptions.map(async ([event, handler]) => {
          try {
            const off = await listen(event, (e) => (handler as (payload: unknown) => void)(e.payload));
            if (closed) off().catch(() => {});
            else offs.push(off);
          } catch (e) {
            console.warn(`Event ${event} kann nicht empfangen werden:`, e);
          }
        })
      );
    },
    close(): void {
      closed = true;
      for (const off of offs) off().catch(() => {});
      offs = [];
    }
  };
}

/** Sends a page event to every window (this one included). */
export async function emit<K extends HostEventName>(event: K, payload?: HostEvents[K]): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends a page event to the window with this label only. */
export async function emitTo<K extends HostEventName>(target: string, event: K, payload?: HostEvents[K]): Promise<void> {
  await invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

/** The label of the window this page runs in ("main" when not told). */
export function windowLabel(): string {
  return window.__TW_WINDOW_LABEL__ ?? 'main';
}
