import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

// The page is compiled into the program: a single-page app whose every route
// is answered with index.html. The build writes to TW_PAGE_OUT when set (the
// CMake build folder), else to ui/build.
const out = process.env.TW_PAGE_OUT || 'build';

/** @type {import('@sveltejs/kit').Config} */
const config = {
  preprocess: vitePreprocess(),
  kit: {
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true })
  }
};

export default config;
