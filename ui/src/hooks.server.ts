import type { Handle } from '@sveltejs/kit';

// The entry document is made once at build time. The web view keeps no cache
// (the window's cache model), so a module it was told to preload is fetched
// again when it is imported: the document names no preloads, and each module
// is fetched once, when it is imported.
export const handle: Handle = ({ event, resolve }) => resolve(event, { preload: () => false });
