// The page runs only inside the program's web views: no server rendering,
// no prerendered routes; every route is served the entry document.
// The public runtime environment (/_app/env.js, empty for now) is read here
// once so that every window shares the same values.
import { env } from '$env/dynamic/public';
import { fontsLearned } from '$lib/fonts';

export const ssr = false;
export const prerender = false;

export async function load() {
  // The first page is laid out with the font lists shortened to what the machine has.
  await fontsLearned();
  return { publicEnv: { ...env } };
}
