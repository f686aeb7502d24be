export * from './appearance'
export * from './dialogs'
export * from './downloads'
