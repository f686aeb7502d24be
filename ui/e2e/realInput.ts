// Real input on the test's own X server: xdotool moves the pointer, presses buttons and holds
// keys as a user would, so the events go through GTK and WebKit as they do on a desktop
// (WebDriver's synthetic events never reach the toolkit). Every step that moves the pointer waits
// for the X server to have moved it (--sync); a drag can wait for the page to show that its
// target took the drag before the button is released.
import { execFileSync } from 'node:child_process'
import { limit, type Program } from './harness'

export interface Point {
  x: number
  y: number
}

export function xdotool(args: string[]): string {
  return execFileSync('xdotool', args, { encoding: 'utf8' }).trim()
}

/** The visible top-level windows of a process, or [] while it has none. */
export function windowsOfPid(pid: number): string[] {
  try {
    return xdotool(['search', '--onlyvisible', '--pid', String(pid)]).split('\n').filter(Boolean)
  } catch {
    return [] // xdotool answers 1 when nothing matches
  }
}

export function windowSize(id: string): { width: number; height: number } {
  const g = windowGeometry(id)
  return { width: g.width, height: g.height }
}

/** A window's place on the screen and its size. */
export function windowGeometry(id: string): { x: number; y: number; width: number; height: number } {
  const shell = Object.fromEntries(
    xdotool(['getwindowgeometry', '--shell', id])
      .split('\n')
      .map((line) => line.split('=')),
  )
  return { x: Number(shell.X), y: Number(shell.Y), width: Number(shell.WIDTH), height: Number(shell.HEIGHT) }
}

/** The largest visible top-level window of a process, or null while it has none. */
export function largestWindowOfPid(pid: number): string | null {
  const area = (id: string) => {
    const { width, height } = windowSize(id)
    return width * height
  }
  return windowsOfPid(pid).sort((a, b) => area(b) - area(a))[0] ?? null
}

/** The program's largest visible top-level window on the display, or null while it has none. */
export function programWindow(p: Program): string | null {
  const pid = p.pid()
  return pid === null ? null : largestWindowOfPid(pid)
}

/**
 * The screen point of a point of the page. The page fills the program's undecorated window, so a
 * page point is a window point once the page is laid out for the window's size.
 */
export function pageToScreen(window: string, point: Point): Point {
  const { x, y } = windowGeometry(window)
  return { x: Math.round(x + point.x), y: Math.round(y + point.y) }
}

/** The screen point at the centre of an element's rectangle in the page. */
export function centreOf(window: string, rect: { x: number; y: number; width: number; height: number }): Point {
  return pageToScreen(window, { x: rect.x + rect.width / 2, y: rect.y + rect.height / 2 })
}

/** Where the pointer is on the screen. */
export function pointerLocation(): Point {
  const shell = Object.fromEntries(
    xdotool(['getmouselocation', '--shell'])
      .split('\n')
      .map((line) => line.split('=')),
  )
  return { x: Number(shell.X), y: Number(shell.Y) }
}

export function moveTo(point: Point): void {
  xdotool(['mousemove', '--sync', String(Math.round(point.x)), String(Math.round(point.y))])
}

export function press(button = 1): void {
  xdotool(['mousedown', String(button)])
}

export function release(button = 1): void {
  xdotool(['mouseup', String(button)])
}

export function keyDown(key: string): void {
  xdotool(['keydown', key])
}

export function keyUp(key: string): void {
  xdotool(['keyup', key])
}

export function click(point: Point, button = 1): void {
  moveTo(point)
  xdotool(['click', String(button)])
}

export interface DragOptions {
  /** A key held from before the press until after the release, e.g. 'shift'. */
  modifier?: string
  /** Pointer moves between two points (a drag starts only after the pointer passes GTK's threshold). */
  steps?: number
  /**
   * A point the pointer passes first; the target is then asked for (a function given as `to` may
   * measure the page once it has reacted to the drag coming in).
   */
  via?: Point
  /**
   * Called with the pointer over the target, before the release, until it answers true: wait
   * there for the page (and the drag source) to show that the target took the drag. The pointer
   * moves by one pixel between calls, since a toolkit answers a drag's position only on motion.
   * The button is released whatever it does.
   */
  readyToDrop?: () => Promise<boolean>
  /** How long readyToDrop may take to answer true. */
  readyTimeoutMs?: number
}

