export interface MockCall {
  cmd: string;
  args: Record<string, any>;
}
export type ScriptEntry = unknown | { $reject: string } | ((args: Record<string, any>, call: MockCall) => unknown);
export interface MockHost {
  calls: MockCall[];
  listens: { event: string; id: number }[];
  script: Record<string, ScriptEntry>;
  answer(cmd: string, value: ScriptEntry): void;
  reject(cmd: string, text: string): void;
  emit(event: string, payload?: unknown): void;
  commands(): string[];
  reset(): void;
}
export function installMockHost(win: Window, options?: { label?: string; script?: Record<string, ScriptEntry> }): MockHost;
