import { defineConfig } from 'vitest/config'

// End-to-end tests: each test starts the real program (a test build, driven through
// WebKitWebDriver) and talks to it; they run one at a time. With QUILLOMER_E2E_MEASURE set, the
// measurements run instead of the tests.
export default defineConfig({
  test: {
    root: import.meta.dirname,
    include: process.env.QUILLOMER_E2E_MEASURE ? ['**/*.measure.ts'] : ['**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    // A test that fails twice fails; one retry absorbs a window manager or driver hiccup of a
    // loaded machine without hiding a real fault.
    retry: process.env.QUILLOMER_E2E_MEASURE ? 0 : 1,
    testTimeout: 120_000,
    hookTimeout: 90_000,
  },
})
