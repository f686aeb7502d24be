// Small packs for tests.

import type { TemplatePack } from './types'

export function testPack(patch: Partial<TemplatePack> = {}): TemplatePack {
  return {
    version: 1,
    id: 'tpk-test',
    name: '测试模板',
    summary: '说明',
    kind: 'studio',
    createdAt: 1,
    updatedAt: 1,
    origin: { kind: 'studio', sourceId: 'studio', sourceName: '常规' },
    inputs: [],
    workflow: {
      kind: 'studio',
      draft: {
        mode: 'text',
        prompt: '一只猫',
        styleId: '',
        vendor: 'v',
        model: 'm',
        aspectRatio: '1:1',
        imageResolution: '1K',
        imageQuality: 'auto',
        refs: [],
        count: 1,
      },
    },
    assets: [],
    embeddedRows: [],
    embeddedStyles: [],
    embeddedTemplates: [],
    engine: { nodeTypes: [], minApp: '0.1.3' },
    flags: { confirmAutoPass: false, maxDelaySec: 0, networkNodes: 1 },
    ...patch,
  }
}
