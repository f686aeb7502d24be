// The chat store's state: what the page shows, the values derived from it, what is kept outside
// reactivity, and the few functions by which a lower module makes the answer loop act. The store's
// modules take this state and depend one way, each only on those below it:
//   chatList.ts      the list and documents: live copies, saving, the index, the chat settings
//   chatCalls.ts     the calls of rows and workflows: sources, checks, queue tasks, decisions
//   answerStream.ts  the streamed answer: turns, answer cycles, the context a request sends
//   store.ts         the store: this state with every operation, and the answer loop's hooks

import { markRaw } from 'vue'
import type { Adapter } from '../adapters'
import { chatModels, modelAllowedOnChannel, type ModelCatalog, type ModelEntry, type PromptStyle } from '../catalog'
import type { InvokeSource } from './tools'
import type { ChatChannel, ChatDoc, ChatIndex, ChatToolsMode, LastBuild } from './types'
import type { WorkflowContext } from './workflows'
import { createRuntime, type Runtime } from './chatRuntime'

export interface InvokeSources {
  rows: InvokeSource[]
  graphs: InvokeSource[]
  ctx: WorkflowContext
}

export interface InvokePrompt {
  messageId: string
  partIndex: number
  reasons: string[]
}

export interface InvokePosition {
  messageId: string
  partIndex: number
}

/**
 * What the list and the calls need of the answer loop above them, given by the store: a removed
 * chat ends its turn, a call that ends lets its answer go on, a new open chat or setting changes
 * the context the next request sends.
 */
export interface AnswerHooks {
  /** Lets the chat's waiting answer cycles look again at their calls and their turn. */
  wake(state: ChatState, id: string): void
  /** Ends the chat's running turn: its answer cycles stop at their next step. Answers the new turn. */
  raiseTurn(state: ChatState, id: string): number
  /** The open chat's context as the next request would send it. */
  rebuildLastBuild(state: ChatState): void
}

export class ChatState {
  index: ChatIndex = { version: 1, currentId: null, items: [] }
  current: ChatDoc | null = null
  catalog: ModelCatalog | null = null
  styles: PromptStyle[] = []
  ready = false
  thinking = true
  chatTools: ChatToolsMode = 'confirm'
  chatChannel: ChatChannel = 'relay'
  lastBuild: LastBuild | null = null
  invokeSources: InvokeSources | null = null
  invokePrompt: InvokePrompt | null = null

  /** For the store's own modules only: the state outside reactivity. */
  readonly rt: Runtime
  /** For the store's own modules only. */
  readonly adapterFor: (kind: string) => Adapter
  /** For the store's own modules only. */
  readonly hooks: AnswerHooks

  constructor(adapterFor: (kind: string) => Adapter, hooks: AnswerHooks) {
    this.adapterFor = adapterFor
    this.hooks = markRaw(hooks)
    this.rt = createRuntime()
  }

  get models(): ModelEntry[] {
    return this.catalog ? chatModels(this.catalog) : []
  }

  get meta() {
    const id = this.current?.id
    return id ? this.index.items.find((i) => i.id === id) : undefined
  }

  get currentModel(): ModelEntry | undefined {
    const id = this.meta?.model
    return (id ? this.models.find((m) => m.id === id) : undefined) ?? this.models[0]
  }

  get streaming(): boolean {
    return this.current?.messages.some((m) => m.status === 'streaming') ?? false
  }

  get invoking(): boolean {
    return (
      this.current?.messages.some((m) => m.parts.some((p) => p.type === 'invoke' && p.invoke.status === 'running')) ?? false
    )
  }

  get canChat(): boolean {
    return this.models.some((m) => modelAllowedOnChannel(m, this.chatChannel))
  }

  /** The model that answers in a chat: its item's model, else the open chat's. */
  modelOfChat(id: string): ModelEntry | undefined {
    const modelId = this.index.items.find((i) => i.id === id)?.model
    return (modelId ? this.models.find((m) => m.id === modelId) : undefined) ?? this.currentModel
  }
}
