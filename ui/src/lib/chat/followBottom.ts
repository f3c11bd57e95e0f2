// Keeps a scrolling list at its end while what it holds grows, for as long as
// the user is there; once the user scrolls up, the list stays where it is.
//
// The scroll happens where the browser has just laid the frame out: a
// ResizeObserver on the list's content (and on the list itself, whose height
// changes with the composer) reports after layout and before painting, once
// per frame at most. Reading the heights there costs no extra layout, and the
// jump to the end is an instant one: a smooth scroll restarted on every chunk
// of a streamed answer would never arrive.

// When one size change of a frame is reported only with the next frame (the
// layout after a report changed a size again, say when the list's scroll bar
// appears), the browser says so with an error event on the window. Nothing
// is lost, the follower hears it a frame later: the report is kept out of
// the page's errors.
const LOOP_REPORT = 'ResizeObserver loop completed with undelivered notifications.';
let loopReportQuiet = false;

function quietLoopReport(): void {
  if (loopReportQuiet || typeof window === 'undefined') return;
  loopReportQuiet = true;
  // Capturing: at the window it runs before every listener that bubbles.
  window.addEventListener(
    'error',
    (e) => {
      if (e.message === LOOP_REPORT) {
        e.stopImmediatePropagation();
        e.preventDefault();
      }
    },
    { capture: true }
  );
}

/** How far from the end (px) the user may scroll and still be at the end. */
export const AT_END_SLACK = 60;

export interface FollowBottom {
  /** For the list's scroll listener: tells the user's scrolling from the list's own. */
  scrolled(): void;
  /** Back to the end with the next frame, following again. */
  jump(): void;
  /** To the end right now when following (the list is laid out for it). */
  now(): void;
  stop(): void;
}

/**
 * Follows the end of `list` (the scrolling element) as `content` (what it
 * holds) grows. `onAway` hears whether the user has scrolled away from the end.
 * While `holds` answers false (the list's end is not the conversation's), the
 * list stays where it is.
 */
export function followBottom(
  list: HTMLElement,
  content: HTMLElement,
  onAway: (away: boolean) => void,
  holds: () => boolean = () => true
): FollowBottom {
  let away = false;
  // scrollTop right after the list's own last scroll, until its scroll event came.
  let own: number | null = null;
  let frame = 0;

  const setAway = (next: boolean) => {
    if (next === away) return;
    away = next;
    onAway(away);
  };

  const toEnd = () => {
    list.scrollTop = list.scrollHeight - list.clientHeight;
    own = list.scrollTop;
  };

  quietLoopReport();
  const observer =
    typeof ResizeObserver === 'function'
      ? new ResizeObserver(() => {
          if (!away && holds()) toEnd();
        })
      : null;
  observer?.observe(content);
  observer?.observe(list);

  return {
    scrolled() {
      const top = list.scrollTop;
      if (own !== null && Math.abs(top - own) < 1) {
        own = null;
        return;
      }
      own = null;
      setAway(list.scrollHeight - top - list.clientHeight > AT_END_SLACK);
    },
    now() {
      if (!away && holds()) toEnd();
    },
    jump() {
      setAway(false);
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => {
        if (!away && holds()) toEnd();
      });
    },
    stop() {
      cancelAnimationFrame(frame);
      observer?.disconnect();
    }
  };
}
