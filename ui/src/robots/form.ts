// The robot editor's form and the draft it saves.
import type { RobotPlatform } from './texts'
import type { WebhookDraft, WebhookView } from './client'

export interface RobotForm {
  id: string
  name: string
  platform: RobotPlatform
  url: string
  secret: string
  keyword: string
  imageOn: boolean
  appId: string
  appSecret: string
  robotCode: string
  conversationId: string
  hasUrl: boolean
  hasSecret: boolean
  hasAppSecret: boolean
  savedPlatform: string
}

function asPlatform(p: string): RobotPlatform {
  return p === 'feishu' || p === 'dingtalk' ? p : 'wecom'
}

export function newRobotForm(platform: RobotPlatform = 'wecom'): RobotForm {
  return {
    id: '',
    name: '',
    platform,
    url: '',
    secret: '',
    keyword: '',
    imageOn: false,
    appId: '',
    appSecret: '',
    robotCode: '',
    conversationId: '',
    hasUrl: false,
    hasSecret: false,
    hasAppSecret: false,
    savedPlatform: '',
  }
}

export function robotFormFromView(view: WebhookView): RobotForm {
  const platform = asPlatform(view.platform)
  return {
    id: view.id,
    name: view.name,
    platform,
    url: '',
    secret: '',
    keyword: view.keyword,
    imageOn: platform !== 'wecom' && (Boolean(view.app?.appId) || view.hasAppSecret),
    appId: view.app?.appId ?? '',
    appSecret: '',
    robotCode: view.app?.robotCode ?? '',
    conversationId: view.app?.conversationId ?? '',
    hasUrl: view.hasUrl,
    hasSecret: view.hasSecret,
    hasAppSecret: view.hasAppSecret,
    savedPlatform: view.platform,
  }
}

/** Another platform empties every address, secret and application field. */
export function switchFormPlatform(form: RobotForm, platform: RobotPlatform): RobotForm {
  if (form.platform === platform) return form
  return {
    ...form,
    platform,
    url: '',
    secret: '',
    appId: '',
    appSecret: '',
    robotCode: '',
    conversationId: '',
    imageOn: false,
    hasUrl: false,
    hasSecret: false,
    hasAppSecret: false,
  }
}

export function formCanSendImages(form: RobotForm): boolean {
  if (form.platform === 'wecom') return true
  if (!form.imageOn) return false
  const secret = form.appSecret.trim() !== '' || form.hasAppSecret
  if (form.appId.trim() === '' || !secret) return false
  if (form.platform === 'feishu') return true
  return form.robotCode.trim() !== '' && form.conversationId.trim() !== ''
}

/** What "保存" sends: blanks left out so that stored secrets stay, `app` null when images are off. */
export function formToDraft(form: RobotForm): WebhookDraft {
  const draft: WebhookDraft = { name: form.name.trim(), platform: form.platform, keyword: form.keyword, app: null }
  if (form.id) draft.id = form.id
  const url = form.url.trim()
  if (url) draft.url = url
  const secret = form.secret.trim()
  if (form.platform !== 'wecom' && secret) draft.secret = secret
  if (form.platform !== 'wecom' && form.imageOn) {
    const app: NonNullable<WebhookDraft['app']> = { appId: form.appId.trim() }
    const appSecret = form.appSecret.trim()
    if (appSecret) app.appSecret = appSecret
    if (form.platform === 'dingtalk') {
      const code = form.robotCode.trim()
      const conversation = form.conversationId.trim()
      if (code) app.robotCode = code
      if (conversation) app.conversationId = conversation
    }
    draft.app = app
  }
  return draft
}
