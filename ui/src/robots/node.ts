// The robot-output node "发送到群": its summary and run, plugged into the canvas's entry.
import type { NodeConfig, NodeContext, NodeDefinition, NodeRunArgs } from '../canvas/registry'
import { imagesOf, textItem, textOf } from '../canvas/values'
import { listWebhooks, sendWebhook, type SendImage } from './client'
import { deleteTempFiles, makeWebCanvas, prepareRobotImages, robotImageLimits, type RobotCanvas } from './images'
import { platformLabel } from './texts'

export interface WebhookNodeConfig {
  webhookId: string
  mentionAll: boolean
  attachOriginal: boolean
}

export function normalizeWebhookConfig(config: NodeConfig | null | undefined): WebhookNodeConfig {
  const c = config ?? {}
  return {
    webhookId: typeof c.webhookId === 'string' ? c.webhookId : '',
    mentionAll: c.mentionAll === true,
    attachOriginal: c.attachOriginal === true,
  }
}

export function webhookSummary(config: NodeConfig, ctx: NodeContext): string {
  const c = normalizeWebhookConfig(config)
  const robot = ctx.webhooks?.find((w) => w.id === c.webhookId)
  if (!robot) return '未选机器人'
  let text = `${robot.name} · ${platformLabel(robot.platform)}`
  if (robot.canSendImages === false) text += ' · 图片不会发出'
  if (robot.platform === 'wecom' && c.attachOriginal) text += ' · 附原图'
  return text
}

type RunArgs = Pick<NodeRunArgs, 'config' | 'inputs' | 'ctx'>

export async function runWebhookNode({ config, inputs, ctx }: RunArgs, canvas: RobotCanvas = makeWebCanvas()): Promise<{ receipt: ReturnType<typeof textItem> }> {
  const c = normalizeWebhookConfig(config)
  if (c.webhookId.trim() === '') throw new Error('请先在检查器选一个群机器人')
  const text = textOf(inputs.text)
  const images = imagesOf(inputs.images)
  if (text.trim() === '' && images.length === 0) throw new Error('正文或图片至少连一个')

  let robots: { id: string; platform: string; canSendImages?: boolean }[]
  try {
    robots = await listWebhooks()
  } catch {
    robots = ctx.webhooks ?? []
  }
  const robot = robots.find((r) => r.id === c.webhookId)

  let toSend: SendImage[] = images.map((i) => ({ path: i.path, mimeType: i.mimeType, compressed: false }))
  const temps: string[] = []
  const skips: { index: number; reason: string }[] = []
  try {
    if (robot && robot.canSendImages && images.length > 0) {
      const limits = robotImageLimits[robot.platform as keyof typeof robotImageLimits] ?? robotImageLimits.wecom
      const prepared = await prepareRobotImages(images, limits, canvas)
      toSend = []
      prepared.forEach((p, index) => {
        if (p.ok) {
          toSend.push({ path: p.path, mimeType: p.mimeType, compressed: p.compressed })
          if (p.temp) temps.push(p.path)
        } else {
          skips.push({ index, reason: p.reason })
        }
      })
    }
    const files = robot?.platform === 'wecom' && c.attachOriginal ? images.map((i) => ({ path: i.path, mimeType: i.mimeType })) : []
    const answer = await sendWebhook({ id: c.webhookId, text, mentionAll: c.mentionAll, images: toSend, files })
    let receipt = answer.receipt
    if (skips.length > 0) receipt += ` · 跳过 ${skips.length} 张（${skips.map((s) => s.reason).join('；')}）`
    return { receipt: textItem(receipt) }
  } finally {
    await deleteTempFiles(temps)
  }
}

/** The canvas's entry of the node with its summary and run. */
export function webhookNodeDefinition(entry: NodeDefinition): NodeDefinition {
  return { ...entry, summary: webhookSummary, run: (args) => runWebhookNode(args) }
}
