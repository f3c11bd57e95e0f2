// One load per module for the page's life: later showings reuse the first.
import type { ViewModule } from './sections';

const loads = new Map<() => Promise<ViewModule>, Promise<ViewModule>>();

export function loadOnce(loader: () => Promise<ViewModule>): Promise<ViewModule> {
  let p = loads.get(loader);
  if (!p) {
    p = loader();
    loads.set(loader, p);
  }
  return p;
}
