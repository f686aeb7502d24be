import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { setTransport } from './ipc'
import { deleteAppDataFile, downloadToLocal, readAppDataFile, saveLocalFile } from './files'
import { errorText } from './errors'

let calls: { name: string; body: string }[]
let answer: { status: number; body: string }

beforeEach(() => {
  calls = []
  answer = { status: 200, body: 'null' }
  setTransport(async (name, body) => {
    calls.push({ name, body })
    return { ...answer, seq: null }
  })
})

afterEach(() => setTransport(null))

describe('file functions call their commands', () => {
  it.each([
    [
      'downloadToLocal',
      () => downloadToLocal('https://example.com/a.png', 'a.png'),
      'download_to_local',
      '{"url":"https://example.com/a.png","suggestedName":"a.png"}',
    ],
    ['readAppDataFile', () => readAppDataFile('/d/outputs/a.png'), 'read_app_data_file', '{"path":"/d/outputs/a.png"}'],
    [
      'saveLocalFile without subdirectory',
      () => saveLocalFile({ suggestedName: 'a.png', contentsBase64: 'AAE=' }),
      'save_local_file',
      '{"suggestedName":"a.png","contentsBase64":"AAE=","subdirectory":null}',
    ],
    [
      'saveLocalFile with subdirectory',
      () => saveLocalFile({ suggestedName: 'a.png', contentsBase64: 'AAE=', subdirectory: 'refs' }),
      'save_local_file',
      '{"suggestedName":"a.png","contentsBase64":"AAE=","subdirectory":"refs"}',
    ],
    ['deleteAppDataFile (trimmed)', () => deleteAppDataFile('  /d/refs/a.png \n'), 'delete_app_data_file', '{"path":"/d/refs/a.png"}'],
  ])('%s', async (_label, run, name, body) => {
    answer = { status: 200, body: '"/d/outputs/a.png"' }
    await run()
    expect(calls).toEqual([{ name, body }])
  })

  it('path-answering functions resolve with the path', async () => {
    answer = { status: 200, body: '"/d/outputs/a (1).png"' }
    await expect(saveLocalFile({ suggestedName: 'a.png', contentsBase64: '' })).resolves.toBe('/d/outputs/a (1).png')
    await expect(downloadToLocal('https://x/a.png', 'a.png')).resolves.toBe('/d/outputs/a (1).png')
  })

  it.each(['', '   ', '\t\n'])('deleteAppDataFile with blank path %j makes no call', async (path) => {
    await deleteAppDataFile(path)
    expect(calls).toEqual([])
  })

  it('failures reach the caller as the command text, shown unchanged', async () => {
    answer = { status: 500, body: '"文件不存在"' }
    const error = await readAppDataFile('/d/missing.png').catch((e: unknown) => e)
    expect(errorText(error)).toBe('文件不存在')
    await expect(deleteAppDataFile('/d/missing.png')).rejects.toBe('文件不存在')
  })
})
