// Records of template packs: the frozen work, its inputs, files and facts.

import type { Graph } from '../canvas/types'
import type { GridMediaFile, GridRow } from '../grid/types'
import type { StudioDraft } from '../studio/draft'
import type { PromptTemplate } from './promptTemplates'

export type TemplateKind = 'canvas' | 'grid' | 'studio'

export const MAX_TEMPLATE_PACKS = 50
export const MAX_PACK_NAME = 30
export const MAX_PACK_SUMMARY = 120
export const MAX_INPUT_LABEL = 20
export const MAX_INPUT_HINT = 60
export const MAX_OPTION_TEXT = 20
export const MIN_OPTIONS = 2
export const MAX_OPTIONS = 8
/** The version of this program, as packs record and check it. */
export const APP_VERSION = '0.1.3'
export const TEMPLATE_FILES_DIR = 'template-files'
export const TEMPLATE_INPUTS_DIR = 'template-inputs'

export interface TemplateOrigin {
  kind: TemplateKind
  sourceId: string
  sourceName: string
  source?: 'market'
}

export type TemplateWorkflow =
  | { kind: 'canvas'; doc: Graph }
  | { kind: 'grid'; row: GridRow }
  | { kind: 'studio'; draft: StudioDraft }

export type InputBind =
  | { target: 'node'; nodeId: string }
  | { target: 'row-cell'; rowId: string; cellIndex: number }
  | { target: 'studio'; field: 'prompt' | 'refs' }

export interface TemplateInput {
  id: string
  label: string
  type: 'text' | 'image'
  list: boolean
  required: boolean
  bind: InputBind
  hint?: string
  options?: string[]
  example?: string
}

export interface TemplateAsset {
  id: string
  name: string
  mimeType: string
  path: string
}

export interface TemplateEngine {
  nodeTypes: string[]
  minApp: string
}

export interface TemplateFlags {
  confirmAutoPass: boolean
  maxDelaySec: number
  networkNodes: number
}

export interface TemplateSubmission {
  id: string
  status: string
  updatedAt: number
}

export interface EmbeddedStyle {
  id: string
  name: string
  suffix: string
  prefix?: string
  hint?: string
}

export interface ModelPick {
  vendor: string
  model: string
}

export interface TemplatePack {
  version: 1
  id: string
  name: string
  summary: string
  kind: TemplateKind
  createdAt: number
  updatedAt: number
  origin: TemplateOrigin
  inputs: TemplateInput[]
  workflow: TemplateWorkflow
  assets: TemplateAsset[]
  cover?: string
  embeddedRows: GridRow[]
  embeddedStyles: EmbeddedStyle[]
  embeddedTemplates: PromptTemplate[]
  engine: TemplateEngine
  flags: TemplateFlags
  favorite?: true
  tags?: string[]
  modelOverrides?: Record<string, ModelPick>
  submission?: TemplateSubmission
}

export interface TemplatesFile {
  version: 1
  items: TemplatePack[]
}

/** A picture given as an answer: a file of template-inputs. */
export interface AnswerPicture {
  path: string
  name: string
  mimeType: string
}

/** Input id → a text (text inputs) or pictures (image inputs). */
export type TemplateAnswers = Record<string, string | string[] | AnswerPicture[]>

export type { GridMediaFile }

/** The key that matches a bind with candidates, choices and answers. */
export function bindKey(bind: InputBind): string {
  if (bind.target === 'node') return `node:${bind.nodeId}`
  if (bind.target === 'row-cell') return `row:${bind.rowId}:${bind.cellIndex}`
  return `studio:${bind.field}`
}

export function cutText(text: string, max: number): string {
  return Array.from(text).slice(0, max).join('')
}
