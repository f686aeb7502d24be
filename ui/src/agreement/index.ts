// The user agreement: the store bound to the real commands, its pieces and the gate dialog.

import { agreementStore } from './instance'

export { agreementStore }
export const {
  acceptedAgreement,
  shownAgreementDoc,
  startAgreement,
  waitForAgreement,
  acceptAgreement,
  declineAgreement,
  openAgreementView,
  closeAgreementView,
} = agreementStore
/** True while the consent dialog is open (the frame makes the rest of the window inert). */
export const agreementConsentOpen = agreementStore.consentOpen

export { formatAgreementDate, decideAgreement, normalizeAgreementFile, toAgreementDoc, toAcceptance } from './doc'
export type { AgreementDoc, AcceptanceRecord, AgreementFile, AgreementSource } from './doc'
export { sanitizeAgreementHtml } from './sanitize'
export { BUNDLED_AGREEMENT } from './bundled'
export { createAgreementStore } from './store'
export type { AgreementStore, AgreementDeps, AgreementDialogState } from './store'
export { default as AgreementGate } from './AgreementGate.vue'
