// Recognising a model's vendor and kind from its name alone, for models the
// reference catalog does not know.

export interface VendorRule {
  vendor: string
  label: string
  pattern: RegExp
}

/** Tried in order; the first whose pattern matches the beginning of the name wins. */
export const vendorRules: readonly VendorRule[] = [
  { vendor: 'gpt', label: 'GPT', pattern: /^(?:gpt|chatgpt|o\d|dall-e|codex)/i },
  { vendor: 'google', label: '谷歌', pattern: /^(?:gemini|gemma|imagen)/i },
  { vendor: 'deepseek', label: 'DeepSeek', pattern: /^deepseek/i },
  { vendor: 'claude', label: 'Claude', pattern: /^claude/i },
  { vendor: 'wan', label: '万相', pattern: /^wan/i },
  { vendor: 'qwen', label: '通义', pattern: /^(?:qwen|qwq|qvq)/i },
  { vendor: 'doubao', label: '豆包', pattern: /^(?:doubao|seedream|seed-)/i },
  { vendor: 'kling', label: '可灵', pattern: /^kling/i },
  { vendor: 'zhipu', label: '智谱', pattern: /^(?:glm|cogview|chatglm)/i },
  { vendor: 'moonshot', label: 'Kimi', pattern: /^(?:kimi|moonshot)/i },
  { vendor: 'grok', label: 'Grok', pattern: /^grok/i },
  { vendor: 'meta', label: 'Llama', pattern: /^(?:llama|meta-llama)/i },
  { vendor: 'mistral', label: 'Mistral', pattern: /^(?:mistral|mixtral|codestral)/i },
  { vendor: 'minimax', label: 'MiniMax', pattern: /^(?:minimax|abab)/i },
]

export const OTHER_VENDOR = { vendor: 'relay', label: '其他' } as const

/** The vendor of a model name: by its last path segment or by the whole name. */
export function vendorOf(id: string): { vendor: string; label: string } {
  const segment = id.slice(id.lastIndexOf('/') + 1)
  for (const rule of vendorRules) {
    if (rule.pattern.test(segment) || rule.pattern.test(id)) return { vendor: rule.vendor, label: rule.label }
  }
  return { ...OTHER_VENDOR }
}

const NON_GENERATION = [
  'embed',
  'whisper',
  'tts',
  'audio',
  'speech',
  'transcri',
  'moderation',
  'rerank',
  'realtime',
  'search-preview',
  'recognize',
  'video',
  'vidu',
  'sora',
  'veo',
  'hailuo',
  'seedance',
  't2v',
  'i2v',
  'r2v',
  'runway',
  'pika',
  'pixverse',
  'luma',
  'suno',
  'music',
]

/** Models that make neither chat text nor images (embeddings, speech, video ...): never offered. */
export function isNonGenerationModel(id: string): boolean {
  const lower = id.toLowerCase()
  return lower.startsWith('mj_') || NON_GENERATION.some((word) => lower.includes(word))
}

const IMAGE_WORDS = [
  'image',
  'dall-e',
  'dalle',
  'seedream',
  'flux',
  'midjourney',
  'imagen',
  'stable-diffusion',
  'sdxl',
  'sd3',
  'kolors',
  'cogview',
  'recraft',
  'ideogram',
]

export function isImageModelName(id: string): boolean {
  const lower = id.toLowerCase()
  return IMAGE_WORDS.some((word) => lower.includes(word))
}
