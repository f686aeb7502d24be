// The user agreement at start: which document to show, the consent dialog's state, the gate that
// holds back the application's start-up work until consent, and the read-only view afterwards.

import { computed, reactive, ref, type ComputedRef, type Ref } from 'vue'
import { errorText, invokeCommand } from '../bridge'
import { BUNDLED_AGREEMENT } from './bundled'
import {
  decideAgreement,
  normalizeAgreementFile,
  toAgreementDoc,
  type AcceptanceRecord,
  type AgreementDoc,
  type AgreementFile,
  type AgreementSource,
} from './doc'

export const AGREEMENT_FILE = 'agreement.json'

export interface AgreementDialogState {
  open: boolean
  loading: boolean
  readonly: boolean
  doc: AgreementDoc | null
  source: AgreementSource
  isUpdate: boolean
  offlineFallback: boolean
  /** Why the last acceptance could not be saved; '' when it could. */
  error: string
  /** An acceptance is being written. */
  saving: boolean
}

export interface AgreementDeps {
  invoke: (name: string, args?: Record<string, unknown>) => Promise<unknown>
  now: () => number
  /** Closes the window when the program cannot be asked to quit. */
  closeWindow: () => unknown
}

export interface AgreementStore {
  dialog: AgreementDialogState
  acceptedAgreement: Ref<AcceptanceRecord | null>
  shownAgreementDoc: ComputedRef<AgreementDoc>
  /** The consent dialog (not the read-only view) is open: the frame makes everything else inert. */
  consentOpen: ComputedRef<boolean>
  startAgreement: () => Promise<void>
  waitForAgreement: () => Promise<void>
  isReleased: () => boolean
  acceptAgreement: () => Promise<void>
  declineAgreement: () => Promise<void>
  openAgreementView: () => void
  closeAgreementView: () => void
}

export function createAgreementStore(deps: AgreementDeps): AgreementStore {
  const dialog = reactive<AgreementDialogState>({
    open: false,
    loading: false,
    readonly: false,
    doc: null,
    source: 'bundled',
    isUpdate: false,
    offlineFallback: false,
    error: '',
    saving: false,
  })
  let file: AgreementFile = { version: 1 }
  const acceptedAgreement = ref<AcceptanceRecord | null>(null)
  const cached = ref<AgreementDoc | null>(null)

  // The gate: released once, then open until the page reloads.
  let released = false
  let waiters: (() => void)[] = []
  function release(): void {
    if (released) return
    released = true
    const pending = waiters
    waiters = []
    for (const resolve of pending) resolve()
  }
  function waitForAgreement(): Promise<void> {
    if (released) return Promise.resolve()
    return new Promise((resolve) => waiters.push(resolve))
  }

  function setFile(next: AgreementFile): void {
    file = next
    acceptedAgreement.value = next.accepted ?? null
    cached.value = next.cache ?? null
  }

  async function loadFile(): Promise<AgreementFile> {
    try {
      return normalizeAgreementFile(await deps.invoke('read_data_json', { fileName: AGREEMENT_FILE }))
    } catch {
      return { version: 1 }
    }
  }

  async function writeFile(next: AgreementFile): Promise<void> {
    await deps.invoke('write_data_json', { fileName: AGREEMENT_FILE, value: next })
  }

  async function hasRemoteService(): Promise<boolean> {
    try {
      return (await deps.invoke('catalog_has_remote')) === true
    } catch {
      return false
    }
  }

  async function fetchRemoteAgreement(): Promise<AgreementDoc | null> {
    try {
      return toAgreementDoc(await deps.invoke('fetch_agreement'))
    } catch {
      return null
    }
  }

  function show(doc: AgreementDoc, source: AgreementSource, isUpdate: boolean, offlineFallback: boolean): void {
    Object.assign(dialog, {
      doc,
      source,
      isUpdate,
      offlineFallback,
      readonly: false,
      loading: false,
      open: true,
      error: '',
      saving: false,
    })
  }

  async function decide(): Promise<void> {
    setFile(await loadFile())
    const hasRemote = await hasRemoteService()
    const accepted = file.accepted?.version
    if (accepted !== undefined) release()

    if (!hasRemote) {
      if (accepted === undefined) show(BUNDLED_AGREEMENT, 'bundled', false, false)
      return
    }
    if (accepted !== undefined) {
      const remote = await fetchRemoteAgreement()
      if (!remote) return
      const decision = decideAgreement(file, remote, BUNDLED_AGREEMENT)
      if (decision.kind === 'pass') {
        const next: AgreementFile = { ...file, cache: remote }
        try {
          await writeFile(next)
          setFile(next)
        } catch (error) {
          console.warn('[agreement] cache not saved:', errorText(error))
        }
        return
      }
      show(decision.doc, decision.source, true, false)
      return
    }

    Object.assign(dialog, { open: true, loading: true, readonly: false, doc: null, error: '' })
    const remote = await fetchRemoteAgreement()
    const decision = decideAgreement(file, remote, BUNDLED_AGREEMENT)
    if (decision.kind === 'show') show(decision.doc, decision.source, decision.isUpdate, remote === null)
  }

  let started: Promise<void> | null = null
  function startAgreement(): Promise<void> {
    started ??= decide()
    return started
  }

  async function acceptAgreement(): Promise<void> {
    const doc = dialog.doc
    if (!dialog.open || dialog.loading || dialog.readonly || !doc || dialog.saving) return
    const source = dialog.source
    const cache = source === 'remote' ? doc : file.cache
    const next: AgreementFile = {
      version: 1,
      accepted: { version: doc.version, acceptedAt: deps.now(), source },
      ...(cache ? { cache } : {}),
    }
    dialog.saving = true
    dialog.error = ''
    try {
      await writeFile(next)
    } catch (error) {
      // Consent that was not saved is not consent: the dialog stays, and says why.
      dialog.error = errorText(error)
      return
    } finally {
      dialog.saving = false
    }
    setFile(next)
    dialog.open = false
    release()
  }

  async function declineAgreement(): Promise<void> {
    try {
      await deps.invoke('quit_app')
    } catch {
      await deps.closeWindow()
    }
  }

  const shownAgreementDoc = computed<AgreementDoc>(() => {
    const accepted = acceptedAgreement.value
    const cache = cached.value
    return cache && accepted && cache.version === accepted.version ? cache : BUNDLED_AGREEMENT
  })

  function openAgreementView(): void {
    if (dialog.open && !dialog.readonly) return
    const accepted = acceptedAgreement.value
    const cache = cached.value
    const remote = !!(cache && accepted && cache.version === accepted.version)
    Object.assign(dialog, {
      doc: shownAgreementDoc.value,
      source: remote ? 'remote' : 'bundled',
      isUpdate: false,
      offlineFallback: false,
      readonly: true,
      loading: false,
      open: true,
      error: '',
    })
  }

  function closeAgreementView(): void {
    if (dialog.readonly) dialog.open = false
  }

  return {
    dialog,
    acceptedAgreement,
    shownAgreementDoc,
    consentOpen: computed(() => dialog.open && !dialog.readonly),
    startAgreement,
    waitForAgreement,
    isReleased: () => released,
    acceptAgreement,
    declineAgreement,
    openAgreementView,
    closeAgreementView,
  }
}
