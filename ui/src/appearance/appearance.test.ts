import { afterEach, describe, expect, it } from 'vitest'
import { normalizeAppearance, loadAppearance, saveAppearance, updateAppearance, type Appearance } from './appearance'
import { fakeCommands, type FakeCommands } from '../frame/testing'

const DEFAULTS_LIGHT: Appearance = {
  theme: 'light',
  sidebar: 'expanded',
  generateMode: 'studio',
  canvasPanels: { library: true, inspector: true, minimap: true, sideTab: 'nodes', inspectorMode: 'float' },
  chatPanels: { list: true },
  chatTools: 'confirm',
  chatChannel: 'relay',
  textAssist: { modelId: '', channel: 'relay' },
  aiWatermark: true,
  libraryView: 'list',
  libraryTile: 'm',
  librarySearchElsewhere: true,
  gridImageCompare: false,
  downloadMode: 'ask',
  downloadFolder: '',
  shelfEnabled: true,
}

describe('normalizeAppearance', () => {
  it.each([
    ['null', null],
    ['an array', [{ theme: 'dark' }]],
    ['a number', 3],
    ['a string', 'dark'],
    ['an empty object', {}],
  ])('reads %s as all defaults', (_label, raw) => {
    expect(normalizeAppearance(raw, false)).toEqual(DEFAULTS_LIGHT)
  })

  it('takes the default theme from the system preference', () => {
    expect(normalizeAppearance({}, true).theme).toBe('dark')
    expect(normalizeAppearance({ theme: 'blue' }, true).theme).toBe('dark')
    expect(normalizeAppearance({ theme: 'light' }, true).theme).toBe('light')
  })

  // key, stored value, expected reading
  it.each<[keyof Appearance, unknown, unknown]>([
    ['theme', 'dark', 'dark'],
    ['theme', 'DARK', 'light'],
    ['sidebar', 'icons', 'icons'],
    ['sidebar', 'hidden', 'hidden'],
    ['sidebar', 'collapsed', 'expanded'],
    ['generateMode', 'matrix', 'grid'],
    ['generateMode', 'canvas', 'canvas'],
    ['generateMode', 'grid', 'grid'],
    ['generateMode', 'other', 'studio'],
    ['chatTools', 'off', 'off'],
    ['chatTools', 'auto', 'auto'],
    ['chatTools', true, 'confirm'],
    ['chatChannel', 'deepseek', 'deepseek'],
    ['chatChannel', 'DeepSeek', 'relay'],
    ['aiWatermark', 0, true],
    ['aiWatermark', null, true],
    ['aiWatermark', 'false', true],
    ['aiWatermark', false, false],
    ['libraryView', 'grid', 'grid'],
    ['libraryView', 'tiles', 'list'],
    ['libraryTile', 'xl', 'xl'],
    ['libraryTile', 'xxl', 'm'],
    ['librarySearchElsewhere', false, false],
    ['librarySearchElsewhere', 0, true],
    ['gridImageCompare', true, true],
    ['gridImageCompare', 1, false],
    ['gridImageCompare', 'true', false],
    ['downloadMode', 'folder', 'folder'],
    ['downloadMode', 'Folder', 'ask'],
    ['downloadFolder', '  /home/me/图片  ', '/home/me/图片'],
    ['downloadFolder', 42, ''],
    ['shelfEnabled', false, false],
    ['shelfEnabled', 'no', true],
  ])('reads %s = %j as %j', (key, stored, expected) => {
    expect(normalizeAppearance({ [key]: stored }, false)[key]).toEqual(expected)
  })

  it('reads the nested objects key by key', () => {
    expect(
      normalizeAppearance(
        {
          canvasPanels: { library: false, inspector: 0, minimap: null, sideTab: 'graphs', inspectorMode: 'dock' },
          chatPanels: { list: false },
          textAssist: { modelId: '  gpt-x  ', channel: 'deepseek' },
        },
        false,
      ),
    ).toMatchObject({
      canvasPanels: { library: false, inspector: true, minimap: true, sideTab: 'graphs', inspectorMode: 'dock' },
      chatPanels: { list: false },
      textAssist: { modelId: 'gpt-x', channel: 'deepseek' },
    })
    expect(
      normalizeAppearance({ canvasPanels: [], chatPanels: 'x', textAssist: { modelId: 7, channel: 'x' } }, false),
    ).toMatchObject({
      canvasPanels: DEFAULTS_LIGHT.canvasPanels,
      chatPanels: { list: true },
      textAssist: { modelId: '', channel: 'relay' },
    })
  })
})

describe('loadAppearance and saveAppearance', () => {
  let fake: FakeCommands
  afterEach(() => fake.restore())

  it('reads the document and falls back to defaults when the read fails', async () => {
    fake = fakeCommands()
    fake.docs.set('appearance.json', { generateMode: 'matrix', aiWatermark: 0, sidebar: 'icons' })
    const a = await loadAppearance()
    expect(a).toMatchObject({ generateMode: 'grid', aiWatermark: true, sidebar: 'icons' })

    fake.handlers.read_data_json = () => {
      throw '非法的数据文件名'
    }
    expect((await loadAppearance()).sidebar).toBe('expanded')
  })

  it('writes a full object even over a document that was an array', async () => {
    fake = fakeCommands()
    fake.docs.set('appearance.json', ['junk'])
    await updateAppearance(() => ({ theme: 'dark' }))
    const stored = fake.docs.get('appearance.json') as Record<string, unknown>
    expect(stored.theme).toBe('dark')
    expect(Object.keys(stored).sort()).toEqual(Object.keys(DEFAULTS_LIGHT).sort())
  })

  it('keeps the keys of other areas when one area writes its own', async () => {
    fake = fakeCommands()
    fake.docs.set('appearance.json', { chatTools: 'off', libraryTile: 'xl', theme: 'light' })
    await updateAppearance(() => ({ sidebar: 'hidden' }))
    expect(fake.docs.get('appearance.json')).toMatchObject({ chatTools: 'off', libraryTile: 'xl', sidebar: 'hidden' })
  })

  it('passes a failed write to the caller', async () => {
    fake = fakeCommands({
      write_data_json: () => {
        throw '写入失败: 磁盘已满'
      },
    })
    await expect(saveAppearance(normalizeAppearance({}, false))).rejects.toBe('写入失败: 磁盘已满')
  })
})
