// The fake robot platform program (tools/fake_robots) for one test: Feishu, DingTalk and WeCom
// over HTTPS on 127.0.0.1, reached by the program through the test-build switches
// QUILLOMER_TEST_ROBOT_CONNECT_TO and QUILLOMER_TEST_ROBOT_CA_FILE.
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { REPO } from '../harness'
import { startFakeProgram } from '../fakeProgram'

export const ROBOTS_PROGRAM = process.env.QUILLOMER_E2E_FAKE_ROBOTS ?? join(REPO, 'build', 'quillomer_fake_robots')

export interface RobotRequest {
  host: string
  method: string
  path: string
  query: string
  headers: Record<string, string>
  json: any
  body?: string
  parts: { name: string; filename: string | null; contentType: string; size: number; md5: string }[]
}

export interface FakeRobots {
  /** The program's environment switches that send its robots here. */
  env: Record<string, string>
  requests(): Promise<RobotRequest[]>
  next(answer: { host: string; path: string; status?: number; body?: string; drop?: boolean; hang?: boolean }): Promise<void>
  stop(): Promise<void>
}

export async function startFakeRobots(): Promise<FakeRobots> {
  const dir = mkdtempSync(join(tmpdir(), 'quillomer-robots-'))
  const program = await startFakeProgram(ROBOTS_PROGRAM, ['--ca-file', join(dir, 'ca.pem')], 'the fake robot platform')
  const info = JSON.parse(program.address) as { control: string; connectTo: string; caFile: string }
  return {
    env: { QUILLOMER_TEST_ROBOT_CONNECT_TO: info.connectTo, QUILLOMER_TEST_ROBOT_CA_FILE: info.caFile },
    async requests() {
      const r = await fetch(`${info.control}/requests`)
      return (await r.json()) as RobotRequest[]
    },
    async next(answer) {
      const r = await fetch(`${info.control}/next`, { method: 'POST', body: JSON.stringify(answer) })
      if (!r.ok) throw new Error(`control: ${r.status} ${await r.text()}`)
    },
    async stop() {
      await program.stop()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
