// A shot back into the draft: "复用" (its prompt, style, settings and references), "精修" (its
// picture as the only reference) and "作为参考图" (its picture added to the references).

import { errorText } from '../bridge'
import type { GridMediaFile } from '../grid'
import type { StudioDraft, StudioShot } from './draft'
import type { DraftEditing } from './draftEditing'
import { copyReferenceFile } from './refs'
import { readBackRefs } from './shotRuns'
import { referenceOfPath, type StudioCore } from './storeCore'

export function useShotReuse(core: StudioCore, draft: DraftEditing) {
  const { state, deps } = core

  function styleOf(shot: StudioShot): string {
    if (!shot.styleId) return ''
    if (core.styles.value.some((s) => s.id === shot.styleId)) return shot.styleId
    deps.notifyError('该风格已删除，只回填了提示词')
    return ''
  }

  function draftFromShot(shot: StudioShot, styleId: string, refs: GridMediaFile[]): Partial<StudioDraft> {
    const d = state.draft
    return {
      prompt: shot.rawPrompt,
      styleId,
      vendor: shot.vendor || d.vendor,
      model: shot.model || d.model,
      aspectRatio: shot.aspectRatio || d.aspectRatio,
      imageResolution: shot.imageResolution || d.imageResolution,
      imageQuality: shot.imageQuality || d.imageQuality,
      refs,
      count: d.count,
    }
  }

  /** "复用": the shot's prompt, style, settings and (reference mode) references go into the draft. */
  async function reuse(shot: StudioShot): Promise<void> {
    const styleId = styleOf(shot)
    let refs: GridMediaFile[] = []
    if (shot.mode === 'reference') {
      const back = await readBackRefs(core, shot.refPaths)
      // The files are referred to by path; the data read was only the check.
      refs = back.refs.map((r) => ({ ...r, dataUrl: '' }))
    }
    const replaced = draft.replaceDraft(draftFromShot(shot, styleId, refs))
    if (shot.model && replaced) deps.notifyError('该模型已不在清单，已换成默认')
  }

  /** "精修": the shot's picture, copied into refs, becomes the draft's only reference. */
  async function refine(shot: StudioShot): Promise<boolean> {
    if (!shot.path) {
      deps.notifyError('没有可精修的图')
      return false
    }
    let ref: GridMediaFile
    try {
      ref = await copyReferenceFile(shot.path)
    } catch (error) {
      deps.notifyError(errorText(error) || '精修失败')
      return false
    }
    const styleId = styleOf(shot)
    const replaced = draft.replaceDraft(draftFromShot(shot, styleId, [ref]))
    if (shot.model && replaced) deps.notifyError('该模型已不在清单或不支持参考图，已换成默认')
    return true
  }

  /** "作为参考图": the shot's picture file itself is appended to the references. */
  function useAsReference(shot: StudioShot): boolean {
    if (!shot.path) return false
    if (!draft.roomForRef()) return false
    draft.changeRefs([...state.draft.refs, referenceOfPath(shot.path)])
    return true
  }

  return { reuse, refine, useAsReference }
}
