// The diagram library is large: it is fetched as its own chunk when the first
// diagram is drawn, and set up once for the page's life.
import type { Mermaid } from 'mermaid';

let loading: Promise<Mermaid> | null = null;

export function loadMermaid(): Promise<Mermaid> {
  if (!loading) {
    loading = import('mermaid').then(({ default: mermaid }) => {
      // A source that fails to parse is thrown back (and shown by the slide)
      // instead of leaving the library's error picture behind in the page.
      mermaid.initialize({ startOnLoad: false, theme: 'dark', securityLevel: 'strict', suppressErrorRendering: true });
      return mermaid;
    });
    // A failed fetch may be tried again by the next diagram.
    loading.catch(() => (loading = null));
  }
  return loading;
}
