// Canvas workflows in the real program, through the in-page bundle, against the fake vendor.
import { existsSync, mkdirSync, readdirSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { afterEach, describe, expect, test } from 'vitest'
import { startAiProgram, type AiProgram } from './ai/program'

let run: AiProgram | null = null
afterEach(async () => {
  await run?.stop()
  run = null
})

// The catalog the page's nodes use: the fake vendor's image and text models.
const CATALOG = {
  version: 1,
  styles: [],
  models: [
    { id: 'gpt-image-2', vendor: 'gpt', mode: 'image', providerKind: 'openai-image', refs: 'optional', maxRefs: 16 },
    { id: 'gpt-5.5', vendor: 'gpt', mode: 'text', providerKind: 'openai-chat', chat: true },
  ],
}

describe('canvas node types', () => {
  test('ai.image and ai.text answer from the fake vendor; output.save writes only inside its folder', async () => {
    run = await startAiProgram()
    const p = run.program
    const folder = join(p.root, 'saves', 'inner')
    mkdirSync(folder, { recursive: true })
    const result = await p.inPage<{ image?: { path: string; mimeType: string }; text?: unknown; saved?: unknown[]; error?: string }>(
      `const [catalog, folder, done] = arguments;
       const c = __ai.canvas;
       const ctx = { catalog, styles: [], templates: [], rows: [] };
       const args = (type, config, inputs, extra = {}) => ({
         config: { ...c.getNodeType(type).defaultConfig(), ...config }, inputs, ctx,
         signal: new AbortController().signal, nodeTitle: c.getNodeType(type).label, batchIndex: 1, batchSize: 1,
         pause: async () => 'approve', saveImage: c.savePicture, report: () => {}, ...extra });
       (async () => {
         await __ai.ready;
         __ai.setWatermarkEnabled(false);
         const prompt = { kind: 'text', value: '一只猫' };
         const image = await c.getNodeType('ai.image').run(args('ai.image', { vendor: 'gpt', model: 'gpt-image-2' }, { prompt }));
         const text = await c.getNodeType('ai.text').run(args('ai.text', { vendor: 'gpt', model: 'gpt-5.5' }, { prompt }));
         const saved = [];
         for (const namePattern of ['../x', '../x', '{node}-{index}']) {
           const out = await c.getNodeType('output.save').run(args('output.save', { dir: folder, namePattern }, { value: [image.image, text.text] }, { nodeTitle: '../../逃/出' }));
           saved.push(out.path);
         }
         return { image: image.image, text: text.text, saved };
       })().then(done, (e) => done({ error: String(e && e.message || e) }))`,
      CATALOG,
      folder,
    )
    expect(result.error).toBeUndefined()
    expect(result.image!.mimeType).toBe('image/png')
    expect(result.image!.path.startsWith(join(p.dataDir, 'outputs'))).toBe(true)
    expect(statSync(result.image!.path).size).toBeGreaterThan(100)
    expect(result.text).toEqual({ kind: 'text', value: '你好！' })

    const paths = (result.saved as { value: string }[][]).flat().map((i) => i.value)
    expect(paths).toEqual([
      join(folder, '_x.png'),
      join(folder, '_x.txt'),
      join(folder, '_x (1).png'),
      join(folder, '_x (1).txt'),
      join(folder, '.._.._逃_出-01.png'.replace(/^\.+/, '')),
      join(folder, '.._.._逃_出-02.txt'.replace(/^\.+/, '')),
    ])
    for (const path of paths) expect(existsSync(path)).toBe(true)
    expect(statSync(join(folder, '_x.png')).size).toBe(statSync(result.image!.path).size)
    // Nothing landed next to the folder or above it.
    expect(readdirSync(join(p.root, 'saves'))).toEqual(['inner'])
    expect(existsSync(join(p.root, 'x.png')) || existsSync(join(p.root, 'saves', 'x.png'))).toBe(false)
  })
})
