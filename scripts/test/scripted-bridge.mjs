// The real bridge on a scripted query, for tests that run it as a program.
// TW_SCRIPT names a JSON file: one array of steps per turn. A step is
//   {"init": MODEL}                      system init with that model
//   {"delta": TEXT}                      a main-agent text delta
//   {"edit": {"file": P, "content": C}}  an Edit: hooks around writing C to P
//   {"result": [COST, IN, OUT], "session": ID}  the turn's result (totals)
//   {"throw": TEXT}                      the query fails
//   {"bash": {"command": C, "times": N}} N Bash calls through the hooks; with
//                                        TW_GATE_LOG each call's wait for the
//                                        host's answer (ms) and the number
//                                        allowed are logged, one line
// TW_OPTIONS_LOG, when set, gets one line per query start: its resume,
// permissionMode and cwd. TW_INPUT_LOG, when set, gets one line per turn: the
// content of the user message the query took for it.
import fs from 'node:fs';
import { runBridge } from '../lib/bridge.js';
import { scriptedQuery, delta, result } from './scripted-query.mjs';

const script = JSON.parse(fs.readFileSync(process.env.TW_SCRIPT, 'utf8'));
const turns = script.map((steps) => async function* (ctx) {
  if (process.env.TW_INPUT_LOG)
    fs.appendFileSync(process.env.TW_INPUT_LOG, JSON.stringify(ctx.call.messages.at(-1).message.content) + '\n');
  for (const s of steps) {
    if (s.init) yield { type: 'system', subtype: 'init', session_id: s.session || 'sess-1', model: s.init };
    if (s.delta !== undefined) yield delta(s.delta);
    if (s.edit) {
      const input = { file_path: s.edit.file, old_string: '', new_string: s.edit.content };
      const id = s.edit.id || 'tu-1';
      await ctx.pre('Edit', input, id);
      fs.writeFileSync(s.edit.file, s.edit.content);
      await ctx.post('Edit', input, id, { ok: true });
    }
    if (s.bash) {
      const waits = [];
      let allowed = 0;
      for (let i = 0; i < (s.bash.times || 1); i++) {
        const input = { command: s.bash.command };
        const id = `tu-bash-${i}`;
        const t0 = performance.now();
        const out = await ctx.pre('Bash', input, id);
        waits.push(performance.now() - t0);
        if (out?.hookSpecificOutput?.permissionDecision === 'allow') allowed += 1;
        await ctx.post('Bash', input, id, { stdout: '' });
      }
      if (process.env.TW_GATE_LOG) fs.appendFileSync(process.env.TW_GATE_LOG, JSON.stringify({ waits, allowed }) + '\n');
    }
    if (s.result) yield result(...s.result, { session_id: s.session || 'sess-1' });
    if (s.throw) throw new Error(s.throw);
  }
});
const base = scriptedQuery(turns);
const query = (args) => {
  if (process.env.TW_OPTIONS_LOG) {
    const { resume = null, permissionMode, cwd } = args.options;
    fs.appendFileSync(process.env.TW_OPTIONS_LOG, JSON.stringify({ resume, permissionMode, cwd }) + '\n');
  }
  return base(args);
};
runBridge({ query }).catch((e) => {
  console.error(e);
  process.exit(1);
});
