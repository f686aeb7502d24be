// The market mode's loading: fresh loads and "更多", searches by text or by a
// market id; only the latest load may change what is shown.

import { reactive } from 'vue'
import { errorText } from '../../bridge'
import { isMarketId, type MarketItem, type MarketListAnswer } from './client'

export interface MarketLoaderClient {
  list: (cursor: string | null, q: string | null) => Promise<MarketListAnswer>
  item: (id: string) => Promise<MarketItem>
}

export interface MarketLoadState {
  applied: string
  items: MarketItem[]
  nextCursor: string | null
  loading: boolean
  error: string
  appear: number
}

export function createMarketLoader(client: MarketLoaderClient) {
  const state = reactive<MarketLoadState>({ applied: '', items: [], nextCursor: null, loading: false, error: '', appear: 0 })
  let counter = 0

  async function load(fresh: boolean): Promise<void> {
    const mine = ++counter
    if (fresh) {
      state.items = []
      state.nextCursor = null
    }
    state.loading = true
    state.error = ''
    const q = state.applied
    const byId = isMarketId(q)
    try {
      if (byId) {
        const item = await client.item(q.trim())
        if (mine !== counter) return
        state.items = [item]
        state.nextCursor = null
      } else {
        const answer = await client.list(fresh ? null : state.nextCursor, q === '' ? null : q)
        if (mine !== counter) return
        const items = Array.isArray(answer?.items) ? answer.items : []
        state.items = fresh ? items : [...state.items, ...items]
        state.nextCursor = typeof answer?.nextCursor === 'string' && answer.nextCursor ? answer.nextCursor : null
      }
    } catch (error) {
      if (mine !== counter) return
      const text = errorText(error)
      if (byId && text !== '先验证邮箱' && text !== '请重新验证邮箱') {
        state.items = []
        state.nextCursor = null
      } else {
        state.error = text
      }
    } finally {
      if (mine === counter) {
        state.loading = false
        if (fresh) state.appear++
      }
    }
  }

  function search(typed: string): Promise<void> {
    state.applied = typed.trim()
    return load(true)
  }

  return { state, load, search }
}
