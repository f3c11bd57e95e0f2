// The Markdown renderer (marked and the sanitiser, most of the chat's code) is
// a chunk of its own: the first page needs it only once it shows a message.
// Whoever is about to show messages starts the load early; a text shown
// before it is there is rendered once it arrives.
type MarkdownModule = typeof import('./markdown');

let loaded: MarkdownModule | null = null;
let loading: Promise<MarkdownModule> | null = null;

/** The renderer once it is loaded, else null. */
export function markdownModule(): MarkdownModule | null {
  return loaded;
}

/** Loads the renderer once for the page's life. */
export function loadMarkdown(): Promise<MarkdownModule> {
  // The sanitiser's chunk is asked for at the same time, not once the renderer's code names it.
  return (loading ??= Promise.all([import('./markdown'), import('dompurify')]).then(([m]) => (loaded = m)));
}
