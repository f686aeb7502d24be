import { describe, expect, it } from 'vitest'
import { BUNDLED_AGREEMENT } from './bundled'
import { decideAgreement, formatAgreementDate, normalizeAgreementFile, toAgreementDoc, type AgreementFile } from './doc'

const doc = (version: number) => ({ version, title: `v${version}`, body: '<p>x</p>' })
const accepted = (version: number): AgreementFile => ({
  version: 1,
  accepted: { version, acceptedAt: 1, source: 'remote' },
})

describe('decideAgreement', () => {
  it.each([
    ['nothing accepted, no remote: built-in', { version: 1 } as AgreementFile, null, { kind: 'show', doc: BUNDLED_AGREEMENT, source: 'bundled', isUpdate: false }],
    ['nothing accepted, remote: remote', { version: 1 } as AgreementFile, doc(1), { kind: 'show', doc: doc(1), source: 'remote', isUpdate: false }],
    ['accepted 2, no remote: pass', accepted(2), null, { kind: 'pass' }],
    ['accepted 2, remote 2: pass', accepted(2), doc(2), { kind: 'pass' }],
    ['accepted 2, remote 1: pass', accepted(2), doc(1), { kind: 'pass' }],
    ['accepted 2, remote 3: update', accepted(2), doc(3), { kind: 'show', doc: doc(3), source: 'remote', isUpdate: true }],
  ])('%s', (_name, file, remote, expected) => {
    expect(decideAgreement(file, remote, BUNDLED_AGREEMENT)).toEqual(expected)
  })
})

describe('agreement documents', () => {
  it.each([
    ['valid', { version: 2, title: 'T', body: '<p>b</p>', publishedAt: 5 }, { version: 2, title: 'T', body: '<p>b</p>', publishedAt: 5 }],
    ['publishedAt of another type dropped', { version: 2, title: 'T', body: 'b', publishedAt: '5' }, { version: 2, title: 'T', body: 'b' }],
    ['publishedAt not finite dropped', { version: 2, title: 'T', body: 'b', publishedAt: Infinity }, { version: 2, title: 'T', body: 'b' }],
    ['version 0', { version: 0, title: 'T', body: 'b' }, null],
    ['version fractional', { version: 1.5, title: 'T', body: 'b' }, null],
    ['version as text', { version: '2', title: 'T', body: 'b' }, null],
    ['blank title', { version: 1, title: '  ', body: 'b' }, null],
    ['empty body', { version: 1, title: 'T', body: '' }, null],
    ['array', [1], null],
    ['null', null, null],
  ])('%s', (_name, value, expected) => {
    expect(toAgreementDoc(value)).toEqual(expected)
  })

  it.each([
    ['not an object', 'x', { version: 1 }],
    ['version 2', { version: 2, accepted: { version: 1, acceptedAt: 1, source: 'bundled' } }, { version: 1 }],
    ['invalid accepted and cache dropped', { version: 1, accepted: { version: 1, acceptedAt: 1, source: 'web' }, cache: { version: 1 } }, { version: 1 }],
    [
      'valid kept',
      { version: 1, accepted: { version: 3, acceptedAt: 9, source: 'remote' }, cache: doc(3), other: 1 },
      { version: 1, accepted: { version: 3, acceptedAt: 9, source: 'remote' }, cache: doc(3) },
    ],
  ])('agreement.json %s', (_name, value, expected) => {
    expect(normalizeAgreementFile(value)).toEqual(expected)
  })

  it('formats local dates and refuses invalid times', () => {
    expect(formatAgreementDate(new Date(2024, 0, 5, 23, 59).getTime())).toBe('2024-01-05')
    expect(formatAgreementDate(NaN)).toBe('')
    expect(formatAgreementDate(8.64e15 + 1)).toBe('')
  })
})
