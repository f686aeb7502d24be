export * from './types'
export * from './shared'
export { getAdapter, ASYNC_JOB_PENDING_TEXT } from './registry'
export { buildChatBody, buildTextBody, parseChatChunk, toChatMessages, openaiChatAdapter } from './openaiChat'
export {
  buildGeminiBody,
  buildGeminiImageBody,
  buildGeminiTextBody,
  geminiAdapter,
  parseGeminiChunk,
  signatureOf,
  toGeminiContents,
} from './gemini'
export {
  buildDoubaoImageBody,
  buildOpenAIImageBody,
  buildQwenImageBody,
  buildWanImageBody,
  doubaoImageAdapter,
  openAIImageAdapter,
  qwenImageAdapter,
  wanImageAdapter,
} from './imagesApi'
export { buildKlingBody, klingAdapter } from './kling'