function movesTo(from: Point, to: Point, steps: number): void {
  for (let i = 1; i <= steps; i++) {
    moveTo({ x: from.x + ((to.x - from.x) * i) / steps, y: from.y + ((to.y - from.y) * i) / steps })
  }
}

/**
 * A drag with button 1 from one screen point to another, as a hand makes it: press, several moves
 * on the way, small moves over the target until it is ready, then the release. The button and the
 * key are let go even when a step fails.
 */
export async function drag(from: Point, to: Point | (() => Promise<Point>), options: DragOptions = {}): Promise<void> {
  const steps = Math.max(2, options.steps ?? 8)
  moveTo(from)
  if (options.modifier) keyDown(options.modifier)
  try {
    press()
    try {
      let at = from
      if (options.via) {
        movesTo(at, options.via, steps)
        at = options.via
      }
      const target = typeof to === 'function' ? await to() : to
      movesTo(at, target, steps)
      if (options.readyToDrop) {
        const deadline = Date.now() + limit(options.readyTimeoutMs ?? 20_000)
        let nudge = 1
        while (!(await options.readyToDrop())) {
          if (Date.now() > deadline) throw new Error('the drop target never took the drag')
          moveTo({ x: target.x + nudge, y: target.y })
          nudge = -nudge
        }
      }
    } finally {
      release()
    }
  } finally {
    if (options.modifier) keyUp(options.modifier)
  }
}

// The screen's own picture (what the X server shows, drag icons included) and a PNG's pixels, read
// with GDK: a rectangle's colours as RGB bytes, row by row.
const READ_PIXELS = `
import sys
import gi
gi.require_version('Gdk', '3.0')
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import Gdk, GdkPixbuf
mode, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:6])
if mode == 'screen':
    Gdk.init([])
    pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), x, y, w, h)
else:
    loader = GdkPixbuf.PixbufLoader()
    loader.write(sys.stdin.buffer.read())
    loader.close()
    pb = loader.get_pixbuf().new_subpixbuf(x, y, w, h)
if len(sys.argv) > 6:
    pb.savev(sys.argv[6], 'png', [], [])
n, stride, px = pb.get_n_channels(), pb.get_rowstride(), pb.get_pixels()
out = bytearray()
for row in range(h):
    for col in range(w):
        i = row * stride + col * n
        out += px[i:i + 3]
sys.stdout.buffer.write(bytes(out))
`

export interface Region {
  x: number
  y: number
  width: number
  height: number
  /** RGB bytes, row by row. */
  rgb: Buffer
}

type Rect = { x: number; y: number; width: number; height: number }

function readPixels(mode: 'screen' | 'png', rect: Rect, input?: Buffer, keepAs?: string): Region {
  const r = { x: Math.round(rect.x), y: Math.round(rect.y), width: Math.round(rect.width), height: Math.round(rect.height) }
  // The system's Python, which has the GObject bindings (scripts/deps.sh).
  const args = [mode, r.x, r.y, r.width, r.height].map(String)
  const rgb = execFileSync('/usr/bin/python3', ['-c', READ_PIXELS, ...args, ...(keepAs ? [keepAs] : [])], {
    input,
    maxBuffer: 64 * 1024 * 1024,
  })
  return { ...r, rgb }
}

/**
 * A rectangle of the screen as the X server shows it, drag icons and all (screen coordinates);
 * `keepAs` also writes it to that PNG file.
 */
export function screenRegion(rect: Rect, keepAs?: string): Region {
  return readPixels('screen', rect, undefined, keepAs)
}

/** A rectangle of a PNG picture (a WebDriver screenshot, in its own pixel coordinates). */
export function pngRegion(png: Buffer, rect: Rect): Region {
  return readPixels('png', rect, png)
}

/** The colour of one point of a region, as "r,g,b". */
export function pixelAt(region: Region, x: number, y: number): string {
  const i = ((y - region.y) * region.width + (x - region.x)) * 3
  return `${region.rgb[i]},${region.rgb[i + 1]},${region.rgb[i + 2]}`
}
