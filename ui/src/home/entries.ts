import type { Component } from 'vue'
import { ImagePlus, MessagesSquare, Table2, Workflow } from '@lucide/vue'

export type HomeEntryId = 'studio' | 'grid' | 'canvas' | 'chat'

export interface HomeEntry {
  id: HomeEntryId
  level: string
  title: string
  english: string
  description: string
  tags: string[]
  hint: string
  icon: Component
}

export const HOME_HEADING = '今天想做什么'
export const TYPE_START_MS = 280
export const TYPE_STEP_MS = 78
export const REVEAL_AFTER_MS = 120

export const HOME_ENTRIES: readonly HomeEntry[] = [
  {
    id: 'studio',
    level: '入门',
    title: '常规出图',
    english: 'Studio',
    description: '一张提示词，配上风格和参考图，点生成就上墙。先试手从这里进。',
    tags: ['文生图', '图像参考', '画面风格'],
    hint: '一张一张来',
    icon: ImagePlus,
  },
  {
    id: 'grid',
    level: '熟练',
    title: '多维表',
    english: 'Grid',
    description: '一行十二格，分组批量跑。把输入、风格、出图排成固定工序。',
    tags: ['十二格', '分组', '批量'],
    hint: '适合重复流程',
    icon: Table2,
  },
  {
    id: 'canvas',
    level: '进阶',
    title: '画布流',
    english: 'Canvas',
    description: '把文本、风格、生图和多维表任务连成一张图，按依赖批量跑。',
    tags: ['节点', '连线', '批量'],
    hint: '适合编排流程',
    icon: Workflow,
  },
  {
    id: 'chat',
    level: '日常',
    title: '对话',
    english: 'Chat',
    description: '流式聊天，能看思考、贴图，也能调用任务行和画布。',
    tags: ['流式', '思考', '调用'],
    hint: '独立页面',
    icon: MessagesSquare,
  },
]
