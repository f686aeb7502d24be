// An unlocked gnome-keyring on the program's own session bus, so the channel key can be stored
// as the user would store it.
import { spawn } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { LaunchContext, Program } from '../harness'

export async function startKeyring(program: Program): Promise<void> {
  await startKeyringOnBus(program.env, program.root)
}

/**
 * The same keyring for a bus whose program has not started yet (from `beforeLaunch`), started
 * where the program will run; it lives in `root`, so it outlasts a restart of the program.
 */
export async function startKeyringOnBus(
  env: NodeJS.ProcessEnv,
  root: string,
  wrap: LaunchContext['wrap'] = (command, args) => [command, args],
): Promise<void> {
  const home = join(root, 'keyring')
  mkdirSync(join(home, 'data'), { recursive: true })
  mkdirSync(join(home, 'run'), { recursive: true, mode: 0o700 })
  await new Promise<void>((resolve, reject) => {
    // --unlock reads a throw-away password, starts the daemon (which stays on the bus until the
    // bus goes away) and exits.
    const [command, args] = wrap('gnome-keyring-daemon', ['--unlock', '--components=secrets'])
    const child = spawn(command, args, {
      env: { ...env, XDG_DATA_HOME: join(home, 'data'), XDG_RUNTIME_DIR: join(home, 'run') },
      stdio: ['pipe', 'ignore', 'ignore'],
    })
    const timer = setTimeout(() => reject(new Error('gnome-keyring-daemon did not start')), 10_000)
    child.once('error', reject)
    child.once('exit', (code) => {
      clearTimeout(timer)
      if (code === 0) resolve()
      else reject(new Error(`gnome-keyring-daemon exited with ${code}`))
    })
    child.stdin!.end('test')
  })
}
