import { availableParallelism } from 'node:os'
import { defineConfig, mergeConfig } from 'vitest/config'
import viteConfig from './vite.config.ts'

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.ts', 'scripts/**/*.test.ts'],
      restoreMocks: true,
      unstubGlobals: true,
      // Component tests mount whole workbenches; on a loaded 2-core CI machine some take longer than
      // Vitest's 5 s default without being stuck.
      testTimeout: 30_000,
      // One file per core: Vitest's default leaves one core to its own process, which waits; on
      // a 2-core machine that halved the run.
      maxWorkers: availableParallelism(),
    },
  }),
)
