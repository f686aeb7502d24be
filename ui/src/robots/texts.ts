// Texts the robot settings, the dialog and the robot-output node share.

export type RobotPlatform = 'wecom' | 'feishu' | 'dingtalk'

/** The platforms as the editor offers them, in this order. */
export const ROBOT_PLATFORMS: readonly { id: RobotPlatform; title: string; hint: string }[] = [
  { id: 'wecom', title: '企业微信', hint: '文字和图片都能直接发' },
  { id: 'feishu', title: '飞书', hint: '文字直接发；发图要填应用凭证' },
  { id: 'dingtalk', title: '钉钉', hint: '文字直接发；发图要填企业机器人' },
]

export const MAX_ROBOTS = 20

export function platformLabel(platform: string): string {
  if (platform === 'feishu') return '飞书'
  if (platform === 'dingtalk') return '钉钉'
  return '企微'
}

export function imageCapabilityHint(platform: string): string {
  if (platform === 'feishu') return '填应用凭证后可发图'
  if (platform === 'dingtalk') return '填企业机器人后可发图'
  return ''
}

export function imageMissingWarning(platform: string): string {
  if (platform === 'feishu') return '这个飞书机器人还没填应用凭证，图片不会发出。'
  if (platform === 'dingtalk') return '这个钉钉机器人还没填企业机器人，图片不会发出。'
  return ''
}

/** Local "MM-DD HH:mm". */
export function shortTimeLabel(ms: number = Date.now()): string {
  const d = new Date(ms)
  const two = (n: number) => String(n).padStart(2, '0')
  return `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}

export const WEBHOOK_GUIDES: Record<RobotPlatform, readonly string[]> = {
  wecom: ['打开企业微信群，点右上角「···」。', '选「群机器人」→「添加机器人」→「新创建一个机器人」。', '设好名称和头像，复制 Webhook。'],
  feishu: ['打开飞书群，点右上角「···」→「设置」。', '选「群机器人」→「添加机器人」→「自定义机器人」。', '填头像、名称，添加后复制 Webhook。'],
  dingtalk: ['打开钉钉群，进入「群设置」→「智能群助手」。', '「添加机器人」→「自定义机器人」。', '设好名字、头像和安全设置（至少一种），复制 Webhook。'],
}

export const FEISHU_APP_GUIDE: readonly string[] = [
  '飞书开放平台 → 创建企业自建应用。',
  '「添加应用能力」里开「机器人」。',
  '「权限管理」开通「获取与上传图片或文件资源」（im:resource）。',
  '创建版本并发布（企业里可能要管理员审核）。',
  '「凭证与基础信息」里复制 App ID 和 App Secret。',
]

export const DINGTALK_APP_GUIDE: readonly string[] = [
  '群会话 ID 怎么拿到，还要在真实群里核对，目前不要照网上步骤操作。',
  '先向群管理员或应用开发者要 openConversationId，一般以 cid 开头。',
]

export const ROBOTS_NOTE = '本机直连飞书 / 钉钉 / 企微官方地址，不经中转站。Webhook 和密钥只写进系统凭据库，界面只显示是否已保存。'
