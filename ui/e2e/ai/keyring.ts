// An unlocked gnome-keyring on the program's own session bus, so the channel key can be stored
// as the user would store it.
import { spawn } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { limit, sleep, type LaunchContext, type Program } from '../harness'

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
  // --unlock exits before the daemon it started owns the secrets name on the bus. A secret call
  // in that window makes the bus start another keyring from its service file, with no unlocked
  // login keyring: storing a key then waits on a prompt nobody answers (save_channel timed out in
  // a test's set-up at load 20). The name is taken once the daemon answers.
  const end = Date.now() + limit(10_000)
  while (!(await ownsSecrets(env, wrap))) {
    if (Date.now() > end) throw new Error('gnome-keyring-daemon did not take org.freedesktop.secrets on the bus')
    await sleep(50)
  }
}

/** Whether a process on the session bus of `env` owns org.freedesktop.secrets. */
function ownsSecrets(env: NodeJS.ProcessEnv, wrap: LaunchContext['wrap']): Promise<boolean> {
  const [command, args] = wrap('dbus-send', [
    '--session',
    '--print-reply',
    '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus',
    'org.freedesktop.DBus.NameHasOwner',
    'string:org.freedesktop.secrets',
  ])
  return new Promise((resolve) => {
    const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'ignore'] })
    let out = ''
    child.stdout!.on('data', (chunk: Buffer) => (out += chunk.toString()))
    child.once('error', () => resolve(false))
    child.once('exit', () => resolve(/boolean true/.test(out)))
  })
}
