// The agreement document, the acceptance record and agreement.json: their validation and the
// start-up decision. Everything here is pure; the store does the calls.

export type AgreementSource = 'remote' | 'bundled'

export interface AgreementDoc {
  version: number
  title: string
  body: string
  publishedAt?: number
}

export interface AcceptanceRecord {
  version: number
  acceptedAt: number
  source: AgreementSource
}

export interface AgreementFile {
  version: 1
  accepted?: AcceptanceRecord
  /** The last remote document seen. */
  cache?: AgreementDoc
}

export type AgreementDecision =
  | { kind: 'pass' }
  | { kind: 'show'; doc: AgreementDoc; source: AgreementSource; isUpdate: boolean }

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

function isVersion(value: unknown): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= 1
}

/** The value as an agreement document, or null when it breaks any rule. */
export function toAgreementDoc(value: unknown): AgreementDoc | null {
  if (!isRecord(value)) return null
  const { version, title, body, publishedAt } = value
  if (!isVersion(version)) return null
  if (typeof title !== 'string' || title.trim() === '') return null
  if (typeof body !== 'string' || body.trim() === '') return null
  const doc: AgreementDoc = { version, title, body }
  if (typeof publishedAt === 'number' && Number.isFinite(publishedAt)) doc.publishedAt = publishedAt
  return doc
}

/** The value as an acceptance record, or null. */
export function toAcceptance(value: unknown): AcceptanceRecord | null {
  if (!isRecord(value)) return null
  const { version, acceptedAt, source } = value
  if (!isVersion(version)) return null
  if (typeof acceptedAt !== 'number' || !Number.isFinite(acceptedAt)) return null
  if (source !== 'remote' && source !== 'bundled') return null
  return { version, acceptedAt, source }
}

/** agreement.json as read: anything unexpected reads as nothing accepted and nothing cached. */
export function normalizeAgreementFile(value: unknown): AgreementFile {
  const file: AgreementFile = { version: 1 }
  if (!isRecord(value) || value.version !== 1) return file
  const accepted = toAcceptance(value.accepted)
  if (accepted) file.accepted = accepted
  const cache = toAgreementDoc(value.cache)
  if (cache) file.cache = cache
  return file
}

/**
 * What to show at start: with nothing accepted, the remote document when there is one, else the
 * built-in one; with a version accepted, only a newer remote document (as an update).
 */
export function decideAgreement(
  file: AgreementFile,
  remote: AgreementDoc | null,
  bundled: AgreementDoc,
): AgreementDecision {
  const accepted = file.accepted?.version
  if (accepted === undefined) {
    return remote
      ? { kind: 'show', doc: remote, source: 'remote', isUpdate: false }
      : { kind: 'show', doc: bundled, source: 'bundled', isUpdate: false }
  }
  if (remote && remote.version > accepted) return { kind: 'show', doc: remote, source: 'remote', isUpdate: true }
  return { kind: 'pass' }
}

/** The local date as YYYY-MM-DD, or '' for a time that is not one. */
export function formatAgreementDate(ms: number): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return ''
  const d = new Date(ms)
  if (Number.isNaN(d.getTime())) return ''
  const y = String(d.getFullYear()).padStart(4, '0')
  const m = String(d.getMonth() + 1).padStart(2, '0')
  const day = String(d.getDate()).padStart(2, '0')
  return `${y}-${m}-${day}`
}
