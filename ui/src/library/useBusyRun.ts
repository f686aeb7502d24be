import { ref } from 'vue'
import { failureText } from './helpers'

// One action of the library page at a time: the busy flag that disables the page's buttons, and
// the status message that shows the last failure.

export function useBusyRun() {
  const busy = ref(false)
  const message = ref('')

  function setMessage(error: unknown): void {
    message.value = failureText(error)
  }

  /** Runs `action` as the page's one busy action; answers whether it succeeded. */
  async function run(action: () => Promise<void>): Promise<boolean> {
    busy.value = true
    try {
      await action()
      message.value = ''
      return true
    } catch (error) {
      setMessage(error)
      return false
    } finally {
      busy.value = false
    }
  }

  return { busy, message, setMessage, run }
}

export type BusyRun = ReturnType<typeof useBusyRun>
