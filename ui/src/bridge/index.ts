export {
  Channel,
  invokeCommand,
  listen,
  setTransport,
  dispatchMessage,
  fetchTransport,
  SEQ_HEADER,
} from './ipc'
export type {
  BridgeEvent,
  BridgeMessage,
  ChannelMessage,
  EventHandler,
  EventMessage,
  InvokeArgs,
  Transport,
  TransportAnswer,
  UnlistenFn,
} from './ipc'
export { errorText } from './errors'
export { downloadToLocal, readAppDataFile, deleteAppDataFile, encodeWebp, saveLocalFile } from './files'
export type { SaveLocalFileInput } from './files'
export { makeId } from './ids'
export {
  convertFileSrc,
  fileVersions,
  normalizeFileKey,
  localFileUrl,
  displayUrl,
  bumpFileVersion,
  isSameLocalFile,
} from './localFiles'
