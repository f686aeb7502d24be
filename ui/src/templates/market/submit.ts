// What stands between a pack and its submission, and the labels of the
// submission states.

import type { TemplatePack } from '../types'
import { checkPackForMarket } from './exportPack'

export interface SubmitFacts {
  /** The account profile; null while unknown or when it could not be read. */
  profile: { mode?: string; email?: string } | null
  /** Whether a valid session exists; false while unknown. */
  session: boolean
  pending: boolean
}

/** The first reason the pack cannot be sent now, or "" when nothing blocks. */
export function submitBlock(pack: TemplatePack | null | undefined, facts: SubmitFacts): string {
  if (facts.profile?.mode === 'local') return '本地模式不能投稿'
  if (!facts.profile || !(facts.profile.email ?? '').trim()) return '先到账号页验证邮箱'
  if (!facts.session) return '请重新验证邮箱'
  if (facts.pending) return '已有一份在审'
  if (!pack) return '先选一个模板'
  return checkPackForMarket(pack)[0] ?? ''
}

const STATUS_LABELS: Record<string, string> = { pending: '审核中', approved: '已上架', rejected: '已退回', withdrawn: '已撤回' }

export function submissionStatusLabel(status: string): string {
  return STATUS_LABELS[status] ?? status
}
