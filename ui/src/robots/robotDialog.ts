// The robot dialog's state and what the user does in it: the list of saved robots and their tests,
// the editor of one robot (platform, image switch, test, save) and deleting a robot. Secrets never
// come back from the program: the editor only knows whether each is saved.

import { computed, ref, watch, type UnwrapNestedRefs } from 'vue'
import { errorText } from '../bridge'
import { showError } from '../widgets'
import {
  closeRobotDialog,
  deleteWebhook,
  emitWebhooksChanged,
  listWebhooks,
  robotDialogRequest,
  saveWebhook,
  testWebhook,
  type LastTest,
  type TestWebhookInput,
  type WebhookTestResult,
  type WebhookView,
} from './client'
import { formCanSendImages, formToDraft, newRobotForm, robotFormFromView, switchFormPlatform, type RobotForm } from './form'
import { deleteTempFiles, makeTestPicture } from './images'
import { imageCapabilityHint, MAX_ROBOTS, platformLabel, shortTimeLabel, type RobotPlatform } from './texts'

export type RobotDialog = ReturnType<typeof useRobotDialog>
/** The dialog's state as one reactive object, as the editor receives it. */
export type RobotDialogState = UnwrapNestedRefs<RobotDialog>

/** `isOpen` is the dialog's `open` prop: opening loads the list and shows the view asked for. */
export function useRobotDialog(isOpen: () => boolean) {
  const robots = ref<WebhookView[]>([])
  const view = ref<'list' | 'edit'>('list')
  const form = ref<RobotForm>(newRobotForm())
  const running = ref<'text' | 'image' | null>(null)
  const runningRobot = ref<string | null>(null)
  const saving = ref(false)
  const testResult = ref<WebhookTestResult | null>(null)
  const pendingLastTest = ref<LastTest | null>(null)
  const platformChanged = ref(false)
  const deleting = ref<WebhookView | null>(null)
  const imageOffConfirm = ref(false)

  const busy = computed(() => running.value !== null || saving.value)
  const atLimit = computed(() => robots.value.length >= MAX_ROBOTS)
  const title = computed(() => {
    if (view.value === 'list') return '群机器人'
    if (!form.value.id) return '添加机器人'
    return `编辑：${form.value.name || '未命名'}`
  })
  const canTestImages = computed(() => formCanSendImages(form.value))
  const imageTestTip = computed(() => (canTestImages.value ? '' : imageCapabilityHint(form.value.platform) || '这个机器人还不能发图'))
  const webhookLabel = computed(() => (form.value.platform === 'dingtalk' && form.value.imageOn ? 'Webhook（选填）' : 'Webhook'))

  async function loadList(): Promise<void> {
    try {
      robots.value = await listWebhooks()
    } catch (error) {
      showError(errorText(error))
    }
  }

  /** The list again, and the other places that show robots told. */
  async function listChanged(): Promise<void> {
    await loadList()
    emitWebhooksChanged()
  }

  watch(
    isOpen,
    async (open) => {
      if (!open) {
        view.value = 'list'
        return
      }
      await loadList()
      const request = robotDialogRequest.value
      if (request.view === 'create') {
        startNew()
      } else if (request.view === 'edit') {
        const robot = robots.value.find((r) => r.id === request.id)
        if (robot) startEdit(robot)
        else view.value = 'list'
      } else {
        view.value = 'list'
      }
    },
    { immediate: true },
  )

  function onClose(): void {
    if (view.value === 'edit') view.value = 'list'
    else closeRobotDialog()
  }

  function backToList(): void {
    view.value = 'list'
  }

  function openEditor(next: RobotForm, lastTest: LastTest | null): void {
    form.value = next
    platformChanged.value = false
    testResult.value = null
    pendingLastTest.value = lastTest
    view.value = 'edit'
  }

  function startNew(platform: RobotPlatform = 'wecom'): void {
    if (atLimit.value) {
      showError('群机器人最多 20 个')
      return
    }
    openEditor(newRobotForm(platform), null)
  }

  function startEdit(robot: WebhookView): void {
    openEditor(robotFormFromView(robot), robot.lastTest ?? null)
  }

  function choosePlatform(platform: RobotPlatform): void {
    const next = switchFormPlatform(form.value, platform)
    if (next !== form.value) {
      form.value = next
      platformChanged.value = true
    }
  }

  function statusLine(robot: WebhookView): string {
    const t = robot.lastTest
    if (!t) return '还没测试过'
    if (t.ok) return `测试成功 · ${shortTimeLabel(t.at)}`
    return `测试失败 · ${t.message || '未成功'}`
  }

  /** A test of a saved robot (recorded on it) or, without one, of the robot being edited. */
  async function runTest(kind: 'text' | 'image', robot?: WebhookView): Promise<void> {
    if (busy.value) return
    running.value = kind
    runningRobot.value = robot?.id ?? null
    const keys = robot ? { id: robot.id, name: robot.name, platform: robot.platform, keyword: robot.keyword } : formToDraft(form.value)
    const input: TestWebhookInput = { ...keys, kind, record: Boolean(robot) }
    if (kind === 'text') input.text = `Quillomer 测试消息 · ${shortTimeLabel()}`
    let picture: string | null = null
    try {
      if (kind === 'image') {
        const made = await makeTestPicture(platformLabel(robot?.platform ?? form.value.platform))
        picture = made.path
        input.imagePath = made.path
      }
      const result = await testWebhook(input)
      if (robot) {
        await listChanged()
      } else {
        testResult.value = result
        const failed = result.steps.find((s) => !s.ok)
        pendingLastTest.value = { ok: result.ok, at: Date.now(), message: result.ok ? '已发到群里' : failed?.message || '测试失败' }
      }
    } catch (error) {
      const text = errorText(error)
      if (robot) {
        showError(text)
      } else {
        testResult.value = { ok: false, steps: [{ label: '发到群里', ok: false, message: text }] }
        pendingLastTest.value = { ok: false, at: Date.now(), message: text }
      }
    } finally {
      if (picture) await deleteTempFiles([picture])
      running.value = null
      runningRobot.value = null
    }
  }

  function onImageSwitch(event: Event): void {
    const on = (event.target as HTMLInputElement).checked
    if (on) {
      form.value.imageOn = true
      return
    }
    if (form.value.hasAppSecret) {
      // The switch stays on until the user confirms.
      ;(event.target as HTMLInputElement).checked = true
      imageOffConfirm.value = true
      return
    }
    form.value.imageOn = false
  }

  function confirmImageOff(): void {
    form.value = { ...form.value, imageOn: false, appId: '', appSecret: '', robotCode: '', conversationId: '' }
    imageOffConfirm.value = false
  }

  /** Runs a change that saves (delete, save) with the dialog busy; a failure is shown. */
  async function whileSaving(work: () => Promise<void>): Promise<void> {
    saving.value = true
    try {
      await work()
    } catch (error) {
      showError(errorText(error))
    } finally {
      saving.value = false
    }
  }

  async function confirmDelete(): Promise<void> {
    const robot = deleting.value
    if (!robot || busy.value) return
    await whileSaving(async () => {
      await deleteWebhook(robot.id)
      deleting.value = null
      if (view.value === 'edit' && form.value.id === robot.id) view.value = 'list'
      await listChanged()
    })
  }

  async function save(): Promise<void> {
    if (busy.value) return
    await whileSaving(async () => {
      const draft = formToDraft(form.value)
      if (pendingLastTest.value) draft.lastTest = pendingLastTest.value
      await saveWebhook(draft)
      await listChanged()
      view.value = 'list'
    })
  }

  return {
    robots,
    view,
    form,
    running,
    runningRobot,
    testResult,
    platformChanged,
    deleting,
    imageOffConfirm,
    busy,
    atLimit,
    title,
    canTestImages,
    imageTestTip,
    webhookLabel,
    onClose,
    backToList,
    startNew,
    startEdit,
    choosePlatform,
    statusLine,
    runTest,
    onImageSwitch,
    confirmImageOff,
    confirmDelete,
    save,
  }
}
