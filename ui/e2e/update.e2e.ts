// Self-update of a copy of the test build against the HTTPS fake service: "检查更新" finds 0.1.4,
// the entry downloads it to "重启更新", and the restart replaces the copy with the signed package,
// which (a script here) runs in its place and leaves a marker. Screenshots of the entry and the
// sheet are kept in build/e2e-artifacts/.
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto'
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { By, until } from 'selenium-webdriver'
import { afterEach, expect, test } from 'vitest'
import { PROGRAM, REPO, startProgram, waitFor, type Program, screenshot } from './harness'
import { startKeyringOnBus } from './ai/keyring'
import { startFakeService, type FakeServiceProcess } from './service/fakeService'

const ARTIFACTS = join(REPO, 'build', 'e2e-artifacts')
const ACCEPTED = { version: 1, accepted: { version: 1, acceptedAt: 1_700_000_000_000, source: 'bundled' } }

let program: Program | null = null
let service: FakeServiceProcess | null = null
let dir: string | null = null
afterEach(async () => {
  await program?.stop()
  program = null
  await service?.stop()
  service = null
  if (dir) rmSync(dir, { recursive: true, force: true })
  dir = null
})

/** A minisign key made here: the key setting (Base64 of the key file) and a signer of packages. */
function minisignKey() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519')
  const id = randomBytes(8)
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32)
  const keyFile = `untrusted comment: minisign public key\n${Buffer.concat([Buffer.from('Ed'), id, raw]).toString('base64')}\n`
  return {
    setting: Buffer.from(keyFile).toString('base64'),
    sign(data: Buffer): string {
      const signature = sign(null, createHash('blake2b512').update(data).digest(), privateKey)
      const trusted = 'timestamp:1700000000\tfile:quillomer'
      const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey)
      const file =
        'untrusted comment: signature from minisign secret key\n' +
        `${Buffer.concat([Buffer.from('ED'), id, signature]).toString('base64')}\n` +
        `trusted comment: ${trusted}\n${global.toString('base64')}\n`
      return Buffer.from(file).toString('base64')
    },
  }
}

test('检查更新 downloads a signed update and 重启更新 replaces the program', async () => {
  dir = mkdtempSync(join(tmpdir(), 'quillomer-update-'))
  const folder = join(dir, 'app')
  mkdirSync(folder)
  const copy = join(folder, 'quillomer')
  copyFileSync(PROGRAM, copy)
  chmodSync(copy, 0o755)
  const marker = join(dir, 'marker')
  const pkg = Buffer.from(`#!/bin/sh\necho updated > '${marker}'\n`)
  const key = minisignKey()

  const caFile = join(dir, 'ca.pem')
  service = await startFakeService({ args: ['--https', caFile] })
  const fake = service
  await fake.publishPackage({ version: '0.1.4', bytesBase64: pkg.toString('base64'), signature: key.sign(pkg) })

  const env = {
    QUILLOMER_TEST_SERVICE_BASE_URL: fake.baseUrl,
    QUILLOMER_TEST_CLOCK_SITES: fake.baseUrl,
    QUILLOMER_TEST_CA_FILE: caFile,
    QUILLOMER_TEST_UPDATER_PUBKEY: key.setting,
  }
  program = await startProgram({
    program: copy,
    env,
    beforeLaunch: async (env, dataDir, launch) => {
      mkdirSync(dataDir, { recursive: true })
      writeFileSync(join(dataDir, 'agreement.json'), JSON.stringify(ACCEPTED))
      // The frame then starts the LAN service, whose identity key lives in the keyring.
      await startKeyringOnBus(env, launch.root)
    },
  })
  const driver = program.driver
  const pid = program.pid()!

  const account = await driver.wait(until.elementLocated(By.css('button[aria-label="账号"]')), 20_000)
  await driver.wait(until.elementIsEnabled(account), 20_000)
  await account.click()
  const check = await driver.wait(until.elementLocated(By.css('button[aria-label="检查更新"]')), 20_000)
  await check.click()

  const restart = await driver.wait(until.elementLocated(By.css('.update-entry-restart')), 60_000)
  expect(await (await driver.findElement(By.css('.update-entry-title'))).getText()).toBe('Quillomer v0.1.4 beta')
  mkdirSync(ARTIFACTS, { recursive: true })
  await screenshot(driver, 'update-entry.png')
  await (await driver.findElement(By.css('.update-entry-head'))).click()
  await driver.wait(until.elementLocated(By.xpath("//h2[normalize-space()='v0.1.4 更新说明']")), 10_000)
  await driver.wait(
    async () => driver.executeScript<boolean>('return !document.querySelector(".overlay-root")?.className.includes("enter")'),
    10_000,
  )
  await screenshot(driver, 'update-sheet.png')
  await driver.executeScript('document.querySelector(".overlay-backdrop")?.click()')
  await driver.wait(async () => (await driver.findElements(By.css('.overlay-sheet'))).length === 0, 10_000)

  await restart.click()
  await waitFor('the program to end', 30_000, async () => {
    try {
      process.kill(pid, 0)
      return null
    } catch {
      return true
    }
  })
  expect(readFileSync(copy)).toEqual(pkg)
  await waitFor('the new program to run', 20_000, async () => (existsSync(marker) ? true : null))
  expect(readFileSync(marker, 'utf8')).toBe('updated\n')
  const requests = await fake.requests()
  expect(requests.filter((q) => q.path === '/pkg')).toHaveLength(1)
})
