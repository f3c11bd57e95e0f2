import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AT_END_SLACK, followBottom } from './followBottom';

// jsdom lays nothing out: the list's heights are set by hand, scrollTop is
// clamped the way a browser clamps it, and the resize observer reports when
// the test says the frame was laid out.
class FakeResizeObserver {
  static all: FakeResizeObserver[] = [];
  observed: Element[] = [];
  constructor(private readonly cb: () => void) {
    FakeResizeObserver.all.push(this);
  }
  observe(el: Element) {
    this.observed.push(el);
  }
  disconnect() {
    this.observed = [];
  }
  report() {
    if (this.observed.length) this.cb();
  }
}

function scroller(clientHeight = 500) {
  const el = document.createElement('div');
  let height = 0;
  let top = 0;
  Object.defineProperty(el, 'clientHeight', { get: () => clientHeight });
  Object.defineProperty(el, 'scrollHeight', { get: () => Math.max(height, clientHeight) });
  Object.defineProperty(el, 'scrollTop', {
    get: () => top,
    set: (v: number) => (top = Math.max(0, Math.min(v, Math.max(height, clientHeight) - clientHeight)))
  });
  return {
    el,
    content: document.createElement('div'),
    grow: (h: number) => (height = h),
    // A user's scroll: the position moves, the scroll event follows.
    userScroll(to: number) {
      el.scrollTop = to;
      follow.scrolled();
    }
  };
}

let frames: FrameRequestCallback[] = [];
const runFrame = () => {
  const due = frames;
  frames = [];
  for (const f of due) f(0);
};
let follow: ReturnType<typeof followBottom>;
const layout = () => FakeResizeObserver.all.forEach((o) => o.report());

beforeEach(() => {
  FakeResizeObserver.all = [];
  frames = [];
  vi.stubGlobal('ResizeObserver', FakeResizeObserver);
  vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
  vi.stubGlobal('cancelAnimationFrame', () => {});
});
afterEach(() => {
  follow?.stop();
  vi.unstubAllGlobals();
});

describe('following the end of a list', () => {
  it('keeps the end in view while the content grows, with one plain scroll per layout', () => {
    const s = scroller();
    const away = vi.fn();
    follow = followBottom(s.el, s.content, away);
    const scrollTo = vi.fn();
    s.el.scrollTo = scrollTo;
    for (const h of [400, 900, 1500, 4000]) {
      s.grow(h);
      layout();
      expect(s.el.scrollTop).toBe(Math.max(0, h - 500));
      // The event of the list's own scroll is not the user's, even when more
      // text came in before it (the end is farther away than the slack then).
      s.grow(h + 300);
      follow.scrolled();
    }
    expect(scrollTo).not.toHaveBeenCalled();
    expect(away).not.toHaveBeenCalled();
  });

  it('stays put once the user scrolls up, and follows again from the end', () => {
    const s = scroller();
    const away = vi.fn();
    follow = followBottom(s.el, s.content, away);
    s.grow(3000);
    layout();
    s.userScroll(1000);
    expect(away).toHaveBeenLastCalledWith(true);
    s.grow(5000);
    layout();
    expect(s.el.scrollTop).toBe(1000);
    // Back down by hand, to within the slack of the end.
    s.userScroll(5000 - 500 - AT_END_SLACK);
    expect(away).toHaveBeenLastCalledWith(false);
    s.grow(6000);
    layout();
    expect(s.el.scrollTop).toBe(5500);
  });

  it('a small nudge within the slack keeps following', () => {
    const s = scroller();
    const away = vi.fn();
    follow = followBottom(s.el, s.content, away);
    s.grow(3000);
    layout();
    s.userScroll(2500 - AT_END_SLACK + 1);
    expect(away).not.toHaveBeenCalled();
    s.grow(3200);
    layout();
    expect(s.el.scrollTop).toBe(2700);
  });

  it('jump goes back to the end with the next frame and follows again', () => {
    const s = scroller();
    const away = vi.fn();
    follow = followBottom(s.el, s.content, away);
    s.grow(3000);
    layout();
    s.userScroll(0);
    s.grow(4000);
    follow.jump();
    expect(away).toHaveBeenLastCalledWith(false);
    expect(s.el.scrollTop).toBe(0);
    runFrame();
    expect(s.el.scrollTop).toBe(3500);
    s.grow(4200);
    layout();
    expect(s.el.scrollTop).toBe(3700);
  });

  it('now goes to the end at once while following, and leaves a list the user scrolled up in', () => {
    const s = scroller();
    const away = vi.fn();
    follow = followBottom(s.el, s.content, away, () => true);
    s.grow(3000);
    follow.now();
    expect(s.el.scrollTop).toBe(2500);
    // Its own scroll's event is not the user's.
    follow.scrolled();
    expect(away).not.toHaveBeenCalled();
    s.userScroll(1000);
    s.grow(4000);
    follow.now();
    expect(s.el.scrollTop).toBe(1000);
    // Nor while the list's end is not the conversation's.
    const held = scroller();
    follow.stop();
    follow = followBottom(held.el, held.content, () => {}, () => false);
    held.grow(3000);
    follow.now();
    expect(held.el.scrollTop).toBe(0);
  });

  it('watches the content and the list, and lets go of both when stopped', () => {
    const s = scroller();
    follow = followBottom(s.el, s.content, () => {});
    const [observer] = FakeResizeObserver.all;
    expect(observer.observed).toEqual([s.content, s.el]);
    follow.stop();
    s.grow(3000);
    layout();
    expect(s.el.scrollTop).toBe(0);
  });

  it("keeps the browser's report of a size change delivered a frame later out of the page's errors, and nothing else", () => {
    const s = scroller();
    follow = followBottom(s.el, s.content, () => {});
    const seen: string[] = [];
    const listener = (e: ErrorEvent) => seen.push(e.message);
    window.addEventListener('error', listener);
    window.dispatchEvent(new ErrorEvent('error', { message: 'ResizeObserver loop completed with undelivered notifications.' }));
    window.dispatchEvent(new ErrorEvent('error', { message: 'TypeError: x is undefined' }));
    window.removeEventListener('error', listener);
    expect(seen).toEqual(['TypeError: x is undefined']);
  });
});
