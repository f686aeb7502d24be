// The chat documents: "chats/index.json" lists the chats, "chats/{id}.json" holds one.

export type MessageStatus = 'streaming' | 'done' | 'error' | 'stopped'
export type InvokeKind = 'task-row' | 'graph'
export type InvokeStatus = 'pending' | 'running' | 'done' | 'error' | 'cancelled'
export type StepTone = 'waiting' | 'running' | 'paused' | 'done' | 'error' | 'idle'
export type ChatToolsMode = 'off' | 'confirm' | 'auto'
export type ChatChannel = 'relay' | 'deepseek'

export interface ChatIndexItem {
  id: string
  title: string
  model: string
  pinned: boolean
  createdAt: number
  updatedAt: number
  messageCount: number
}

export interface ChatIndex {
  version: 1
  currentId: string | null
  items: ChatIndexItem[]
}

export interface ChatImage {
  path: string
  name: string
  mimeType: string
}

export interface InvokeInput {
  key: string
  label: string
  text?: string
  images?: ChatImage[]
}

export interface InvokeStep {
  id: string
  label: string
  tone: StepTone
  detail?: string
}

export interface InvalidEntry {
  key: string
  reason: string
}

export interface InvokeResult {
  texts: string[]
  images: ChatImage[]
}

export interface InvokeRecord {
  kind: InvokeKind
  sourceId: string
  sourceName: string
  inputs: InvokeInput[]
  status: InvokeStatus
  origin: 'user' | 'model'
  toolCallId?: string
  invalid?: InvalidEntry[]
  error?: string
  progress?: string
  steps?: InvokeStep[]
  startedAt: number
  finishedAt?: number
  result?: InvokeResult
}

export type ChatPart =
  | { type: 'text'; text: string }
  | { type: 'reasoning'; text: string; durationMs?: number }
  | { type: 'image'; path: string; name: string; mimeType: string }
  | { type: 'file-text'; name: string; text: string }
  | { type: 'invoke'; invoke: InvokeRecord }

export interface ToolCallRecord {
  id: string
  name: string
  arguments: string
  thoughtSignature?: string
}

export interface ChatUsage {
  prompt?: number
  completion?: number
  reasoning?: number
}

export interface ChatMsg {
  id: string
  role: 'user' | 'assistant'
  model?: string
  createdAt: number
  finishedAt?: number
  status: MessageStatus
  error?: string
  parts: ChatPart[]
  toolCalls?: ToolCallRecord[]
  usage?: ChatUsage | null
  vendorMeta?: Record<string, unknown>
}

export interface ChatDoc {
  version: 1
  id: string
  messages: ChatMsg[]
  contextBreaks: string[]
}

export interface ImageRef {
  ref: string
  path: string
  name: string
  mimeType: string
}

export interface LastBuild {
  estimatedTokens: number
  droppedCount: number
  contextWindow: number
  imageRefs: ImageRef[]
}
