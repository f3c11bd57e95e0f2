// The page runs only inside the program's web views: no server rendering,
// no prerendered routes; every route is served the entry document.
// The public environment (empty for now) is the build's, written into the
// code: the page is made once at build time, and a separate env module would
// cost the start a request of its own before anything else is fetched.
import * as env from '$env/static/public';
import { fontsLearned } from '$lib/fonts';

export const ssr = false;
export const prerender = false;

export async function load() {
  // The first page is laid out with the font lists shortened to what the machine has.
  await fontsLearned();
  return { publicEnv: { ...env } };
}
