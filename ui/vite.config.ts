import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// The first page in two chunks, each one request instead of a wave per
// import level: the frame with the client runtime that starts it (what the
// root layout needs; the entry imports it), and the main page with the session
// list and the chat panel (what the page's node needs beyond that). Each takes
// what its modules import; a module both need goes with the frame. The
// drawer's views, dialogs and the other windows' pages keep chunks of their
// own, fetched when first shown; their styles stay out of the page's head.
const FRAME = [
  /[\\/]src[\\/]routes[\\/]\+layout\.(svelte|ts)$/,
  /[\\/]src[\\/]lib[\\/]frame[\\/](AppShell|StatusBar)\.svelte$/,
  /[\\/]node_modules[\\/]@sveltejs[\\/]kit[\\/]src[\\/]runtime[\\/]client[\\/]/,
  /[\\/]node_modules[\\/]svelte[\\/]src[\\/]/
];
const MAIN_PAGE = [
  /[\\/]src[\\/]routes[\\/]\+page\.svelte$/,
  /[\\/]src[\\/]lib[\\/]frame[\\/](MainPage|Sidebar|Drawer)\.svelte$/,
  /[\\/]src[\\/]lib[\\/]views[\\/](ChatPanel|SessionList)\.svelte$/
];
const matches = (patterns: RegExp[]) => (id: string) => patterns.some((r) => r.test(id));

export default defineConfig({
  plugins: [sveltekit(), svelteTesting()],
  server: { port: 1420, strictPort: true },
  // No preloading of a lazy module's imports either: the web view would fetch each twice.
  build: {
    reportCompressedSize: false,
    modulePreload: false,
    rolldownOptions: {
      output: {
        codeSplitting: {
          groups: [
            { name: 'frame', test: matches(FRAME), priority: 2 },
            { name: 'main-page', test: matches(MAIN_PAGE), priority: 1 }
          ]
        }
      }
    }
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    setupFiles: ['test/setup.ts'],
    testTimeout: 20000
  }
});
