import { defineConfig } from 'vitest/config'

// End-to-end tests: each test starts the real program (a test build, driven through
// WebKitWebDriver) and talks to it; the tests of one file run one after another, and
// scripts/e2e.sh runs several files at once, each worker on its own X server, bus and network
// namespace. With QUILLOMER_E2E_MEASURE set, the measurements run instead of the tests.
// No test is retried: a test that fails once has a cause to find.
const factor = Math.max(1, Number(process.env.QUILLOMER_E2E_TIME_FACTOR ?? '1') || 1)

export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: process.env.QUILLOMER_E2E_MEASURE ? ['**/*.measure.ts'] : ['**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 180_000 * factor,
    hookTimeout: 120_000 * factor,
  },
})
