// Builds the in-page AI bundle (entry.ts with the bridge stand-in) once per test run.
import { fileURLToPath } from 'node:url'
import { build, type Rollup } from 'vite'

const here = fileURLToPath(new URL('.', import.meta.url))
let cached: Promise<string> | null = null

export function aiBundle(): Promise<string> {
  cached ??= (async () => {
    const output = (await build({
      configFile: false,
      logLevel: 'silent',
      root: here,
      // Vue's library build reads the mode from process.env, which a page does not have.
      define: { 'process.env.NODE_ENV': JSON.stringify('production') },
      resolve: {
        alias: [
          // The modules' own bridge imports go to the stand-in, from any folder depth.
          { find: /^(\.\.\/)+bridge(\/files)?$/, replacement: `${here}bridgeShim.ts` },
          // The font only matters for the look; the page needs no second copy.
          { find: /^@fontsource-variable\/.*$/, replacement: `${here}empty.ts` },
        ],
      },
      build: {
        write: false,
        minify: false,
        lib: { entry: `${here}entry.ts`, formats: ['iife'], name: 'QuillomerAiE2E', fileName: 'ai' },
      },
    })) as Rollup.RollupOutput | Rollup.RollupOutput[]
    const outputs = Array.isArray(output) ? output : [output]
    for (const out of outputs) {
      for (const item of out.output) if (item.type === 'chunk') return item.code
    }
    throw new Error('the AI bundle has no code')
  })()
  return cached
}
