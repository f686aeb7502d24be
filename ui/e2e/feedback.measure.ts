// Measurement (not an assertion): from "发送" with four 4 MiB images to the new thread shown,
// against curl posting the same multipart form to the same fake service (the floor).
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { afterEach, test } from 'vitest'
import { startProgram, type Program } from './harness'
import { startKeyring } from './ai/keyring'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'
import { bind, clickWhenEnabled, openAccountPage } from './service/accountSteps'
import { DROP_FILES_SCRIPT } from './service/png'

const IMAGE_BYTES = 4 * 1024 * 1024
const ROUNDS = 3

let program: Program | null = null
let service: FakeServiceProcess | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await service?.stop()
  service = null
})

/** A PNG signature followed by filler: the size limit's largest accepted image. */
function bigImage(seed: number): Buffer {
  const bytes = Buffer.alloc(IMAGE_BYTES, seed)
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(bytes)
  return bytes
}

test('measure sending four 4 MiB images', async () => {
  service = await startFakeService({ code: '246810' })
  const env = { QUILLOMER_TEST_SERVICE_BASE_URL: service.baseUrl, QUILLOMER_TEST_CLOCK_SITES: service.baseUrl }
  program = await startProgram({ env })
  await startKeyring(program)
  const driver = program.driver
  await driver.manage().setTimeouts({ script: 60_000 })
  await openAccountPage(driver)
  await bind(driver, 'tester@example.cn', '246810')
  await driver.wait(until.elementLocated(By.css('[data-testid="account-email"]')), 30_000)

  const images = [1, 2, 3, 4].map(bigImage)
  const files = images.map((bytes, i) => ({ name: `p${i}.png`, type: 'image/png', base64: bytes.toString('base64') }))
  const program_ms: number[] = []
  for (let round = 0; round < ROUNDS; round++) {
    await (await driver.wait(until.elementLocated(By.css('.sidebar-foot button[aria-label^="反馈"]')), 20_000)).click()
    await clickWhenEnabled(driver, '写一条')
    await (await driver.findElement(By.css('.feedback-form textarea'))).sendKeys('测量')
    await driver.executeScript(DROP_FILES_SCRIPT, '.feedback-body', files)
    await driver.wait(async () => (await driver.findElements(By.css('.feedback-form .feedback-thumb img'))).length === 4, 30_000)
    program_ms.push(
      await program.inPage<number>(
        `const done = arguments[0];
         const send = [...document.querySelectorAll('.feedback-form button[type=submit]')][0];
         const start = performance.now();
         const check = () => document.querySelector('.feedback-message') ? done(performance.now() - start) : requestAnimationFrame(check);
         send.click();
         check();`,
      ),
    )
    await driver.executeScript('document.querySelector(".feedback-root .notice-backdrop").click()')
    await driver.wait(async () => (await driver.findElements(By.css('.feedback-panel'))).length === 0, 10_000)
  }

  const dir = mkdtempSync(join(tmpdir(), 'quillomer-measure-'))
  const curl_ms: number[] = []
  try {
    const args = ['-s', '-o', '/dev/null', '-w', '%{time_total}', '-H', 'Authorization: Bearer fake-session-token', '-H', 'Accept:']
    for (const [k, v] of [['kind', 'bug'], ['title', ''], ['body', '测量'], ['appVersion', '0.1.3'], ['os', 'linux']]) args.push('-F', `${k}=${v}`)
    images.forEach((bytes, i) => {
      const path = join(dir, `p${i}.png`)
      writeFileSync(path, bytes)
      args.push('-F', `images=@${path};type=image/png`)
    })
    for (let round = 0; round < ROUNDS; round++) {
      curl_ms.push(Number(execFileSync('curl', [...args, `${service.baseUrl}/feedback`], { encoding: 'utf8' })) * 1000)
    }
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
  const best = (xs: number[]) => Math.min(...xs)
  console.log(
    `feedback send, four 4 MiB images: program ${best(program_ms).toFixed(0)} ms (runs ${program_ms.map((x) => x.toFixed(0)).join(', ')}), ` +
      `curl ${best(curl_ms).toFixed(0)} ms (runs ${curl_ms.map((x) => x.toFixed(0)).join(', ')}), ratio ${(best(program_ms) / best(curl_ms)).toFixed(1)}`,
  )
})
