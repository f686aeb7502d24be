// What the end-to-end tests reach in the page: the real AI core modules, bundled with the bridge
// stand-in. Exposed as window.__ai.
import { invokeCommand, localFileUrl, ready } from './bridgeShim'
import { relayFetch, relayJson } from '../../src/relay-client/relay'
import { relayStream } from '../../src/relay-client/stream'
import { taskQueue } from '../../src/relay-client/taskQueue'
import { getAdapter } from '../../src/adapters/registry'
import { applyWatermark, setWatermarkEnabled } from '../../src/watermark/watermark'
import { watermarkGeometry, starPoints } from '../../src/watermark/geometry'
import * as canvas from '../../src/canvas'
import { createChatStore } from '../../src/chat/store'
import { runWebhookNode } from '../../src/robots/node'
import { makeWebCanvas, prepareRobotImages, renderJpeg, robotImageLimits, webCanvas } from '../../src/robots/images'

;(window as unknown as Record<string, unknown>).__ai = {
  ready: ready(),
  invoke: invokeCommand,
  relayFetch,
  relayJson,
  relayStream,
  taskQueue,
  getAdapter,
  applyWatermark,
  setWatermarkEnabled,
  watermarkGeometry,
  starPoints,
  canvas,
  createChatStore,
  robots: { runWebhookNode, prepareRobotImages, renderJpeg, robotImageLimits, webCanvas, makeWebCanvas, localFileUrl },
}
