// Workflows as chat calls. The run engine of the canvas plugs in here; until it does, no workflow
// is callable and the tool list holds rows only.

import type { ModelCatalog, PromptStyle } from '../catalog'
import type { GridRow } from '../grid'
import type { InvokeIssue, InvokeSource } from './tools'
import type { ChatImage, InvokeInput, InvokeResult, InvokeStep } from './types'

export interface WorkflowContext {
  catalog: ModelCatalog
  styles: PromptStyle[]
  rows: GridRow[]
  webhooks: unknown[]
}

export interface SavedChatImage {
  preview: string
  path: string
  mimeType: string
}

export interface WorkflowRunOptions {
  signal: AbortSignal
  saveImage: (image: { b64?: string; url?: string; mimeType?: string }) => Promise<SavedChatImage>
  /** Every change of the steps, with the progress line. */
  onSteps: (steps: InvokeStep[], progress: string) => void
  /** The approval resolver of the running graph: (step id, decision). */
  onPauseResolver: (resolve: ((stepId: string, decision: 'approve' | 'reject') => void) | null) => void
}

export interface WorkflowCalls {
  /** The callable workflows (fields, disabled reason and score set; required flags are added by the caller). */
  loadSources(ctx: WorkflowContext): Promise<InvokeSource[]>
  check(source: InvokeSource, inputs: InvokeInput[], ctx: WorkflowContext): InvokeIssue[]
  run(source: InvokeSource, inputs: InvokeInput[], ctx: WorkflowContext, options: WorkflowRunOptions): Promise<InvokeResult>
}

let calls: WorkflowCalls | null = null

export function setWorkflowCalls(value: WorkflowCalls | null): void {
  calls = value
}

export function workflowCalls(): WorkflowCalls | null {
  return calls
}

export type { ChatImage }
