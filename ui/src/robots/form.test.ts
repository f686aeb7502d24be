import { describe, expect, it } from 'vitest'
import { formCanSendImages, formToDraft, newRobotForm, robotFormFromView, switchFormPlatform, type RobotForm } from './form'
import type { WebhookView } from './client'

const form = (patch: Partial<RobotForm>): RobotForm => ({ ...newRobotForm(), ...patch })

describe('formToDraft', () => {
  it.each<[string, Partial<RobotForm>, unknown]>([
    [
      'WeCom sends no secret and no app',
      { name: ' 群 ', platform: 'wecom', url: ' https://x ', secret: 's', imageOn: true, appId: 'a', keyword: ' kw ' },
      { name: '群', platform: 'wecom', url: 'https://x', keyword: ' kw ', app: null },
    ],
    [
      'image sending off gives app null; blanks are left out',
      { id: 'wh_1', name: 'f', platform: 'feishu', url: '  ', secret: ' ', imageOn: false, appId: 'cli' },
      { id: 'wh_1', name: 'f', platform: 'feishu', keyword: '', app: null },
    ],
    [
      'Feishu with images: app without DingTalk fields, blank secret left out',
      { name: 'f', platform: 'feishu', secret: ' SEC1 ', imageOn: true, appId: ' cli ', appSecret: ' ', robotCode: 'rc' },
      { name: 'f', platform: 'feishu', secret: 'SEC1', keyword: '', app: { appId: 'cli' } },
    ],
    [
      'DingTalk with images',
      { name: 'd', platform: 'dingtalk', imageOn: true, appId: 'ak', appSecret: ' as ', robotCode: ' rc ', conversationId: '' },
      { name: 'd', platform: 'dingtalk', keyword: '', app: { appId: 'ak', appSecret: 'as', robotCode: 'rc' } },
    ],
  ])('%s', (_name, patch, expected) => {
    expect(formToDraft(form(patch))).toEqual(expected)
  })
})

describe('form functions', () => {
  it('switchFormPlatform empties addresses, secrets and the app; the same platform is the same form', () => {
    const f = form({ id: 'wh_1', name: 'n', keyword: 'k', platform: 'feishu', url: 'u', secret: 's', imageOn: true, appId: 'a', appSecret: 'b', hasUrl: true, hasSecret: true, hasAppSecret: true, savedPlatform: 'feishu' })
    expect(switchFormPlatform(f, 'feishu')).toBe(f)
    expect(switchFormPlatform(f, 'wecom')).toEqual({
      ...newRobotForm('wecom'),
      id: 'wh_1',
      name: 'n',
      keyword: 'k',
      savedPlatform: 'feishu',
    })
  })

  it.each<[Partial<RobotForm>, boolean]>([
    [{ platform: 'wecom' }, true],
    [{ platform: 'feishu', imageOn: false, appId: 'a', appSecret: 's' }, false],
    [{ platform: 'feishu', imageOn: true, appId: 'a', appSecret: ' ' }, false],
    [{ platform: 'feishu', imageOn: true, appId: 'a', hasAppSecret: true }, true],
    [{ platform: 'feishu', imageOn: true, appId: ' ', appSecret: 's' }, false],
    [{ platform: 'dingtalk', imageOn: true, appId: 'a', appSecret: 's', robotCode: 'r', conversationId: ' ' }, false],
    [{ platform: 'dingtalk', imageOn: true, appId: 'a', appSecret: 's', robotCode: 'r', conversationId: 'c' }, true],
  ])('formCanSendImages(%j) = %s', (patch, expected) => {
    expect(formCanSendImages(form(patch))).toBe(expected)
  })

  it('robotFormFromView takes what the view knows, never a secret', () => {
    const view: WebhookView = {
      id: 'wh_1', name: 'd', platform: 'dingtalk', keyword: 'k', hasUrl: true, hasSecret: false, hasAppSecret: false,
      canSendImages: false, app: { appId: 'ak', robotCode: 'rc' },
    }
    expect(robotFormFromView(view)).toEqual({
      id: 'wh_1', name: 'd', platform: 'dingtalk', url: '', secret: '', keyword: 'k', imageOn: true, appId: 'ak',
      appSecret: '', robotCode: 'rc', conversationId: '', hasUrl: true, hasSecret: false, hasAppSecret: false, savedPlatform: 'dingtalk',
    })
    expect(robotFormFromView({ ...view, platform: 'wecom', app: undefined, hasAppSecret: true }).imageOn).toBe(false)
    expect(robotFormFromView({ ...view, platform: 'feishu', app: undefined, hasAppSecret: true }).imageOn).toBe(true)
    expect(robotFormFromView({ ...view, platform: 'feishu', app: undefined }).imageOn).toBe(false)
  })
})
