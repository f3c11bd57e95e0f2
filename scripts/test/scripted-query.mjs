// A stand-in for the SDK's `query`: every user message runs the next turn of
// a script, which may call the hooks and canUseTool the bridge registered and
// yields SDK messages. Records each start's options for the tests.
export function scriptedQuery(turns, { calls = [] } = {}) {
  let turnIndex = 0;
  const fn = ({ prompt, options }) => {
    const call = { options, messages: [], interrupted: 0, models: [], modes: [], closed: false };
    calls.push(call);
    const ctx = {
      options,
      call,
      // Answers the last hook's output. `extra` adds fields of the hook input
      // (a sub-agent's `agent_id`); `signal` stands for the SDK's abort signal.
      async pre(tool, input, id, { extra = {}, signal = new AbortController().signal } = {}) {
        let out;
        for (const m of options.hooks.PreToolUse) for (const h of m.hooks)
          out = await h({ hook_event_name: 'PreToolUse', tool_name: tool, tool_input: input, tool_use_id: id, ...extra }, id, { signal });
        return out;
      },
      async post(tool, input, id, response) {
        for (const m of options.hooks.PostToolUse) for (const h of m.hooks)
          await h({ hook_event_name: 'PostToolUse', tool_name: tool, tool_input: input, tool_response: response, tool_use_id: id }, id, {});
      },
      async failure(tool, input, id, error) {
        for (const m of options.hooks.PostToolUseFailure) for (const h of m.hooks)
          await h({ hook_event_name: 'PostToolUseFailure', tool_name: tool, tool_input: input, tool_use_id: id, error }, id, {});
      },
      ask(tool, input, id) {
        return options.canUseTool(tool, input, { signal: new AbortController().signal, toolUseID: id });
      },
    };
    async function* run() {
      for await (const m of prompt) {
        call.messages.push(m);
        const turn = turns[turnIndex++];
        if (!turn) throw new Error('kein Skript für diese Runde');
        yield* turn(ctx);
      }
    }
    const gen = run();
    gen.interrupt = async () => void (call.interrupted += 1);
    gen.setModel = async (m) => void call.models.push(m);
    gen.setMcpServers = async (s) => void (call.servers = s);
    gen.setPermissionMode = async (m) => void call.modes.push(m);
    gen.close = () => {
      call.closed = true;
      gen.return(undefined);
    };
    return gen;
  };
  fn.calls = calls;
  return fn;
}

export const delta = (text, parent = null) => ({
  type: 'stream_event',
  parent_tool_use_id: parent,
  event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } },
  session_id: 'sess-1',
});

export const result = (cost, input, output, extra = {}) => ({
  type: 'result',
  subtype: 'success',
  is_error: false,
  result: 'fertig',
  session_id: 'sess-1',
  total_cost_usd: cost,
  modelUsage: { 'claude-x': { inputTokens: input, outputTokens: output }, 'claude-y': { inputTokens: 1, outputTokens: 1 } },
  ...extra,
});
