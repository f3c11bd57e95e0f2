// The Markdown renderer (marked and the sanitiser, most of the chat's code) is
// a chunk of its own: the first page needs it only once it shows a message.
// Whoever is about to show messages starts the load early; a text shown
// before it is there is rendered once it arrives.
type MarkdownModule = typeof import('./markdown');

let loaded: MarkdownModule | null = null;

/** How long a text waits for the renderer before it is shown plain until the renderer is there. */
export const RENDERER_WAIT_MS = 1500;
let loading: Promise<MarkdownModule> | null = null;

/** The renderer once it is loaded, else null. */
export function markdownModule(): MarkdownModule | null {
  return loaded;
}

/** Loads the renderer once for the page's life; a load that failed is tried again by the next call. */
export function loadMarkdown(): Promise<MarkdownModule> {
  // The sanitiser's chunk is asked for at the same time, not once the renderer's code names it.
  return (loading ??= Promise.all([import('./markdown'), import('dompurify')]).then(
    ([m]) => (loaded = m),
    (e) => {
      loading = null;
      throw e;
    }
  ));
}

/** `loadMarkdown()`, or null once `ms` have passed without it: what waits on it goes on without the renderer. */
export function markdownWithin(ms: number): Promise<MarkdownModule | null> {
  if (loaded) return Promise.resolve(loaded);
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), ms)));
  const load = loadMarkdown().catch(() => null);
  return Promise.race([load, late]).finally(() => clearTimeout(timer));
}
