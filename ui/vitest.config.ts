import { defineConfig, mergeConfig } from 'vitest/config'
import viteConfig from './vite.config.ts'

export default mergeConfig(
  viteConfig,
  defineConfig({
    test: {
      environment: 'jsdom',
      include: ['src/**/*.test.ts'],
      restoreMocks: true,
      unstubGlobals: true,
      // Component tests mount whole workbenches; on a loaded 2-core CI machine some take longer than
      // Vitest's 5 s default without being stuck.
      testTimeout: 30_000,
    },
  }),
)
