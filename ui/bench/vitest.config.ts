import { defineConfig } from 'vitest/config';
import base from '../vite.config';

// Page benchmarks: run by bench/page-stream.sh, never by the test suite.
export default defineConfig({ ...base, test: { ...base.test, include: ['bench/*.measure.ts'], testTimeout: 120000 } });
