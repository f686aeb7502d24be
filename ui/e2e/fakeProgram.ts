// A fake server program of the build (tools/fake_*) for one test: started with its arguments, its
// first line of output is its address, and closing its standard input ends it.
import { spawn, type ChildProcess } from 'node:child_process'
import { createInterface } from 'node:readline'

export interface FakeProgram {
  /** The first line the program printed: its address. */
  address: string
  stop(): Promise<void>
}

export async function startFakeProgram(program: string, args: string[], name: string): Promise<FakeProgram> {
  const child: ChildProcess = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const address = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start`)), 10_000)
    child.once('error', reject)
    createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer)
      resolve(line.trim())
    })
  })
  return {
    address,
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve()
        const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
        child.once('exit', () => {
          clearTimeout(timer)
          resolve()
        })
        child.stdin!.end()
      }),
  }
}
