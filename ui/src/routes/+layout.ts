// The page runs only inside the program's web views: no server rendering,
// no prerendered routes; every route is served the entry document.
// The public runtime environment (/_app/env.js, empty for now) is read here
// once so that every window shares the same values.
import { env } from '$env/dynamic/public';

export const ssr = false;
export const prerender = false;

export function load() {
  return { publicEnv: { ...env } };
}
